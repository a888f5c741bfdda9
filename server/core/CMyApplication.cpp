// The application object's life: start-up, the queue's default procedure,
// error recovery with the server reset, and quitting.
#include "server/core/CMyApplication.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "framework/CFieldList.h"
#include "framework/UApplication.h"
#include "framework/UDateTime.h"
#include "framework/UDebug.h"
#include "framework/UError.h"
#include "framework/UFileSys.h"
#include "framework/URez.h"
#include "framework/UText.h"
#include "framework/UWebSite.h"
#include "protocol/TransactionIDs.h"
#include "server/admin/CMyErrorLog.h"
#include "server/admin/CMyLogFiles.h"
#include "server/admin/CMyLogWindow.h"
#include "server/admin/CMyOperatorView.h"
#include "server/admin/CMyTrackers.h"
#include "server/chat/CMyChatRooms.h"
#include "server/chat/CMyPrivateChats.h"
#include "server/core/CMyClientTable.h"
#include "server/core/CMyConnectionBound.h"
#include "server/core/CMyControlCommands.h"
#include "server/core/CMyControlSocket.h"
#include "server/core/CMyEncryption.h"
#include "server/core/CMyListeners.h"
#include "server/core/CMyLogThrottle.h"
#include "server/core/CMyMetrics.h"
#include "server/core/CMyMetricsFile.h"
#include "server/core/CMyPasswordWork.h"
#include "server/core/CMyServiceNotify.h"
#include "server/core/ProcessPass.h"
#include "server/core/SClient.h"
#include "server/files/CMyTransferPass.h"
#include "server/files/CMyTransfers.h"
#include "server/news/CMyFlatNews.h"
#include "server/users/CMyAgreement.h"
#include "server/users/CMyTempBanList.h"
#include "store/CMyAccountStore.h"
#include "store/CMyBanList.h"
#include "store/CMyServerConf.h"

namespace {

// Builds the server out of its parts and drives them from one message queue. The constructor
// installs MessageProc as the queue's default procedure, Start loads the settings and opens the
// ports, and from then on HandleMessage turns each message into a pass over clients, transfers and
// control socket, or into a reload, an error count or a quit. The steps share settings_ and
// counters_, so the settings have to be loaded before the ports, the agreement or the trackers use
// them. Reported errors add up until the server drops its clients, rooms and transfers and carries
// on; too many such resets end the process.
constexpr const char* kServerName = "Corvane Server";
constexpr const char* kVersionText = "Version 1.0";
constexpr uint16_t kDefaultPort = 5500;

}  // namespace

// Only builds the parts; settings, bans, certificate and ports wait for Start. C++ initialises
// members in the order the class declares them, not in the order of this list, so serverFolder_
// must be declared ahead of the parts built from it. The parameter has been moved from, so the
// body must use serverFolder_.
CMyApplication::CMyApplication(std::string serverFolder, std::unique_ptr<CMyOperatorView> view)
    : serverFolder_(std::move(serverFolder)),
      view_(std::move(view)),
      log_(std::make_unique<CMyLogWindow>()),
      tempBans_(std::make_unique<CMyTempBanList>()),
      permBans_(std::make_unique<CMyBanList>(serverFolder_)),
      logFiles_(std::make_unique<CMyLogFiles>(serverFolder_, settings_)),
      errorLog_(std::make_unique<CMyErrorLog>(
          serverFolder_, [this](const SError& e) { LogErrorLogFailure({}, e); })),
      agreement_(std::make_unique<CMyAgreement>()),
      accounts_(std::make_unique<CMyAccountStore>(CFileRef(serverFolder_ + "/Users"))),
      passwordWork_(std::make_unique<CMyPasswordWork>(*this)),
      encryption_(std::make_unique<CMyEncryption>(serverFolder_)),
      listeners_(std::make_unique<CMyListeners>()),
      clients_(std::make_unique<CMyClientTable>()),
      privateChats_(std::make_unique<CMyPrivateChats>()),
      transfers_(std::make_unique<CMyTransfers>()),
      badHandshakeLog_(std::make_unique<CMyLogThrottle>()) {
    // MessageProc casts its context back to CMyApplication, so the pointer given here must be this
    // object; the destructor takes the registration away again.
    UApplication::SetDefaultProc(MessageProc, this);
    // Owned by hand, not by a smart pointer: the destructor pairs this with UFieldData::Dispose.
    passFields_ = UFieldData::New();
    // Whoever keeps a client's user id hears when the client leaves.
    roomDepartures_ = std::make_unique<CMyChatRooms::CDepartureListener>(*this);
    // The departure listener takes the client out of its private chat rooms, tells the members who
    // remain and lets empty rooms be destroyed; transfers_ hears of the same departure by the same
    // user id.
    clients_->AddRemovalListener(*roomDepartures_);
    clients_->AddRemovalListener(*transfers_);
    // Asked once and remembered: PlaySound tests the stored answer, and Start queues the alert
    // about it once the windows are open.
    soundUnavailable_ = view_->IsSoundUnavailable();
    struct stat folder;
    // When the server folder cannot be examined, the user the process runs as stands in for the
    // folder's owner.
    uid_t owner = stat(serverFolder_.c_str(), &folder) == 0 ? folder.st_uid : geteuid();
    control_ = std::make_unique<CMyControlSocket>(*this, owner, [this](std::string_view line) {
        return CMyControlCommands::Answer(*this, line);
    });
    // The file asks for its text through the first callback when it needs it. It has no path yet;
    // ApplyServerConf sets path and interval, at start-up and again on each reload.
    metricsFile_ = std::make_unique<CMyMetricsFile>(
        [this] { return CMyMetrics::Text(*this); },
        [this](const std::string& line) { AppendLogLine("Corvane Server", line); });
}

// The parts go in a chosen order while the others still exist. The service notifier and the
// metrics file hold callbacks that capture this object, so they go early, before the clients and
// transfers those callbacks read are cleared. The default procedure is removed last, since its
// context is this object.
CMyApplication::~CMyApplication() {
    passwordWork_.reset();  // its threads stop before anything else goes
    serviceNotify_.reset();
    metricsFile_.reset();
    trackers_.reset();
    // Cleared but not destroyed: transfers_ is registered with clients_ as a removal listener, so
    // the object has to outlast the clearing of the table on the next line.
    transfers_->Clear();
    clients_->Clear();
    control_->Clear();
    listeners_->Close();
    UFieldData::Dispose(passFields_);
    UApplication::CancelMessages(MessageProc, this);
    UApplication::CancelMessages(nullptr, nullptr);
    UApplication::SetDefaultProc(nullptr, nullptr);
}

bool CMyApplication::IsListening() const {
    return listeners_->IsOpen();
}

// The queue takes a plain function and a context pointer, so this static member leads back to the
// object. The listeners are opened with the same pair, which brings their messages to
// HandleMessage too.
void CMyApplication::MessageProc(void* context, void* object, uint32_t code, const void* data,
                                 uint32_t size) {
    static_cast<CMyApplication*>(context)->HandleMessage(object, code, data, size);
}

// ---------------------------------------------------------------- start-up

bool CMyApplication::Start() {
    startTime_ = uint64_t(time(nullptr));
    AppendLogLine(kServerName, kVersionText);
    CreateFolders();
    // Has to come before the agreement, the listeners and the trackers, all of which are given
    // settings_ below.
    LoadSettings();
    permBans_->LoadEnforcedBans();
    LoadAgreement();
    view_->OpenWindows(*this);
    startedAt_ = UDateTime::GetSeconds();
    startedText_ = UDateTime::FormatNow();
    // The order matters: CreateListeners asks encryption_ for its stream choice, and a bad
    // certificate ends start-up before a port is opened. On either failure startFailure_ holds the
    // reason.
    if (!StartEncryption() || !CreateListeners()) return false;
    OpenControlSocket();
    // Remembers the port really opened. A later change of settings_.serverPort does not move the
    // listener, so the log and the trackers use this value.
    portInUse_ = settings_.serverPort;
    LogStarted();
    trackers_ = std::make_unique<CMyTrackers>(settings_, counters_);
    trackers_->Start(portInUse_);  // registers now and every 300 s when the option is on
    // The metrics count the bytes of each port.
    for (TTransactSession listener : listeners_->MainListeners())
        UTransport::CountTraffic(UTransact::GetTransport(listener));
    // There may be no transfer listener, hence the test; the main listeners are counted in the
    // loop above.
    if (TTransport transfers = listeners_->TransferListener()) UTransport::CountTraffic(transfers);
    ApplyServerConf();
    serviceNotify_ = CMyServiceNotify::FromEnvironment(
        [this] { return ServiceStatus(); },
        [this](const std::string& line) { AppendLogLine("Corvane Server", line); });
    // Sent only once the ports are open and Server.conf is applied; a failed start has returned
    // before this. The pointer is null when the environment yields no notifier.
    if (serviceNotify_) serviceNotify_->Ready();
    // Queued instead of shown here, so the alert appears when the queue delivers it to
    // HandleMessage.
    if (soundUnavailable_)
        UApplication::PostMessage(msg_NoSoundAlert, nullptr, 0, 0, nullptr, nullptr, nullptr);
    return true;
}

void CMyApplication::CreateFolders() {
    CFileRef folder(serverFolder_);
    for (const char* name : {"Users", "Files", "News"}) {
        // An operator's alias or link of that name counts as the folder.
        TFileRefPtr ref = UFileSys::NewFromText(folder, "", name, fsOpt_ResolveAliases);
        // Makes a folder only where none exists, so a restart leaves accounts, files and news as
        // they are.
        if (!UFileSys::Exists(ref.get(), nullptr)) UFileSys::CreateFolder(ref.get());
    }
}

void CMyApplication::LoadSettings() {
    settings_ = CMyPrefs::Load(serverFolder_).settings;
}

void CMyApplication::Reload() {
    // The certificate first: news that cannot be read does not keep it old.
    std::string encryption = encryption_->Reload();
    // An empty text means the reload has nothing to report, so no line is written.
    if (!encryption.empty()) AppendLogLine("", encryption);
    CMyFlatNews::ReadFile(serverFolder_);  // raises: nothing else is reloaded
    LoadAgreement();
    AppendLogLine("", "Reloaded news");
    ApplyServerConf();
}

// Reloads the encryption and Server.conf but neither news nor agreement. The caller gets the
// encryption's report back as well as having it logged; a mistake in Server.conf is not in the
// returned text, because ApplyServerConf shows it as an alert.
std::string CMyApplication::ReloadServerConf() {
    std::string encryption = encryption_->Reload();
    if (!encryption.empty()) AppendLogLine("", encryption);
    ApplyServerConf();
    return encryption;
}

// Reads into a local value first and touches the members only after the whole file was read, so a
// mistake never leaves half of the new configuration in force.
void CMyApplication::ApplyServerConf() {
    SMyServerConf conf;
    try {
        conf = CMyServerConf::Read(serverFolder_);
    } catch (const SMyConfError& error) {
        // The error text is UTF-8 while alerts and log lines are given Mac Roman, so it is
        // converted before the fixed part is added.
        ShowAlert("Corvane Server",
                  UText::Utf8ToMacRoman(error.text) +
                      " (the trusted addresses and the metrics file stay as they were)");
        return;
    }
    trusted_ = conf.trusted;
    // Kept in ascending order whatever the order in the file; code that fills trusted_ elsewhere
    // must keep it so if readers search it by halves.
    std::sort(trusted_.begin(), trusted_.end());
    // An empty name is handed on as empty and does not go through Resolve, so an absent setting is
    // not turned into a path.
    const std::string path =
        conf.metricsFile.empty() ? "" : CMyServerConf::Resolve(serverFolder_, conf.metricsFile);
    metricsFile_->Set(path, conf.metricsInterval);
}

const std::string& CMyApplication::MetricsPath() const {
    return metricsFile_->Path();
}

bool CMyApplication::IsEncryptionRequired() const {
    return encryption_->IsRequired();
}

std::vector<std::string> CMyApplication::FilesReadAgain() const {
    return encryption_->FilesRead();
}

// Server.conf, the certificate and the key: a mistake in them ends start-up
// as a port in use does, with its reason in the log and an alert.
bool CMyApplication::StartEncryption() {
    try {
        encryption_->Start();
        return true;
    } catch (const SMyEncryptionFailure& failure) {
        // Copied out of the exception, so that the reason is still there for the alert below and
        // for whoever asks why Start returned false.
        startFailure_ = failure.text;
    }
    ShowAlert("Server Error", startFailure_);
    return false;
}

void CMyApplication::RestartTrackers() {
    // Does nothing until Start has made the trackers, and announces the port in use, not one that
    // was only entered in the settings.
    if (trackers_) trackers_->Start(portInUse_);
}

void CMyApplication::LoadAgreement() {
    // The first callback only logs, the second also alerts. ShowAlert writes its own log line, so
    // the loader should use one of them for a given text, not both.
    CMyAgreement::SReporter report{
        [this](std::string_view text) { AppendLogLine("", text); },
        [this](std::string_view text) { ShowAlert("Corvane Server", text); }};
    agreement_->Load(serverFolder_, settings_, report);
}

// Any row that cannot be made (typically a port in use) leaves the server
// running without listeners, with each failed row's log line and alert.
bool CMyApplication::CreateListeners() {
    CStreamChoice* tls = encryption_->Choice();
    CStreamChoice* web = StartWebSite(tls);
    // Either stream choice is enough for plainOrTls; the rows are plain only when both pointers
    // are null. The advice in a failure text depends on whether this view has an options window to
    // send the operator to.
    listenerRows_ = CMyListeners::RowsFor(
        settings_, tls || web ? EMyStreamKind::plainOrTls : EMyStreamKind::plain,
        view_->HasOptionsWindow() ? EMyPortAdvice::optionsWindow : EMyPortAdvice::adminTool);
    std::vector<SMyListenerRow> failed =
        listeners_->Open(listenerRows_, MessageProc, this, tls, web);
    if (!failed.empty()) {
        ReportListenerFailures(failed);
        std::string names;
        for (const SMyListenerRow& row : listenerRows_)
            names += (names.empty() ? "" : " or ") + row.Name();
        startFailure_ = "cannot listen on " + names;
        return false;
    }
    // Every listener's connections count toward the one bound.
    UTransport::SetConnectionBound(CMyConnectionBound::ForThisProcess());
    return true;
}

// The web client is served from the folder "Web" beside the program, on
// the main port beside the server's own protocol, plain or inside TLS. A
// Server.conf that cannot be read has stopped the start-up before this
// (StartEncryption reads it first).
CStreamChoice* CMyApplication::StartWebSite(CStreamChoice* tls) {
    SMyServerConf conf;
    try {
        conf = CMyServerConf::Read(serverFolder_);
    } catch (const SMyConfError&) {
        return nullptr;
    }
    if (!CMyServerConf::EffectiveWebEnabled(conf, serverFolder_)) return nullptr;
    // webSite_ owns the object and the listeners get a bare pointer to it, so it must live as long
    // as they are open; the destructor closes them before the members are destroyed.
    webSite_ = std::make_unique<CWebSite>(
        CMyServerConf::Resolve(serverFolder_, CMyServerConf::kWebFolder), tls, conf.webHeadTimeout);
    return webSite_.get();
}

// The operator's tool reaches a running server through it. The server
// serves on without it (its clients do not need it), saying why.
void CMyApplication::OpenControlSocket() {
    std::string path = serverFolder_ + "/" + CMyControlSocket::kFileName;
    try {
        // Uses the same procedure and context as the ports; ProcessingPass then serves this
        // listener together with the clients and transfers.
        listeners_->OpenControl(path, MessageProc, this);
    } catch (const SError& error) {
        AppendLogLine("Corvane Server", "Cannot make the control socket " + path + ": " +
                                            UError::GetText(error) +
                                            "; corvane-admin cannot reach this server");
    }
}

// Rows that share their report (the main and the transfer port are one
// setting) give it once.
void CMyApplication::ReportListenerFailures(std::span<const SMyListenerRow> failed) {
    // Compares the characters through string_view, since comparing the texts as pointers would
    // only tell whether they share an address. The title takes no part.
    auto sameReport = [](const SMyListenerRow& a, const SMyListenerRow& b) {
        return std::string_view(a.failureLogText) == b.failureLogText &&
               std::string_view(a.failureAlertText) == b.failureAlertText;
    };
    for (size_t i = 0; i < failed.size(); ++i) {
        const SMyListenerRow& row = failed[i];
        // Looks only at the rows before this one. If rows 0 and 1 share a report and row 2
        // differs, row 0 has nothing before it and is reported, row 1 finds row 0 and is skipped,
        // and row 2 is reported.
        if (std::any_of(failed.begin(), failed.begin() + i,
                        [&](const SMyListenerRow& earlier) { return sameReport(earlier, row); }))
            continue;
        AppendLogLine(row.failureTitle, row.failureLogText);
        ShowAlert(row.failureTitle, row.failureAlertText);
    }
}

void CMyApplication::LogStarted() {
    char address[64];
    uint32_t n =
        UTransport::GetLocalAddressText(listeners_->MainTransport(), address, sizeof address - 8);
    // Takes exactly the n bytes the call returned, without relying on a closing zero.
    std::string name(address, n);
    // The port is named only when it differs from the default: 5500 logs the bare address, 5600
    // logs the address followed by ":5600".
    if (portInUse_ != kDefaultPort) name.append(":").append(std::to_string(portInUse_));
    AppendLogLine(name, "Corvane Server started");
}

// ------------------------------------------------------------ the messages

void CMyApplication::HandleMessage(void* object, uint32_t code, const void* data, uint32_t size) {
    switch (code) {
        case msg_ErrorReport: {
            SError error;
            // A missing or short payload leaves the default SError, which is still counted and
            // logged. The bytes are copied because the data pointer promises no alignment for the
            // type.
            if (data && size >= sizeof error) std::memcpy(&error, data, sizeof error);
            ShowError(error);
            break;
        }
        case msg_QuitRequest:
            RequestQuit();
            break;
        case msg_Signal: {
            int signo = 0;
            // Without a full payload signo stays 0, which matches none of the signals below.
            if (data && size >= sizeof signo) std::memcpy(&signo, data, sizeof signo);
            // SIGTERM and SIGINT quit at once (the preferences are saved).
            if (signo == SIGTERM || signo == SIGINT) Quit();
            // SIGHUP reloads the flat news, then what clients are shown at log-in.
            if (signo == SIGHUP) Reload();
            break;
        }
        case msg_NoSoundAlert: {
            // Alert 138 of the resource file says it in the server's words.
            std::string_view text =
                URez::Find("ALRT", 138).value_or("Sounds are not available on this computer.");
            // Strips closing line breaks, as the text also becomes a log line. Testing for empty
            // first keeps back() from being called on a text made of line breaks alone.
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.remove_suffix(1);
            ShowAlert("Corvane Server", text);
            break;
        }
        default:
            // Relies on the transport messages having consecutive codes between these two; a code
            // added inside the range also starts a pass. A message without an object marks no
            // client but still runs the pass.
            if (code >= msg_DataArrived && code <= msg_ConnectionError) {
                if (object) clients_->MarkWork(object);
                ProcessingPass();
            }
            break;
    }
}

void CMyApplication::ProcessingPass() {
    // Whatever the message was about, clients, transfers and control socket are all served, in
    // this order.
    ProcessClients();
    CMyTransferPass::Serve(*this, *transfers_, listeners_->TransferListener());
    control_->Serve(listeners_->ControlListener(), UDateTime::GetSeconds());
}

// ---------------------------------------------------------- error recovery

void CMyApplication::ShowError(const SError& error) {
    // serverErrors counts over the whole run, while errorCount_ goes back to 0 with each reset.
    ++counters_.serverErrors;
    // The count is raised before the comparison: with a limit of N, the first N errors are only
    // logged and error N + 1 resets the server.
    if (++errorCount_ > kMaxErrors) {
        UDebug::Message("Too many errors! Resetting...");
        try {
            ResetServer();
        } catch (const SError&) {
            Terminate("Reset failed! Terminating...");
        }
    }
    // Comes after the reset, so the error that set it off is logged too.
    errorLog_->Append(error);
    PlaySound(130);
    // The error may have cut a pass short; asking for another keeps the remaining work from
    // waiting for the next message.
    RequestPass();
}

void CMyApplication::ResetServer() {
    // Terminate does not return, so nothing below runs once the limit is passed. The count is not
    // lowered after a successful reset: resets add up.
    if (++resetCount_ > kMaxResets) Terminate("Too many resets! Terminating...");
    // Only the current number is zeroed; the peak and the running totals survive. The listeners
    // are not touched, so the ports stay open.
    counters_.currentConnections = 0;
    clients_->Clear();
    // Also sets the room counter back to its first value, besides destroying every room.
    privateChats_->Clear();
    transfers_->Clear();
    errorCount_ = 0;
    LogLine("SERVER RESET - too many errors");
    RefreshStatistics();
}

void CMyApplication::Terminate(const char* why) {
    UDebug::Message(why);
    view_.reset();  // writes out what the operator has not seen yet (bounded wait)
    // _exit runs no destructors and does not flush the standard streams, so pending output has to
    // be written here. Unlike Quit, this path does not save the preferences.
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

// ---------------------------------------------------------------- quitting

void CMyApplication::RequestQuit() {
    // The operator is asked only when clients are connected and the option is on; otherwise the
    // server quits straight away.
    if (clients_->Empty() || !(settings_.optionFlags & optConfirmQuit)) {
        Quit();
        return;
    }
    if (askingQuit_) return;
    // Set before asking, because AnswerQuit clears it and the view might answer from within
    // AskQuit. While it is set, further quit requests are ignored.
    askingQuit_ = true;
    view_->AskQuit(
        [this](EMyQuitChoice choice, std::string_view message) { AnswerQuit(choice, message); });
}

void CMyApplication::AnswerQuit(EMyQuitChoice choice, std::string_view message) {
    // Cleared whatever the choice, so that after a cancel the next quit request asks again.
    askingQuit_ = false;
    switch (choice) {
        case EMyQuitChoice::politeQuit:
            // Quits at once when nobody is connected by now or nothing was typed.
            StartPoliteQuit(message.substr(0, 255));
            break;
        case EMyQuitChoice::quitNow:
            Quit();
            break;
        case EMyQuitChoice::cancel:
            break;
    }
}

void CMyApplication::StartPoliteQuit(std::string_view text) {
    if (clients_->Empty() || text.empty()) {
        Quit();
        return;
    }
    // From here the server is marked as quitting but goes on running: this method sends the
    // message to the clients and does not itself call Quit.
    quitting_ = true;
    CFieldList fields;
    UFieldData::AddText(fields, field_Data, text);
    SendToAll(tran_DisconnectMessage, fields);
}

void CMyApplication::Quit() {
    if (serviceNotify_) serviceNotify_->Stopping();
    try {
        SavePreferences();
    } catch (const SError& error) {
        // Quitting goes on: the operator learns why the settings were not kept.
        ReportSaveFailure("The preferences", error);
    }
    // Reached after a failed save as well, since the SError is caught above.
    UApplication::StopRunning();
}

void CMyApplication::SavePreferences() {
    // Writes the window places into settings_, so it must come before the save or they would be
    // missing from the file.
    view_->KeepWindowPlaces(settings_);
    CMyPrefs::Save(serverFolder_, settings_);
}

// ----------------------------------------------------- statistics, alerts

void CMyApplication::RefreshStatistics() {
    // The peak is brought up to date only here, so this must be called after a rise in connections
    // and before the next fall. With a peak of 12, 15 connections raise it to 15, and a later 9
    // leaves it there.
    if (counters_.currentConnections > counters_.connectionPeak)
        counters_.connectionPeak = counters_.currentConnections;
    view_->ShowStatistics(GetStatistics());
}

// The switch has no default: a new EMyCounted value counts nothing until it gets its own case.
void CMyApplication::Count(EMyCounted what) {
    switch (what) {
        case EMyCounted::loginSucceeded:
            ++counters_.loginsSucceeded;
            break;
        case EMyCounted::loginFailed:
            ++counters_.loginsFailed;
            break;
        case EMyCounted::folderDownload:
            ++counters_.folderDownloadCounter;
            break;
        case EMyCounted::chatLine:
            ++counters_.chatLines;
            break;
        case EMyCounted::privateMessage:
            ++counters_.privateMessages;
            break;
    }
}

SMyStatistics CMyApplication::GetStatistics() const {
    // The transfer numbers are the live ones of transfers_, while the rest comes from counters_,
    // with the peak as RefreshStatistics last left it.
    const CMyTransfers::SCounts& transfers = transfers_->Counts();
    SMyStatistics values;
    values.currentConnections = counters_.currentConnections;
    values.downloadsInProgress = transfers.runningDownloads;
    values.uploadsInProgress = transfers.uploads;
    values.waitingDownloads = transfers.waitingDownloads;
    values.connectionPeak = counters_.connectionPeak;
    values.connectionCounter = counters_.connectionCounter;
    values.downloadCounter = counters_.downloadCounter;
    values.uploadCounter = counters_.uploadCounter;
    return values;
}

std::string CMyApplication::ServiceStatus() const {
    const CMyTransfers::SCounts& t = transfers_->Counts();
    // Picks the singular for exactly 1, so 0 takes the plural: "1 client, 0 downloads and 2
    // uploads running, 3 downloads waiting".
    auto count = [](uint32_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    return count(counters_.currentConnections, "client", "clients") + ", " +
           count(t.runningDownloads, "download", "downloads") + " and " +
           count(t.uploads, "upload", "uploads") + " running, " +
           count(t.waitingDownloads, "download", "downloads") + " waiting";
}

void CMyApplication::PlaySound(int16_t id) {
    // The option is read at each call, so switching sounds on or off takes effect with the next
    // one.
    if ((settings_.optionFlags & optPlaySounds) && !soundUnavailable_) view_->PlaySound(id);
}

void CMyApplication::ShowAlert(std::string_view title, std::string_view text) {
    view_->ShowAlert(title, text);
    // Each alert is logged here under the same title, so callers need not log the text themselves.
    AppendLogLine(title, text);
}
