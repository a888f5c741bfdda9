// Registration with trackers: every five minutes the server announces its
// port, its user count, its pass id, its name and description to each of the
// five trackers of the settings that has an address, one UDP datagram each,
// and forgets it (nothing comes back).
//
// Registration datagram (integers big-endian, except the pass id):
//
//   datagram    := format:u16 port:u16 users:u16 reserved:u16 passID:u32le
//                  name description password
//   format      := 1
//   port        := the port the server listens on (serverPort at start-up)
//   users       := low 16 bits of the current connections (logged in or not)
//   reserved    := 0
//   passID      := trackerPassID, least significant byte first
//   name        := length:u8 text:u8[length]   serverName, at most 31
//   description := length:u8 text:u8[length]   serverDescription, at most 127
//   password    := length:u8 text:u8[length]   that tracker's trackerPassword,
//                                              at most 31
//
// The datagram is 15 + n + d + p bytes. The tracker's login is not sent.
// Datagrams for different trackers differ only in the password.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/PString.h"
#include "framework/UTimer.h"
#include "framework/UTransport.h"
#include "server/admin/SMyCounters.h"
#include "store/CMyPrefs.h"

class CMyTrackers {
public:
    static constexpr uint32_t kPeriodMs = 300000;
    static constexpr uint16_t kFormat = 1;
    static constexpr size_t kFixedSize = 12;  // format to pass id

    // Reads the settings (serverName, serverDescription, optionFlags,
    // trackers, trackerPassID) and the counters (currentConnections) afresh
    // at every registration; both must outlive this object. Creates nothing
    // yet.
    CMyTrackers(const SMySettings& settings, const SMyCounters& counters);
    // Disposes of the timer and the transport with their waiting messages.
    ~CMyTrackers();
    CMyTrackers(const CMyTrackers&) = delete;
    CMyTrackers& operator=(const CMyTrackers&) = delete;

    // Start-up (once the server listens on portInUse), and again whenever
    // the options are saved: creates the UDP transport and the stopped timer
    // the first time, remembers the port, then with optRegisterWithTrackers
    // set (re)starts the timer at 300000 ms, repeating, and fires it at once
    // so a registration goes out now; with the option clear stops it.
    // Raises when the system refuses the socket or the timer (nothing is
    // kept of a half-made start).
    void Start(uint16_t portInUse);
    // Stops the timer; the transport stays for the next Start.
    void Stop();
    bool IsRunning() const;

    // One registration: does nothing without a transport, with an empty
    // serverName or with optRegisterWithTrackers clear. Otherwise sends the
    // datagram to every tracker whose address text is not empty, in order,
    // with UTransport::SendUnit. Trackers named by host name are looked up on
    // the loop, all of them at once, and each gets its datagram when its own
    // answer comes; the pass itself never waits for a name server. Trackers
    // that cannot be resolved or reached simply receive nothing. An address
    // record SendUnit cannot use does not keep the other trackers from their
    // datagrams: the first such error (errNet_BadAddress) is raised once
    // every tracker has had its turn.
    void RegisterWithTrackers();

    // The datagram for one tracker's password, as laid out above.
    static std::vector<uint8_t> BuildDatagram(const SMySettings& settings, uint16_t port,
                                              uint32_t users, const PStr31& password);

private:
    // The timer's procedure: each msg_TimerFired is one registration.
    static void TimerProc(void* context, void* object, uint32_t code, const void* data,
                          uint32_t size);
    // The transport's: the server takes no datagrams, so any that arrive are
    // dropped.
    static void TransportProc(void* context, void* object, uint32_t code, const void* data,
                              uint32_t size);
    static void AppendString(std::vector<uint8_t>& out, const uint8_t* pstring);

    // Constant after construction.
    const SMySettings& settings_;
    const SMyCounters& counters_;

    // Made by the first Start.
    TTransport transport_ = nullptr;  // UDP, owned
    TTimer timer_ = nullptr;          // owned
    uint16_t port_ = 0;               // the port announced
};
