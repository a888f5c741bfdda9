// The commands the administration windows send. Each becomes a queued
// message to the windows' owner (CMyWindowsView), so a click is handled like
// every other event: one at a time, from the queue.
#pragma once

#include <cstdint>

constexpr uint32_t cmd_Broadcast = 100;
constexpr uint32_t cmd_ReloadNews = 101;
constexpr uint32_t cmd_ShowLog = 102;
constexpr uint32_t cmd_ShowStats = 103;
constexpr uint32_t cmd_Quit = 104;
constexpr uint32_t cmd_Options = 105;
constexpr uint32_t cmd_QuitNow = 106;
constexpr uint32_t cmd_CancelQuit = 107;
constexpr uint32_t cmd_CloseWindow = 0x77696E64;  // 'wind'
// Key commands: 104 asks to quit (Ctrl+Q), 108 hides the front window when
// it is the log or the statistics window (Ctrl+W).
constexpr uint32_t key_HideFront = 108;

// Sends a command; the windows are given one by their owner.
using TMyCommandSink = void (*)(void* owner, uint32_t command);
