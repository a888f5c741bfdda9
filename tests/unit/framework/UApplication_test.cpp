/*
 * Exercises the message queue: order, replacing, cancelling, errors raised by a procedure, timers
 * and posts from other threads. Most tests post messages whose procedure writes each call into a
 * recorder, serve the queue, and compare what was recorded. The queue is reached through static
 * calls and outlives a single test, so the fixture empties it before and after each one.
 */
#include "framework/UApplication.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "framework/SError.h"
#include "framework/UTimer.h"

namespace {

struct SRecorder {
    std::vector<std::string> seen;
    std::vector<SError> errors;
};

// Writes a call as code, "@" object, ":" data, leaving out what is null: code 7 for object 1 with
// "new" becomes "7@1:new".
void Record(void* context, void* object, uint32_t code, const void* data, uint32_t size) {
    auto* r = static_cast<SRecorder*>(context);
    std::string text = std::to_string(code);
    if (object) text += "@" + std::to_string(reinterpret_cast<uintptr_t>(object));
    if (data) text += ":" + std::string(static_cast<const char*>(data), size);
    r->seen.push_back(text);
}

void RecordErrors(void* context, void*, uint32_t code, const void* data, uint32_t) {
    auto* r = static_cast<SRecorder*>(context);
    // The error is copied, so the record does not depend on the message's data staying alive.
    if (code == msg_ErrorReport) r->errors.push_back(*static_cast<const SError*>(data));
}

void Raise(void*, void*, uint32_t, const void*, uint32_t) {
    RaiseError(errClass_General, errGen_BadState);
}

// Also serves what the procedures post meanwhile, and ends when nothing is waiting.
void DrainAll() {
    while (UApplication::DispatchOne()) {
    }
}

class UApplicationTest : public ::testing::Test {
protected:
    void SetUp() override { DrainAll(); }
    void TearDown() override {
        // The default procedure goes first, so that errors raised while draining no longer reach
        // this test's recorder. Queued messages hold the address of r, which dies with the
        // fixture, so none may stay behind.
        UApplication::SetDefaultProc(nullptr, nullptr);
        DrainAll();
    }
    SRecorder r;
    // Made-up addresses that serve only to tell objects apart and are never followed.
    void* object1 = reinterpret_cast<void*>(1);
    void* object2 = reinterpret_cast<void*>(2);
};

TEST_F(UApplicationTest, HighestPriorityFirstOldestAmongEquals) {
    // The fourth argument is the priority: 10 goes first, with 2 before 5 as posted, then 0 with 1
    // and 3, and -20 last.
    UApplication::PostMessage(1, "a", 1, 0, Record, &r, nullptr);
    UApplication::PostMessage(2, "b", 1, 10, Record, &r, nullptr);
    UApplication::PostMessage(3, "c", 1, 0, Record, &r, nullptr);
    UApplication::PostMessage(4, "d", 1, -20, Record, &r, nullptr);
    UApplication::PostMessage(5, "e", 1, 10, Record, &r, nullptr);
    DrainAll();
    EXPECT_EQ(r.seen, (std::vector<std::string>{"2:b", "5:e", "1:a", "3:c", "4:d"}));
}

TEST_F(UApplicationTest, ReplaceUpdatesTheWaitingMessageInsteadOfQueueingAnother) {
    UApplication::PostMessage(7, "old", 3, 0, Record, &r, object1);
    UApplication::PostMessage(8, "x", 1, 0, Record, &r, nullptr);
    // The new data takes the place of the old in the queue, so it is still served before message
    // 8.
    UApplication::ReplaceMessage(7, "new", 3, 0, Record, &r, object1);
    UApplication::ReplaceMessage(7, "other", 5, 0, Record, &r, object2);  // other object: posted
    EXPECT_EQ(UApplication::CountMessages(), 3u);
    DrainAll();
    EXPECT_EQ(r.seen, (std::vector<std::string>{"7@1:new", "8:x", "7@2:other"}));
}

TEST_F(UApplicationTest, CancelByObjectOrByProcedure) {
    UApplication::PostMessage(1, nullptr, 0, 0, Record, &r, object1);
    UApplication::PostMessage(2, nullptr, 0, 0, Record, &r, object2);
    UApplication::PostMessage(3, nullptr, 0, 5, Record, &r, object1);
    // Both messages for object1 go, whatever their priority.
    UApplication::CancelMessages(Record, &r, object1);
    EXPECT_EQ(UApplication::CountMessages(object1), 0u);
    DrainAll();
    EXPECT_EQ(r.seen, (std::vector<std::string>{"2@2"}));
    UApplication::PostMessage(1, nullptr, 0, 0, Record, &r, object1);
    UApplication::PostMessage(2, nullptr, 0, 0, Record, &r, nullptr);
    // Without an object, messages of this procedure and context go whether they name an object or
    // not.
    UApplication::CancelMessages(Record, &r);
    EXPECT_FALSE(UApplication::DispatchOne());
}

TEST_F(UApplicationTest, RaisedErrorBecomesErrorReportButNotTwice) {
    UApplication::SetDefaultProc(RecordErrors, &r);
    UApplication::PostMessage(42, nullptr, 0, 0, Raise, nullptr, nullptr);
    DrainAll();
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.errors[0].Is(errClass_General, errGen_BadState));
    // An error report whose handling raises is not reported again.
    UApplication::PostMessage(msg_ErrorReport, nullptr, 0, 0, Raise, nullptr, nullptr);
    // If each failing report were reported again, this would never end.
    DrainAll();
    EXPECT_EQ(r.errors.size(), 1u);
}

TEST_F(UApplicationTest, ExpiriesThatPileUpGiveOneMessage) {
    TTimer timer = UTimer::New(Record, &r, 5, true);
    usleep(40000);  // several periods pass while nobody serves the loop
    // The first round only queues the expiry, which is why one message is waiting after it; the
    // second round dispatches that message.
    UApplication::RunOnce(0);
    EXPECT_EQ(UApplication::CountMessages(timer), 1u);
    UApplication::RunOnce(0);
    EXPECT_EQ(r.seen.size(), 1u);
    // Disposing of the timer also withdraws any message of its own still in the queue.
    UTimer::Dispose(timer);
    EXPECT_EQ(UApplication::CountMessages(), 0u);
}

TEST_F(UApplicationTest, OneShotTimerStopsAndFireNowPosts) {
    TTimer timer = UTimer::New(Record, &r, 1, false);
    // The count of rounds is limited, so a timer that never fires fails the test instead of
    // hanging it.
    for (int i = 0; i < 200 && r.seen.empty(); ++i) UApplication::RunOnce(10);
    EXPECT_EQ(r.seen.size(), 1u);
    EXPECT_FALSE(UTimer::IsRunning(timer));
    // Works on a timer that has already stopped.
    UTimer::FireNow(timer);
    DrainAll();
    EXPECT_EQ(r.seen.size(), 2u);
    UTimer::Dispose(timer);
}

// Two threads post while the loop waits in epoll with no timeout to speak
// of: it wakes for them, and takes each thread's messages in its order.
TEST_F(UApplicationTest, PostsFromOtherThreadsWakeTheLoopInTheirOrder) {
    // Opened before the threads start, as they post through it.
    UApplication::OpenInbox();
    constexpr int kEach = 200;
    auto post = [this](char tag) {
        for (int i = 0; i < kEach; ++i) {
            std::string text = tag + std::to_string(i);
            // The threads only pass on the address of r; its contents are touched by the
            // procedure, which runs in the thread that serves the loop.
            UApplication::PostFromThread(7, text.data(), uint32_t(text.size()), 0, Record, &r,
                                         nullptr);
        }
    };
    std::thread a(post, 'a'), b(post, 'b');
    const auto start = std::chrono::steady_clock::now();
    // What a wait takes in is dispatched before the next wait.
    for (DrainAll(); r.seen.size() < 2 * kEach &&
                     std::chrono::steady_clock::now() - start < std::chrono::seconds(10);
         DrainAll())
        UApplication::RunOnce(5000);
    // The threads end by themselves after 200 posts, so joining them here cannot block even when
    // the loop above ran out of time.
    a.join();
    b.join();
    // A single wait may last 5000 ms, so finishing sooner shows that the posts woke the loop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(r.seen.size(), size_t(2 * kEach));
    int nextA = 0, nextB = 0;
    for (const std::string& seen : r.seen) {
        // In a text such as "a12", recorded as "7:a12", the tag stands at index 2. Each tag is
        // counted on its own, because the two threads may mix in any way.
        int& next = seen[2] == 'a' ? nextA : nextB;
        EXPECT_EQ(seen, "7:" + std::string(1, seen[2]) + std::to_string(next));
        ++next;
    }
}

TEST_F(UApplicationTest, CancelAlsoWithdrawsWhatWaitsInTheInbox) {
    UApplication::OpenInbox();
    std::thread poster([this] { UApplication::PostFromThread(7, "x", 1, 0, Record, &r, nullptr); });
    // Once the thread has ended, the message is surely in the inbox, and no round of the loop has
    // taken it out yet.
    poster.join();
    UApplication::CancelMessages(Record, &r);
    // Gives a message that survived the cancelling several chances to show up.
    for (int i = 0; i < 3; ++i) UApplication::RunOnce(10);
    EXPECT_TRUE(r.seen.empty());
}

}  // namespace
