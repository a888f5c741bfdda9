// One download of a large file over loopback through TLS 1.3 (2 GiB;
// CV_BENCH_DOWNLOAD_MB sets another size), in the same run as the same
// download in plain and as nginx (nginx-light, one process) serving the same
// file over HTTPS with the same certificate and key. One lean receiver takes
// each download: it reads into a buffer and throws the bytes away, through
// the same client-side TLS for the server and for nginx (bench/tlslink.h).
// For each: MB/s, the sender's CPU seconds per GB and its peak memory, as
// the median of three runs taken in turn; then the ratios of the TLS
// download to the plain one and to nginx's.
//
// Both TLS senders encrypt on their one thread with the library's default
// suite (printed with the figures); neither can hand file bytes to the
// socket with sendfile, since the kernel here does not encrypt. The server
// runs as its real executable in a server folder; the client logs in over
// the main port (in TLS for the TLS download, as a user's client would), asks
// for the download, and the receiver opens the transfer connection. nginx is
// reported as absent when it is not installed.
//
// Pauses: while each of the server's downloads runs, a talker and a hearer
// (plain, bench/chatpair.h, a fresh pair each time) chat, one line every
// 20 ms; the send-to-arrival latency of those lines, over all runs, says how
// long the loop leaves other clients waiting while it reads, encrypts and
// writes the file.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/chatpair.h"
#include "bench/measure.h"
#include "bench/transferbench.h"
#include "protocol/SAccessBits.h"
#include "protocol/TransactionIDs.h"
#include "tests/support/STestAccount.h"

namespace {

using namespace XferBench;

constexpr const char* kChatPassword = "a chat password";
constexpr auto kLineInterval = std::chrono::milliseconds(20);
constexpr uint32_t kMostLines = 100;  // within the talker's chat guard

// The chatting pair's accounts.
void AddChatAccounts(CServerFolder& folder) {
    const SAccessBits chat = STestAccount::Access(
        {access_AnyName, access_NoAgreement, access_ReadChat, access_SendChat});
    STestAccount::Write(folder.PathOf("Users"), "talker", kChatPassword, chat);
    STestAccount::Write(folder.PathOf("Users"), "hearer", kChatPassword, chat);
}

// Runs the download while the pair chats on a thread of its own; the
// latencies of its lines go to `chat` (µs).
std::optional<SResult> ServerDownload(CServerFolder& folder, bool tls, std::vector<double>* chat) {
    CBenchClient client(folder.Port(), SourceAddress(tls ? 1 : 0), tls);
    if (!client.LogIn()) return std::nullopt;
    auto stream = client.RequestTransfer(tran_DownloadFile, {{field_FileName, "big.bin"}}, 0);
    if (!stream) return std::nullopt;
    CChatPair pair(kChatPassword, kLineInterval);
    if (!pair.Open(folder.Port())) {
        std::fprintf(stderr, "the chatting pair could not log in\n");
        return std::nullopt;
    }
    std::atomic<bool> done{false};
    std::thread talk([&] {
        while (!done) pair.Step(true, kMostLines);
    });
    SResult r = Receive(folder.TransferPort(), {*stream}, Measure::FindProcessIn(folder.Path()));
    done = true;
    talk.join();
    std::vector<double> lines = pair.Latencies(0);
    chat->insert(chat->end(), lines.begin(), lines.end());
    return r;
}

std::optional<SResult> NginxDownload(const std::string& dir, const std::string& root,
                                     const STlsFiles& tls, uint64_t size) {
    CNginx nginx(dir, root, &tls);
    if (!nginx.Running()) return std::nullopt;
    // Headers come first; the receiver reads until the server closes.
    SStream get{"127.0.0.1", "GET /big.bin HTTP/1.0\r\n\r\n", size, true};
    return Receive(nginx.Port(), {get}, nginx.Pid());
}

// What a TLS handshake with the port settles on, or why it failed.
std::string Negotiated(uint16_t port) {
    int fd = ConnectFrom("127.0.0.1", port);
    if (fd < 0) return "no connection";
    std::string text;
    {
        CTlsLink link(fd);
        text = link.Handshake().outcome == ETls::Done ? link.Description()
                                                      : "handshake failed: " + link.Reason();
    }
    close(fd);
    return text;
}

void PrintTlsRatio(const char* peer, const SFigures& tls, const SFigures& f) {
    if (!tls.Present() || !f.Present()) return;
    std::printf("server TLS / %s: %.2f of the speed, %.2f of the CPU per GB\n", peer,
                tls.MB() / f.MB(), tls.Cpu() / f.Cpu());
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const uint64_t size = SizeFromEnvironment("CV_BENCH_DOWNLOAD_MB", 2048);
    const int runs = 3;

    CServerFolder folder;
    PrepareServer(folder, {access_DownloadFile});
    AddChatAccounts(folder);
    const STlsFiles identity = GiveIdentity(folder);
    WriteBigFile(folder.PathOf("Files/big.bin"), size);
    if (!StartServer(folder)) return 1;
    std::printf("download of %llu MiB over loopback, median of %d runs each; %s\n",
                (unsigned long long)(size >> 20), runs, Measure::MachineText().c_str());
    std::printf("corvane-server TLS: %s\n", Negotiated(folder.Port()).c_str());
    {
        CNginx probe(folder.Path(), folder.PathOf("Files"), &identity);
        if (probe.Running())
            std::printf("nginx TLS:          %s\n", Negotiated(probe.Port()).c_str());
    }
    SFigures plain, tls, nginx;
    std::vector<double> plainChat, tlsChat;
    for (int run = 0; run < runs; ++run) {
        plain.Add(ServerDownload(folder, false, &plainChat));
        tls.Add(ServerDownload(folder, true, &tlsChat));
        nginx.Add(NginxDownload(folder.Path(), folder.PathOf("Files"), identity, size));
    }
    PrintTlsRatio("the plain download", tls, plain);
    PrintTlsRatio("nginx HTTPS", tls, nginx);
    PrintFigures("corvane-server plain", plain);
    PrintFigures("corvane-server TLS", tls);
    PrintFigures("nginx-light HTTPS (TLS 1.3)", nginx);
    std::printf("chat beside the plain download: %s\n",
                Measure::SummaryText(Measure::Summarize(plainChat), "µs").c_str());
    std::printf("chat beside the TLS download:   %s\n",
                Measure::SummaryText(Measure::Summarize(tlsChat), "µs").c_str());
    std::printf("load average after: %s\n", Measure::MachineText().c_str());
    folder.Stop();
    return 0;
}
