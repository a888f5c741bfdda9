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
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/transferbench.h"
#include "tests/support/CServerFolder.h"
#include "tests/support/STestAccount.h"

namespace {

namespace fs = std::filesystem;
using XferBench::Clock;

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
    int status = XferBench::WaitChild(pid, &run.cpu, nullptr);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

void Report(const char* who, const SRun& run, uint64_t bytes) {
    double gb = double(bytes) / 1e9;
    printf("%-16s exit %d  %8.1f MB/s  %6.3f CPU s/GB  (%.2f s, %.2f CPU s)\n", who, run.status,
           double(bytes) / 1e6 / run.seconds, run.cpu / gb, run.seconds, run.cpu);
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 2048;
    uint64_t bytes = mib << 20;
    CServerFolder server;
    STestAccount::Write(server.PathOf("Users"), "guest", "",
                        STestAccount::Access({access_DownloadFile}));
    fs::create_directories(server.PathOf("Files"));
    XferBench::WriteBigFile(server.PathOf("Files/big.bin"), bytes);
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

    SRun curl;
    {
        XferBench::CNginx nginx(work, server.PathOf("Files"));
        if (!nginx.Running()) {
            printf("nginx could not be started: no comparison\n");
            return 0;
        }
        std::string url = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/big.bin";
        for (int i = 0; i < 2; ++i) {
            fs::remove(work + "/curl.bin");
            curl = Spawn({"curl", "-s", "-o", "curl.bin", url}, work);
        }
    }
    if (fs::file_size(work + "/curl.bin") != bytes) printf("curl: wrong size\n");
    Report("curl from nginx", curl, bytes);
    fs::remove(work + "/out.bin");
    fs::remove(work + "/curl.bin");
    return 0;
}
