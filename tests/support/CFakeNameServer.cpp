/*
 * Plays a DNS server over a loopback UDP socket, with the moment of each answer left to the test.
 * TakeQueries alternates between draining the socket into held_ and turning the application loop.
 * AnswerAll builds each reply from the stored query bytes, sends it to the stored sender and
 * empties held_. Only TakeQueries reads the socket, so HeldNames and AnswerAll know just the
 * queries it has taken in.
 */
#include "tests/support/CFakeNameServer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/SError.h"
#include "framework/UApplication.h"

namespace {

constexpr size_t kHeaderSize = 12;

// The dotted name of a query's question and the offset just past it (the
// name, then 2 bytes of type and 2 of class); 0 when the question is cut.
size_t ParseQuestion(const uint8_t* p, size_t size, std::string* name) {
    // Each label is a length byte and its characters, and a zero byte ends the name. For foo.test
    // the offset goes 12, 16, 21, and the result is 21 + 5 = 26.
    size_t at = kHeaderSize;
    while (at < size && p[at] != 0) {
        size_t label = p[at];
        if (at + 1 + label > size) return 0;
        if (!name->empty()) name->push_back('.');
        name->append(reinterpret_cast<const char*>(p + at + 1), label);
        at += 1 + label;
    }
    // Skips the zero byte, the type and the class. A datagram shorter than the header also ends
    // here with 0.
    at += 1 + 4;
    return at <= size ? at : 0;
}

}  // namespace

CFakeNameServer::CFakeNameServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) RaiseSystemError(errno);
    // The port stays 0, so the kernel picks a free one, and getsockname reads it back for
    // address_.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) < 0) {
        // Saved first because close may change errno.
        int error = errno;
        close(fd_);
        RaiseSystemError(error);
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
}

CFakeNameServer::~CFakeNameServer() {
    close(fd_);
}

void CFakeNameServer::ReadQueries() {
    uint8_t buffer[512];
    for (;;) {
        SQuery query{};
        socklen_t size = sizeof query.from;
        ssize_t n = recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&query.from), &size);
        // The socket does not block, so an error here normally means that it is drained.
        if (n <= 0) return;
        size_t end = ParseQuestion(buffer, size_t(n), &query.name);
        if (end == 0) continue;
        // Whatever follows the question is cut off, so that AnswerAll can append its answer record
        // directly. A query sent again is held as a further entry and counts in TakeQueries.
        query.bytes.assign(buffer, buffer + end);
        held_.push_back(std::move(query));
    }
}

bool CFakeNameServer::TakeQueries(size_t count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Reading comes before the deadline check, so queries already waiting count even with a
        // timeout of zero.
        ReadQueries();
        if (held_.size() >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        UApplication::RunOnce(5);
    }
}

std::vector<std::string> CFakeNameServer::HeldNames() const {
    std::vector<std::string> names;
    for (const SQuery& query : held_) names.push_back(query.name);
    return names;
}

void CFakeNameServer::AnswerAll(const std::set<std::string>& unknown) {
    for (const SQuery& query : held_) {
        bool found = !unknown.count(query.name);
        std::vector<uint8_t> reply = query.bytes;
        // Flags: a response to a recursive query; rcode 3 is "no such name".
        const uint8_t header[] = {
            0x81, uint8_t(found ? 0x80 : 0x83), 0, 1, 0, uint8_t(found ? 1 : 0), 0, 0, 0, 0};
        // Bytes 0 and 1 keep the query's id, by which the resolver matches the reply. The ten
        // bytes after them are the flags and four counts: one question, one or no answer, and
        // nothing more. Held bytes number at least 17, so this stays inside the reply.
        memcpy(reply.data() + 2, header, sizeof header);
        // The 0x0C in the record is offset 12, where the question's name starts. For an unknown
        // name the reply ends after the question.
        if (found) {
            // A pointer to the question's name, type A, class IN, 60 s, 127.0.0.1.
            const uint8_t answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
            reply.insert(reply.end(), answer, answer + sizeof answer);
        }
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&query.from),
               sizeof query.from);
    }
    held_.clear();
}
