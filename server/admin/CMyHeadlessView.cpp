#include "server/admin/CMyHeadlessView.h"

#include <sys/stat.h>

#include <string>

#include "framework/UText.h"

namespace {

bool IsSameStream(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

CMyHeadlessView::CMyHeadlessView(int outputFd, int errorFd)
    : output_(
          std::make_unique<CMyConsoleOutput>(outputFd, CMyConsoleOutput::kStandardOutputCapacity)) {
    if (!IsSameStream(outputFd, errorFd))
        errors_ =
            std::make_unique<CMyConsoleOutput>(errorFd, CMyConsoleOutput::kStandardErrorCapacity);
}

void CMyHeadlessView::ShowLogLine(std::string_view line, bool) {
    std::string utf8 = UText::MacRomanToUtf8(line);
    utf8.push_back('\n');
    output_->WriteLine(utf8);
}

// Alert texts are the server's own, but the same rule as for log lines keeps
// them on one line whatever they hold. Alerts are rare and may come just
// before the server ends, so each is written at once, as far as the stream
// takes it without waiting.
void CMyHeadlessView::ShowAlert(std::string_view title, std::string_view text) {
    std::string line = UText::MacRomanToUtf8(UText::ShowControls(title)) + ": " +
                       UText::MacRomanToUtf8(UText::ShowControls(text)) + "\n";
    Errors().WriteLine(line);
    Errors().Flush();
}
