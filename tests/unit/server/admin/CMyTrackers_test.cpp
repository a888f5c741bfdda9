/*
 * Checks the datagrams that announce the server to its trackers, first as bytes and then as they
 * arrive over UDP on the local machine. BuildDatagram is compared with a byte string written out
 * by hand. For the sending tests, a socket bound to a free local port plays every tracker: a test
 * points entries of settings_ at it, starts CMyTrackers, then turns the application loop itself
 * and collects what arrives. Tracker names are looked up through a fake name server that holds its
 * answers back until told to give them.
 */
#include "server/admin/CMyTrackers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "framework/SError.h"
#include "framework/UApplication.h"
#include "framework/UResolver.h"
#include "tests/support/CFakeNameServer.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// One length byte, then the text, so at most 255 bytes fit. Nothing is cut here; expected texts
// must already be within the limits the datagram applies.
Bytes PStr(const std::string& text) {
    Bytes out(1 + text.size());
    out[0] = uint8_t(text.size());
    std::copy(text.begin(), text.end(), out.begin() + 1);
    return out;
}

const std::string kDescription = "A \xD2quoted\xD3 place";

SMySettings KnownSettings() {
    SMySettings s = CMyPrefs::Defaults();
    s.serverName.Assign("Test Server");
    s.serverDescription.Assign(kDescription);
    // Replaces the number made by Defaults, which a test could not predict. Its four bytes all
    // differ, so a wrong byte order shows.
    s.trackerPassID = 0x11223344;
    s.optionFlags = optRegisterWithTrackers;
    return s;
}

// The known settings' datagram, written out field by field from the layout.
Bytes Expected(uint16_t port, uint16_t users, const std::string& password) {
    // The fields ahead of the texts take 12 bytes. Port 5500 is 0x157C and travels as 15 7C, while
    // the pass ID 0x11223344 travels as 44 33 22 11.
    return Concat({{0x00, 0x01},                           // format 1
                   {uint8_t(port >> 8), uint8_t(port)},    // port, big-endian
                   {uint8_t(users >> 8), uint8_t(users)},  // users, big-endian
                   {0x00, 0x00},                           // reserved
                   {0x44, 0x33, 0x22, 0x11},               // pass id, low byte first
                   PStr("Test Server"),
                   PStr(kDescription),
                   PStr(password)});
}

TEST(CMyTrackersDatagram, KnownSettingsGiveTheLayoutByteForByte) {
    SMySettings s = KnownSettings();
    // Users are the low 16 bits of the current connections.
    Bytes d = CMyTrackers::BuildDatagram(s, 0x157C, 0x10003, PStr31("secret"));
    EXPECT_EQ(d, Expected(0x157C, 3, "secret"));
    // 15 is the 12 fixed bytes plus one length byte for each of the three texts; 11 is "Test
    // Server" and 6 is "secret".
    EXPECT_EQ(d.size(), 15u + 11 + kDescription.size() + 6);
}

TEST(CMyTrackersDatagram, EmptyAndLongestTextsGiveItsSmallestAndLargestSize) {
    SMySettings s = CMyPrefs::Defaults();
    EXPECT_EQ(CMyTrackers::BuildDatagram(s, 1, 0, PStr31()).size(), 15u);
    // All three texts are longer than their settings hold and get cut: 40 to 31, 200 to 127 and 40
    // to 31. The largest datagram is therefore 204 bytes.
    s.serverName.Assign(std::string(40, 'n'));
    s.serverDescription.Assign(std::string(200, 'd'));
    Bytes d = CMyTrackers::BuildDatagram(s, 1, 0, PStr31(std::string(40, 'p')));
    ASSERT_EQ(d.size(), 15u + 31 + 127 + 31);
    EXPECT_EQ(d[12], 31);
    // Each length byte follows the text before it: the name's is at 12, the description's at 13 +
    // 31 = 44 and the password's at 14 + 31 + 127 = 172.
    EXPECT_EQ(d[13 + 31], 127);
    EXPECT_EQ(d[14 + 31 + 127], 31);
}

// A UDP socket on 127.0.0.1 standing in for the trackers.
class CMyTrackersSend : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UTransport::Init(); }

    void SetUp() override {
        // The socket must not block: Receive reads until nothing is left, and a blocking recv
        // would then stop the loop for good.
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so the system picks a free one. getsockname reads it back for the
        // address text given to the trackers.
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t n = sizeof a;
        ASSERT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n), 0);
        here_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        settings_ = KnownSettings();
    }
    void TearDown() override {
        close(fd_);
        // One more turn frees what the disposed timer and transport left with
        // the loop.
        UApplication::RunOnce(0);
    }

    // Goes through SetTrackerAddress so that text and address record agree. An empty address
    // leaves the tracker out of the sending.
    void SetTracker(size_t i, const std::string& address, const char* login, const char* pw) {
        CMyPrefs::SetTrackerAddress(settings_.trackers[i], address);
        settings_.trackers[i].trackerLogin.Assign(login);
        settings_.trackers[i].trackerPassword.Assign(pw);
    }

    // Turns the loop until `count` datagrams have arrived, then a few turns
    // more to catch any extra one; stops by itself after about two seconds.
    std::vector<Bytes> Receive(size_t count) {
        std::vector<Bytes> got;
        int extra = 5;
        // 200 turns of up to 10 ms make the two seconds. With a count of 0 the condition below
        // holds from the first turn, so exactly five turns are made to see that nothing comes.
        for (int turn = 0; turn < 200 && extra > 0; ++turn) {
            UApplication::RunOnce(10);
            uint8_t buffer[2048];
            ssize_t n;
            // recv gives -1 once the queue is empty, which ends the inner loop. The buffer is well
            // above the largest datagram of 204 bytes, so none is cut short.
            while ((n = recv(fd_, buffer, sizeof buffer, 0)) > 0)
                got.emplace_back(buffer, buffer + n);
            if (got.size() >= count) --extra;
        }
        return got;
    }

    int fd_ = -1;
    std::string here_;
    // CMyTrackers sees changes made to these settings after its construction, as one test below
    // relies on. They are kept in the fixture and so outlive the trackers object, which is local
    // to a test body.
    SMySettings settings_;
    SMyCounters counters_;
};

TEST_F(CMyTrackersSend, StartFiresAtOnceAndEveryTrackerWithAnAddressGetsItsPassword) {
    SetTracker(0, here_, "login1", "first");
    SetTracker(1, "", "login2", "skipped");
    SetTracker(2, here_, "login3", "third-pw");
    counters_.currentConnections = 2;
    CMyTrackers trackers(settings_, counters_);
    trackers.Start(5500);
    EXPECT_TRUE(trackers.IsRunning());
    std::vector<Bytes> got = Receive(2);
    ASSERT_EQ(got.size(), 2u);
    // In tracker order; the datagrams differ only in the password, and no
    // login travels.
    EXPECT_EQ(got[0], Expected(5500, 2, "first"));
    EXPECT_EQ(got[1], Expected(5500, 2, "third-pw"));
    trackers.Stop();
    EXPECT_FALSE(trackers.IsRunning());
}

TEST_F(CMyTrackersSend, NothingGoesOutWithoutNameOrSwitch) {
    struct {
        const char* what;
        const char* name;
        uint32_t flags;
    } cases[] = {
        {"empty server name", "", optRegisterWithTrackers},
        {"option clear", "Test Server", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetTracker(0, here_, "", "pw");
        settings_.serverName.Assign(c.name);
        settings_.optionFlags = c.flags;
        CMyTrackers trackers(settings_, counters_);
        trackers.Start(5500);
        // Start has had its turn already; the direct call shows that the conditions hold for that
        // path too, and that it raises no error.
        trackers.RegisterWithTrackers();
        EXPECT_TRUE(Receive(0).empty());
    }
}

TEST_F(CMyTrackersSend, UnusableAddressRaisesAfterTheOthersHaveTheirs) {
    SetTracker(0, "127.0.0.1", "", "bad");
    settings_.trackers[0].address.port = 0;  // no port anywhere: the record cannot be used
    SetTracker(3, here_, "", "fourth");
    settings_.optionFlags = 0;
    CMyTrackers trackers(settings_, counters_);
    trackers.Start(6000);  // option clear: the transport exists, nothing is sent
    settings_.optionFlags = optRegisterWithTrackers;
    try {
        // The unusable entry is at index 0 and the good one at index 3, so the pass meets the bad
        // one first and has to carry on before it raises.
        trackers.RegisterWithTrackers();
        ADD_FAILURE() << "no error raised";
    } catch (const SError& e) {
        EXPECT_TRUE(e.Is(errClass_Net, errNet_BadAddress));
    }
    std::vector<Bytes> got = Receive(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Expected(6000, 0, "fourth"));
}

TEST_F(CMyTrackersSend, TrackersByNameAreLookedUpTogetherWithoutHoldingTheLoop) {
    CFakeNameServer nameServer;
    // Has to come before Start, because the first pass begins its lookups at once.
    UResolver::SetServers(nameServer.Address().c_str());
    // Keeps the colon, giving for example ":40000", so it can be appended straight to a host name.
    std::string port = here_.substr(here_.find(':'));
    SetTracker(0, "slow.invalid" + port, "", "first");
    SetTracker(1, "localhost" + port, "", "second");
    SetTracker(2, "missing.invalid" + port, "", "third");
    SetTracker(3, "later.invalid" + port, "", "fourth");
    SetTracker(4, "localhost" + port, "", "fifth");
    CMyTrackers trackers(settings_, counters_);
    trackers.Start(5500);
    // One pass sends what the hosts file answers and leaves three lookups
    // waiting on the name server at once.
    std::vector<Bytes> got = Receive(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Expected(5500, 0, "second"));
    EXPECT_EQ(got[1], Expected(5500, 0, "fifth"));
    ASSERT_TRUE(nameServer.TakeQueries(3));
    EXPECT_EQ(nameServer.HeldNames(),
              (std::vector<std::string>{"slow.invalid", "missing.invalid", "later.invalid"}));
    nameServer.AnswerAll({"missing.invalid"});
    got = Receive(2);
    ASSERT_EQ(got.size(), 2u) << "the tracker whose name is missing gets nothing";
    // The answers may lead to sends in either order, so the two datagrams are compared as a set.
    std::set<Bytes> answered(got.begin(), got.end());
    EXPECT_EQ(answered, (std::set<Bytes>{Expected(5500, 0, "first"), Expected(5500, 0, "fourth")}));
    // The server list was set for the whole process, so the resolver is shut down here, while
    // nameServer still exists.
    UResolver::Shutdown();
}

}  // namespace
