#include "server/core/CMyConfinement.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "framework/UFileTrash.h"
#include "server/core/CMyProgramFiles.h"

namespace CMyConfinement {

namespace {

namespace fs = std::filesystem;

// What the kernel's Landlock interface knows beyond the oldest headers that
// the build may see (the values are the kernel's fixed ABI).
constexpr uint64_t kFsRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kFsTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;  // ABI 5
constexpr uint64_t kNetBindTcp = 1ULL << 0;   // ABI 4
constexpr uint64_t kNetConnectTcp = 1ULL << 1;
constexpr int kRuleNetPort = 2;

// The ruleset attribute as ABI 4 reads it; older kernels are given only its
// first member.
struct SRulesetAttr {
    uint64_t handledAccessFs = 0;
    uint64_t handledAccessNet = 0;
};

struct SNetPortAttr {
    uint64_t allowedAccess = 0;
    uint64_t port = 0;
};

constexpr uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_READ_FILE | kFsTruncate | kFsIoctlDev;
constexpr uint64_t kReadRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// Never granted: the server runs no programs and makes no device files.
constexpr uint64_t kNeverRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_BLOCK;

// The system files that the resolver and the date texts read after start-up,
// and the process's own entry in /proc (what it says of itself; leak checkers
// of the sanitizer builds read it at exit).
constexpr const char* kSystemFiles[] = {
    "/proc/self",    "/etc/hosts",    "/etc/resolv.conf", "/etc/nsswitch.conf",  "/etc/host.conf",
    "/etc/gai.conf", "/etc/services", "/etc/localtime",   "/usr/share/zoneinfo",
};

uint64_t HandledFs(int abi) {
    uint64_t rights = (1ULL << 13) - 1;  // ABI 1
    if (abi >= 2) rights |= kFsRefer;
    if (abi >= 3) rights |= kFsTruncate;
    if (abi >= 5) rights |= kFsIoctlDev;
    return rights;
}

std::string RealPath(const std::string& path) {
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    return error ? std::string() : real.string();
}

bool IsBeneath(const std::string& path, const std::string& folder) {
    return path == folder ||
           (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

void AddUnique(std::vector<std::string>& paths, std::string path) {
    if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end())
        paths.push_back(std::move(path));
}

// The targets of the links under `top` that lie outside the server's folder.
void CollectLinkTargets(const std::string& top, const std::string& folder, size_t& budget,
                        bool& truncated, std::vector<std::string>& targets) {
    std::error_code error;
    fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (budget == 0) {
            truncated = true;
            return;
        }
        --budget;
        std::error_code kind;
        if (!it->is_symlink(kind)) continue;
        std::string target = RealPath(it->path().string());
        if (!target.empty() && !IsBeneath(target, folder)) AddUnique(targets, target);
    }
}

bool AddPathRule(int ruleset, const std::string& path, uint64_t rights) {
    int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) rights &= kFileRights;
    landlock_path_beneath_attr rule = {};
    rule.allowed_access = rights;
    rule.parent_fd = fd;
    long done = syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    close(fd);
    return done == 0;
}

bool AddPortRule(int ruleset, uint64_t access, uint16_t port) {
    SNetPortAttr rule;
    rule.allowedAccess = access;
    rule.port = port;
    return syscall(SYS_landlock_add_rule, ruleset, kRuleNetPort, &rule, 0) == 0;
}

// Landlock confines the calling thread and what it starts from then on; a
// thread that runs already stays as it was.
size_t OtherThreads() {
    size_t threads = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error))
        ++threads;
    return threads > 1 ? threads - 1 : 0;
}

std::string Unconfined(const std::string& why) {
    return why + "; running without self-confinement";
}

}  // namespace

SPlan PlanFor(const std::string& serverFolder, std::span<const SMyListenerRow> listeners,
              bool* truncated) {
    SPlan plan;
    std::string folder = RealPath(serverFolder);
    if (folder.empty()) folder = serverFolder;
    AddUnique(plan.readWrite, folder);
    // The operator may have linked the state folders themselves elsewhere.
    for (const char* name : {"Users", "Files", "News"})
        AddUnique(plan.readWrite, RealPath(folder + "/" + name));
    for (std::string& trash : UFileSys::TrashFoldersFor(folder)) AddUnique(plan.readWrite, trash);

    size_t budget = kMaxWalk;
    bool cut = false;
    std::vector<std::string> targets;
    for (const char* name : {"Files", "Users"}) {
        std::string top = RealPath(folder + "/" + name);
        if (!top.empty()) CollectLinkTargets(top, folder, budget, cut, targets);
    }
    // An account folder that is itself a link in "Users" holds the account's
    // record, which the server rewrites.
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder + "/Users", error)) {
        std::error_code kind;
        if (!entry.is_symlink(kind)) continue;
        std::string target = RealPath(entry.path().string());
        if (!target.empty() && !IsBeneath(target, folder)) {
            AddUnique(plan.readWrite, target);
            std::erase(targets, target);
        }
    }
    for (std::string& target : targets) AddUnique(plan.readOnly, std::move(target));
    for (const char* path : kSystemFiles) AddUnique(plan.readOnly, path);

    plan.programFiles = CMyProgramFiles::In(folder);
    for (const SMyListenerRow& row : listeners)
        if (row.IsPort() && row.port <= 0xFFFF) plan.bindPorts.push_back(uint16_t(row.port));
    plan.connectPorts = {53};
    if (truncated) *truncated = cut;
    return plan;
}

void NoteFailedListeners(SPlan& plan, std::span<const SMyListenerRow> asked) {
    for (const SMyListenerRow& row : asked) {
        bool bound = row.port <= 0xFFFF && std::find(plan.bindPorts.begin(), plan.bindPorts.end(),
                                                     uint16_t(row.port)) != plan.bindPorts.end();
        if (!bound) plan.failedPorts.push_back(row.port);
    }
}

uint16_t XServerTcpPort(const char* display) {
    if (!display || display[0] == '/') return 0;
    std::string_view text(display);
    // "tcp/host:N" names the protocol; "unix/..." a local socket.
    if (size_t slash = text.find('/'); slash != std::string_view::npos) {
        if (text.substr(0, slash) != "tcp") return 0;
        text.remove_prefix(slash + 1);
    }
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return 0;
    std::string_view host = text.substr(0, colon);
    // "host::N" is DECnet, "unix:N" the local socket.
    if (host == "unix" || host.ends_with(':')) return 0;
    std::string_view number = text.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.size() > 5) return 0;
    unsigned n = 0;
    for (char c : number) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + unsigned(c - '0');
    }
    return n <= 65535 - 6000 ? uint16_t(6000 + n) : 0;
}

void ForWindows(SPlan& plan, TGetEnv getEnv) {
    plan.forWindows = true;
    if (!getEnv) getEnv = [](const char* name) -> const char* { return std::getenv(name); };
    auto env = [getEnv](const char* name) {
        const char* value = getEnv(name);
        return std::string(value && value[0] == '/' ? value : "");
    };
    auto realOrAsIs = [](const std::string& path) {
        std::string real = RealPath(path);
        return real.empty() ? path : real;
    };
    auto rw = [&](const std::string& path) {
        if (!path.empty()) AddUnique(plan.readWrite, realOrAsIs(path));
    };
    auto ro = [&](const std::string& path) {
        if (!path.empty()) AddUnique(plan.readOnly, realOrAsIs(path));
    };
    std::string home = env("HOME");
    auto inHome = [&home](const char* relative) {
        return home.empty() ? std::string() : home + "/" + relative;
    };
    auto xdg = [&](const char* name, const char* fallback) {
        std::string path = env(name);
        return path.empty() ? inHome(fallback) : path;
    };

    // Read-only: what Qt opens lazily, long after start-up.
    ro("/usr");  // Qt's plugins and libraries, fonts, icons, X locale data, the style
    ro("/etc");  // font configuration, the X and ALSA settings, /etc/xdg
    ro("/var/cache/fontconfig");  // the system font cache fontconfig checks for new fonts
    ro("/sys/devices");           // graphics drivers read their device's details there
    ro("/sys/dev");
    ro("/dev/urandom");                        // hash seeds where getrandom is unavailable
    ro(xdg("XDG_CONFIG_HOME", ".config"));     // the user's Qt, font and style settings
    ro(xdg("XDG_DATA_HOME", ".local/share"));  // the user's fonts and icon themes
    ro(inHome(".fonts"));                      // the older places of the same
    ro(inHome(".icons"));
    ro(inHome(".asoundrc"));  // the user's sound output
    // The system-wide XDG folders, when moved from /usr and /etc.
    for (const char* name : {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
        const char* list = getEnv(name);
        std::string_view rest = list ? list : "";
        while (!rest.empty()) {
            size_t colon = rest.find(':');
            std::string path(rest.substr(0, colon));
            if (path.starts_with('/')) ro(path);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }

    // Read-write: where Qt and the libraries under it write.
    rw(env("XDG_RUNTIME_DIR"));  // the sound server's and the desktop bus's sockets, Qt's own files
    std::string cache = xdg("XDG_CACHE_HOME", ".cache");
    if (!cache.empty()) {
        rw(cache + "/fontconfig");         // fontconfig's per-user font cache
        rw(cache + "/mesa_shader_cache");  // the OpenGL driver's compiled shaders
    }
    rw("/dev/dri");  // the graphics devices that OpenGL drawing opens
    rw("/dev/snd");  // the sound devices, where sound goes straight to ALSA
    rw("/dev/shm");  // shared memory the sound and X libraries map
    rw("/dev/null");
    rw("/dev/zero");

    // The X server itself, when DISPLAY names one over TCP (the connection is
    // made already; this lets Qt's X layer reach it again).
    if (uint16_t port = XServerTcpPort(getEnv("DISPLAY")))
        if (std::find(plan.connectPorts.begin(), plan.connectPorts.end(), port) ==
            plan.connectPorts.end())
            plan.connectPorts.push_back(port);
}

int LandlockVersion() {
    long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : int(abi);
}

namespace {

// What became of the program files, for the end of the log line.
std::string ProgramFilesNote(const SPlan& plan) {
    if (plan.programFiles.empty()) return {};
    std::string why = CMyProgramFiles::MakeReadOnly(plan.programFiles);
    return why.empty() ? "; program files read-only" : "; program files writable: " + why;
}

std::string ConfineWithLandlock(const SPlan& plan);

}  // namespace

std::string Confine(const SPlan& plan) {
    // Mounts first: a process that Landlock confines can no longer mount.
    std::string note = ProgramFilesNote(plan);
    return ConfineWithLandlock(plan) + note;
}

namespace {

std::string ConfineWithLandlock(const SPlan& plan) {
    int abi = LandlockVersion();
    size_t others = OtherThreads();
    if (abi == 0) return Unconfined("Landlock is not available on this system");
    // Before ABI 2 a confined process cannot move items between folders at
    // all, which deletion into the trash and the move request need.
    if (abi < 2) return Unconfined("Landlock ABI " + std::to_string(abi) + " is too old");

    SRulesetAttr attr;
    attr.handledAccessFs = HandledFs(abi);
    bool network = abi >= 4;
    if (network) attr.handledAccessNet = kNetBindTcp | kNetConnectTcp;
    size_t size = network ? sizeof attr : sizeof attr.handledAccessFs;
    int ruleset = int(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0)
        return Unconfined(std::string("Landlock refused the ruleset (") + strerror(errno) + ")");

    uint64_t readWrite = attr.handledAccessFs & ~kNeverRights;
    uint64_t readOnly = attr.handledAccessFs & kReadRights;
    bool ok = true;
    for (const std::string& path : plan.readWrite)
        ok &= AddPathRule(ruleset, path, readWrite) || errno == ENOENT;
    for (const std::string& path : plan.readOnly) AddPathRule(ruleset, path, readOnly);
    if (network) {
        for (uint16_t port : plan.bindPorts) ok &= AddPortRule(ruleset, kNetBindTcp, port);
        for (uint16_t port : plan.connectPorts) ok &= AddPortRule(ruleset, kNetConnectTcp, port);
    }
    std::string why;
    if (!ok) {
        why = std::string("Landlock refused a rule (") + strerror(errno) + ")";
    } else if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
               syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
        why = std::string("Landlock could not confine the server (") + strerror(errno) + ")";
    }
    close(ruleset);
    if (!why.empty()) return Unconfined(why);

    std::string line = "Confined with Landlock (ABI " + std::to_string(abi) +
                       "): files to the server folder, its trash";
    if (plan.forWindows) line += ", what the windows need";
    line += " and " + std::to_string(plan.readOnly.size()) + " read-only paths";
    if (network) {
        // A server with windows whose listeners failed binds nothing.
        line += plan.bindPorts.empty() ? "; TCP bind to no port" : "; TCP bind to ports";
        for (uint16_t port : plan.bindPorts) line += " " + std::to_string(port);
        if (!plan.failedPorts.empty()) {
            line += plan.failedPorts.size() == 1 ? " (listening on port" : " (listening on ports";
            for (uint32_t port : plan.failedPorts) line += " " + std::to_string(port);
            line += " failed)";
        }
        line += plan.connectPorts.size() == 1 ? ", connect to port" : ", connect to ports";
        for (uint16_t port : plan.connectPorts) line += " " + std::to_string(port);
        line += " only";
    } else {
        line += "; network not confined (needs ABI 4)";
    }
    if (others > 0)
        line += "; " + std::to_string(others) + " threads started before stay unconfined";
    return line;
}

}  // namespace

}  // namespace CMyConfinement
