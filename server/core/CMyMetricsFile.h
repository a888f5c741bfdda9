// The metrics file: the metrics text (CMyMetrics.h) written every interval
// to the file Server.conf's [metrics] names, for a collector that reads
// text files (such as a node exporter's textfile directory).
//
// Each write replaces the file atomically (a temporary file beside it,
// flushed and renamed over it), so a reader never sees half a scrape. The
// first write is made when the file is set, then one every interval, on the
// loop. A write that fails is reported once (a log line) until a write
// succeeds again, which is reported too; the timer goes on either way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "framework/UTimer.h"

class CMyMetricsFile {
public:
    using TText = std::function<std::string()>;
    using TReport = std::function<void(const std::string& line)>;

    // `text` gives the text of each write; `report` tells the operator of a
    // failure and of the recovery after it (a log line, Mac Roman).
    CMyMetricsFile(TText text, TReport report);
    ~CMyMetricsFile();
    CMyMetricsFile(const CMyMetricsFile&) = delete;
    CMyMetricsFile& operator=(const CMyMetricsFile&) = delete;

    // Writes to `path` now and every `intervalSeconds` from now on; an empty
    // path stops the writes (the last file stays as it was). Raises SError
    // when the timer cannot be made.
    void Set(const std::string& path, uint32_t intervalSeconds);
    const std::string& Path() const { return path_; }

    // One write now (the timer's work); false when it failed.
    bool Write();

private:
    static void TimerProc(void* context, void* object, uint32_t code, const void* data,
                          uint32_t size);

    const TText text_;
    const TReport report_;
    std::string path_;
    TTimer timer_ = nullptr;
    bool failing_ = false;  // the last write failed and was reported
};
