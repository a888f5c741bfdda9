// "Error Log.txt" beside the program: one line for every error the server
// reports, kept to a bounded size.
//
//   line    := date SP text SP "(" id ")" CR
//   summary := date SP count " more errors in clients' requests were not written" CR
//
// date is UDateTime::FormatNow padded or cut to 22 characters, text the
// error's text (UError::GetText) and id its id text (UError::GetIdText); Mac
// Roman bytes.
//
// Errors outside any request (the pass, timers, start-up) are always
// written. Errors raised while a client's request was handled are written a
// few a second per client (CMyLogThrottle, keyed by the caller's choice of
// peer); the rest are counted, and the count goes out as one summary line
// before the next line written, or from a one-shot timer once the window of
// the lines held back is over, whichever comes first.
//
// Rotation: before a line is appended to a file that has reached
// kRotateBytes, the file is renamed to "Error Log.old.txt" (the copy before
// it is deleted) and a new "Error Log.txt" is begun, so the two together
// never hold much more than twice kRotateBytes.
//
// The name is found in the server's folder with aliases followed, and what
// is found must be a file; a missing file is created. Each line opens the
// file, writes and closes it again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "framework/SError.h"
#include "framework/UTimer.h"
#include "server/core/CMyLogThrottle.h"

class CFileRef;

class CMyErrorLog {
public:
    static constexpr const char* kFileName = "Error Log.txt";
    static constexpr const char* kOldFileName = "Error Log.old.txt";
    static constexpr uint64_t kRotateBytes = 4u << 20;

    // Told when the summary the timer writes cannot be written (the file,
    // the disk or the descriptor table refuses): the caller tells the
    // operator another way. Without one the error is raised to the loop.
    using TWriteFailure = std::function<void(const SError& error)>;

    // Raises class 3 code 101 when the system refuses the summary's timer.
    explicit CMyErrorLog(std::string serverFolder, TWriteFailure onTimerFailure = {});
    ~CMyErrorLog();
    CMyErrorLog(const CMyErrorLog&) = delete;
    CMyErrorLog& operator=(const CMyErrorLog&) = delete;

    // Writes the line for an error raised outside any request. Raises when the
    // file cannot be found, rotated, opened or written.
    void Append(const SError& error);
    // For an error raised while the peer's request was handled: writes its
    // line when the throttle admits it and returns true; otherwise counts it
    // for the summary and returns false. Raises as Append.
    bool AppendForPeer(uint64_t peer, const SError& error);
    // Lines counted since the last summary was written.
    bool HasHeldBack() const { return throttle_.HasHeldBack(); }

private:
    static void TimerProc(void* context, void* object, uint32_t code, const void* data,
                          uint32_t size);
    void WriteSummaryIfDue(uint32_t now);
    void ArmSummaryTimer(uint32_t now);
    void WriteErrorLine(const SError& error);
    void WriteLine(std::string_view line);
    void RotateIfFull(CFileRef& file);

    const std::string serverFolder_;
    const TWriteFailure onTimerFailure_;
    CMyLogThrottle throttle_;
    const TTimer summaryTimer_;  // one-shot, for the summary when no further line comes
};
