#pragma once

namespace UDebug {

// Receives a diagnostic text of the framework or the server and discards it
// (tests may install an observer).
void Message(const char* text);
using TObserver = void (*)(const char* text);
void SetObserver(TObserver observer);

}  // namespace UDebug
