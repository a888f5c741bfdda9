// The fleet's loop: level-triggered epoll over the connections of the run,
// each watched for what its next step waits for (the connect's completion
// and the writes it could not finish: output; the rest: input). Answered
// connections leave the set: kept ones stay open unwatched, the others are
// closed at once.
#include "bench/connectfleet.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "bench/loadclient.h"
#include "bench/tlslink.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMaxEvents = 256;
constexpr size_t kReadChunk = 16 * 1024;

[[noreturn]] void HostFault(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

struct CConnectFleet::SConnection {
    enum class EState { Connecting, Securing, Sending, Awaiting, Done };
    int fd = -1;
    std::unique_ptr<CTlsLink> tls;
    EState state = EState::Connecting;
    bool watchingOut = true;
    bool kept = false;
    size_t helloSent = 0;
    size_t answered = 0;  // bytes of the answer so far
    std::string head;     // its first bytes, as many as the prefix has
    Clock::time_point started;
};

struct CConnectFleet::SRun {
    const SConnectPlan& plan;
    SConnectReport report;
    std::vector<std::unique_ptr<SConnection>> active;
    uint32_t started = 0;
    uint32_t inFlight = 0;
    Clock::time_point first, lastAnswer;
};

CConnectFleet::CConnectFleet(uint16_t port) : port_(port) {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) HostFault("epoll_create1");
}

CConnectFleet::~CConnectFleet() {
    CloseKept();
    close(epollFd_);
}

void CConnectFleet::CloseKept() {
    for (auto& c : kept_) {
        c->tls.reset();
        close(c->fd);
    }
    kept_.clear();
}

SConnectReport CConnectFleet::Run(const SConnectPlan& plan) {
    SRun run{plan, {}, {}, 0, 0, Clock::now(), Clock::now()};
    const auto deadline = run.first + plan.timeout;
    epoll_event events[kMaxEvents];
    while ((run.started < plan.count || run.inFlight > 0) && Clock::now() < deadline) {
        Start(run);
        int n = epoll_wait(epollFd_, events, kMaxEvents, plan.perSecond > 0 ? 1 : 10);
        if (n < 0 && errno != EINTR) HostFault("epoll_wait");
        for (int i = 0; i < n; ++i) OnEvent(*static_cast<SConnection*>(events[i].data.ptr), run);
        std::erase_if(run.active, [this](std::unique_ptr<SConnection>& c) {
            if (c->state != SConnection::EState::Done) return false;
            if (c->kept) kept_.push_back(std::move(c));
            return true;
        });
    }
    for (auto& c : run.active) Finish(*c, run, false, "timed out");
    run.report.bad += plan.count - run.started;  // never started in time
    run.report.seconds = Micros(run.lastAnswer - run.first) / 1e6;
    return std::move(run.report);
}

// Starts what the window and the pace allow.
void CConnectFleet::Start(SRun& run) {
    const SConnectPlan& plan = run.plan;
    uint32_t allowed = plan.count;
    if (plan.perSecond > 0) {
        double elapsed = std::chrono::duration<double>(Clock::now() - run.first).count();
        allowed =
            std::min<uint32_t>(plan.count, uint32_t(std::floor(elapsed * plan.perSecond)) + 1);
    }
    while (run.started < allowed && run.inFlight < plan.window) {
        auto owned = std::make_unique<SConnection>();
        SConnection& c = *owned;
        c.started = Clock::now();
        const uint32_t source = CLoadFleet::SourceAddress(plan.firstSource + run.started);
        const bool connecting = CLoadFleet::StartConnecting(source, port_, &c.fd);
        ++run.started;
        ++run.inFlight;
        run.active.push_back(std::move(owned));
        if (!connecting) {
            Finish(c, run, false, std::string("connect: ") + std::strerror(errno));
            continue;
        }
        epoll_event watch{};
        watch.events = EPOLLIN | EPOLLOUT;
        watch.data.ptr = &c;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, c.fd, &watch) < 0) HostFault("epoll_ctl");
    }
}

void CConnectFleet::OnEvent(SConnection& c, SRun& run) {
    if (c.state == SConnection::EState::Done) return;
    if (c.state == SConnection::EState::Connecting) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error == EINPROGRESS) return;
        if (error != 0)
            return Finish(c, run, false, std::string("connect: ") + std::strerror(error));
        if (run.plan.tls) c.tls = std::make_unique<CTlsLink>(c.fd);
        c.state = run.plan.tls ? SConnection::EState::Securing : SConnection::EState::Sending;
    }
    Advance(c, run);
}

// Takes the connection as far as it goes now.
void CConnectFleet::Advance(SConnection& c, SRun& run) {
    for (;;) {
        switch (c.state) {
            case SConnection::EState::Securing:
                if (!Secure(c, run)) return;
                break;
            case SConnection::EState::Sending:
                if (!SendHello(c, run)) return;
                break;
            case SConnection::EState::Awaiting:
                ReadAnswer(c, run);
                return;
            default:
                return;
        }
    }
}

bool CConnectFleet::Secure(SConnection& c, SRun& run) {
    STlsStep step = c.tls->Handshake();
    switch (step.outcome) {
        case ETls::Done:
            if (run.report.negotiated.empty()) run.report.negotiated = c.tls->Description();
            c.state = SConnection::EState::Sending;
            return true;
        case ETls::WantsRead:
        case ETls::WantsWrite:
            Watch(c, step.outcome == ETls::WantsWrite);
            return false;
        default:
            Finish(c, run, false, "TLS handshake: " + c.tls->Reason());
            return false;
    }
}

bool CConnectFleet::SendHello(SConnection& c, SRun& run) {
    const std::string& hello = run.plan.hello;
    while (c.helloSent < hello.size()) {
        const char* rest = hello.data() + c.helloSent;
        size_t length = hello.size() - c.helloSent;
        ssize_t n = 0;
        if (c.tls) {
            STlsStep step = c.tls->Write(rest, length);
            if (step.outcome == ETls::Failed || step.outcome == ETls::Ended) {
                Finish(c, run, false, "write: " + c.tls->Reason());
                return false;
            }
            n = step.outcome == ETls::Done ? ssize_t(step.bytes) : 0;
        } else {
            n = send(c.fd, rest, length, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                Finish(c, run, false, std::string("send: ") + std::strerror(errno));
                return false;
            }
        }
        if (n <= 0) {
            Watch(c, true);
            return false;
        }
        c.helloSent += size_t(n);
    }
    if (!run.plan.awaitAnswer) {
        Finish(c, run, true, "");
        return false;
    }
    c.state = SConnection::EState::Awaiting;
    Watch(c, false);
    return true;
}

// Reads what has come of the answer; finishes the connection once it is
// complete, or the server has closed.
void CConnectFleet::ReadAnswer(SConnection& c, SRun& run) {
    const SConnectPlan& plan = run.plan;
    char chunk[kReadChunk];
    for (;;) {
        size_t want = plan.answerBytes ? plan.answerBytes - c.answered : sizeof chunk;
        ssize_t n = 0;
        if (c.tls) {
            STlsStep step = c.tls->Read(chunk, std::min(want, sizeof chunk));
            if (step.outcome == ETls::WantsRead || step.outcome == ETls::WantsWrite) {
                Watch(c, step.outcome == ETls::WantsWrite);
                return;
            }
            n = step.outcome == ETls::Done    ? ssize_t(step.bytes)
                : step.outcome == ETls::Ended ? 0
                                              : -1;
            if (n < 0) errno = ECONNRESET;
        } else {
            n = recv(c.fd, chunk, std::min(want, sizeof chunk), 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        }
        if (n <= 0) {
            bool good = plan.answerBytes == 0 && n == 0 && c.head == plan.answerPrefix;
            Finish(c, run, good, n == 0 ? "closed by the server before its answer" : "read failed");
            return;
        }
        if (c.head.size() < plan.answerPrefix.size())
            c.head.append(chunk, std::min(size_t(n), plan.answerPrefix.size() - c.head.size()));
        c.answered += size_t(n);
        if (plan.answerBytes && c.answered >= plan.answerBytes) {
            bool good = c.head == plan.answerPrefix;
            Finish(c, run, good, good ? "" : "refused by the server");
            return;
        }
    }
}

void CConnectFleet::Finish(SConnection& c, SRun& run, bool good, const std::string& problem) {
    if (c.state == SConnection::EState::Done) return;
    auto now = Clock::now();
    --run.inFlight;
    if (good) {
        ++run.report.good;
        run.report.latencies.push_back(Micros(now - c.started));
        run.lastAnswer = now;
    } else {
        ++run.report.bad;
        if (run.report.firstProblem.empty()) run.report.firstProblem = problem;
    }
    c.state = SConnection::EState::Done;
    if (good && run.plan.keep) {
        c.kept = true;
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
        return;
    }
    c.tls.reset();
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
}

void CConnectFleet::Watch(SConnection& c, bool out) {
    if (c.watchingOut == out) return;
    epoll_event watch{};
    watch.events = EPOLLIN | (out ? EPOLLOUT : 0u);
    watch.data.ptr = &c;
    c.watchingOut = out;
    if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &watch) < 0) HostFault("epoll_ctl");
}
