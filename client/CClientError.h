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

[[noreturn]] inline void ClientFail(int status, std::string text) {
    throw SClientError{status, std::move(text)};
}
