/*
 * Writes the text a callback supplies to a file, once when a path is set and again at each tick of
 * a repeating timer. TimerProc leads each tick back to Write. The failure flag lasts from one
 * write to the next, so only a change between failing and working is reported.
 */
#include "server/core/CMyMetricsFile.h"

#include <span>

#include "framework/SError.h"
#include "framework/UError.h"
#include "framework/UFileIO.h"
#include "framework/UText.h"

namespace {

// Collectors read the file as whoever runs them.
constexpr mode_t kFileMode = 0644;

}  // namespace

CMyMetricsFile::CMyMetricsFile(TText text, TReport report)
    : text_(std::move(text)), report_(std::move(report)) {}

CMyMetricsFile::~CMyMetricsFile() {
    UTimer::Dispose(timer_);
}

void CMyMetricsFile::Set(const std::string& path, uint32_t intervalSeconds) {
    path_ = path;
    // A new path starts afresh: its first failure is reported even if the old path was failing.
    failing_ = false;
    if (path_.empty()) {
        if (timer_) UTimer::Stop(timer_);
        return;
    }
    if (!timer_) timer_ = UTimer::NewStopped(TimerProc, this);
    UTimer::Start(timer_, intervalSeconds * 1000, true);
    Write();
}

bool CMyMetricsFile::Write() {
    // Made outside the try, so an error from the callback is not reported as a failed write.
    const std::string text = text_();
    try {
        UFileSys::WriteFileAtomically(
            path_, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
            kFileMode);
    } catch (const SError& error) {
        if (!failing_)
            report_("Cannot write the metrics file " + UText::Utf8ToMacRoman(path_) + ": " +
                    UError::GetText(error));
        failing_ = true;
        return false;
    }
    if (failing_) report_("Writing the metrics file " + UText::Utf8ToMacRoman(path_) + " again");
    failing_ = false;
    return true;
}

void CMyMetricsFile::TimerProc(void* context, void*, uint32_t, const void*, uint32_t) {
    static_cast<CMyMetricsFile*>(context)->Write();
}
