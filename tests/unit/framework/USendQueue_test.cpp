#include "framework/USendQueue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Counts the blocks by writing them to a socket pair one gather at a time.
std::string Drain(CSendQueue& queue) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(queue.WriteTo(UTransportStream::PlainTcp(), fds[0]), CSendQueue::EWrite::Drained);
    close(fds[0]);
    std::string got;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[1], buffer, sizeof buffer)) > 0) got.append(buffer, size_t(n));
    close(fds[1]);
    return got;
}

TEST(CSendQueue, SmallCopiesShareOneBlockInOrder) {
    CSendQueue queue;
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        std::string line = "line " + std::to_string(i) + "\r";
        queue.AppendCopy(line.data(), line.size());
        expected += line;
    }
    EXPECT_TRUE(queue.HoldsAtMostOne()) << "40 small lines fit the first copy block";
    EXPECT_EQ(queue.UnsentBytes(), expected.size());
    EXPECT_EQ(Drain(queue), expected);
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(CSendQueue, ABacklogOfCopiesKeepsItsOrderAcrossGrowingBlocks) {
    CSendQueue queue;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        std::string line = "backlog line " + std::to_string(i) + "\r";
        queue.AppendCopy(line.data(), line.size());
        expected += line;
    }
    EXPECT_EQ(queue.UnsentBytes(), expected.size());
    EXPECT_EQ(Drain(queue), expected);
}

TEST(CSendQueue, CopiesNeverGoIntoAHandedOverBlockThatIsPartlySent) {
    CSendQueue queue;
    SBufferBlock* block = UBufferBlock::New(100);
    block->length = 100;
    // 40 of the 100 bytes count as already sent, so 60 remain and the three copied bytes bring the
    // total to 63.
    block->sent = 40;
    std::memset(UBufferBlock::Data(block), 'a', 100);
    queue.Append(block);
    queue.AppendCopy("bcd", 3);
    EXPECT_FALSE(queue.HoldsAtMostOne());
    EXPECT_EQ(queue.UnsentBytes(), 63u);
    EXPECT_EQ(Drain(queue), std::string(60, 'a') + "bcd");
}

TEST(CSendQueue, ACopyLargerThanTheRoomLeftStartsANewBlock) {
    CSendQueue queue;
    std::string small(100, 's');
    // Twice the copy block size cannot fit beside the small text, whatever room is left there.
    std::string large(CSendQueue::kCopyBlockSize * 2, 'L');
    queue.AppendCopy(small.data(), small.size());
    queue.AppendCopy(large.data(), large.size());
    EXPECT_FALSE(queue.HoldsAtMostOne());
    EXPECT_EQ(Drain(queue), small + large);
}

}  // namespace

namespace {

// A file of the given bytes, already unlinked; the descriptor is the caller's.
int TempFile(const std::string& bytes) {
    char path[] = "/tmp/cv-sendqueue-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // The unlinked file lives on until its descriptor is closed, so no test has to delete it.
    unlink(path);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    return fd;
}

TEST(CSendQueue, FileSegmentsGoOutInOrderWithTheBuffersAroundThem) {
    const std::string file = "0123456789abcdefghij";
    CSendQueue queue;
    queue.AppendCopy("head:", 5);
    // Offset 4 and length 10 select "456789abcd". The queue takes over the descriptor along with
    // the segment.
    queue.Append(UBufferBlock::NewFileSegment(TempFile(file), 4, 10));
    queue.AppendCopy(":tail", 5);  // never into the segment
    EXPECT_EQ(queue.UnsentBytes(), 20u);
    EXPECT_EQ(Drain(queue), "head:456789abcd:tail");
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(CSendQueue, OnlyTheBytesInMemoryCountAsHeld) {
    CSendQueue queue;
    queue.AppendCopy("head:", 5);
    queue.Append(UBufferBlock::NewFileSegment(TempFile("0123456789"), 0, 10));
    queue.AppendCopy(":tail", 5);
    EXPECT_EQ(queue.UnsentBytes(), 20u);
    EXPECT_EQ(queue.HeldBytes(), 10u) << "the file's bytes stay in the file";
    EXPECT_EQ(Drain(queue), "head:0123456789:tail");
    EXPECT_EQ(queue.HeldBytes(), 0u);
    queue.AppendCopy("more", 4);
    queue.Clear();
    // Clear must lower the count of held bytes as well, not just drop the blocks.
    EXPECT_EQ(queue.HeldBytes(), 0u);
}

// Answers and pushed lines mixed in one block and in blocks of their own:
// the queue counts the answer bytes, never more than it holds, and lets go
// of them as the kernel takes the blocks.
TEST(CSendQueue, AnswerBytesAreCountedApartAndFallAsTheKernelTakesThem) {
    CSendQueue queue;
    queue.AppendCopy("pushed line\r", 12);
    queue.AppendCopy("answer", 6, true);  // shares the first block
    SBufferBlock* reply = UBufferBlock::New(1000);
    reply->length = 1000;
    reply->answer = 1000;
    queue.Append(reply);
    queue.Append(UBufferBlock::NewFileSegment(TempFile("file bytes"), 0, 10));
    EXPECT_EQ(queue.HeldBytes(), 1018u);
    EXPECT_EQ(queue.AnswerBytes(), 1006u);

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // The kernel takes the rest piece by piece; at every step the answers
    // counted lie within what is held, and only fall.
    uint64_t last = queue.AnswerBytes();
    std::string got;
    char buffer[256];
    for (int i = 0; i < 1000 && !queue.IsEmpty(); ++i) {
        (void)queue.WriteTo(UTransportStream::PlainTcp(), fds[0]);
        EXPECT_LE(queue.AnswerBytes(), queue.HeldBytes());
        EXPECT_LE(queue.AnswerBytes(), last);
        last = queue.AnswerBytes();
        ssize_t n = recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) got.append(buffer, size_t(n));
    }
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(queue.AnswerBytes(), 0u);
    close(fds[0]);
    close(fds[1]);

    queue.AppendCopy("answer", 6, true);
    queue.Clear();
    EXPECT_EQ(queue.AnswerBytes(), 0u);
}

TEST(CSendQueue, AFileShorterThanItsSegmentBreaksTheConnection) {
    CSendQueue queue;
    queue.Append(UBufferBlock::NewFileSegment(TempFile("short"), 0, 100));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(queue.WriteTo(UTransportStream::PlainTcp(), fds[0]), CSendQueue::EWrite::Failed);
    close(fds[0]);
    close(fds[1]);
}

// A stream that cannot send a file directly (as one that transforms its
// bytes): it keeps what it is given in memory, takes at most `take` bytes a
// call and says it wants writability on every other call, so the queue must
// resume each piece where the stream left off.
class CBufferedStream final : public CTransportStream {
public:
    explicit CBufferedStream(size_t take, bool refuseEveryOther)
        : take_(take), refuseEveryOther_(refuseEveryOther) {}

    SStreamResult Read(int, void*, size_t) override { return {EStream::WantsRead}; }
    SStreamResult Write(int, const iovec* parts, int count) override {
        if (refuseEveryOther_ && (calls_++ % 2 == 1)) return {EStream::WantsWrite};
        size_t moved = 0;
        for (int i = 0; i < count && moved < take_; ++i) {
            size_t n = std::min(parts[i].iov_len, take_ - moved);
            written.append(static_cast<const char*>(parts[i].iov_base), n);
            moved += n;
        }
        return {EStream::Moved, moved};
    }
    bool CanSendFile() const override { return false; }
    SStreamResult SendFile(int, int, uint64_t, size_t) override {
        ADD_FAILURE() << "a stream that refuses sendfile was asked to send a file";
        return {EStream::Failed};
    }

    std::string written;

private:
    const size_t take_;
    const bool refuseEveryOther_;
    int calls_ = 0;
};

std::string Patterned(size_t length) {
    std::string bytes(length, 0);
    for (size_t i = 0; i < length; ++i) bytes[i] = char(i % 251);
    return bytes;
}

// File segments for a stream without sendfile go through a buffer: small and
// larger than one buffer's piece, taken whole or a little at a time with
// refusals between; the bytes arrive in order with the buffers around them.
TEST(CSendQueue, FileSegmentsGoThroughABufferWhenTheStreamCannotSendFiles) {
    struct SCase {
        size_t fileSize, offset, length, take;
        bool refuseEveryOther;
    } cases[] = {
        {20, 4, 10, SIZE_MAX, false},
        {300000, 1, 299999, SIZE_MAX, false},  // several buffer pieces
        {300000, 70000, 100000, 1000, true},   // short writes and refusals
        {200000, 0, 200000, 65536 + 7, true},  // pieces that end off the buffer's
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "file " << c.fileSize << " take " << c.take);
        const std::string file = Patterned(c.fileSize);
        CSendQueue queue;
        queue.AppendCopy("head:", 5);
        queue.Append(UBufferBlock::NewFileSegment(TempFile(file), c.offset, uint32_t(c.length)));
        queue.AppendCopy(":tail", 5);
        CBufferedStream stream(c.take, c.refuseEveryOther);
        CSendQueue::EWrite outcome = CSendQueue::EWrite::Blocked;
        for (int i = 0; i < 10000 && outcome == CSendQueue::EWrite::Blocked; ++i)
            outcome = queue.WriteTo(stream, -1);
        EXPECT_EQ(outcome, CSendQueue::EWrite::Drained);
        EXPECT_TRUE(stream.written == "head:" + file.substr(c.offset, c.length) + ":tail")
            << "the bytes differ (" << stream.written.size() << " written)";
        EXPECT_TRUE(queue.IsEmpty());
    }
}

// A call stops once a file segment has gone out whole and its share of
// bytes is spent (Yielded), with the rest left queued in order; without a
// share everything goes in one call.
TEST(CSendQueue, AFlushGivesUpItsTurnAfterItsShareOfFileBytes) {
    struct SCase {
        uint64_t share;
        std::vector<CSendQueue::EWrite> outcomes;
    } cases[] = {
        {UINT64_MAX, {CSendQueue::EWrite::Drained}},
        {150, {CSendQueue::EWrite::Yielded, CSendQueue::EWrite::Drained}},
        {1,
         {CSendQueue::EWrite::Yielded, CSendQueue::EWrite::Yielded, CSendQueue::EWrite::Drained}},
    };
    const std::string file = Patterned(300);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.share);
        int fd = TempFile(file);
        CSendQueue queue;
        queue.AppendCopy("head:", 5);
        for (uint32_t i = 0; i < 3; ++i)
            queue.Append(UBufferBlock::NewFileSegment(dup(fd), 100 * i, 100));
        queue.AppendCopy(":tail", 5);
        close(fd);
        CBufferedStream stream(SIZE_MAX, false);
        std::vector<CSendQueue::EWrite> outcomes;
        for (int i = 0; i < 5 && !queue.IsEmpty(); ++i)
            outcomes.push_back(queue.WriteTo(stream, -1, c.share));
        EXPECT_EQ(outcomes, c.outcomes);
        EXPECT_TRUE(stream.written == "head:" + file + ":tail");
    }
}

TEST(CSendQueue, AFileShorterThanItsSegmentBreaksABufferedStreamToo) {
    CSendQueue queue;
    queue.Append(UBufferBlock::NewFileSegment(TempFile("short"), 0, 100));
    CBufferedStream stream(SIZE_MAX, false);
    EXPECT_EQ(queue.WriteTo(stream, -1), CSendQueue::EWrite::Failed);
    EXPECT_EQ(stream.written, "short") << "what the file holds goes out before the break";
}

TEST(CSendQueue, AFileSegmentClosesItsDescriptorWhenFreed) {
    int fd = TempFile("x");
    {
        CSendQueue queue;
        queue.Append(UBufferBlock::NewFileSegment(fd, 0, 1));
    }
    // The queue was destroyed at the end of the inner scope with the segment unsent. fcntl returns
    // -1 because the descriptor is no longer open.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace

namespace {

// A line held once for several readers, each queue with a header of its own
// in front of it, as chat lines go out.
struct SLineFixture {
    const std::string line = Patterned(300);
    SSharedPart* part = USharedPart::New(line.data(), line.size());
    ~SLineFixture() { USharedPart::Release(part); }
    static std::string Header(int reader, int number) {
        return "[" + std::to_string(reader) + ":" + std::to_string(number) + "]";
    }
};

// A stream that refuses, for want of memory, any write of more than one
// piece: the queue must go on piece by piece.
class CSinglePieceStream final : public CTransportStream {
public:
    SStreamResult Read(int, void*, size_t) override { return {EStream::WantsRead}; }
    SStreamResult Write(int, const iovec* parts, int count) override {
        if (count > 1) return {EStream::NoRoom};
        written.append(static_cast<const char*>(parts[0].iov_base), parts[0].iov_len);
        return {EStream::Moved, parts[0].iov_len};
    }
    bool CanSendFile() const override { return false; }
    SStreamResult SendFile(int, int, uint64_t, size_t) override { return {EStream::Failed}; }

    std::string written;
};

// Every reader gets its own headers and the whole line, in order with the
// copies between, however the stream takes the bytes: a little at a time
// (a share left half written, then resumed), with refusals between, or all
// at once. The line is referenced, not copied, and let go as each reader's
// kernel takes it.
TEST(CSendQueue, SharedPartsSurviveShortWritesToEachReader) {
    struct SCase {
        size_t take;
        bool refuseEveryOther;
    } cases[] = {{1, false}, {7, true}, {150, false}, {333, true}, {SIZE_MAX, false}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "take " << c.take);
        SLineFixture fixture;
        constexpr int kReaders = 3;
        CSendQueue queues[kReaders];
        std::string expected[kReaders];
        for (int number = 0; number < 4; ++number) {
            for (int r = 0; r < kReaders; ++r) {
                std::string header = SLineFixture::Header(r, number);
                queues[r].AppendShared(header.data(), header.size(), fixture.part);
                queues[r].AppendCopy("|", 1);
                expected[r] += header + fixture.line + "|";
            }
        }
        EXPECT_EQ(fixture.part->refs, 1u + 4 * kReaders) << "one reference per line queued";
        for (int r = 0; r < kReaders; ++r) {
            CBufferedStream stream(c.take, c.refuseEveryOther);
            CSendQueue::EWrite outcome = CSendQueue::EWrite::Blocked;
            for (int i = 0; i < 10000 && outcome == CSendQueue::EWrite::Blocked; ++i)
                outcome = queues[r].WriteTo(stream, -1);
            EXPECT_EQ(outcome, CSendQueue::EWrite::Drained);
            EXPECT_TRUE(stream.written == expected[r]) << "reader " << r << " got other bytes";
            EXPECT_EQ(fixture.part->refs, 1u + 4 * (kReaders - 1 - r));
        }
    }
}

// A reader that goes while its share is half written lets go of its
// references only: the others still send the whole line, and the line is
// freed with the last holder (the sanitizer build sees any use after).
TEST(CSendQueue, AReaderDroppedMidLineLeavesTheLineToTheOthers) {
    SLineFixture fixture;
    CSendQueue dropped, kept;
    for (CSendQueue* queue : {&dropped, &kept}) {
        queue->AppendShared("h1", 2, fixture.part);
        queue->AppendShared("h2", 2, fixture.part);
    }
    CBufferedStream half(2 + fixture.line.size() / 2, false);
    EXPECT_EQ(dropped.WriteTo(half, -1), CSendQueue::EWrite::Blocked);
    EXPECT_EQ(fixture.part->refs, 5u);
    dropped.Clear();
    EXPECT_EQ(fixture.part->refs, 3u);

    SSharedPart* last = fixture.part;
    fixture.part = nullptr;
    USharedPart::Release(last);  // the sender is done with it; `kept` holds it on
    CBufferedStream rest(SIZE_MAX, false);
    EXPECT_EQ(kept.WriteTo(rest, -1), CSendQueue::EWrite::Drained);
    EXPECT_TRUE(rest.written == "h1" + fixture.line + "h2" + fixture.line);
}

// Each reader is charged the whole line it has yet to take, whoever else
// holds it, and the charge falls as its own kernel takes the bytes; answers
// count apart. A line shorter than a reference is copied instead.
TEST(CSendQueue, ASharedLineIsChargedInFullToEveryReaderThatHoldsIt) {
    SLineFixture fixture;
    const uint64_t allBefore = CSendQueue::AllHeldBytes();
    CSendQueue slow, fast;
    for (CSendQueue* queue : {&slow, &fast}) {
        queue->AppendShared("head", 4, fixture.part);
        queue->AppendShared("echo", 4, fixture.part, true);
    }
    const uint64_t each = 2 * (4 + fixture.line.size());
    for (CSendQueue* queue : {&slow, &fast}) {
        EXPECT_EQ(queue->UnsentBytes(), each);
        EXPECT_EQ(queue->HeldBytes(), each);
        EXPECT_EQ(queue->AnswerBytes(), each / 2);
    }
    EXPECT_EQ(CSendQueue::AllHeldBytes() - allBefore, 2 * each);

    CBufferedStream stream(100, false);
    EXPECT_EQ(fast.WriteTo(stream, -1), CSendQueue::EWrite::Blocked);
    EXPECT_EQ(fast.HeldBytes(), each - 100);
    EXPECT_EQ(slow.HeldBytes(), each) << "what one reader took is not taken from the other";
    fast.Clear();
    slow.Clear();
    EXPECT_EQ(CSendQueue::AllHeldBytes(), allBefore);

    SSharedPart* tiny = USharedPart::New("short", 5);
    CSendQueue queue;
    queue.AppendShared("h", 1, tiny);
    EXPECT_EQ(tiny->refs, 1u) << "a part shorter than a reference is copied";
    USharedPart::Release(tiny);
    EXPECT_EQ(queue.HeldBytes(), 6u);
    EXPECT_EQ(Drain(queue), "hshort");
}

// Shared lines, copies, handed-over blocks and file segments keep the order
// they were queued in, through the socket (sendfile), through a stream that
// takes no files, and one that takes one piece at a time; a backlog larger
// than one gathering write goes out whole.
TEST(CSendQueue, SharedPartsKeepTheirOrderWithCopiesBlocksAndFileSegments) {
    SLineFixture fixture;
    const std::string backlog = fixture.line.substr(0, 40);
    SSharedPart* backlogLine = USharedPart::New(backlog.data(), backlog.size());
    auto fill = [&](CSendQueue& queue) {
        std::string expected;
        queue.AppendCopy("copy:", 5);
        queue.AppendShared("h0", 2, fixture.part);
        SBufferBlock* block = UBufferBlock::New(6);
        std::memcpy(UBufferBlock::Data(block), "block:", 6);
        block->length = 6;
        queue.Append(block);
        queue.AppendShared("h1", 2, fixture.part);
        queue.Append(UBufferBlock::NewFileSegment(TempFile("0123456789"), 2, 5));
        queue.AppendShared("h2", 2, fixture.part);
        expected = "copy:h0" + fixture.line + "block:h1" + fixture.line + "23456h2" + fixture.line;
        // More pieces than one gathering write takes (short lines, so that
        // a socket pair's buffer holds them all).
        for (int i = 0; i < CSendQueue::kMaxGather; ++i) {
            std::string header = SLineFixture::Header(0, i);
            queue.AppendShared(header.data(), header.size(), backlogLine);
            queue.AppendCopy(".", 1);
            expected += header + backlog + ".";
        }
        return expected;
    };
    {
        CSendQueue queue;
        std::string expected = fill(queue);
        EXPECT_TRUE(Drain(queue) == expected) << "through the socket";
    }
    {
        CSendQueue queue;
        std::string expected = fill(queue);
        CBufferedStream stream(SIZE_MAX, false);
        EXPECT_EQ(queue.WriteTo(stream, -1), CSendQueue::EWrite::Drained);
        EXPECT_TRUE(stream.written == expected) << "through a stream without sendfile";
    }
    {
        CSendQueue queue;
        std::string expected = fill(queue);
        CSinglePieceStream stream;
        EXPECT_EQ(queue.WriteTo(stream, -1), CSendQueue::EWrite::Drained);
        EXPECT_TRUE(stream.written == expected) << "one piece at a time";
    }
    EXPECT_EQ(fixture.part->refs, 1u);
    EXPECT_EQ(backlogLine->refs, 1u);
    USharedPart::Release(backlogLine);
}

}  // namespace
