// The processing pass is asked for by posting code 100 without an object, the
// code a network event starts it with.
#pragma once

#include <cstdint>

#include "framework/UApplication.h"
#include "framework/UTransport.h"

constexpr uint32_t msg_ProcessPass = msg_DataArrived;  // "run a pass", posted without an object

// Asks the application for a processing pass.
inline void RequestPass() {
    UApplication::PostMessage(msg_ProcessPass, nullptr, 0, 0, nullptr, nullptr, nullptr);
}
