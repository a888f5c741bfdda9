// What the benchmarks measure besides time: system calls made by this thread
// (the kernel's raw_syscalls:sys_enter tracepoint through perf_event_open),
// heap in use (mallinfo2), the file-descriptor limit, summaries of latency
// samples, and a line that says which machine a figure comes from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Measure {

// Raises the soft limit of open files to the hard limit; returns the limit.
uint64_t RaiseFileLimit();

// Bytes of heap in use: allocated chunks of the main arena plus mmapped blocks.
size_t HeapInUse();

// The process (other than this one) whose working directory is the folder,
// or -1: how a benchmark finds the server it started in a server folder.
int FindProcessIn(const std::string& folder);
// CPU time of a process's main thread so far, in seconds (0 when gone):
// the scheduler's nanosecond count, else user plus system time in ticks.
double CpuSeconds(int pid);
// CPU time of the whole process (every thread), in seconds: utime + stime.
double ProcessCpuSeconds(int pid);

// "15 cores (AMD EPYC), load average 1.23 0.98 0.77".
std::string MachineText();

struct SSummary {
    size_t count = 0;
    double mean = 0, min = 0, p50 = 0, p90 = 0, p99 = 0, max = 0;
};
SSummary Summarize(std::vector<double> samples);
// "n=… mean … p50 … p90 … p99 … max …" with the unit after each number.
std::string SummaryText(const SSummary& s, const char* unit);

// Makes `warmup` untimed calls, then times each of `count` calls with the
// steady clock; the summary is in microseconds.
SSummary TimeCalls(const std::function<void()>& call, int warmup, int count);

}  // namespace Measure

// Counts the system calls this thread enters between Start and Stop. The
// counter's own enable and disable calls are measured once at construction
// and taken off. Not available (Problem() says why) when the kernel refuses
// the tracepoint; then Stop returns 0.
class CSyscallCounter {
public:
    CSyscallCounter();
    ~CSyscallCounter();
    CSyscallCounter(const CSyscallCounter&) = delete;
    CSyscallCounter& operator=(const CSyscallCounter&) = delete;

    bool Available() const { return fd_ >= 0; }
    const std::string& Problem() const { return problem_; }

    void Start();
    uint64_t Stop();

private:
    uint64_t Read();

    int fd_ = -1;
    uint64_t own_ = 0;  // calls of Start/Stop themselves
    std::string problem_;
};

// Counts the hits of a kernel tracepoint ("syscalls/sys_enter_sendmsg",
// "raw_syscalls/sys_enter") in one thread of another process, from
// construction on: a server's loop is its main thread, whose id is the
// process id. Not available (Problem() says why) when the kernel refuses;
// then Count() is 0.
class CThreadTracepoint {
public:
    CThreadTracepoint(int tid, const char* tracepoint);
    ~CThreadTracepoint();
    CThreadTracepoint(const CThreadTracepoint&) = delete;
    CThreadTracepoint& operator=(const CThreadTracepoint&) = delete;

    bool Available() const { return fd_ >= 0; }
    const std::string& Problem() const { return problem_; }
    uint64_t Count() const;

private:
    int fd_ = -1;
    std::string problem_;
};
