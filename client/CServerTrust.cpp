/*
 * Decides whether the key a server showed is accepted, and raises through ClientFail when it is
 * not. Approve takes the first rule that applies: a pinned key, a certificate chain already
 * verified in the handshake, or the list of known servers. ApproveKnown handles the last: it
 * compares the key with the stored ones, and a new address is accepted by option or by a question
 * on the terminal before its key is stored.
 */
#include "client/CServerTrust.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "client/CClientError.h"
#include "client/CClientOutput.h"
#include "client/CKnownServers.h"

namespace {

constexpr size_t kAnswerMax = 256;  // a longer line is no answer
constexpr int kQuestionTries = 3;

// One line of standard input, read a byte at a time so that nothing after
// it is taken from the commands that may follow; none at the input's end.
std::optional<std::string> ReadAnswer() {
    std::string line;
    for (;;) {
        char c = 0;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // The end of the input and a read error both mean no answer. A last line without its
        // newline is dropped too.
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        // Bytes past the limit are dropped but still read up to the newline, so the rest of a long
        // line is not taken as the next answer.
        if (line.size() < kAnswerMax) line += c;
    }
}

// Changes A to Z only, so the result does not depend on the locale.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

}  // namespace

// Both ends are needed for a question: it is written to standard error and answered on standard
// input.
CServerTrust::CServerTrust(const STlsOptions& options, CClientOutput& out)
    : options_(options),
      out_(out),
      onTerminal_(isatty(STDIN_FILENO) && isatty(STDERR_FILENO)),
      settings_(options.caFile) {}

CServerTrust::EApproval CServerTrust::Approve(const std::string& host, uint16_t port,
                                              const std::string& key) {
    std::string address = CKnownServers::AddressOf(host, port);
    // A pin settles the matter alone, and the known servers are neither read nor changed. If a CA
    // file is given as well, its chain check has already taken place in the handshake.
    if (!options_.pinned.empty()) {
        if (key != options_.pinned)
            ClientFail(exit_NoConnection, "the server at " + address + " shows the key " + key +
                                              ", not the pinned " + options_.pinned + "; refused");
        return EApproval::trusted;
    }
    if (settings_.VerifiesChain()) return EApproval::trusted;  // checked in the handshake
    return ApproveKnown(address, key);
}

CServerTrust::EApproval CServerTrust::ApproveKnown(const std::string& address,
                                                   const std::string& key) {
    CKnownServers known(CKnownServers::DefaultPath());
    for (size_t line : known.Damaged())
        out_.Error("corvane-client: " + known.Path() + ":" + std::to_string(line) +
                   " is not \"HOST:PORT SHA256:...\"; left alone");
    std::vector<CKnownServers::SEntry> entries = known.Find(address);
    // An address may have several lines, and a match with one of them is enough.
    for (const CKnownServers::SEntry& entry : entries)
        if (entry.fingerprint == key) return EApproval::trusted;
    // The address is known, but under other keys. This comes before --accept-new and the question,
    // so neither can replace a stored key; the message names the first line found.
    if (!entries.empty()) {
        const CKnownServers::SEntry& old = entries.front();
        ClientFail(exit_NoConnection,
                   "WARNING: the key of " + address + " has changed!\n" + "  the server shows " +
                       key + ",\n" + "  but " + known.Path() + ":" + std::to_string(old.line) +
                       " holds " + old.fingerprint + ".\n" +
                       "Someone may be listening in, or the server's key was made again. "
                       "Refused. If its operator confirms the new key, remove line " +
                       std::to_string(old.line) + " of " + known.Path() + " and connect again.");
    }
    EApproval approval = EApproval::trusted;
    if (!options_.acceptNew) {
        if (!onTerminal_)
            ClientFail(exit_NoConnection,
                       "the server at " + address + " shows the key " + key + ", which is not in " +
                           known.Path() +
                           " yet; refused off a terminal. Check the key with the server's "
                           "operator, then connect with --accept-new (or --tls-fingerprint).");
        std::optional<bool> yes =
            AskTerminal("The server at " + address + " shows the key\n  " + key +
                        "\nwhich is not in " + known.Path() +
                        " yet. Check it with the server's operator (corvane-admin tls show).\n"
                        "Trust this key and remember it? (yes/no) ");
        // The end of the input counts as a no.
        if (!yes || !*yes)
            ClientFail(exit_NoConnection, "the key of " + address + " was not accepted");
        // Tells the caller that the handshake may have gone stale while the person was deciding.
        approval = EApproval::askedNow;
    }
    // Reached only once the key is accepted, so a refused one is not stored.
    known.Add(address, key);
    out_.Error("corvane-client: remembered the key " + key + " of " + address + " in " +
               known.Path());
    return approval;
}

// Any other answer brings a shorter reminder. After three such answers the result is false, a
// refusal, while nothing at all to read gives none.
std::optional<bool> CServerTrust::AskTerminal(const std::string& question) {
    std::string text = question;
    for (int tries = 0; tries < kQuestionTries; ++tries) {
        fputs(text.c_str(), stderr);
        fflush(stderr);
        std::optional<std::string> answer = ReadAnswer();
        if (!answer) return std::nullopt;
        std::string word = Lower(*answer);
        // A line ended by "\r\n" still has its "\r" here, and "yes" would not match with it.
        if (!word.empty() && word.back() == '\r') word.pop_back();
        if (word == "yes" || word == "y") return true;
        if (word == "no" || word == "n") return false;
        text = "Please type \"yes\" or \"no\": ";
    }
    return false;
}
