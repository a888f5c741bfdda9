// One c-ares channel for the whole process. c-ares tells us which of its
// sockets want reading or writing (the socket-state callback); those are
// watched in the loop's epoll set, and a timerfd wakes the loop when its next
// time-out is due. All of it runs on the main thread, from watch procedures.
#include "framework/UResolver.h"

#include <ares.h>
#include <netdb.h>  // hostent
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "framework/SError.h"
#include "framework/UApplication.h"

namespace {

struct SResolver {
    ares_channel channel = nullptr;
    int timerFd = -1;
    bool libraryUp = false;
};

struct SRequest {
    UResolver::TLookupProc proc;
    void* context;
};

SResolver& R() {
    static SResolver resolver;
    return resolver;
}

void ReportError(const SError& error) {
    UApplication::PostMessage(msg_ErrorReport, &error, sizeof error, 10, nullptr, nullptr, nullptr);
}

// Keeps the timerfd armed for c-ares's next time-out, or disarmed when no
// query is running.
void ArmTimer() {
    SResolver& r = R();
    timeval room;
    timeval* next = ares_timeout(r.channel, nullptr, &room);
    itimerspec expiry{};
    if (next) {
        expiry.it_value.tv_sec = next->tv_sec;
        expiry.it_value.tv_nsec = long(next->tv_usec) * 1000L;
        if (expiry.it_value.tv_sec == 0 && expiry.it_value.tv_nsec == 0)
            expiry.it_value.tv_nsec = 1;
    }
    timerfd_settime(r.timerFd, 0, &expiry, nullptr);
}

void OnSocketReady(void* context, uint32_t events) {
    auto fd = ares_socket_t(reinterpret_cast<intptr_t>(context));
    bool readable = events & (EPOLLIN | EPOLLHUP | EPOLLERR);
    bool writable = events & EPOLLOUT;
    ares_process_fd(R().channel, readable ? fd : ARES_SOCKET_BAD, writable ? fd : ARES_SOCKET_BAD);
    ArmTimer();
}

void OnTimer(void*, uint32_t) {
    uint64_t expirations = 0;
    if (read(R().timerFd, &expirations, sizeof expirations) < 0 && errno != EAGAIN) return;
    ares_process_fd(R().channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    ArmTimer();
}

// c-ares opens, closes and changes interest in its sockets through here.
void OnSocketState(void*, ares_socket_t fd, int readable, int writable) {
    try {
        if (readable || writable) {
            uint32_t events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
            UApplication::Watch(fd, events, OnSocketReady, reinterpret_cast<void*>(intptr_t(fd)));
        } else {
            UApplication::Unwatch(fd);
        }
    } catch (const SError& error) {
        // The query on that socket then ends by its time-out.
        ReportError(error);
    }
}

bool OpenChannel(SResolver& r) {
    if (!r.libraryUp) {
        if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return false;
        r.libraryUp = true;
    }
    ares_options options{};
    options.sock_state_cb = OnSocketState;
    options.lookups = const_cast<char*>("fb");  // the hosts file, then the name servers
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS;
    if (ares_init_options(&r.channel, &options, mask) != ARES_SUCCESS) {
        r.channel = nullptr;
        return false;
    }
    return true;
}

bool OpenTimer(SResolver& r) {
    r.timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (r.timerFd < 0) return false;
    try {
        UApplication::Watch(r.timerFd, EPOLLIN, OnTimer, nullptr);
    } catch (const SError& error) {
        close(r.timerFd);
        r.timerFd = -1;
        ReportError(error);
        return false;
    }
    return true;
}

// Brings the channel and its timer up on first use.
bool BringUp() {
    SResolver& r = R();
    if (r.channel) return true;
    if (!OpenChannel(r)) return false;
    if (!OpenTimer(r)) {
        ares_destroy(r.channel);
        r.channel = nullptr;
        return false;
    }
    return true;
}

void OnAnswer(void* arg, int status, int, ares_addrinfo* result) {
    auto* request = static_cast<SRequest*>(arg);
    bool found = false;
    uint32_t address = 0;
    if (status == ARES_SUCCESS && result) {
        for (ares_addrinfo_node* node = result->nodes; node; node = node->ai_next) {
            if (node->ai_family != AF_INET) continue;
            address = reinterpret_cast<sockaddr_in*>(node->ai_addr)->sin_addr.s_addr;
            found = true;
            break;
        }
    }
    if (result) ares_freeaddrinfo(result);
    SRequest done = *request;
    delete request;
    done.proc(done.context, found, address);
}

}  // namespace

namespace UResolver {

void Lookup(const char* name, TLookupProc proc, void* context) {
    if (!BringUp()) {
        proc(context, false, 0);
        return;
    }
    auto* request = new SRequest{proc, context};
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_INET;
    ares_getaddrinfo(R().channel, name, nullptr, &hints, OnAnswer, request);
    if (R().channel) ArmTimer();
}

bool LookupInHostsFile(const char* name, uint32_t* address) {
    if (!BringUp()) return false;
    hostent* host = nullptr;
    if (ares_gethostbyname_file(R().channel, name, AF_INET, &host) != ARES_SUCCESS || !host)
        return false;
    bool found = host->h_addrtype == AF_INET && host->h_length == 4 && host->h_addr_list[0];
    if (found) memcpy(address, host->h_addr_list[0], 4);
    ares_free_hostent(host);
    return found;
}

void SetServers(const char* servers) {
    if (!BringUp() || ares_set_servers_ports_csv(R().channel, servers) != ARES_SUCCESS)
        RaiseError(errClass_General, errGen_BadParam);
}

void Shutdown() {
    SResolver& r = R();
    if (!r.channel) return;
    ares_destroy(r.channel);  // runs every waiting proc with found false
    r.channel = nullptr;
    UApplication::Unwatch(r.timerFd);
    close(r.timerFd);
    r.timerFd = -1;
}

}  // namespace UResolver
