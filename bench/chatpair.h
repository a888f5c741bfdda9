// Two clients of the main port that chat while a benchmark loads the server:
// the talker sends "line N" at a fixed interval, the hearer times each
// line's arrival. Both log in to accounts the caller has written (logins
// "talker" and "hearer", the same password, with access to send and read
// chat and no agreement to wait for) from 127.0.0.2 and 127.0.0.3, plain.
//
// The talker stays within the chat guard only if the caller keeps the lines
// few: a client may send 121 requests in 60 s, and chat lines charging at
// most 10240 bytes in 60 s (each at least 90).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/CTestClient.h"

class CChatPair {
public:
    using Clock = std::chrono::steady_clock;

    CChatPair(std::string password, std::chrono::milliseconds interval)
        : password_(std::move(password)), interval_(interval) {}

    // Connects and logs in both; false when either fails.
    bool Open(uint16_t port);

    // One step: sends the next line when its time has come (while fewer than
    // `limit` have been sent, and `sending`), then waits for lines until the
    // next send is due (at most 2 ms).
    void Step(bool sending, uint32_t limit);

    // Latencies of the lines [first, sent), in microseconds, once all have
    // arrived (waits up to 30 s; lines that never came are left out).
    std::vector<double> Latencies(size_t first);
    size_t Sent() const { return sentAt_.size(); }

private:
    bool Join(CTestClient& client, uint16_t port, const char* address, const char* nickname);
    void Heard(const STestTransaction& line);

    const std::string password_;
    const std::chrono::milliseconds interval_;
    CTestClient talker_, hearer_;
    std::vector<Clock::time_point> sentAt_, arrivedAt_;
    Clock::time_point nextSend_{};
    size_t heard_ = 0;
};
