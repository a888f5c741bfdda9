// What the server tells systemd, read from a datagram socket the test makes
// and names in NOTIFY_SOCKET, as systemd does for a notify service.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/CServerFolder.h"
#include "tests/support/CTestClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class CServiceNotify : public ::testing::Test {
protected:
    void SetUp() override {
        socketPath_ = server.PathOf("notify.sock");
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        ASSERT_LT(socketPath_.size(), sizeof at.sun_path);
        socketPath_.copy(at.sun_path, socketPath_.size());
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
    }

    // Starts the server with the environment systemd gives a notify service
    // (the watchdog in microseconds, none when 0); the test's own
    // environment is as it was afterwards.
    bool StartNotified(uint64_t watchdogUsec) {
        setenv("NOTIFY_SOCKET", socketPath_.c_str(), 1);
        if (watchdogUsec) setenv("WATCHDOG_USEC", std::to_string(watchdogUsec).c_str(), 1);
        bool started = server.Start();
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        return started;
    }

    // The next message, waiting up to the timeout; "" when none came.
    std::string Next(std::chrono::milliseconds timeout = 3000ms) {
        timeval wait{long(timeout.count() / 1000), long(timeout.count() % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char bytes[4096];
        ssize_t n = recv(fd_, bytes, sizeof bytes, 0);
        return n > 0 ? std::string(bytes, size_t(n)) : "";
    }
    // Messages until one starts with `prefix` (bounded); "" when none did.
    std::string NextStartingWith(const std::string& prefix,
                                 std::chrono::milliseconds within = 8000ms) {
        Clock::time_point end = Clock::now() + within;
        while (Clock::now() < end) {
            std::string message = Next(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now() + 1ms));
            if (message.starts_with(prefix)) return message;
        }
        return "";
    }

    CServerFolder server;
    std::string socketPath_;
    int fd_ = -1;
};

TEST_F(CServiceNotify, ReadyOnceListeningThenStatusAndStoppingAtSigterm) {
    ASSERT_TRUE(StartNotified(0)) << server.Problem();
    std::string ready = NextStartingWith("READY=1");
    ASSERT_NE(ready, "") << server.ReadStdout();
    EXPECT_NE(ready.find("\nSTATUS=0 clients, 0 downloads and 0 uploads running, 0 downloads "
                         "waiting"),
              std::string::npos)
        << ready;
    CTestClient client;
    ASSERT_TRUE(client.Connect(server.Port(), "127.0.0.2") && client.Handshake())
        << "ready means listening: " << client.Problem();

    // Without WATCHDOG_USEC no watchdog message comes, only the status,
    // which now counts the client.
    std::string status = Next(8000ms);
    EXPECT_EQ(status, "STATUS=1 client, 0 downloads and 0 uploads running, 0 downloads waiting");

    ASSERT_TRUE(server.Stop());
    EXPECT_EQ(NextStartingWith("STOPPING=1", 5000ms), "STOPPING=1");
}

// The watchdog is fed from the loop at half the interval systemd gives.
TEST_F(CServiceNotify, TheLoopFeedsTheWatchdogAtHalfItsInterval) {
    ASSERT_TRUE(StartNotified(400000)) << server.Problem();
    ASSERT_NE(NextStartingWith("READY=1"), "");
    Clock::time_point start = Clock::now();
    int fed = 0;
    while (fed < 6 && Clock::now() - start < 3s)
        if (Next(1000ms) == "WATCHDOG=1") ++fed;
    EXPECT_EQ(fed, 6);
    // Six every 200 ms (after one at once) take about one second.
    EXPECT_GE(Clock::now() - start, 800ms);

    // A loop that stops (the process stopped) stops feeding it.
    ASSERT_EQ(kill(server.Pid(), SIGSTOP), 0);
    while (Next(300ms) != "") {
    }
    EXPECT_EQ(Next(700ms), "") << "nothing while the loop does not run";
    ASSERT_EQ(kill(server.Pid(), SIGCONT), 0);
    EXPECT_EQ(NextStartingWith("WATCHDOG=1", 2000ms), "WATCHDOG=1");
}

}  // namespace
