// The application object: it owns every piece of server state and reacts to
// the messages of the queue one at a time.
//
// Every network event (codes 100 to 106) runs one processing pass: the client
// pass (connections, handshakes, idle notices, flood guards, dispatch,
// removal), then the transfer stages. Errors raised while a message is
// handled outside any request (the pass, timers, start-up) come back as
// msg_ErrorReport and go to error recovery, which counts them and resets the
// server when more than 100 pile up without an accepted connection in
// between. An error raised while a client's request is handled is answered
// to that client and written to the error log, and never counts: no client
// can reset the server for everyone.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/SError.h"
#include "server/admin/SMyCounters.h"
#include "server/core/CMyConnectionGuards.h"
#include "server/core/CMyServerContext.h"
#include "store/CMyPrefs.h"

class CMyAccountStore;
class CMyAgreement;
class CMyBanList;
class CMyClientTable;
class CMyControlSocket;
class CMyEncryption;
class CWebSite;
class CMyErrorLog;
class CMyListeners;
class CMyLogFiles;
class CMyLogThrottle;
class CMyLogWindow;
class CMyMetricsFile;
class CMyServiceNotify;
class CMyOperatorView;
class CMyPasswordWork;
class CMyPrivateChats;
class CMyTempBanList;
class CMyTrackers;
class CMyTransfers;
enum class EMyQuitChoice : uint8_t;
struct SBanEntry;
struct SMyListenerRow;
struct SMyStatistics;
namespace CMyChatRooms {
class CDepartureListener;
}

// What ApplyOptions could not save: the error of each save that failed.
struct SMyOptionsSaveFailures {
    std::optional<SError> prefs;  // "Prefs"
    std::optional<SError> bans;   // the permanent ban list, "Banned"
    bool Any() const { return prefs || bans; }
};

constexpr uint32_t msg_NoSoundAlert = 1000;

class CMyApplication final : public CMyServerContext {
public:
    static constexpr uint16_t kMaxErrors = 100;
    static constexpr uint16_t kMaxResets = 10;
    static constexpr int kMaxClientsPerAddress = 5;
    static constexpr uint32_t kIdleSeconds = 600;
    static constexpr const char* kVersion = "1.0";

    // The server keeps every byte of state in serverFolder. The operator sees
    // and hears it through the view (headless: CMyHeadlessView; in-process
    // tests: a recording view), which the application owns from now on.
    CMyApplication(std::string serverFolder, std::unique_ptr<CMyOperatorView> view);
    ~CMyApplication();
    CMyApplication(const CMyApplication&) = delete;
    CMyApplication& operator=(const CMyApplication&) = delete;

    // Start-up from the first log line to tracker registration. Returns false
    // when the encryption settings (Server.conf, the certificate, the key)
    // cannot be used, or the listeners could not be created: with windows
    // the server then serves nothing until it is restarted; headless, main
    // ends it with exit status 1 and StartFailure. Other errors are raised.
    bool Start();
    // Why Start returned false, in one line.
    const std::string& StartFailure() const { return startFailure_; }

    // When Start began, in Unix time (0 before).
    uint64_t GetStartTime() const { return startTime_; }

    // Quitting: RequestQuit asks the operator first (through the view) when
    // clients are connected and optConfirmQuit is set, and does nothing more
    // while that question is open; the answer comes back to AnswerQuit.
    // Quit saves the preferences and stops the loop.
    void RequestQuit();
    void AnswerQuit(EMyQuitChoice choice, std::string_view message);
    void Quit();
    // Writes "Prefs" from the settings and the windows' places; raises when
    // it cannot be written.
    void SavePreferences();
    // The options the operator saved (the options window; any other way the
    // operator changes a running server goes through here too). The settings
    // given run from now on (sound stays off without sound output; a new port
    // is used from the next start); the banner is loaded again when it
    // changed; tracker registration starts again. Then "Prefs" and the ban
    // list are saved, each on its own: a save that fails is shown to the
    // operator as an alert (logged too) and returned, and leaves the running
    // settings as given (Prefs is tried again at quitting) and the enforced
    // list as it was. Last, every client whose address the enforced list now
    // names is disconnected (defined in CMyApplyOptions.cpp).
    SMyOptionsSaveFailures ApplyOptions(const SMySettings& settings,
                                        std::span<const SBanEntry> bans);
    // A polite quit: sends the text to every logged-in client, refuses new
    // connections and quits once the last client has gone.
    void StartPoliteQuit(std::string_view text);
    void CancelQuit() { quitting_ = false; }
    bool IsQuittingPolitely() const override { return quitting_; }
    bool IsEncryptionRequired() const override;

    // The queue's default procedure.
    void HandleMessage(void* object, uint32_t code, const void* data, uint32_t size);
    // Error recovery.
    void ShowError(const SError& error);

    // One processing pass, and its first step.
    void ProcessingPass();
    void ProcessClients();

    // The handler context (CMyServerContext.h says what each means), and
    // beside it what the windows and tests look at and the features' wiring.
    CMyClientTable& Clients() override { return *clients_; }
    const CMyClientTable& Clients() const { return *clients_; }
    SClient* FindClient(uint16_t userID) override;
    void ResumeClient(SClient& client) override;
    void RequestPass() override;
    SClient* FindClientNamedBy(uint32_t fieldValue) override;
    void SendToAll(uint16_t type, TFieldData fields) override;
    void AnswerFailedRequest(SClient& client, TTransactRequest request,
                             const SError& error) override;
    void Autoban(SClient& client, const char* text) override;
    void LogClient(const SClient& client, const char* format, ...) override;
    void LogAddress(TTransport transport, const char* format, ...) override;
    void LogLine(const char* format, ...) override;
    void AppendLogLine(std::string_view name, std::string_view message) override;

    // Accounts, and what a client is shown at log-in.
    CMyAccountStore& Accounts() override { return *accounts_; }
    // Password digests off the loop (log-in checks, new digests).
    CMyPasswordWork& PasswordWork() override { return *passwordWork_; }
    const CMyAgreement& GetAgreement() const override { return *agreement_; }
    // Loads the agreement and the banner again (start-up, saved options, reload).
    void LoadAgreement();
    // Reloads what clients are shown: the flat news, the agreement and the
    // banner (SIGHUP and the operator's reload command), then logs "Reloaded
    // news" with an empty name. A news file that cannot be read raises before
    // anything else is reloaded.
    void Reload();
    // After the options were saved: registers with the trackers now and every
    // 300 s when the option is on, else stops (nothing before start-up made
    // the registration).
    void RestartTrackers();

    // The private chat rooms (freed with the clients at a reset).
    CMyPrivateChats& PrivateChats() override { return *privateChats_; }

    // The transfer lists (freed at a reset), and the events of a transfer
    // connection: they start processing passes like every other transport's.
    CMyTransfers& Transfers() override { return *transfers_; }
    const CMyTransfers& Transfers() const { return *transfers_; }
    std::vector<SMyTransferLine> DownloadLines(uint16_t userID) const override;
    std::vector<SMyTransferLine> UploadLines(uint16_t userID) const override;
    const std::string& BannerImage() const override;
    std::string_view BannerMediaType() const override;
    void WatchTransport(TTransport transport) override {
        UTransport::SetNotifyProc(transport, MessageProc, this);
    }

    // Records in the log files, each behind its option.
    void LogDownload(const SClient& client, std::string_view name) override;
    void LogUpload(const SClient& client, std::string_view name) override;
    void LogConnect(const SClient& client) override;
    void LogAccountChange(const SClient& client, std::string_view action,
                          std::string_view affectedLogin) override;

    // Ban lists.
    void AddTemporaryBan(uint32_t address) override;
    void PurgeTemporaryBans() override;
    bool IsTemporarilyBanned(uint32_t address) const override;
    // The temporary list as the flood guards made it, and the operator's
    // lift of an address (which also starts its connection run afresh, so
    // that its next connection is not a flood at once); false when the
    // address was not banned.
    const CMyTempBanList& TemporaryBans() const { return *tempBans_; }
    bool LiftTemporaryBan(uint32_t address);
    bool IsPermanentlyBanned(uint32_t address) const override;
    // Server.conf's trusted addresses: the flood guards never ban them.
    bool IsTrusted(uint32_t address) const;
    // The permanent list in "Banned" (CMyBanList.h). AddPermanentBan raises
    // when the list cannot be saved; nothing has changed then.
    CMyBanList& PermanentBans() { return *permBans_; }
    void AddPermanentBan(uint32_t address, std::string_view reason) override;

    // The operator: statistics raise the connection peak and go to the view;
    // a sound is played only while optPlaySounds is set and the view has
    // sound; an alert is shown by the view and also logged.
    void RefreshStatistics() override;
    SMyStatistics GetStatistics() const;
    void PlaySound(int16_t id) override;
    void ShowAlert(std::string_view title, std::string_view text) override;

    // What tests and windows look at.
    const std::string& GetServerFolder() const override { return serverFolder_; }
    const SMySettings& GetSettings() const override { return settings_; }
    const SMyCounters& GetCounters() const override { return counters_; }
    void CountDownload() override { ++counters_.downloadCounter; }
    void CountUpload() override { ++counters_.uploadCounter; }
    void Count(EMyCounted what) override;
    const CMyLogWindow& GetLog() const { return *log_; }
    uint16_t GetErrorCount() const { return errorCount_; }
    uint16_t GetResetCount() const { return resetCount_; }
    uint16_t GetPortInUse() const { return portInUse_; }
    bool IsListening() const;
    // The listeners as the settings asked for them at start-up, and those
    // that listen now (none when the listener step failed).
    const std::vector<SMyListenerRow>& ListenerRows() const { return listenerRows_; }
    const CMyListeners& Listeners() const { return *listeners_; }
    // The files read again on SIGHUP that the confinement must leave readable.
    std::vector<std::string> FilesReadAgain() const;
    // When the server started (UDateTime::GetSeconds) and its date text, as
    // the statistics window shows it under "Since".
    uint32_t StartedAt() const { return startedAt_; }
    const std::string& StartedText() const { return startedText_; }
    // The line that says how the server is confined (CMyConfinement::Confine),
    // kept for the operator's status request; empty before it is confined.
    void NoteConfinement(std::string line) { confinement_ = std::move(line); }
    const std::string& Confinement() const { return confinement_; }

    // Server.conf's part for operations: the trusted addresses and the
    // metrics file, read at start-up and again at each reload. A file with a
    // mistake is reported (an alert) and leaves them as they were.
    void ApplyServerConf();
    // Server.conf as the operator just changed it (config set): the
    // encryption and the part above taken up as a reload takes them, the
    // news aside. Returns what the encryption's reload logged ("" for nothing).
    std::string ReloadServerConf();
    // The metrics file as Server.conf names it (resolved), "" when none.
    const std::string& MetricsPath() const;
    // The line systemd shows for the service: clients and transfers now.
    std::string ServiceStatus() const;

private:
    // Tests change the settings of a running server through it
    // (tests/support/CMyApplicationTestAccess.h).
    friend class CMyApplicationTestAccess;

    static void MessageProc(void* context, void* object, uint32_t code, const void* data,
                            uint32_t size);

    // Start-up steps.
    void CreateFolders();
    void LoadSettings();
    bool StartEncryption();
    bool CreateListeners();
    CStreamChoice* StartWebSite(CStreamChoice* tls);
    void OpenControlSocket();
    void ReportListenerFailures(std::span<const SMyListenerRow> failed);
    void LogStarted();

    // An alert that a file of the server's state could not be saved, and why.
    void ReportSaveFailure(std::string_view what, const SError& error);

    // Error recovery.
    void ResetServer();
    [[noreturn]] void Terminate(const char* why);

    // The client pass.
    void AcceptConnections(uint32_t now);
    void AcceptOne(TTransactSession session, uint32_t now);
    void ServeClient(uint32_t slot, uint32_t now);
    void MarkAway(SClient& client);
    void HandshakeStep(SClient& client, uint32_t now);
    void HandOverWebTransfer(SClient& client, uint32_t now);
    void LogBadHandshake(const SClient& client, std::string_view text, uint32_t now);
    bool RequestLoop(SClient& client, uint32_t now);
    bool AnswersBacklogged(SClient& client);
    uint32_t TakeHeldBackSlot();
    void Dispatch(SClient& client, TTransactRequest request);
    void NoteRequestError(const SClient& client, const SError& error);
    void LogErrorLogFailure(std::string_view name, const SError& error);
    void AnswerUnknownTransaction(SClient& client, TTransactRequest request);
    void RemoveClient(SClient& client);
    void KillClient(SClient& client);
    void LogV(std::string_view name, const char* format, va_list args);
    template <typename Write>
    void WithLogColumns(const SClient& client, Write write);

    // Constant after construction.
    const std::string serverFolder_;
    // Declared before every other piece of state, so destroyed after it: its
    // last lines go out once everything else has been torn down.
    std::unique_ptr<CMyOperatorView> view_;

    // Settings and records.
    SMySettings settings_;
    std::unique_ptr<CMyLogWindow> log_;
    SMyCounters counters_;
    std::unique_ptr<CMyTempBanList> tempBans_;
    std::unique_ptr<CMyBanList> permBans_;
    std::unique_ptr<CMyLogFiles> logFiles_;
    std::unique_ptr<CMyErrorLog> errorLog_;
    std::unique_ptr<CMyAgreement> agreement_;
    std::unique_ptr<CMyAccountStore> accounts_;
    std::unique_ptr<CMyTrackers> trackers_;
    std::unique_ptr<CMyPasswordWork> passwordWork_;

    // Encryption, which the listeners offer (it outlives every connection).
    std::unique_ptr<CMyEncryption> encryption_;
    std::string startFailure_;
    // The web client on the main port (null when Server.conf turns it off,
    // or no folder "Web" lies beside the program); it outlives every
    // connection too.
    std::unique_ptr<CWebSite> webSite_;

    // Listeners (none open when the listener step failed).
    std::vector<SMyListenerRow> listenerRows_;
    std::unique_ptr<CMyListeners> listeners_;
    uint16_t portInUse_ = 0;
    // The operator's control connections (the control row of the listeners).
    std::unique_ptr<CMyControlSocket> control_;
    uint32_t startedAt_ = 0;
    std::string startedText_;
    std::string confinement_;

    // Clients, oldest first, with their indexes and pass slots.
    std::unique_ptr<CMyClientTable> clients_;
    TFieldData passFields_ = nullptr;                // one field list for every request of a pass
    std::unique_ptr<CMyPrivateChats> privateChats_;  // members are user ids of clients in the table
    // Told by the table of every client that leaves, in this order.
    std::unique_ptr<CMyChatRooms::CDepartureListener> roomDepartures_;
    std::unique_ptr<CMyTransfers> transfers_;  // also told of every client that leaves
    const void* heldBackFrom_ = nullptr;       // the first client whose requests waited for output

    // The connection-flood guard's run (CMyConnectionGuards.h).
    CMyConnectionGuards::SMyConnectionRun connectionRun_;
    // The lines of main-port handshakes that failed, keyed by address.
    std::unique_ptr<CMyLogThrottle> badHandshakeLog_;

    // Operations: trusted addresses (sorted), the metrics file, systemd
    // (null unless systemd gave a notification socket).
    std::vector<uint32_t> trusted_;
    std::unique_ptr<CMyMetricsFile> metricsFile_;
    std::unique_ptr<CMyServiceNotify> serviceNotify_;
    uint64_t startTime_ = 0;

    // Error recovery and quitting.
    uint16_t errorCount_ = 0;
    uint16_t resetCount_ = 0;
    bool quitting_ = false;
    bool askingQuit_ = false;  // the view's quit prompt is open
    bool soundUnavailable_ = false;
};
