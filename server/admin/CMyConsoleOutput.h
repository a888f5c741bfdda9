// A standard stream (output or error) that the loop writes without ever
// blocking on it.
//
// Lines wait in a buffer of bounded size and are written before the loop
// waits (a before-wait hook), as far as the stream takes them; while bytes
// are left over, the loop watches the stream for writability and goes on
// then. So a reader that stalls (a pipe nobody reads, a journal that lags, a
// terminal held by scroll lock) costs the server at most the buffer, never
// time. A line that does not fit is dropped and counted; once the buffer has
// drained to half, one line "N lines dropped" takes the place of the lost
// ones, and later lines follow it. Lines are never cut: a line is queued
// whole or dropped whole. (The capacity bounds the bytes waiting; the
// buffer that holds them, written from its front and compacted once half of
// it is written, takes at most twice that.)
//
// How the stream is made non-blocking without touching anyone else: the
// descriptor may share its open file (a terminal, a pipe to a supervisor)
// with other processes, so its flags are left alone where possible:
//   - a pipe or character device is opened again through /proc/self/fd into
//     a private open file that is non-blocking (the original descriptor stays
//     as it was, for anything else that writes to it);
//   - a socket (a journal's stream) is written with send(MSG_DONTWAIT);
//   - a regular file never blocks for long and is written as it is;
//   - only when reopening fails is O_NONBLOCK set on the shared open file,
//     and the old flags are put back when the output is destroyed.
// A write that fails for another reason than a full stream (the reader has
// gone: EPIPE, an I/O error) is reported once to the queue as msg_ErrorReport
// (so error recovery records it in "Error Log.txt"); from then on the output
// discards what it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CMyConsoleOutput {
public:
    static constexpr size_t kStandardOutputCapacity = size_t(1) << 20;  // 1 MiB
    static constexpr size_t kStandardErrorCapacity = size_t(64) << 10;  // 64 KiB
    // How long destruction (the server quitting) may wait for a slow reader
    // to take what is still buffered.
    static constexpr int kExitDrainMilliseconds = 2000;
    // An emptied buffer larger than this is freed rather than kept.
    static constexpr size_t kKeptCapacity = size_t(64) << 10;

    // Writes to fd (which stays open; the output does not own it), buffering
    // at most capacity bytes. Registers its hook with the loop.
    CMyConsoleOutput(int fd, size_t capacity);
    // Drains what it can within kExitDrainMilliseconds, then unregisters
    // and restores the stream as it found it.
    ~CMyConsoleOutput();
    CMyConsoleOutput(const CMyConsoleOutput&) = delete;
    CMyConsoleOutput& operator=(const CMyConsoleOutput&) = delete;

    // Queues one line; `line` holds the bytes to write including the final
    // "\n". Nothing is written here: the loop's hook writes (or Flush).
    void WriteLine(std::string_view line);
    // Writes what waits, as far as the stream takes it without blocking.
    void Flush();

    size_t PendingBytes() const { return pending_.size() - head_; }
    uint64_t DroppedLines() const { return dropped_; }  // since the last notice
    bool IsBroken() const { return broken_; }

private:
    enum class EMode : uint8_t { plain, socket };

    void Open(int fd);
    bool WriteSome();  // false when the stream takes nothing more now
    void QueueDropNotice();
    void WatchWritable(bool on);
    void Break(int osError);
    void DrainBeforeExit();
    static void OnBeforeWait(void* context);
    static void OnWritable(void* context, uint32_t events);

    const size_t capacity_;
    int fd_ = -1;            // what is written: the private reopened file, or the given fd
    bool ownFd_ = false;     // fd_ was opened here (closed on destruction)
    int restoreFlags_ = -1;  // the shared file's flags to put back, -1 when untouched
    EMode mode_ = EMode::plain;

    std::string pending_;  // bytes not yet written start at head_
    size_t head_ = 0;
    uint64_t dropped_ = 0;  // lines dropped since the last notice
    bool watching_ = false;
    bool broken_ = false;
    bool exiting_ = false;  // being destroyed: a failure is no longer reported
};
