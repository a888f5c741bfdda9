/*
 * Carries out the operator's commands, each one line of JSON answered by one line of JSON. Answer
 * hands the line to Run, which looks the command up in kCommands and calls its function; that
 * function reads the request's members through the small helpers, acts on the application and
 * returns an object, to which Run adds "ok". Whatever cannot be done is raised as an exception and
 * becomes an answer with "ok" false and an "error" text in Answer alone. Requests and answers are
 * UTF-8, while the server's own texts are Mac Roman, so texts are converted on the way in and out.
 */
#include "server/core/CMyControlCommands.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "framework/CFieldList.h"
#include "framework/SError.h"
#include "framework/UDateTime.h"
#include "framework/UError.h"
#include "framework/UText.h"
#include "protocol/TransactionIDs.h"
#include "server/admin/CMyBanEditor.h"
#include "server/core/CMyApplication.h"
#include "server/core/CMyClientTable.h"
#include "server/core/CMyControlStatus.h"
#include "server/core/CMyMetrics.h"
#include "server/core/SClient.h"
#include "server/users/CMyDisconnect.h"
#include "server/users/CMyTempBanList.h"
#include "store/CMyBanAddress.h"
#include "store/CMyBanList.h"
#include "store/CMyPrefsValues.h"
#include "store/CMyServerConf.h"

namespace CMyControlCommands {

using nlohmann::json;

namespace {

constexpr size_t kMaxBroadcast = 65535;  // as the broadcast window takes
constexpr size_t kMaxQuitText = 255;     // as the quit window takes

// A request the server will not carry out, with the reason shown to the
// operator. Raised inside this file only; Answer turns it into the answer.
struct SRefusal {
    std::string text;
};

// Marked noreturn so that callers can go on as if the check had passed, and so that Run can end in
// a refusal without returning a value.
[[noreturn]] void Refuse(std::string text) {
    throw SRefusal{std::move(text)};
}

// For texts that come from the server's side: an answer is JSON, which has to be UTF-8.
std::string Utf8(std::string_view macRoman) {
    return UText::MacRomanToUtf8(macRoman);
}

// A member of the request that must be a text.
std::optional<std::string> OptionalText(const json& request, const char* name) {
    // A missing member and a null one count the same. An empty string is a text and is passed on,
    // so callers that need content test for it themselves.
    auto found = request.find(name);
    if (found == request.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) Refuse(std::string("\"") + name + "\" must be a text");
    return found->get<std::string>();
}

std::string Text(const json& request, const char* name) {
    std::optional<std::string> text = OptionalText(request, name);
    if (!text) Refuse(std::string("the request needs \"") + name + "\"");
    return *text;
}

// Missing or null means false. Nothing is converted: 1 or "true" is refused, so a mistyped flag is
// not silently taken as unset.
bool Flag(const json& request, const char* name) {
    auto found = request.find(name);
    if (found == request.end() || found->is_null()) return false;
    if (!found->is_boolean()) Refuse(std::string("\"") + name + "\" must be true or false");
    return found->get<bool>();
}

// A text of the request in Mac Roman, at most max bytes.
std::string MacRoman(const std::string& utf8, size_t max, const char* what) {
    // The length is measured after the conversion, since the limit is in Mac Roman bytes: an
    // accented letter such as "é" takes two bytes in UTF-8 but one here.
    std::string text = UText::Utf8ToMacRoman(utf8);
    if (text.size() > max)
        Refuse(std::string(what) + " is too long (at most " + std::to_string(max) + " bytes)");
    return text;
}

uint32_t Address(const json& request) {
    std::string text = Text(request, "address");
    std::optional<uint32_t> address = CMyBanAddress::Parse(text);
    if (!address) Refuse("\"" + text + "\" is not an IPv4 address");
    return *address;
}

// The client a "client" member names: its user id, else its nickname (which
// must name exactly one client).
SClient& Target(CMyApplication& app, const json& request) {
    std::string named = Text(request, "client");
    bool digits = !named.empty() && named.size() <= 5 &&
                  std::all_of(named.begin(), named.end(), [](char c) { return std::isdigit(c); });
    // An id that no client has falls through to the nickname search, so a client whose nickname is
    // made of digits can still be named. When both match, the id wins.
    if (digits) {
        if (SClient* client = app.FindClient(uint16_t(std::stoul(named)))) return *client;
    }
    std::string nickname = UText::Utf8ToMacRoman(named);
    std::vector<SClient*> found;
    // Nicknames are compared byte for byte in Mac Roman, so upper and lower case differ. All
    // matches are gathered rather than the first taken, because acting on the wrong one of two
    // namesakes could disconnect or ban somebody else.
    app.Clients().ForEach([&](SClient& client) {
        if (client.nickname.View() == nickname) found.push_back(&client);
    });
    if (found.empty()) Refuse("no client is connected as " + named);
    if (found.size() > 1)
        Refuse(std::to_string(found.size()) + " clients are called " + named + "; name one by id");
    return *found.front();
}

// Applies the settings and the ban list as the options window's Save; the
// answer is ok only when both were saved.
json Apply(CMyApplication& app, const SMySettings& settings, const std::vector<SBanEntry>& bans) {
    SMyOptionsSaveFailures failures = app.ApplyOptions(settings, bans);
    // When both saves fail, only the Prefs failure is told, because Refuse leaves the function.
    if (failures.prefs)
        Refuse("Prefs could not be saved: " + Utf8(UError::GetText(*failures.prefs)));
    if (failures.bans)
        Refuse("the ban list could not be saved: " + Utf8(UError::GetText(*failures.bans)));
    return json::object();
}

// ------------------------------------------------------------- commands

json Status(CMyApplication& app, const json&) {
    return CMyControlStatus::Status(app);
}

// The list is wrapped in an object because Run adds "ok" beside it.
json Who(CMyApplication& app, const json&) {
    return {{"clients", CMyControlStatus::Who(app)}};
}

// The same text the metrics file gets, at any time.
json Metrics(CMyApplication& app, const json&) {
    return {{"text", CMyMetrics::Text(app)}};
}

// Disconnects the client; with "ban", bans its address for good first (with
// "reason"), which disconnects every client of that address.
json Kick(CMyApplication& app, const json& request) {
    SClient& client = Target(app, request);
    const bool ban = Flag(request, "ban");
    std::string reason =
        MacRoman(OptionalText(request, "reason").value_or(""), SBanEntry::kMaxReason, "the reason");
    // A reason without a ban would have no place to go, so it is refused before anything is done
    // instead of being dropped. An empty reason passes.
    if (!ban && !reason.empty()) Refuse("a reason is given only with a ban");
    // The id and address are copied into the answer while the client is still connected; after the
    // disconnection below, the reference should no longer be relied on. The log lines are written
    // before it for the same reason.
    json answer{{"id", client.userID}, {"address", CMyBanAddress::Text(client.address)}};
    if (ban) {
        app.AddPermanentBan(client.address, reason);  // raises: nobody is disconnected
        app.LogClient(client, "Banned by the operator");
        CMyDisconnect::EnforcePermanentBans(app);
        return answer;
    }
    app.LogClient(client, "Disconnected by the operator");
    CMyDisconnect::DisconnectClient(client);
    return answer;
}

json Broadcast(CMyApplication& app, const json& request) {
    std::string text = MacRoman(Text(request, "text"), kMaxBroadcast, "the message");
    // Tested on the converted text, the one that is sent.
    if (text.empty()) Refuse("the message is empty");
    CFieldList fields;
    UFieldData::AddText(fields, field_Data, text);
    app.SendToAll(tran_ServerMessage, fields);
    return json::object();
}

json Reload(CMyApplication& app, const json&) {
    app.Reload();
    return json::object();
}

// The quit window's choices: a polite quit with its text, or quit now; with
// neither, the server quits only when it would not have asked.
json Quit(CMyApplication& app, const json& request) {
    std::optional<std::string> polite = OptionalText(request, "polite");
    const bool now = Flag(request, "now");
    if (polite && now) Refuse("quit either politely or now, not both");
    if (polite) {
        std::string text = MacRoman(*polite, kMaxQuitText, "the message");
        if (text.empty()) Refuse("the message of a polite quit is empty");
        app.StartPoliteQuit(text);
        // Asked after the start, so the answer tells what the server is really doing: a polite
        // quit under way, or a quit at once.
        return {{"quitting", app.IsQuittingPolitely() ? "politely" : "now"}};
    }
    const size_t connected = app.Clients().Count();
    // All three conditions are needed to refuse: no "now", somebody connected, and the option to
    // confirm quitting set. With no clients, or with the option off, a bare quit goes through.
    if (!now && connected > 0 && (app.GetSettings().optionFlags & optConfirmQuit))
        Refuse(std::to_string(connected) +
               " clients are connected: quit politely with a message, or now");
    app.Quit();
    return {{"quitting", "now"}};
}

// Finds the first entry of the address, enabled or not, or end() when there is none.
std::vector<SBanEntry>::iterator EntryOf(std::vector<SBanEntry>& entries, uint32_t address) {
    return std::find_if(entries.begin(), entries.end(),
                        [address](const SBanEntry& entry) { return entry.address == address; });
}

// A new entry as the ban page's Add makes it.
json BanAdd(CMyApplication& app, const json& request) {
    const uint32_t address = Address(request);
    std::string reason =
        MacRoman(OptionalText(request, "reason").value_or(""), SBanEntry::kMaxReason, "the reason");
    std::vector<SBanEntry> entries = app.PermanentBans().LoadBanEntries();
    // Only addresses are compared, so a disabled entry also blocks a second one; it is to be
    // enabled instead. The test has to come before entries is moved into the editor.
    if (EntryOf(entries, address) != entries.end())
        Refuse(CMyBanAddress::Text(address) + " is in the ban list already");
    CMyBanEditor editor(std::move(entries));
    editor.addressField = CMyBanAddress::Text(address);
    editor.reasonField = reason;
    editor.Add(UDateTime::FormatNow());
    editor.WriteBack();
    // The settings go back as they are, since Apply saves settings and bans together; the list
    // comes from the editor, as entries was given away above.
    return Apply(app, app.GetSettings(), editor.Entries());
}

// remove, enable, disable: every entry of the address.
json BanChange(CMyApplication& app, const json& request, std::string_view verb) {
    const uint32_t address = Address(request);
    std::vector<SBanEntry> entries = app.PermanentBans().LoadBanEntries();
    if (EntryOf(entries, address) == entries.end())
        Refuse(CMyBanAddress::Text(address) + " is not in the ban list");
    auto of = [address](const SBanEntry& entry) { return entry.address == address; };
    if (verb == "remove") {
        std::erase_if(entries, of);
    } else {
        // Only "enable" and "disable" get here, so the comparison yields the new state directly:
        // true for the first, false for the second. An entry already in that state is simply saved
        // again.
        for (SBanEntry& entry : entries)
            if (of(entry)) entry.enabled = verb == "enable";
    }
    return Apply(app, app.GetSettings(), entries);
}

json BanRemove(CMyApplication& app, const json& request) {
    return BanChange(app, request, "remove");
}
json BanEnable(CMyApplication& app, const json& request) {
    return BanChange(app, request, "enable");
}
json BanDisable(CMyApplication& app, const json& request) {
    return BanChange(app, request, "disable");
}

json TempBanList(CMyApplication& app, const json&) {
    // Purged first, so that bans that have run out are not listed.
    app.PurgeTemporaryBans();
    json bans = json::array();
    app.TemporaryBans().ForEach(UDateTime::GetSeconds(), [&](uint32_t address, uint32_t left) {
        bans.push_back({{"address", CMyBanAddress::Text(address)}, {"secondsLeft", left}});
    });
    return {{"bans", bans}};
}

json TempBanLift(CMyApplication& app, const json& request) {
    const uint32_t address = Address(request);
    // With the purge first, a ban that has just run out is refused as not in force rather than
    // reported as lifted.
    app.PurgeTemporaryBans();
    if (!app.LiftTemporaryBan(address))
        Refuse(CMyBanAddress::Text(address) + " is not banned for a while");
    app.AppendLogLine(CMyBanAddress::Text(address), "Temporary ban lifted by the operator");
    return json::object();
}

json PrefsSet(CMyApplication& app, const json& request) {
    // A copy is changed, so a refused name or value leaves the running settings as they were.
    SMySettings settings = app.GetSettings();
    std::string name = Text(request, "name");
    if (std::optional<std::string> problem =
            CMyPrefsValues::Set(settings, name, Text(request, "value")))
        Refuse(*problem);
    // Apply saves the ban list as well, so the present list is loaded and handed back; an empty
    // one here would be saved in its place.
    json answer = Apply(app, settings, app.PermanentBans().LoadBanEntries());
    if (name == "serverPort")
        answer["note"] = "the server listens on the new port from its next start";
    return answer;
}

// Server.conf is the server's to write while it runs. Encryption, trusted
// addresses and the metrics file are read again at once; the web client's
// settings shape the listeners, so they wait for the next start.
json ConfigSet(CMyApplication& app, const json& request) {
    std::string key = Text(request, "key");
    std::string value = Text(request, "value");
    if (std::optional<std::string> problem = CMyServerConf::Problem(key, value)) Refuse(*problem);
    // Answer does not catch SMyConfError by name, so a failed write is turned into a refusal here.
    try {
        CMyServerConf::Set(app.GetServerFolder(), key, value);
    } catch (const SMyConfError& error) {
        Refuse(error.text);
    }
    // Read again after every successful write, web settings included; for those the returned text
    // is not shown. Otherwise an empty text is answered as "applied", and any other is passed on
    // as the note.
    std::string encryption = app.ReloadServerConf();
    if (key.starts_with("web."))
        return {{"note", "saved; the web client's settings take effect at the next start"}};
    return {
        {"note", encryption.empty() ? std::string("applied") : UText::MacRomanToUtf8(encryption)}};
}

using TCommand = json (*)(CMyApplication& app, const json& request);
// All commands share one signature so that they fit one table; those without parameters leave the
// request unnamed.
struct SCommand {
    std::string_view name;
    TCommand run;
};

// Names are matched whole, inner spaces included: "ban add" is one command, not "ban" with an
// argument. A new command needs a row here and a function that returns an object, since Run sets a
// member on it by name, which raises on an array.
constexpr SCommand kCommands[] = {
    {"status", Status},
    {"who", Who},
    {"metrics", Metrics},
    {"kick", Kick},
    {"broadcast", Broadcast},
    {"reload", Reload},
    {"quit", Quit},
    {"ban add", BanAdd},
    {"ban remove", BanRemove},
    {"ban enable", BanEnable},
    {"ban disable", BanDisable},
    {"ban temp list", TempBanList},
    {"ban temp lift", TempBanLift},
    {"prefs set", PrefsSet},
    {"config set", ConfigSet},
};

json Run(CMyApplication& app, std::string_view line) {
    // The whole line must be one JSON value; text after it, such as a second object, raises too.
    json request = json::parse(line);  // raises json's parse_error
    if (!request.is_object()) Refuse("a request is a JSON object");
    std::string command = Text(request, "command");
    for (const SCommand& entry : kCommands) {
        if (entry.name != command) continue;
        json answer = entry.run(app, request);
        // Set only once the command has returned, so a refusal midway cannot leave an answer that
        // says ok.
        answer["ok"] = true;
        return answer;
    }
    Refuse("unknown command \"" + command + "\"");
}

// Called from the handlers of Answer, where a new exception would escape to the caller; the
// replace handler therefore puts a substitute character for invalid UTF-8 instead of raising.
std::string ErrorAnswer(const std::string& text) {
    return json{{"ok", false}, {"error", text}}.dump(-1, ' ', false,
                                                     json::error_handler_t::replace);
}

}  // namespace

std::string Answer(CMyApplication& app, std::string_view line) {
    try {
        // The indent of -1 keeps the answer on one line, as line breaks inside texts are escaped.
        // The handlers below go from special to general: parse_error derives from json::exception,
        // so it has to be caught first to get its own message.
        return Run(app, line).dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const SRefusal& refusal) {
        return ErrorAnswer(refusal.text);
    } catch (const json::parse_error&) {
        return ErrorAnswer("the request is not one JSON object on one line");
    } catch (const json::exception& error) {
        return ErrorAnswer(std::string("the request cannot be read: ") + error.what());
    } catch (const SError& error) {
        return ErrorAnswer(Utf8(UError::GetText(error)) + " (" + Utf8(UError::GetIdText(error)) +
                           ")");
    }
}

}  // namespace CMyControlCommands
