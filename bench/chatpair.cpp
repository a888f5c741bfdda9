/*
 * Measures how long chat lines take to travel from one logged-in client to another through a
 * server. Open must succeed first; repeated Step calls then send numbered lines from the talker
 * and collect them at the hearer. The number in each text is its index into both sentAt_ and
 * arrivedAt_, which lets Latencies subtract the two times.
 */
#include "bench/chatpair.h"

#include <algorithm>
#include <charconv>

#include "protocol/TransactionIDs.h"

using namespace std::chrono_literals;

bool CChatPair::Open(uint16_t port) {
    return Join(talker_, port, "127.0.0.2", "talker") && Join(hearer_, port, "127.0.0.3", "hearer");
}

void CChatPair::Step(bool sending, uint32_t limit) {
    auto now = Clock::now();
    if (sending && sentAt_.size() < limit && now >= nextSend_) {
        // Counting from now, not from the previous due time, means a late call sends one line
        // rather than a burst to catch up.
        nextSend_ = now + interval_;
        sentAt_.push_back(now);
        talker_.SendTransaction(
            tran_SendChat,
            CTestFields().AddText(field_Data, "line " + std::to_string(sentAt_.size() - 1)));
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextSend_ - now);
    // A due time already past gives a negative wait, which becomes 0; the 2ms cap returns control
    // to the caller soon.
    wait = std::clamp(wait, 0ms, 2ms);
    auto line = hearer_.WaitFor(
        [](const STestTransaction& t) { return !t.isReply && t.type == tran_ChatLine; }, wait);
    if (line) Heard(*line);
    // The talker hears its own lines too; they are only taken away.
    while (talker_.WaitFor([](const auto& t) { return t.type == tran_ChatLine; }, 0ms)) {
    }
}

std::vector<double> CChatPair::Latencies(size_t first) {
    // Lines still under way get up to 30 seconds to arrive; passing false keeps Step from adding
    // new ones.
    auto deadline = Clock::now() + 30s;
    while (heard_ < sentAt_.size() && Clock::now() < deadline) Step(false, 0);
    std::vector<double> out;
    for (size_t i = first; i < arrivedAt_.size(); ++i) {
        if (arrivedAt_[i] == Clock::time_point{}) continue;
        out.push_back(
            std::chrono::duration<double, std::micro>(arrivedAt_[i] - sentAt_[i]).count());
    }
    return out;
}

bool CChatPair::Join(CTestClient& client, uint16_t port, const char* address,
                     const char* nickname) {
    if (!client.Connect(port, address) || !client.Handshake()) return false;
    std::string login(nickname);
    // The login travels with every bit inverted, so 't' (0x74) is sent as 0x8B, while the nickname
    // goes as plain text.
    for (char& c : login) c = char(~static_cast<unsigned char>(c));
    auto id = client.SendTransaction(tran_Login, CTestFields()
                                                     .AddText(field_UserLogin, login)
                                                     .AddText(field_UserPassword, password_)
                                                     .AddInteger(field_ClientVersion, 151)
                                                     .AddText(field_UserName, nickname)
                                                     .AddInteger(field_UserIconID, 1));
    auto reply = client.WaitForReply(*id, 10s);
    return reply && reply->error == 0 && client.WaitForTransaction(tran_ShowAgreement, 10s);
}

void CChatPair::Heard(const STestTransaction& line) {
    const std::string text = line.GetText(field_Data);
    // Searching from the end skips whatever precedes the sent text.
    size_t at = text.rfind("line ");
    uint32_t n = 0;
    if (at == std::string::npos) return;
    std::from_chars(text.data() + at + 5, text.data() + text.size(), n);
    if (n >= sentAt_.size()) return;
    if (arrivedAt_.size() <= n) arrivedAt_.resize(n + 1);
    arrivedAt_[n] = Clock::now();
    ++heard_;
}
