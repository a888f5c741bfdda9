#include "bench/measure.h"

#include <linux/perf_event.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>

namespace Measure {

uint64_t RaiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) < 0) return 0;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

size_t HeapInUse() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::string MachineText() {
    std::string model = "unknown processor";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) != 0) continue;
        size_t colon = line.find(':');
        if (colon != std::string::npos) model = line.substr(colon + 2);
        break;
    }
    std::string load;
    std::ifstream loadavg("/proc/loadavg");
    std::getline(loadavg, load);
    std::istringstream words(load);
    std::string a, b, c;
    words >> a >> b >> c;
    return std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores (" + model + "), load average " +
           a + " " + b + " " + c;
}

SSummary Summarize(std::vector<double> samples) {
    SSummary s;
    s.count = samples.size();
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        size_t i = size_t(std::ceil(q * double(samples.size()))) - 1;
        return samples[std::min(i, samples.size() - 1)];
    };
    s.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / double(samples.size());
    s.min = samples.front();
    s.p50 = at(0.50);
    s.p90 = at(0.90);
    s.p99 = at(0.99);
    s.max = samples.back();
    return s;
}

std::string SummaryText(const SSummary& s, const char* unit) {
    char text[256];
    snprintf(text, sizeof text,
             "n=%zu mean %.1f %s, min %.1f, p50 %.1f, p90 %.1f, p99 %.1f, max %.1f %s", s.count,
             s.mean, unit, s.min, s.p50, s.p90, s.p99, s.max, unit);
    return text;
}

}  // namespace Measure

namespace {

long TracepointId(const char* name) {
    for (const char* root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
        std::ifstream file(std::string(root) + name + "/id");
        long id = -1;
        if (file >> id) return id;
    }
    return -1;
}

}  // namespace

CSyscallCounter::CSyscallCounter() {
    long id = TracepointId("raw_syscalls/sys_enter");
    if (id < 0) {
        problem_ = "no tracepoint raw_syscalls/sys_enter under /sys/kernel/tracing";
        return;
    }
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.config = uint64_t(id);
    attr.disabled = 1;
    fd_ = int(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd_ < 0) {
        problem_ = std::string("perf_event_open: ") + std::strerror(errno);
        return;
    }
    // The calls of an empty measurement are the counter's own.
    uint64_t least = UINT64_MAX;
    for (int i = 0; i < 10; ++i) {
        Start();
        least = std::min(least, Stop());
    }
    own_ = least;
}

CSyscallCounter::~CSyscallCounter() {
    if (fd_ >= 0) close(fd_);
}

void CSyscallCounter::Start() {
    if (fd_ < 0) return;
    ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
    ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
}

uint64_t CSyscallCounter::Stop() {
    if (fd_ < 0) return 0;
    ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    uint64_t count = Read();
    return count > own_ ? count - own_ : 0;
}

uint64_t CSyscallCounter::Read() {
    uint64_t count = 0;
    if (read(fd_, &count, sizeof count) != ssize_t(sizeof count)) return 0;
    return count;
}
