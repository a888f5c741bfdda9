// How a client operation ends when it cannot do what was asked: the exit
// status the program ends with and the reason, in UTF-8, for standard error.
//
//   0 done; 1 the server answered with an error (the reason is its text);
//   2 the command line (or a command line read from standard input) is wrong;
//   3 the server could not be reached, refused the log-in, or went away, or
//     its key was not trusted on an encrypted connection (CServerTrust).
#pragma once

#include <string>

constexpr int exit_Done = 0;
constexpr int exit_ServerError = 1;
constexpr int exit_Usage = 2;
constexpr int exit_NoConnection = 3;

struct SClientError {
    int status = exit_ServerError;
    std::string text;
};

// Why a server may close a connection at once, without a word, and what can
// be done: the address it comes from is most often banned for a while by the
// flood guards, after many connections in a short time.
inline constexpr const char* kClosedAtOnceHint =
    "the address you connect from may be banned by the server's flood guards for up to 30 "
    "minutes (after many connections in a short time); the server's operator can lift the "
    "ban with: corvane-admin ban temp lift ADDRESS";

[[noreturn]] inline void ClientFail(int status, std::string text) {
    throw SClientError{status, std::move(text)};
}
