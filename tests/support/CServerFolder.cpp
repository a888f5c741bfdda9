#include "tests/support/CServerFolder.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "framework/SError.h"
#include "framework/UTlsIdentity.h"
#include "tests/support/CProgramRun.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPollStep = std::chrono::milliseconds(10);
constexpr const char* kStdoutName = "test-stdout.txt";
constexpr const char* kStderrName = "test-stderr.txt";
constexpr int kStartAttempts = 4;  // starts on a pair that another test took first

// True when a TCP socket could be bound to 127.0.0.1:port just now.
bool CanBind(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) RaiseSystemError(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// The inodes of the sockets the process holds open.
std::set<std::string> SocketInodes(pid_t pid) {
    std::set<std::string> inodes;
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.starts_with("socket:[") && target.ends_with("]"))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// True when one of the inodes is a TCP socket listening on the port, as the
// kernel lists them in /proc/net/tcp and tcp6:
//   sl local_address(hex addr:hex port) rem_address st(0A = listen) ... inode
bool ListensOn(const std::set<std::string>& inodes, uint16_t port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream columns(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            columns >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos || !inodes.contains(inode)) continue;
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) return true;
        }
    }
    return false;
}

}  // namespace

uint16_t CServerFolder::FindFreePortPair() {
    // 10240..32766. Start at a point that differs between test processes run side by side.
    constexpr uint32_t kLow = 10240;
    constexpr uint32_t kCount = 11263;  // pairs in the range
    static uint32_t calls = 0;
    uint32_t start = uint32_t(getpid()) * 7919u + (calls++) * 104729u +
                     uint32_t(Clock::now().time_since_epoch().count() / 1000);
    for (uint32_t i = 0; i < kCount; ++i) {
        uint16_t port = uint16_t(kLow + 2 * ((start + i) % kCount));
        if (CanBind(port) && CanBind(uint16_t(port + 1))) return port;
    }
    RaiseErrorAt(errClass_Net, errNet_AddressInUse, "CServerFolder: no free port pair", __LINE__);
}

CServerFolder::CServerFolder() {
    char pattern[] = "/tmp/cvserver-test-XXXXXX";
    if (!mkdtemp(pattern)) RaiseSystemError(errno);
    path_ = pattern;
    executable_ = path_ + "/" + fs::path(CV_SERVER_EXECUTABLE).filename().string();
    prefs.serverPort = FindFreePortPair();
}

CServerFolder::~CServerFolder() {
    Stop();
    if (getenv("CV_KEEP_TEST_FOLDERS")) {
        fprintf(stderr, "CServerFolder: kept %s\n", path_.c_str());
        return;
    }
    std::error_code error;
    fs::remove_all(path_, error);
    if (error)
        fprintf(stderr, "CServerFolder: could not remove %s: %s\n", path_.c_str(),
                error.message().c_str());
}

bool CServerFolder::Fail(std::string text) {
    problem_ = std::move(text);
    return false;
}

bool CServerFolder::CopyServer() {
    if (fs::exists(executable_)) return true;
    std::error_code error;
    fs::copy_file(CV_SERVER_EXECUTABLE, executable_, error);
    if (!error) fs::copy_file(CV_SERVER_RESOURCES, path_ + "/cvserver.dat", error);
    if (!error) fs::permissions(executable_, fs::perms::owner_all, fs::perm_options::add, error);
    if (error) return Fail("copying the server into " + path_ + ": " + error.message());
    return true;
}

bool CServerFolder::CheckTrackers() const {
    if (!(prefs.optionFlags & kTestOptRegisterWithTrackers)) return true;
    // With the first address empty the server registers with its default
    // tracker host: never from a test.
    if (prefs.trackers[0].address.empty()) return false;
    for (const STestTracker& tracker : prefs.trackers)
        if (!tracker.address.empty() && !tracker.address.starts_with("127.")) return false;
    return true;
}

bool CServerFolder::Start(EPrefs mode, Duration timeout) {
    if (IsRunning()) return Fail("the server is already running");
    if (!CopyServer()) return false;
    if (mode == EPrefs::write && !CheckTrackers())
        return Fail("tracker registration is on with a tracker outside 127.0.0.0/8");
    // Tests run side by side: another one may bind the pair between the check
    // that chose it and the server's own bind (if only for a moment, to probe
    // it as FindFreePortPair does). A pair that was free just before the start
    // and taken at the bind is tried again: a new pair when the test lets the
    // folder write Prefs, the same one a moment later when the folder's Prefs
    // name it. A pair the test itself holds is not free before the start, so
    // it is never replaced.
    for (int attempt = 1;; ++attempt) {
        bool pairWasFree = CanBind(Port()) && CanBind(TransferPort());
        if (mode == EPrefs::write) {
            std::vector<uint8_t> image = prefs.Encode();
            WriteFile("Prefs",
                      std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
        }
        exitCode_.reset();
        termSignal_ = 0;
        if (Spawn() && WaitUntilListening(timeout)) return true;
        bool raced = pairWasFree && attempt < kStartAttempts && exitCode_ == 1 &&
                     ReadStderr().find("already in use") != std::string::npos;
        if (!raced) return false;
        if (mode == EPrefs::write)
            prefs.serverPort = FindFreePortPair();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (stdoutFd < 0) WriteFile(kStdoutName, "");
        WriteFile(kStderrName, "");
    }
}

bool CServerFolder::Spawn() {
    // Everything the child needs is made before fork: between fork and exec it
    // only calls what is safe there.
    std::vector<std::string> env = SProgramRun::HeadlessEnvironment();
    std::vector<char*> envp = SProgramRun::PointersTo(env);
    std::vector<std::string> args = {executable_};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = SProgramRun::PointersTo(args);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = stdoutFd >= 0 ? fcntl(stdoutFd, F_DUPFD_CLOEXEC, 0)
                            : open(PathOf(kStdoutName).c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int err = open(PathOf(kStderrName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    rlimit openFiles{rlim_t(openFileLimit), rlim_t(openFileLimit)};
    pid_t parent = getpid();
    pid_t pid = (in >= 0 && out >= 0 && err >= 0) ? fork() : -2;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
        if (getppid() != parent) _exit(126);
        setpgid(0, 0);  // its own group, so that stopping it reaches anything it started
        if (chdir(path_.c_str()) != 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        close_range(3, ~0u, 0);
        if (openFiles.rlim_cur != 0 && setrlimit(RLIMIT_NOFILE, &openFiles) != 0) _exit(126);
        execve(executable_.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    int cause = errno;
    for (int fd : {in, out, err})
        if (fd >= 0) close(fd);
    if (pid < 0) return Fail(std::string("starting the server: ") + strerror(cause));
    setpgid(pid, pid);  // also here, so that no signal can come before the child's own call
    pid_ = pid;
    return true;
}

bool CServerFolder::WaitUntilListening(Duration timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if (!IsRunning())
            return Fail("the server ended before listening (exit " +
                        (exitCode_ ? std::to_string(*exitCode_)
                                   : "by signal " + std::to_string(termSignal_)) +
                        "); its standard error:\n" + ReadStderr());
        // A failing bind is the cheap sign; the socket table confirms that
        // the port is held by this server and not by someone else. Until the
        // child has become the server it still holds the test's own sockets.
        if (!CanBind(Port()) && IsServerProcess() && ListensOn(SocketInodes(pid_), Port()))
            return true;
        if (Clock::now() >= deadline)
            return Fail("the server did not listen on port " + std::to_string(Port()) + " within " +
                        std::to_string(timeout.count()) + " ms; its standard error:\n" +
                        ReadStderr());
        std::this_thread::sleep_for(kPollStep);
    }
}

bool CServerFolder::IsServerProcess() const {
    std::error_code error;
    fs::path image = fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error);
    return !error && image == fs::path(executable_);
}

void CServerFolder::Reap(int status) {
    pid_ = -1;
    if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) termSignal_ = WTERMSIG(status);
}

bool CServerFolder::IsRunning() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) Reap(status);
    return pid_ > 0;
}

std::optional<uint64_t> CServerFolder::MemoryKiB(std::string_view field) const {
    if (pid_ <= 0) return std::nullopt;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
            return std::stoull(line.substr(field.size() + 1));
    }
    return std::nullopt;
}

bool CServerFolder::Stop(Duration timeout) {
    if (!IsRunning()) return true;
    kill(-pid_, SIGTERM);
    Clock::time_point deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (!IsRunning()) return true;
        std::this_thread::sleep_for(kPollStep);
    }
    kill(-pid_, SIGKILL);
    // SIGKILL cannot be caught; allow a little time for the kernel to end it.
    for (int i = 0; i < 500 && IsRunning(); ++i) std::this_thread::sleep_for(kPollStep);
    return Fail("the server did not stop within " + std::to_string(timeout.count()) +
                " ms of SIGTERM and was killed");
}

std::string CServerFolder::ReadStdout() const {
    return SProgramRun::ReadFile(PathOf(kStdoutName));
}

std::string CServerFolder::ReadStderr() const {
    return SProgramRun::ReadFile(PathOf(kStderrName));
}

std::optional<size_t> CServerFolder::WaitForLogLine(std::string_view text, Duration timeout,
                                                    size_t from) {
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // Whether the server still runs is asked before reading, so that a
        // line written just before it exited is still found.
        bool running = IsRunning();
        std::string output = ReadStdout();
        size_t at = from <= output.size() ? output.find(text, from) : std::string::npos;
        if (at != std::string::npos) {
            size_t end = output.find('\n', at + text.size());
            return end == std::string::npos ? output.size() : end + 1;
        }
        if (!running || Clock::now() >= deadline) {
            Fail("no log line with \"" + std::string(text) + "\" " +
                 (running ? "within " + std::to_string(timeout.count()) + " ms"
                          : "before the server ended") +
                 "; standard output from byte " + std::to_string(from) + ":\n" +
                 (from <= output.size() ? output.substr(from) : std::string()));
            return std::nullopt;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

void CServerFolder::WriteFile(std::string_view relative, std::string_view bytes) const {
    fs::path path = PathOf(relative);
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.close();
    if (!out)
        RaiseErrorAt(errClass_FileSys, fsErr_AccessDenied, "CServerFolder::WriteFile", __LINE__);
}

std::string CServerFolder::WriteTlsIdentity(unsigned keyMode, std::string_view name) const {
    UTlsIdentity::SSelfSigned made = UTlsIdentity::MakeSelfSigned(std::string(name), 30);
    WriteFile("TLS/certificate.pem", made.certificatePem);
    WriteFile("TLS/key.pem", made.keyPem);
    fs::permissions(PathOf("TLS/key.pem"), fs::perms(keyMode));
    return UTlsIdentity::FingerprintOfFile(PathOf("TLS/certificate.pem"));
}

std::optional<std::string> CServerFolder::ReadFile(std::string_view relative) const {
    std::string path = PathOf(relative);
    if (!fs::is_regular_file(path)) return std::nullopt;
    return SProgramRun::ReadFile(path);
}
