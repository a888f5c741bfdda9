// The four client log files beside the program: a permanent, tab-separated
// record of downloads, uploads, connections and account changes, each kept
// only while its option bit is set.
//
//   file                 switch                header (written once, into an empty file)
//   "Download Log.txt"   optLogDownloads       Date/time Address Account Name File Name
//   "Upload Log.txt"     optLogUploads         Date/time Address Account Name File Name
//   "Connect Log.txt"    optLogConnects        Date/time Address Account Name
//   "Account Log.txt"    optLogAccountChanges  Date/time Address Account Name Action
//                                              Affected Account
//
// Records and header are lines of tab-separated columns ending with a
// carriage return (Mac Roman bytes, no terminator):
//
//   record   := date TAB address TAB login TAB nickname (TAB extra)* CR
//   download := ... TAB file-or-folder-name CR
//   account  := ... TAB action TAB affected-login CR       (action: Create, Delete, Modify)
//
// Columns are cut to their lengths (date 127, address 127, login 31,
// nickname 31, name 255, action 31, affected login 31), so a record never
// reaches its 1023-byte ceiling. Every control byte inside a column (0x00 to
// 0x1F and 0x7F: a tab, a carriage return or line feed, an escape) is shown
// as '?': a client's nickname or file name can never split a record, forge
// another one or steer the terminal it is read on.
//
// Each record opens the file, writes and closes it again. The name is found
// in the server's folder by the file-system layer's rules with aliases
// followed (an alias "<name>.lnk", or an operator's symbolic link of that
// name, leads to the file); what is found must be a file. A missing file is
// created. Into an empty file the header and the first record go in one
// write at offset 0; otherwise the record goes at the end. Files are never
// truncated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/CMyPrefs.h"

// The columns every client log begins with, as the caller has them: the date
// and time text (UDateTime::FormatNow), the peer's dotted address
// (UTransport::GetRemoteAddressText), the login given at log-in and the
// nickname. Views of Mac Roman bytes; only read during the call.
struct SMyLogClient {
    std::string_view date;
    std::string_view address;
    std::string_view login;
    std::string_view nickname;
};

class CMyLogFiles {
public:
    static constexpr uint32_t kMaxRecord = 1023;

    static constexpr const char* kDownloadLog = "Download Log.txt";
    static constexpr const char* kUploadLog = "Upload Log.txt";
    static constexpr const char* kConnectLog = "Connect Log.txt";
    static constexpr const char* kAccountLog = "Account Log.txt";

    // The files live in serverFolder. The switches are read from
    // settings.optionFlags at every call, so turning one off stops its
    // records at once; the settings must outlive this object.
    CMyLogFiles(std::string serverFolder, const SMySettings& settings);

    // A download (file or folder) or an upload request was accepted; name is
    // the file or folder requested.
    void LogDownload(const SMyLogClient& client, std::string_view name);
    void LogUpload(const SMyLogClient& client, std::string_view name);
    // A log-in completed.
    void LogConnect(const SMyLogClient& client);
    // An account was created, deleted or modified: action is "Create",
    // "Delete" or "Modify", affectedLogin the account concerned.
    void LogAccountChange(const SMyLogClient& client, std::string_view action,
                          std::string_view affectedLogin);

    // Each of the above returns at once, touching nothing, when its switch is
    // off. Otherwise a failure to find, create, open, size or write the file
    // raises an SError: the mapped system error, or fsErr_NotAFile when the
    // name (or the alias's target) is a folder. An alias that leads nowhere
    // stands for nothing, so a file of the plain name is created. After a
    // failure the file holds at most what it held plus a part of the record.

private:
    void Append(const char* fileName, std::string_view header, std::string_view record) const;

    const std::string serverFolder_;
    const SMySettings& settings_;
};
