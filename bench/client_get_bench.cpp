// corvane-client as the receiver of a large download over loopback, beside
// curl fetching the same file from nginx in the same run: rate (MB/s) and
// the receiver's CPU seconds per GB (user + system, from wait4).
//
//   client_get_bench [SIZE_MIB]      (default 2048)
//
// The server runs in a temporary folder on a free port; nginx (when it is
// installed) serves the same "Files" folder from a temporary configuration.
// Each receiver runs twice, into a fresh output file each time; the second
// run of each is the one compared (the file is then in the page cache for
// both). Without the server's transfer handlers the benchmark says so and
// ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CServerFolder.h"
#include "tests/support/STestAccount.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct SRun {
    int status = -1;
    double seconds = 0;
    double cpu = 0;  // user + system seconds of the receiver
};

SRun Spawn(std::vector<std::string> args, const std::string& workDir) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Clock::time_point start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(workDir.c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    SRun run;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return run;
}

void Report(const char* who, const SRun& run, uint64_t bytes) {
    double gb = double(bytes) / 1e9;
    printf("%-16s exit %d  %8.1f MB/s  %6.3f CPU s/GB  (%.2f s, %.2f CPU s)\n", who, run.status,
           double(bytes) / 1e6 / run.seconds, run.cpu / gb, run.seconds, run.cpu);
}

void WriteBigFile(const std::string& path, uint64_t bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    uint32_t seed = 1;
    for (char& c : block) c = char((seed = seed * 1103515245u + 12345u) >> 24);
    for (uint64_t done = 0; done < bytes; done += block.size()) {
        block[done % block.size()] ^= 1;  // every mebibyte differs
        out.write(block.data(), std::streamsize(std::min<uint64_t>(block.size(), bytes - done)));
    }
}

bool Listening(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// nginx serving `root` on the port, as a child; its pid, or -1.
pid_t StartNginx(const std::string& folder, const std::string& root, uint16_t port) {
    std::string conf = folder + "/nginx.conf";
    std::ofstream(conf) << "daemon off; master_process off; worker_processes 1;\n"
                        << "pid " << folder << "/nginx.pid; error_log " << folder << "/nginx.err;\n"
                        << "events { worker_connections 64; }\n"
                        << "http { access_log off; sendfile on; tcp_nopush on;\n"
                        << "  client_body_temp_path " << folder << "; proxy_temp_path " << folder
                        << "; fastcgi_temp_path " << folder << "; uwsgi_temp_path " << folder
                        << "; scgi_temp_path " << folder << ";\n"
                        << "  server { listen 127.0.0.1:" << port << "; root " << root << "; } }\n";
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execlp("nginx", "nginx", "-c", conf.c_str(), "-p", folder.c_str(), nullptr);
        _exit(127);
    }
    for (int i = 0; i < 300 && !Listening(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Listening(port) ? pid : -1;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 2048;
    uint64_t bytes = mib << 20;
    CServerFolder server;
    STestAccount::Write(server.PathOf("Users"), "guest", "",
                        STestAccount::Access({access_DownloadFile}));
    WriteBigFile(server.PathOf("Files/big.bin"), bytes);
    if (!server.Start()) {
        fprintf(stderr, "%s\n", server.Problem().c_str());
        return 1;
    }
    std::string work = server.PathOf("work");
    fs::create_directories(work);
    printf("get of %llu MiB over loopback\n", static_cast<unsigned long long>(mib));
    SRun client;
    for (int i = 0; i < 2; ++i) {
        fs::remove(work + "/out.bin");
        client = Spawn({CV_CLIENT_EXECUTABLE, "--port", std::to_string(server.Port()), "--quiet",
                        "get", "big.bin", "out.bin"},
                       work);
        if (client.status != 0) {
            printf(
                "corvane-client ended with %d (the server's transfer handlers are not there "
                "yet?)\n",
                client.status);
            return 0;
        }
        if (fs::file_size(work + "/out.bin") != bytes) printf("corvane-client: wrong size\n");
    }
    Report("corvane-client", client, bytes);

    uint16_t port = CServerFolder::FindFreePortPair();
    pid_t nginx = StartNginx(work, server.PathOf("Files"), port);
    if (nginx < 0) {
        printf("nginx could not be started: no comparison\n");
        return 0;
    }
    SRun curl;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
    for (int i = 0; i < 2; ++i) {
        fs::remove(work + "/curl.bin");
        curl = Spawn({"curl", "-s", "-o", "curl.bin", url}, work);
    }
    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
    if (fs::file_size(work + "/curl.bin") != bytes) printf("curl: wrong size\n");
    Report("curl from nginx", curl, bytes);
    fs::remove(work + "/out.bin");
    fs::remove(work + "/curl.bin");
    return 0;
}
