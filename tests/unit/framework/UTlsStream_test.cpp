// The TLS stream under the real transport, against a library client on
// loopback driven by the same thread between turns of the loop.
#include "framework/UTlsStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/UApplication.h"
#include "framework/UTlsIdentity.h"
#include "framework/UTransport.h"

namespace {

std::string Pattern(size_t offset, size_t length) {
    std::string bytes(length, 0);
    for (size_t i = 0; i < length; ++i) bytes[i] = char((offset + i) % 251);
    return bytes;
}

bool Pump(const std::function<bool()>& done, int turns = 2000) {
    for (int i = 0; i < turns; ++i) {
        if (done()) return true;
        UApplication::RunOnce(2);
    }
    return done();
}

// A certificate and key in files of a temporary folder.
struct SIdentityFiles {
    explicit SIdentityFiles(const std::string& name) {
        char pattern[] = "/tmp/cv-tls-XXXXXX";
        folder = mkdtemp(pattern);
        UTlsIdentity::SSelfSigned made = UTlsIdentity::MakeSelfSigned(name, 2);
        certificate = folder + "/certificate.pem";
        key = folder + "/key.pem";
        Write(certificate, made.certificatePem);
        Write(key, made.keyPem);
    }
    ~SIdentityFiles() {
        unlink(certificate.c_str());
        unlink(key.c_str());
        rmdir(folder.c_str());
    }
    static void Write(const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "w");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    std::string folder, certificate, key;
};

// A client of the library on a non-blocking socket. Each operation makes
// the progress it can and returns; the test turns the loop in between.
class CTlsPeer {
public:
    // `groups`: the key-exchange groups offered, the first with a key share.
    explicit CTlsPeer(uint16_t port, int receiveBuffer = 0, const char* groups = nullptr) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        context_ = SSL_CTX_new(TLS_client_method());
        if (groups) SSL_CTX_set1_groups_list(context_, groups);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        SSL_set_connect_state(ssl_);
        SSL_set_msg_callback(ssl_, CountRecords);
        SSL_set_msg_callback_arg(ssl_, this);
    }
    ~CTlsPeer() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        close(fd_);
    }
    int Fd() const { return fd_; }
    // Whether the server's bytes wait to be read (its flight has come).
    bool Answered() const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    bool Connected() const { return connected_; }

    // True once the handshake is over.
    bool Shake() {
        ERR_clear_error();
        return SSL_do_handshake(ssl_) == 1;
    }
    std::string Group() const {
        const char* name = SSL_group_to_name(ssl_, SSL_get_negotiated_group(ssl_));
        return name ? name : "";
    }
    std::string PeerFingerprint() {
        X509* certificate = SSL_get1_peer_certificate(ssl_);
        std::string text = certificate ? UTlsIdentity::Fingerprint(certificate) : "";
        X509_free(certificate);
        return text;
    }
    // Sends all of it, retrying while the kernel is full (no loop turn is
    // needed: the server reads at its own turns).
    bool Send(const std::string& bytes) {
        size_t done = 0;
        for (int i = 0; i < 100000 && done < bytes.size(); ++i) {
            ERR_clear_error();
            int n = SSL_write(ssl_, bytes.data() + done, int(bytes.size() - done));
            if (n > 0)
                done += size_t(n);
            else if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_WRITE &&
                     SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ)
                return false;
            else
                UApplication::RunOnce(1);
        }
        return done == bytes.size();
    }
    // Reads what has come; false once the connection ended (closed says how).
    bool ReadInto(std::string* into) {
        char chunk[65536];
        for (;;) {
            ERR_clear_error();
            int n = SSL_read(ssl_, chunk, sizeof chunk);
            if (n > 0) {
                into->append(chunk, size_t(n));
                continue;
            }
            int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return true;
            closedCleanly = error == SSL_ERROR_ZERO_RETURN;
            return false;
        }
    }
    // Application records received since the handshake.
    int records = 0;
    bool closedCleanly = false;

private:
    static void CountRecords(int writing, int, int type, const void*, size_t, SSL* ssl, void* arg) {
        auto* peer = static_cast<CTlsPeer*>(arg);
        // Inner content types: 23 is application data.
        if (!writing && type == SSL3_RT_INNER_CONTENT_TYPE && SSL_is_init_finished(ssl))
            ++peer->records;
    }

    int fd_ = -1;
    bool connected_ = false;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
};

class UTlsStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        UTransport::Init();
        context_.Load(identity_.certificate, identity_.key);
        listener_ = UTransport::New(transport_TCP);
        SInetAddress any;
        UTransport::Listen(listener_, &any, sizeof any);
        UTransport::ChooseStreamByFirstByte(listener_, &context_);
    }
    void TearDown() override {
        for (TTransport t : accepted_) UTransport::Dispose(t);
        UTransport::Dispose(listener_);
        while (UApplication::DispatchOne()) {
        }
    }
    uint16_t Port() { return UTransport::GetLocalPort(listener_); }

    TTransport Accept() {
        TTransport t = nullptr;
        Pump([&] { return (t = UTransport::Accept(listener_, nullptr, nullptr)) != nullptr; });
        if (t) accepted_.push_back(t);
        return t;
    }
    // A peer whose handshake with the accepted transport is over.
    TTransport Establish(CTlsPeer& peer) {
        TTransport t = Accept();
        EXPECT_TRUE(t && Pump([&] { return peer.Shake(); })) << "handshake";
        return t;
    }
    std::string ReceiveAll(TTransport t, size_t n) {
        std::string got;
        Pump([&] {
            char chunk[4096];
            uint32_t k;
            while ((k = UTransport::Receive(t, chunk, sizeof chunk)) > 0) got.append(chunk, k);
            return got.size() >= n;
        });
        return got;
    }

    SIdentityFiles identity_{"localhost"};
    CTlsContext context_;
    TTransport listener_ = nullptr;
    std::vector<TTransport> accepted_;
};

TEST_F(UTlsStreamTest, TheFirstByteChoosesTlsOrPlainOnTheSameListener) {
    CTlsPeer tls(Port());
    TTransport encrypted = Establish(tls);
    ASSERT_TRUE(encrypted);
    EXPECT_TRUE(UTransport::IsEncrypted(encrypted));
    ASSERT_TRUE(tls.Send("TRTP hello"));
    EXPECT_EQ(ReceiveAll(encrypted, 10), "TRTP hello");
    EXPECT_TRUE(UTransport::IsStreamEstablished(encrypted));
    UTransport::Send(encrypted, "answer", 6);
    std::string got;
    EXPECT_TRUE(Pump([&] { return tls.ReadInto(&got) && got.size() >= 6; }));
    EXPECT_EQ(got, "answer");

    CTlsPeer plainPeer(Port());
    TTransport plain = Accept();
    ASSERT_TRUE(plain);
    EXPECT_FALSE(UTransport::IsStreamEstablished(plain)) << "no byte has come yet";
    ASSERT_EQ(send(plainPeer.Fd(), "TRTPplain", 9, 0), 9);
    EXPECT_EQ(ReceiveAll(plain, 9), "TRTPplain");
    EXPECT_FALSE(UTransport::IsEncrypted(plain));
    EXPECT_TRUE(UTransport::IsStreamEstablished(plain));
}

// Output queued before the peer's handshake waits for it (the write wants
// the peer's bytes first), then goes out whole.
TEST_F(UTlsStreamTest, OutputQueuedBeforeTheHandshakeGoesOutOnceItIsOver) {
    CTlsPeer peer(Port());
    TTransport t = Accept();
    ASSERT_TRUE(t);
    ASSERT_FALSE(peer.Shake());  // the ClientHello is on its way
    EXPECT_TRUE(Pump([&] { return UTransport::IsEncrypted(t); }));
    UTransport::Send(t, "queued first", 12);
    std::string got;
    EXPECT_TRUE(Pump([&] {
        (void)peer.Shake();
        return peer.ReadInto(&got) && got.size() >= 12;
    }));
    EXPECT_EQ(got, "queued first");
    EXPECT_TRUE(UTransport::IsStreamEstablished(t));
}

// Many small parts in one turn are sealed into few records; bulk output to a
// slow reader arrives whole and in order while the stream holds at most
// about one record.
TEST_F(UTlsStreamTest, SmallPartsShareRecordsAndBulkOutputArrivesInOrder) {
    CTlsPeer peer(Port(), 8192);
    TTransport t = Establish(peer);
    ASSERT_TRUE(t);
    std::string lines;
    for (int i = 0; i < 200; ++i) {
        std::string line = "chat line " + std::to_string(i) + "\r";
        UTransport::Send(t, line.data(), uint32_t(line.size()));
        lines += line;
    }
    std::string got;
    EXPECT_TRUE(Pump([&] { return peer.ReadInto(&got) && got.size() >= lines.size(); }));
    EXPECT_EQ(got, lines);
    EXPECT_LE(peer.records, 2) << "200 lines of one turn in " << peer.records << " records";

    const std::string bulk = Pattern(0, 3 << 20);
    UTransport::Send(t, bulk.data(), uint32_t(bulk.size()));
    got.clear();
    size_t mostUnsentAfterQueue = 0;
    EXPECT_TRUE(Pump(
        [&] {
            mostUnsentAfterQueue =
                std::max<size_t>(mostUnsentAfterQueue, UTransport::GetUnsentSize(t));
            return peer.ReadInto(&got) && got.size() >= bulk.size();
        },
        20000));
    EXPECT_TRUE(got == bulk) << got.size() << " bytes";
    EXPECT_LE(mostUnsentAfterQueue, bulk.size()) << "held ciphertext counted beyond the plaintext";
    EXPECT_TRUE(Pump([&] { return UTransport::GetUnsentSize(t) == 0; }));
}

TEST_F(UTlsStreamTest, FileBytesGoThroughTheStream) {
    const std::string file = Pattern(7, 300000);
    char path[] = "/tmp/cv-tls-file-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    ASSERT_EQ(write(fd, file.data(), file.size()), ssize_t(file.size()));
    CTlsPeer peer(Port(), 16384);
    TTransport t = Establish(peer);
    ASSERT_TRUE(t);
    UTransport::Send(t, "head", 4);
    UTransport::SendFile(t, fd, 1000, 250000);
    close(fd);
    UTransport::Send(t, "tail", 4);
    std::string got;
    EXPECT_TRUE(Pump([&] { return peer.ReadInto(&got) && got.size() >= 250008; }, 20000));
    EXPECT_TRUE(got == "head" + file.substr(1000, 250000) + "tail") << got.size() << " bytes";
}

// A graceful close waits for the queue, then says the closing alert: the
// peer sees every byte and a clean end.
TEST_F(UTlsStreamTest, GracefulCloseDeliversEverythingThenTheClosingAlert) {
    CTlsPeer peer(Port(), 8192);
    TTransport t = Establish(peer);
    ASSERT_TRUE(t);
    const std::string bulk = Pattern(3, 1 << 20);
    UTransport::Send(t, bulk.data(), uint32_t(bulk.size()));
    UTransport::StartDisconnect(t);
    std::string got;
    bool open = true;
    EXPECT_TRUE(Pump([&] { return !(open = peer.ReadInto(&got)); }, 20000));
    EXPECT_TRUE(got == bulk) << got.size() << " bytes";
    EXPECT_TRUE(peer.closedCleanly);
}

// A new context serves new connections; one made before keeps its own.
TEST_F(UTlsStreamTest, ALoadedContextServesNewConnectionsAndOldOnesKeepTheirs) {
    CTlsPeer before(Port());
    TTransport old = Establish(before);
    ASSERT_TRUE(old);
    std::string first = before.PeerFingerprint();

    SIdentityFiles other("other.example");
    context_.Load(other.certificate, other.key);
    CTlsPeer after(Port());
    ASSERT_TRUE(Establish(after));
    EXPECT_NE(after.PeerFingerprint(), first);
    EXPECT_EQ(after.PeerFingerprint(), UTlsIdentity::FingerprintOfFile(other.certificate));

    UTransport::Send(old, "still", 5);
    std::string got;
    EXPECT_TRUE(Pump([&] { return before.ReadInto(&got) && got.size() >= 5; }));
    EXPECT_EQ(got, "still");
}

TEST_F(UTlsStreamTest, FilesThatCannotServeAreRefusedAndTheContextInUseStays) {
    SIdentityFiles other("other.example");
    struct {
        const char* what;
        std::string certificate, key, reason;
    } cases[] = {
        {"missing certificate", identity_.folder + "/none.pem", identity_.key, "certificate"},
        {"key of another certificate", identity_.certificate, other.key, "mismatch"},
        {"certificate given as key", identity_.certificate, identity_.certificate, "key"},
    };
    for (const auto& c : cases) {
        try {
            context_.Load(c.certificate, c.key);
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const STlsFailure& failure) {
            EXPECT_NE(failure.text.find(c.reason), std::string::npos)
                << c.what << ": " << failure.text;
        }
    }
    CTlsPeer peer(Port());
    ASSERT_TRUE(Establish(peer));
    EXPECT_EQ(peer.PeerFingerprint(), UTlsIdentity::FingerprintOfFile(identity_.certificate));
}

// A client whose key share the server does not take is asked for the
// server's own first group that both know, not for the client's first, and
// not in the order of the host's configuration file.
TEST_F(UTlsStreamTest, TheServerAsksForItsOwnFirstGroup) {
    struct {
        const char* offered;
        const char* taken;
    } cases[] = {
        {"ffdhe2048:P-384:X25519", "x25519"},
        {"ffdhe2048:P-521:P-384:P-256", "secp256r1"},
    };
    for (const auto& c : cases) {
        CTlsPeer peer(Port(), 0, c.offered);
        ASSERT_TRUE(Establish(peer)) << c.offered;
        EXPECT_EQ(peer.Group(), c.taken) << c.offered;
    }
}

// A burst of handshakes is paced: a turn of the loop runs a bounded share of
// their steps, and the rest are served at the next turns without a new edge
// of their own, while the loop does not sleep. Requests of a plain and of an
// established encrypted connection that came with the burst are read in its
// first turn; a connection closed while its step waits simply leaves.
TEST_F(UTlsStreamTest, ABurstOfHandshakesIsPacedAndEstablishedConnectionsGoFirst) {
    CTlsPeer chat(Port());
    TTransport chatting = Establish(chat);
    ASSERT_TRUE(chatting);
    const size_t burst = 3 * UTransport::kMaxHandshakeStepsPerTurn + 2;
    std::vector<std::unique_ptr<CTlsPeer>> peers;
    std::vector<TTransport> shaking;
    for (size_t i = 0; i < burst; ++i) {
        peers.push_back(std::make_unique<CTlsPeer>(Port()));
        shaking.push_back(Accept());
        ASSERT_TRUE(shaking.back());
    }
    CTlsPeer plainPeer(Port());
    TTransport plain = Accept();
    ASSERT_TRUE(plain);
    for (auto& peer : peers) ASSERT_FALSE(peer->Shake());  // the ClientHello is on its way
    ASSERT_EQ(send(plainPeer.Fd(), "TRTPplain", 9, 0), 9);
    ASSERT_TRUE(chat.Send("a line"));

    auto answered = [&] {
        return size_t(std::count_if(peers.begin(), peers.end(),
                                    [](const auto& peer) { return peer->Answered(); }));
    };
    size_t before = 0;
    for (int turn = 1; turn <= 200 && answered() < peers.size(); ++turn) {
        UApplication::RunOnce(100);  // the last turn may wait: nothing is left to do
        size_t now = answered();
        EXPECT_LE(now - before, UTransport::kMaxHandshakeStepsPerTurn) << "turn " << turn;
        if (turn == 1) {
            EXPECT_LT(now, peers.size()) << "every step of the burst ran in one turn";
            EXPECT_EQ(UTransport::GetReceiveSize(plain), 9u);
            EXPECT_EQ(UTransport::GetReceiveSize(chatting), 6u);
            // One still waiting leaves: the list must forget it.
            for (size_t i = 0; i < peers.size(); ++i) {
                if (peers[i]->Answered()) continue;
                UTransport::Dispose(shaking[i]);
                std::erase(accepted_, shaking[i]);
                peers.erase(peers.begin() + long(i));
                shaking.erase(shaking.begin() + long(i));
                now = answered();
                break;
            }
        }
        if (now < peers.size()) {
            EXPECT_GT(UApplication::CountMessages(), 0u) << "the loop would sleep, turn " << turn;
        }
        before = now;
    }
    EXPECT_EQ(answered(), peers.size());
    EXPECT_TRUE(Pump([&] {
        bool all = true;
        for (auto& peer : peers) all = peer->Shake() && all;
        return all;
    }));
    EXPECT_TRUE(Pump([&] {
        return std::all_of(shaking.begin(), shaking.end(), UTransport::IsStreamEstablished);
    }));
}

// Bytes that begin like a handshake but are not one end the connection
// before it is established; the listener serves the next one.
TEST_F(UTlsStreamTest, HostileHandshakesEndTheirConnection) {
    std::string oversized("\x16\x03\x01\x40\x00\x01\x00\x3f\xfc\x03\x03", 11);
    oversized += std::string(16384 - 6, 'A');
    struct {
        const char* what;
        std::string bytes;
        bool thenEnd;  // the peer closes its side after them
    } cases[] = {
        {"garbage after the first byte", std::string("\x16garbage that is no record at all", 33),
         false},
        {"truncated record, then the end", std::string("\x16\x03\x01\x02\x00\x01\x00", 7), true},
        {"a ClientHello of 16 KiB", oversized, false},
    };
    for (const auto& c : cases) {
        CTlsPeer peer(Port());
        TTransport t = Accept();
        ASSERT_TRUE(t) << c.what;
        ASSERT_EQ(send(peer.Fd(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  ssize_t(c.bytes.size()))
            << c.what;
        if (c.thenEnd) shutdown(peer.Fd(), SHUT_WR);
        EXPECT_TRUE(Pump([&] { return !UTransport::IsConnected(t); })) << c.what;
        EXPECT_TRUE(UTransport::IsEncrypted(t)) << c.what;
        EXPECT_FALSE(UTransport::IsStreamEstablished(t)) << c.what;
    }
    CTlsPeer good(Port());
    EXPECT_TRUE(Establish(good));
}

}  // namespace
