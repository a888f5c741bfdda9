// The bounded, non-blocking standard stream: lines wait for the loop, a
// stalled reader costs at most the buffer, lost lines are counted and
// announced once the reader is back, and nobody else's view of the stream
// changes.
#include "server/admin/CMyConsoleOutput.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "framework/SError.h"
#include "framework/UApplication.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kSmallCapacity = 4096;

// Two ends of a stream: the output writes to `writer`, the test reads
// `reader` (non-blocking) whenever it likes.
struct SStream {
    const char* kind;
    int reader = -1;
    int writer = -1;

    ~SStream() {
        if (reader >= 0) close(reader);
        if (writer >= 0) close(writer);
    }

    // A pipe of the smallest size the kernel gives, or a local socket pair
    // with small buffers: either fills after a few KiB.
    static std::unique_ptr<SStream> Make(const char* kind) {
        auto s = std::make_unique<SStream>();
        s->kind = kind;
        int fds[2];
        if (std::string(kind) == "pipe") {
            if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
            fcntl(fds[1], F_SETPIPE_SZ, 4096);
            s->reader = fds[0];
            s->writer = fds[1];
        } else {
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
            int size = 4096;
            setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            s->reader = fds[0];
            s->writer = fds[1];
        }
        fcntl(s->reader, F_SETFL, O_NONBLOCK);
        return s;
    }

    // Everything readable now.
    std::string ReadNow() const {
        std::string got;
        char buffer[65536];
        ssize_t n;
        while ((n = read(reader, buffer, sizeof buffer)) > 0) got.append(buffer, size_t(n));
        return got;
    }
};

std::string Line(int i) {
    char text[64];
    int n = snprintf(text, sizeof text, "line %06d of the log\n", i);
    return std::string(text, size_t(n));
}

// Reads while the loop runs until the text holds `wanted` or time is up.
std::string ReadUntil(const SStream& stream, const std::string& wanted,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    std::string got;
    auto end = Clock::now() + timeout;
    while (got.find(wanted) == std::string::npos && Clock::now() < end) {
        UApplication::RunOnce(5);
        got += stream.ReadNow();
    }
    return got;
}

class CMyConsoleOutputTest : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }  // as the server does
    void SetUp() override {
        stream_ = SStream::Make(GetParam());
        ASSERT_TRUE(stream_);
    }
    std::unique_ptr<SStream> stream_;
};

TEST_P(CMyConsoleOutputTest, LinesWaitForTheLoopThenComeOutWholeAndInOrder) {
    CMyConsoleOutput output(stream_->writer, kSmallCapacity);
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        output.WriteLine(Line(i));
        expected += Line(i);
    }
    EXPECT_EQ(stream_->ReadNow(), "") << "nothing is written before the loop's turn";
    EXPECT_EQ(ReadUntil(*stream_, expected), expected);
    EXPECT_EQ(output.PendingBytes(), 0u);
}

// The stream's reader stops: the kernel's buffer fills, then the output's
// own (never above its capacity), then lines are counted and dropped. Once
// the reader reads again, every kept line arrives in order, then one notice
// with the number lost, then the lines that came after.
TEST_P(CMyConsoleOutputTest, AStalledReaderCostsAtMostTheBufferAndLearnsHowManyLinesWereLost) {
    const int originalFlags = fcntl(stream_->writer, F_GETFL);
    CMyConsoleOutput output(stream_->writer, kSmallCapacity);
    EXPECT_EQ(fcntl(stream_->writer, F_GETFL), originalFlags)
        << "the shared descriptor stays as it was (still blocking for anyone else)";

    std::string kept;
    int next = 0;
    auto start = Clock::now();
    for (; output.DroppedLines() == 0 && next < 100000; ++next) {
        output.WriteLine(Line(next));
        if (output.DroppedLines() == 0) kept += Line(next);
        UApplication::RunOnce(0);
        ASSERT_LE(output.PendingBytes(), kSmallCapacity);
    }
    ASSERT_EQ(output.DroppedLines(), 1u) << "the stream never filled";
    for (int i = 0; i < 99; ++i) output.WriteLine(Line(next++));
    UApplication::RunOnce(0);
    EXPECT_EQ(output.DroppedLines(), 100u);
    EXPECT_LE(output.PendingBytes(), kSmallCapacity);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "nothing waited on the reader";

    std::string got = ReadUntil(*stream_, "100 lines dropped\n");
    output.WriteLine("after the reader came back\n");
    got += ReadUntil(*stream_, "after the reader came back\n");
    EXPECT_EQ(got, kept + "100 lines dropped\nafter the reader came back\n");
    EXPECT_EQ(output.DroppedLines(), 0u);
}

// A reader that never comes back holds the server's exit up only so long.
TEST_P(CMyConsoleOutputTest, DestructionWaitsBoundedlyForAReaderAndGivesItTheRest) {
    std::string kept;
    {
        auto output = std::make_unique<CMyConsoleOutput>(stream_->writer, kSmallCapacity);
        for (int i = 0; output->PendingBytes() == 0 && i < 100000; ++i) {
            output->WriteLine(Line(i));
            kept += Line(i);
            UApplication::RunOnce(0);
        }
        ASSERT_GT(output->PendingBytes(), 0u);
        output->WriteLine(std::string(kSmallCapacity, 'x'));  // never fits: dropped
        // A slow reader: starts reading after a while, then reads everything.
        std::string got;
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            auto end = Clock::now() + std::chrono::seconds(5);
            while (got.find("1 line dropped\n") == std::string::npos && Clock::now() < end) {
                pollfd p{stream_->reader, POLLIN, 0};
                poll(&p, 1, 50);
                got += stream_->ReadNow();
            }
        });
        output.reset();
        reader.join();
        EXPECT_EQ(got, kept + "1 line dropped\n");
    }
    // Nobody reads at all.
    stream_->ReadNow();
    auto output = std::make_unique<CMyConsoleOutput>(stream_->writer, kSmallCapacity);
    for (int i = 0; output->PendingBytes() == 0 && i < 100000; ++i) {
        output->WriteLine(Line(i));
        UApplication::RunOnce(0);
    }
    auto start = Clock::now();
    output.reset();
    auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(CMyConsoleOutput::kExitDrainMilliseconds - 100));
    EXPECT_LT(took, std::chrono::milliseconds(CMyConsoleOutput::kExitDrainMilliseconds + 3000));
}

INSTANTIATE_TEST_SUITE_P(Streams, CMyConsoleOutputTest, ::testing::Values("pipe", "socket"),
                         [](const auto& info) { return std::string(info.param); });

// The error recovery learns, once, that the reader has gone for good; later
// lines are discarded without a system call.
TEST(CMyConsoleOutput, AReaderThatHasGoneIsReportedOnceAndLaterLinesAreDiscarded) {
    signal(SIGPIPE, SIG_IGN);
    struct SReports {
        std::vector<SError> errors;
        static void Proc(void* context, void*, uint32_t code, const void* data, uint32_t size) {
            SError error;
            if (code == msg_ErrorReport && size >= sizeof error) {
                std::memcpy(&error, data, sizeof error);
                static_cast<SReports*>(context)->errors.push_back(error);
            }
        }
    } reports;
    UApplication::SetDefaultProc(SReports::Proc, &reports);
    auto stream = SStream::Make("pipe");
    ASSERT_TRUE(stream);
    CMyConsoleOutput output(stream->writer, kSmallCapacity);
    close(stream->reader);
    stream->reader = -1;
    for (int i = 0; i < 3; ++i) {
        output.WriteLine(Line(i));
        for (int turn = 0; turn < 3; ++turn) UApplication::RunOnce(0);
    }
    UApplication::SetDefaultProc(nullptr, nullptr);
    EXPECT_TRUE(output.IsBroken());
    ASSERT_EQ(reports.errors.size(), 1u);
    EXPECT_EQ(reports.errors[0].osError, EPIPE);
    EXPECT_EQ(output.PendingBytes(), 0u);
}

// A regular file never makes a writer wait: lines go out as they are.
TEST(CMyConsoleOutput, AFileReceivesEveryLine) {
    char path[] = "/tmp/cvconsole-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string expected;
    {
        CMyConsoleOutput output(fd, kSmallCapacity);
        for (int i = 0; i < 1000; ++i) {
            output.WriteLine(Line(i));
            expected += Line(i);
            if (i % 10 == 0) UApplication::RunOnce(0);
        }
    }
    std::string got(expected.size() + 1, '\0');
    ssize_t n = pread(fd, got.data(), got.size(), 0);
    close(fd);
    unlink(path);
    ASSERT_GE(n, 0);
    got.resize(size_t(n));
    EXPECT_EQ(got, expected);
}

}  // namespace
