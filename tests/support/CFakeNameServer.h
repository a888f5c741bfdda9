// A name server on 127.0.0.1 for tests of host-name lookups: it holds the
// queries that reach it and answers them only when told, so that a test can
// keep several lookups pending at once and then let them end, found or not.
//
// Point the resolver at it with UResolver::SetServers(Address()), and call
// UResolver::Shutdown() at the end of the test so later lookups go to the
// system's name servers again. Every wait turns the loop
// (UApplication::RunOnce) and is bounded.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

class CFakeNameServer {
public:
    // Binds a UDP socket to a free port of 127.0.0.1; raises SError when the
    // host refuses.
    CFakeNameServer();
    ~CFakeNameServer();
    CFakeNameServer(const CFakeNameServer&) = delete;
    CFakeNameServer& operator=(const CFakeNameServer&) = delete;

    // "127.0.0.1:port", as UResolver::SetServers takes it.
    const std::string& Address() const { return address_; }

    // Turns the loop until at least `count` queries are held (those that
    // arrived before included); false when they do not come in time.
    bool TakeQueries(size_t count,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // The names asked for by the held queries, in order of arrival.
    std::vector<std::string> HeldNames() const;
    // Answers every held query, "127.0.0.1" for a name not in `unknown` and
    // "no such name" for one in it, and then holds none.
    void AnswerAll(const std::set<std::string>& unknown = {});

private:
    struct SQuery {
        std::vector<uint8_t> bytes;  // up to the end of the question
        std::string name;
        sockaddr_in from;
    };
    void ReadQueries();

    int fd_ = -1;
    std::string address_;
    std::vector<SQuery> held_;
};
