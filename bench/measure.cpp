#include "bench/measure.h"

#include <linux/perf_event.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>

namespace Measure {

uint64_t RaiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) < 0) return 0;
    limit.rlim_cur = limit.rlim_max;
    // The result goes unchecked because the limit is read back below, so the caller gets the one
    // in force even if raising failed.
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

size_t HeapInUse() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

int FindProcessIn(const std::string& folder) {
    std::error_code error;
    // The cwd links in /proc hold resolved absolute paths, so a relative or symlinked folder would
    // never compare equal without this.
    std::filesystem::path wanted = std::filesystem::canonical(folder, error);
    if (error) return -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        int pid = std::stoi(name);
        if (pid == getpid()) continue;
        std::error_code ignored;
        // A link that cannot be read (process gone, or no permission) gives an empty path, which
        // never equals the wanted one, so the process is passed over.
        if (std::filesystem::read_symlink(entry.path() / "cwd", ignored) == wanted) return pid;
    }
    return -1;
}

double CpuSeconds(int pid) {
    // Nanoseconds on the CPU, from the scheduler (the server has one thread).
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long nanoseconds = 0;
    if (schedstat >> nanoseconds) return double(nanoseconds) / 1e9;
    return ProcessCpuSeconds(pid);
}

double ProcessCpuSeconds(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold spaces, in parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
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

// Sorts its own copy, so the caller's samples keep their order. No samples give a summary of
// zeros.
SSummary Summarize(std::vector<double> samples) {
    SSummary s;
    s.count = samples.size();
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        // Nearest rank, so the result is always a real sample: for 50 samples p99 is ceil(49.5) -
        // 1 = index 49, the largest, and p50 is index 24.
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

SSummary TimeCalls(const std::function<void()>& call, int warmup, int count) {
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < warmup; ++i) call();
    std::vector<double> samples;
    // A negative count would turn into a huge size_t; as 0 it reserves nothing and the loop below
    // does not run. Reserving keeps vector growth out from between the timed calls.
    samples.reserve(size_t(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        call();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return Summarize(std::move(samples));
}

}  // namespace Measure

namespace {

long TracepointId(const char* name) {
    // The tracing file system may be mounted at either place; the first readable id wins.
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
    // Pid 0 with CPU -1 follows the calling thread on whichever CPU it runs, so Start, the work
    // and Stop belong on the constructing thread.
    fd_ = int(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd_ < 0) {
        problem_ = std::string("perf_event_open: ") + std::strerror(errno);
        return;
    }
    // The calls of an empty measurement are the counter's own.
    uint64_t least = UINT64_MAX;
    // own_ is still 0 here, so Stop returns the raw count. The least of ten is kept because
    // anything extra can only add to it.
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
    // Disabling comes before the read, so the read is not counted. With own_ at 1, a raw count of
    // 1001 gives 1000; a raw count below own_ gives 0 instead of wrapping round.
    ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    uint64_t count = Read();
    return count > own_ ? count - own_ : 0;
}

uint64_t CSyscallCounter::Read() {
    uint64_t count = 0;
    if (read(fd_, &count, sizeof count) != ssize_t(sizeof count)) return 0;
    return count;
}

CThreadTracepoint::CThreadTracepoint(int tid, const char* tracepoint) {
    long id = TracepointId(tracepoint);
    if (id < 0) {
        problem_ = std::string("no tracepoint ") + tracepoint + " under /sys/kernel/tracing";
        return;
    }
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.config = uint64_t(id);
    fd_ = int(syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd_ < 0) problem_ = std::string("perf_event_open: ") + std::strerror(errno);
}

CThreadTracepoint::~CThreadTracepoint() {
    if (fd_ >= 0) close(fd_);
}

uint64_t CThreadTracepoint::Count() const {
    uint64_t count = 0;
    if (fd_ < 0 || read(fd_, &count, sizeof count) != ssize_t(sizeof count)) return 0;
    return count;
}
