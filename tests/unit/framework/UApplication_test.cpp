#include "framework/UApplication.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "framework/SError.h"
#include "framework/UTimer.h"

namespace {

struct SRecorder {
    std::vector<std::string> seen;
    std::vector<SError> errors;
};

void Record(void* context, void* object, uint32_t code, const void* data, uint32_t size) {
    auto* r = static_cast<SRecorder*>(context);
    std::string text = std::to_string(code);
    if (object) text += "@" + std::to_string(reinterpret_cast<uintptr_t>(object));
    if (data) text += ":" + std::string(static_cast<const char*>(data), size);
    r->seen.push_back(text);
}

void RecordErrors(void* context, void*, uint32_t code, const void* data, uint32_t) {
    auto* r = static_cast<SRecorder*>(context);
    if (code == msg_ErrorReport) r->errors.push_back(*static_cast<const SError*>(data));
}

void Raise(void*, void*, uint32_t, const void*, uint32_t) {
    RaiseError(errClass_General, errGen_BadState);
}

void DrainAll() {
    while (UApplication::DispatchOne()) {
    }
}

class UApplicationTest : public ::testing::Test {
protected:
    void SetUp() override { DrainAll(); }
    void TearDown() override {
        UApplication::SetDefaultProc(nullptr, nullptr);
        DrainAll();
    }
    SRecorder r;
    void* object1 = reinterpret_cast<void*>(1);
    void* object2 = reinterpret_cast<void*>(2);
};

TEST_F(UApplicationTest, HighestPriorityFirstOldestAmongEquals) {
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
    UApplication::CancelMessages(Record, &r, object1);
    EXPECT_EQ(UApplication::CountMessages(object1), 0u);
    DrainAll();
    EXPECT_EQ(r.seen, (std::vector<std::string>{"2@2"}));
    UApplication::PostMessage(1, nullptr, 0, 0, Record, &r, object1);
    UApplication::PostMessage(2, nullptr, 0, 0, Record, &r, nullptr);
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
    DrainAll();
    EXPECT_EQ(r.errors.size(), 1u);
}

TEST_F(UApplicationTest, ExpiriesThatPileUpGiveOneMessage) {
    TTimer timer = UTimer::New(Record, &r, 5, true);
    usleep(40000);  // several periods pass while nobody serves the loop
    UApplication::RunOnce(0);
    EXPECT_EQ(UApplication::CountMessages(timer), 1u);
    UApplication::RunOnce(0);
    EXPECT_EQ(r.seen.size(), 1u);
    UTimer::Dispose(timer);
    EXPECT_EQ(UApplication::CountMessages(), 0u);
}

TEST_F(UApplicationTest, OneShotTimerStopsAndFireNowPosts) {
    TTimer timer = UTimer::New(Record, &r, 1, false);
    for (int i = 0; i < 200 && r.seen.empty(); ++i) UApplication::RunOnce(10);
    EXPECT_EQ(r.seen.size(), 1u);
    EXPECT_FALSE(UTimer::IsRunning(timer));
    UTimer::FireNow(timer);
    DrainAll();
    EXPECT_EQ(r.seen.size(), 2u);
    UTimer::Dispose(timer);
}

}  // namespace
