// corvane-admin status, who, kick, broadcast, reload, quit and metrics: the commands
// that act on the folder's running server, over its control socket
// (CMyAdminControl.h). Each says so when no server runs there.
#include <cstdio>

#include "tools/CMyAdminControl.h"
#include "tools/CMyAdminTool.h"

namespace CMyAdminTool {

using nlohmann::json;

namespace {

// The way to the server shared by the commands that need one answer and no more. The folder is
// checked first, then the lock, so the operator reads that no server runs and not a socket error.
// A refused request throws, so callers handle only answers that are ok.
json Live(const std::string& dir, const json& request) {
    CheckServerFolder(dir);
    CMyAdminControl::RequireRunning(dir);
    return CMyAdminControl::Request(dir, request);
}

// The answer is taken by value, so erasing "ok" touches only this copy. The field says nothing
// here, since a request that failed does not get this far.
void PrintJson(json answer) {
    answer.erase("ok");
    printf("%s\n", answer.dump(2).c_str());
}

// Units above the largest one needed are left out, but those below it stay even at zero: 59 gives
// "59s", 3600 gives "1h 0m 0s" and 90061 gives "1d 1h 1m 1s".
std::string Duration(uint64_t seconds) {
    std::string text;
    if (seconds >= 86400) text += std::to_string(seconds / 86400) + "d ";
    if (seconds >= 3600) text += std::to_string(seconds / 3600 % 24) + "h ";
    if (seconds >= 60) text += std::to_string(seconds / 60 % 60) + "m ";
    return text + std::to_string(seconds % 60) + "s";
}

void PrintStatus(const json& status) {
    // at() throws when the member is missing, while value() falls back to its default: the
    // "statistics" object and the "ports" list must be there, single fields may be absent.
    const json& s = status.at("statistics");
    printf("Corvane Server %s, up %s\n", status.value("version", "").c_str(),
           Duration(status.value("uptimeSeconds", 0u)).c_str());
    for (const json& port : status.at("ports")) {
        // The control socket has a path in place of a port number and TLS state.
        if (port.value("kind", "") == "control")
            printf("control socket %s\n", port.value("path", "").c_str());
        else
            printf("port %u (%s, TLS %s)\n", port.value("port", 0u), port.value("kind", "").c_str(),
                   port.value("tls", "").c_str());
    }
    printf("connected %u, peak %u\n", s.value("connected", 0u), s.value("peak", 0u));
    printf("downloads in progress %u, uploads in progress %u, waiting downloads %u\n",
           s.value("downloadsInProgress", 0u), s.value("uploadsInProgress", 0u),
           s.value("waitingDownloads", 0u));
    printf("connections %u, downloads %u, uploads %u since %s\n", s.value("connections", 0u),
           s.value("downloads", 0u), s.value("uploads", 0u), s.value("since", "").c_str());
    // The type of the default decides what value() returns: uint64_t(0) keeps a count above
    // 4294967295 whole, and the cast matches it to %llu.
    printf("overloaded %s (%llu bytes of output waiting)\n",
           status.value("overloaded", false) ? "yes" : "no",
           static_cast<unsigned long long>(status.value("outputWaitingBytes", uint64_t(0))));
    printf("confinement: %s\n", status.value("confinement", "").c_str());
}

// Prints the client's array named by list, one indented line for each entry, with what as the
// leading word. An empty array prints nothing; a missing one throws.
void PrintTransfers(const json& client, const char* list, const char* what) {
    for (const json& line : client.at(list))
        printf("    %s %s %u%% of %u bytes\n", what, line.value("name", "").c_str(),
               line.value("percent", 0u), line.value("size", 0u));
}

void PrintWho(const json& answer) {
    for (const json& client : answer.at("clients")) {
        // The flags come last and can both appear: 65 idle seconds on a client that is away and
        // not logged in end the line with "idle 1m 5s away (not logged in)". A missing "loggedIn"
        // reads as not logged in.
        printf("%u %s %s %s idle %s%s%s\n", client.value("id", 0u),
               client.value("nickname", "").c_str(), client.value("login", "").c_str(),
               client.value("address", "").c_str(),
               Duration(client.value("idleSeconds", 0u)).c_str(),
               client.value("away", false) ? " away" : "",
               client.value("loggedIn", false) ? "" : " (not logged in)");
        PrintTransfers(client, "downloads", "download");
        PrintTransfers(client, "uploads", "upload");
        for (const json& waiting : client.at("waiting"))
            printf("    waiting %s (place %u in the queue)\n", waiting.value("name", "").c_str(),
                   waiting.value("place", 0u));
    }
}

}  // namespace

// Does not go through Live, whose connection is closed once the answer is in: here the same
// connection must stay open, because its closing is the sign that the server has quit.
void Quit(const std::string& dir, const std::optional<std::string>& polite, bool now) {
    // Refused before the folder or the server is touched.
    if (polite && now) Usage("quit takes --polite TEXT or --now, not both");
    json request{{"command", "quit"}};
    if (polite) request["polite"] = *polite;
    if (now) request["now"] = true;
    CheckServerFolder(dir);
    CMyAdminControl::RequireRunning(dir);
    CMyAdminControl::CConnection connection(dir);
    json answer = connection.Request(request);
    // A polite quit may take as long as the last client stays, so waiting for the close would only
    // run into the time-out.
    if (answer.value("quitting", "") == "politely") {
        printf("the server quits once the last client has gone\n");
        return;
    }
    if (!connection.WaitForClose()) Fail("the server in " + dir + " has not quit yet");
}

// As JSON the server's answer is printed whole apart from "ok"; the text form picks out the fields
// that PrintStatus knows.
void Status(const std::string& dir, bool asJson) {
    json answer = Live(dir, {{"command", "status"}});
    asJson ? PrintJson(answer) : PrintStatus(answer);
}

// Takes the same two ways out as Status: the raw answer or one block of lines for each client.
void Who(const std::string& dir, bool asJson) {
    json answer = Live(dir, {{"command", "who"}});
    asJson ? PrintJson(answer) : PrintWho(answer);
}

void Kick(const std::string& dir, const std::string& target, bool ban,
          const std::optional<std::string>& reason) {
    // Checked before Live, so a wrong command line disconnects nobody.
    if (reason && !ban) Usage("--reason goes with --ban");
    json request{{"command", "kick"}, {"client", target}, {"ban", ban}};
    if (reason) request["reason"] = *reason;
    // The target goes out as it was typed; the id and address printed below come from the answer
    // and show which client was meant.
    json answer = Live(dir, request);
    printf("%s client %u at %s\n", ban ? "banned" : "disconnected", answer.value("id", 0u),
           answer.value("address", "").c_str());
}

void Broadcast(const std::string& dir, const std::string& text) {
    // The answer holds nothing to print. Coming back from Live already means that the server said
    // ok, as a refusal throws.
    Live(dir, {{"command", "broadcast"}, {"text", text}});
}

void Reload(const std::string& dir) {
    // Silent on success, like Broadcast.
    Live(dir, {{"command", "reload"}});
}

// The Prometheus text, as the metrics file holds it.
void Metrics(const std::string& dir) {
    json answer = Live(dir, {{"command", "metrics"}});
    // fputs, because the text is data and a percent sign in it must not be read as a format; no
    // newline is added.
    fputs(answer.value("text", "").c_str(), stdout);
}

}  // namespace CMyAdminTool
