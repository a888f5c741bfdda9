// One upload of a large file over loopback (2 GiB; CV_BENCH_UPLOAD_MB sets
// another size) from one lean sender that writes from one buffer, beside a
// plain loopback copy into a file on the same disk by the same sender:
// socat listening on TCP and writing into a file in the same folder (socat
// with its default 8 KiB blocks and with 1 MiB blocks). For each: MB/s over
// the sender's wall time until the receiver closed (it has taken every
// byte), the receiver's CPU seconds per GB and its peak memory, as the
// median of three runs taken in turn. Files go to the page cache for both;
// none is synced.
//
// The server runs as its real executable in a server folder; the client logs
// in over the main port, asks to upload into "Uploads", and the sender opens
// the transfer connection with the flattened file's header and INFO fork
// before the DATA fork's bytes. Peers that are not installed are reported as
// absent.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/measure.h"
#include "bench/transferbench.h"
#include "framework/UBytes.h"
#include "protocol/SAccessBits.h"
#include "protocol/TransactionIDs.h"

namespace {

using namespace XferBench;

// What comes before the DATA fork's bytes: the header of a flattened file of
// two forks, a minimal INFO fork with the name, and the DATA fork's header.
std::string StreamHead(const std::string& name, uint32_t dataSize) {
    std::string info(74 + name.size(), '\0');
    info.replace(0, 4, "MWIN");
    UBytes::PutU16(reinterpret_cast<uint8_t*>(info.data()) + 70, uint16_t(name.size()));
    info.replace(72, name.size(), name);
    std::string head(24, '\0');
    head.replace(0, 4, "FILP");
    UBytes::PutU16(reinterpret_cast<uint8_t*>(head.data()) + 4, 1);
    UBytes::PutU16(reinterpret_cast<uint8_t*>(head.data()) + 22, 2);
    auto fork = [&](const char* type, uint32_t size) {
        std::string f(16, '\0');
        f.replace(0, 4, type);
        UBytes::PutU32(reinterpret_cast<uint8_t*>(f.data()) + 12, size);
        head += f;
    };
    fork("INFO", uint32_t(info.size()));
    head += info;
    fork("DATA", dataSize);
    return head;
}

uint64_t FileSize(const std::string& path) {
    struct stat s {};
    return stat(path.c_str(), &s) == 0 ? uint64_t(s.st_size) : 0;
}

std::optional<SResult> ServerUpload(CServerFolder& folder, uint64_t size) {
    const std::string stored = folder.PathOf("Files/Uploads/up.bin");
    unlink(stored.c_str());
    CBenchClient client(folder.Port(), SourceAddress(0));
    if (!client.LogIn()) return std::nullopt;
    std::string head = StreamHead("up.bin", uint32_t(size));
    uint32_t streamSize = uint32_t(head.size() + size);
    std::string path(2, '\0');
    UBytes::PutU16(reinterpret_cast<uint8_t*>(path.data()), 1);
    path += std::string(2, '\0') + char(7) + "Uploads";
    auto stream = client.RequestTransfer(tran_UploadFile,
                                         {{field_FileName, "up.bin"},
                                          {field_FilePath, path},
                                          {field_TransferSize, CBenchClient::Integer(streamSize)}},
                                         0, streamSize);
    if (!stream) return std::nullopt;
    stream->hello += head;
    stream->bytes = size;
    SResult r = Send(folder.TransferPort(), *stream, Measure::FindProcessIn(folder.Path()));
    // The server closes once the last byte is in; the rename follows at once.
    for (int i = 0; i < 100 && FileSize(stored) != size; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r.ok = r.ok && FileSize(stored) == size;
    unlink(stored.c_str());
    return r;
}

std::optional<SResult> SocatCopy(const std::string& dir, uint64_t size, const char* block) {
    if (!Installed("socat")) return std::nullopt;
    const std::string target = dir + "/socat-copy.bin";
    uint16_t port = CServerFolder::FindFreePortPair();
    pid_t socat = Spawn({"socat", "-u", "-b", block,
                         "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                         "OPEN:" + target + ",creat,trunc"},
                        dir + "/socat.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a probe would be its one peer
    SResult r = Send(port, {SourceAddress(0), "", size}, socat);
    uint64_t peak = 0;
    double cpu = 0;
    int status = WaitChild(socat, &cpu, &peak);
    r.cpu = cpu;  // socat is gone by now: its whole life, set-up included
    r.peakKiB = peak;
    r.ok = r.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 && FileSize(target) == size;
    unlink(target.c_str());
    return r;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const uint64_t size = SizeFromEnvironment("CV_BENCH_UPLOAD_MB", 2048);
    const int runs = 3;

    CServerFolder folder;
    PrepareServer(folder, {access_UploadFile});
    mkdir(folder.PathOf("Files/Uploads").c_str(), 0755);
    if (!StartServer(folder)) return 1;
    std::printf("upload of %llu MiB over loopback into a file, median of %d runs each; %s\n",
                (unsigned long long)(size >> 20), runs, Measure::MachineText().c_str());
    SFigures socat8k, socat1m, server;
    for (int run = 0; run < runs; ++run) {
        socat8k.Add(SocatCopy(folder.Path(), size, "8192"));
        socat1m.Add(SocatCopy(folder.Path(), size, "1048576"));
        server.Add(ServerUpload(folder, size));
    }
    PrintRatio("socat (8 KiB blocks)", server, socat8k);
    PrintRatio("socat (1 MiB blocks)", server, socat1m);
    PrintFigures("socat into a file (8 KiB)", socat8k);
    PrintFigures("socat into a file (1 MiB)", socat1m);
    PrintFigures("corvane-server", server);
    std::printf("load average after: %s\n", Measure::MachineText().c_str());
    folder.Stop();
    return 0;
}
