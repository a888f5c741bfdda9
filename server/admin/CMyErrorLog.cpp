/*
 * Turns errors into dated text lines and appends them to a log on disk, with a throttle deciding
 * which peers' errors are written. Both ways in first write a summary that is due, so its count
 * stands ahead of the newer line. A refused line arms the timer, whose callback writes the summary
 * if no later call does. Lines and summaries share one write path, which keeps no file open in
 * between.
 */
#include "server/admin/CMyErrorLog.h"

#include "framework/PString.h"
#include "framework/UDateTime.h"
#include "framework/UError.h"
#include "framework/UFileSys.h"
#include "framework/UText.h"

namespace {

// Holds the longest error line: 22 + 1 + 255 + 2 + 255 + 2 = 537 bytes.
constexpr uint32_t kMaxLine = 1024;

TFileRefPtr FindInFolder(const std::string& folder, const char* name) {
    CFileRef serverFolder(folder);
    return UFileSys::NewFromText(serverFolder, "", name,
                                 fsOpt_ResolveAliases | fsOpt_RaiseUnlessFile);
}

}  // namespace

CMyErrorLog::CMyErrorLog(std::string serverFolder, TWriteFailure onTimerFailure)
    : serverFolder_(std::move(serverFolder)),
      onTimerFailure_(std::move(onTimerFailure)),
      summaryTimer_(UTimer::NewStopped(TimerProc, this)) {}

CMyErrorLog::~CMyErrorLog() {
    // The timer carries this object as its context, so it must not outlive it.
    UTimer::Dispose(summaryTimer_);
}

void CMyErrorLog::Append(const SError& error) {
    WriteSummaryIfDue(UDateTime::GetSeconds());
    WriteErrorLine(error);
}

bool CMyErrorLog::AppendForPeer(uint64_t peer, const SError& error) {
    uint32_t now = UDateTime::GetSeconds();
    WriteSummaryIfDue(now);
    if (!throttle_.Admit(peer, now)) {
        ArmSummaryTimer(now);
        return false;
    }
    WriteErrorLine(error);
    return true;
}

// The timer is armed once for the end of the window of the first line held
// back; a firing that comes before that end (the clock is in whole seconds)
// arms it again.
void CMyErrorLog::ArmSummaryTimer(uint32_t now) {
    if (UTimer::IsRunning(summaryTimer_)) return;
    uint32_t end = throttle_.WindowEnd();
    // With end 105 and now 103 it waits 2000 ms; an end already reached gives 100 ms, and the
    // unsigned subtraction never wraps.
    UTimer::Start(summaryTimer_, end > now ? (end - now) * 1000 : 100, false);
}

void CMyErrorLog::TimerProc(void* context, void*, uint32_t, const void*, uint32_t) {
    auto* log = static_cast<CMyErrorLog*>(context);
    uint32_t now = UDateTime::GetSeconds();
    try {
        log->WriteSummaryIfDue(now);
    } catch (const SError& error) {
        if (!log->onTimerFailure_) throw;
        log->onTimerFailure_(error);
    }
    // Reached after a handled failure too, but not when the error is rethrown.
    if (log->throttle_.HasHeldBack()) log->ArmSummaryTimer(now);
}

void CMyErrorLog::WriteSummaryIfDue(uint32_t now) {
    if (!throttle_.SummaryDue(now)) return;
    PStr255 date(UDateTime::FormatNow());
    char line[kMaxLine];
    uint32_t n = UText::Format(line, sizeof line,
                               "%#-22.22s %lu more errors in clients' requests were not written\r",
                               date.P(), static_cast<unsigned long>(throttle_.TakeSummary()));
    WriteLine(std::string_view(line, n));
}

void CMyErrorLog::WriteErrorLine(const SError& error) {
    PStr255 date(UDateTime::FormatNow());
    PStr255 text(UError::GetText(error));
    PStr255 id(UError::GetIdText(error));
    char line[kMaxLine];
    uint32_t n =
        UText::Format(line, sizeof line, "%#-22.22s %#s (%#s)\r", date.P(), text.P(), id.P());
    WriteLine(std::string_view(line, n));
}

void CMyErrorLog::WriteLine(std::string_view line) {
    TFileRefPtr file = FindInFolder(serverFolder_, kFileName);
    // Must come before the open: once the full file is renamed, the open creates a new one and the
    // size below is 0.
    RotateIfFull(*file);
    UFileSys::OpenCreate(file.get(), fsCreate_OpenOrCreate, fsMode_ReadWriteShared);
    UFileSys::Write(file.get(), UFileSys::GetSize64(file.get()), line.data(),
                    uint32_t(line.size()));
    UFileSys::Close(file.get());
}

// The old copy lies beside the file the name leads to.
void CMyErrorLog::RotateIfFull(CFileRef& file) {
    // A file one byte short of 4194304 still takes a whole line, so it can end slightly above the
    // limit.
    if (!UFileSys::Exists(&file, nullptr) || UFileSys::GetSize64(&file) < kRotateBytes) return;
    TFileRefPtr old = UFileSys::Clone(&file);
    UFileSys::SetRefName(old.get(), kOldFileName);
    UFileSys::DeleteFile(old.get());
    // Renaming through a clone leaves the caller's reference for opening the new file.
    TFileRefPtr moving = UFileSys::Clone(&file);
    UFileSys::Rename(moving.get(), kOldFileName);
}
