// corvane-admin config: the keys of "Server.conf", read and rewritten by the
// server's own reader (store/CMyServerConf.h), one key at a time so that the
// operator's comments and layout stay. While the server runs the file is
// its own to write: a change goes to it over the control socket, and it
// writes the key the same way.
#include <arpa/inet.h>

#include <cstdio>

#include "store/CMyFolderLock.h"
#include "store/CMyServerConf.h"
#include "tools/CMyAdminControl.h"
#include "tools/CMyAdminTool.h"

namespace CMyAdminTool {

// Each key with its value; a value the file leaves to its default is marked,
// and the mode shown is the one the server takes.
void ConfigShow(const std::string& dir) {
    CheckServerFolder(dir);
    const SMyServerConf conf = ReadConf(dir);
    const SMyServerConf defaults;
    for (std::string_view key : CMyServerConf::kKeys) {
        std::string value = CMyServerConf::ValueOf(conf, key);
        std::string note;
        if (key == "tls.mode" && !conf.tlsMode) {
            const EMyTlsMode mode = CMyServerConf::EffectiveTlsMode(conf, dir);
            value = CMyServerConf::ModeName(mode);
            note = mode == EMyTlsMode::on ? " (default: the certificate and the key exist)"
                                          : " (default: no certificate and key)";
        } else if (key == "web.enabled" && !conf.webEnabled) {
            const bool served = CMyServerConf::EffectiveWebEnabled(conf, dir);
            value = served ? "true" : "false";
            note = served ? " (default: the folder Web exists)" : " (default: no folder Web)";
        } else if (key != "tls.mode" && value == CMyServerConf::ValueOf(defaults, key)) {
            note = " (default)";
        }
        if (key == "metrics.file" && value.empty()) value = "\"\"";
        if (key == "metrics.file" && conf.metricsFile.empty()) note = " (default: no metrics file)";
        printf("%.*s %s%s\n", int(key.size()), key.data(), value.c_str(), note.c_str());
    }
    std::string trusted;
    for (uint32_t address : conf.trusted) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, text, sizeof text);
        trusted += (trusted.empty() ? "" : ", ") + std::string(text);
    }
    printf("trusted %s\n",
           trusted.empty() ? "(none; edit the file to add addresses)" : trusted.c_str());
}

void ConfigSet(const std::string& dir, const std::string& key, const std::string& value) {
    if (std::optional<std::string> problem = CMyServerConf::Problem(key, value)) Usage(*problem);
    CheckServerFolder(dir);
    if (CMyAdminControl::IsRunning(dir)) {
        nlohmann::json answer = CMyAdminControl::Request(
            dir, {{"command", "config set"}, {"key", key}, {"value", value}});
        if (answer.contains("note")) printf("%s\n", answer.value("note", "").c_str());
        return SayChanged(dir);
    }
    CheckServerFolder(dir, EUse::change);
    CMyFolderLock lock;
    TakeFolderLock(lock, dir);
    try {
        CMyServerConf::Set(dir, key, value);
    } catch (const SMyConfError& error) {
        Fail(error.text);
    } catch (const SError& error) {
        Fail("cannot write " + dir + "/" + CMyServerConf::kFileName + ": " + ErrorText(error));
    }
    SayChanged(dir);
}

SMyServerConf ReadConf(const std::string& dir) {
    try {
        return CMyServerConf::Read(dir);
    } catch (const SMyConfError& error) {
        Fail(error.text);
    }
}

}  // namespace CMyAdminTool
