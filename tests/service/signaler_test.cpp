// The signal listener: named events shared with other processes, one thread
// that hands the fired number to its callback.
#include "service/Signaler.h"

#include <dwplatform/kernel.h>
#include <dwplatform/testing.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

const std::string kPrefix = "Global\\dw_test_sigs_";

// Callback side: the numbers received, in order.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DWORD> numbers;

    void Add(DWORD n) {
        std::lock_guard<std::mutex> lock(mutex);
        numbers.push_back(n);
        changed.notify_all();
    }
    // Waits until `count` numbers arrived; the bound only keeps a broken build from hanging.
    std::vector<DWORD> WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return numbers.size() >= count; });
        return numbers;
    }
};

// Blocks until the listener thread waits on the named event.
void WaitUntilListening(const std::string& name) {
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 30000 && dwplatform::events::WaiterCount(h) == 0; ++i) Sleep(1);
    CloseHandle(h);
}

class SignalerTest : public ::testing::Test {
protected:
    dwplatform::testing::ScopedPlatformRoot root;
    Received received;
};

TEST_F(SignalerTest, RaiseReachesTheCallbackOnceAndLeavesTheEventReset) {
    Signaler s(
        kPrefix, [this](DWORD n) { received.Add(n); }, 7);
    ASSERT_TRUE(s.Open());
    EXPECT_FALSE(s.Open());  // already open: nothing changes
    WaitUntilListening(s.EventName(0));
    s.Raise(4);
    EXPECT_EQ(received.WaitFor(1), std::vector<DWORD>{4});
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, s.EventName(4).c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(h);
    s.Close();
    EXPECT_FALSE(s.IsRunning());
}

TEST_F(SignalerTest, OutOfRangeAndClosedRaisesDoNothing) {
    Signaler s(
        kPrefix, [this](DWORD n) { received.Add(n); }, 7);
    s.Raise(3);  // closed
    ASSERT_TRUE(s.Open());
    WaitUntilListening(s.EventName(0));
    s.Raise(7);  // out of range
    s.Raise(2);
    // Only 2 arrives; a 7 or a closed-time 3 would have come first or as well.
    EXPECT_EQ(received.WaitFor(1), std::vector<DWORD>{2});
    s.Close();
}

TEST_F(SignalerTest, EventSetByAnotherProcessIsHandledOnce) {
    // The event exists before the listener opens: Open takes it over.
    HANDLE early = CreateEventA(nullptr, TRUE, FALSE, "Global\\dw_sigs_1");
    ASSERT_NE(early, nullptr);
    Signaler s(
        "Global\\dw_sigs_", [this](DWORD n) { received.Add(n); }, 7);
    ASSERT_TRUE(s.Open());
    WaitUntilListening("Global\\dw_sigs_1");
    std::string command = std::string(DW_DWCTL) + " signal 1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(received.WaitFor(1), std::vector<DWORD>{1});
    // A second signal proves the first was not handled twice.
    WaitUntilListening("Global\\dw_sigs_1");
    s.Raise(6);
    EXPECT_EQ(received.WaitFor(2), (std::vector<DWORD>{1, 6}));
    s.Close();
    CloseHandle(early);
}

TEST_F(SignalerTest, PulseDuringTheCallbackIsNotSeenLater) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Signaler s(
        kPrefix,
        [&](DWORD n) {
            received.Add(n);
            if (n == 1) WaitForSingleObject(release, INFINITE);
        },
        7);
    ASSERT_TRUE(s.Open());
    WaitUntilListening(s.EventName(0));
    s.Raise(1);
    received.WaitFor(1);
    s.Raise(2);  // nobody waits now: lost
    SetEvent(release);
    WaitUntilListening(s.EventName(0));
    s.Raise(3);
    // Had 2 stayed set, the lower index would have been taken before 3.
    EXPECT_EQ(received.WaitFor(2), (std::vector<DWORD>{1, 3}));
    s.Close();
    CloseHandle(release);
}

TEST_F(SignalerTest, FailedOpenClosesWhatItOpenedAndSetsNothing) {
    std::vector<HANDLE> mine;
    for (int i = 0; i < 3; ++i)
        mine.push_back(CreateEventA(nullptr, TRUE, FALSE, (kPrefix + std::to_string(i)).c_str()));
    Signaler s(
        kPrefix, [this](DWORD n) { received.Add(n); }, 7);
    dwplatform::testing::InjectFailure("CreateEventA", ERROR_ACCESS_DENIED, 1);  // signal 3's event
    EXPECT_FALSE(s.Open());
    EXPECT_FALSE(s.IsRunning());
    for (HANDLE h : mine) {
        EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(dwplatform::events::WaiterCount(h), 0u);
        CloseHandle(h);
    }
    // Nothing of the failed attempt is left: a later Open succeeds.
    EXPECT_TRUE(s.Open());
    s.Close();
}

TEST_F(SignalerTest, FailedWaitEndsTheListenerAndItNoLongerCountsAsRunning) {
    Signaler s(
        kPrefix, [this](DWORD n) { received.Add(n); }, 3);
    dwplatform::testing::InjectFailure("WaitForMultipleObjects", ERROR_INVALID_HANDLE, 1);
    ASSERT_TRUE(s.Open());
    for (int i = 0; i < 30000 && s.IsRunning(); ++i) Sleep(1);
    EXPECT_FALSE(s.IsRunning());
    // Open again: a listener that works.
    ASSERT_TRUE(s.Open());
    WaitUntilListening(s.EventName(2));
    s.Raise(2);
    EXPECT_EQ(received.WaitFor(1), std::vector<DWORD>{2});
    s.Close();
}

TEST_F(SignalerTest, ReopenedListenerStopsAgainOnTheSecondClose) {
    Signaler s(
        kPrefix, [this](DWORD n) { received.Add(n); }, 2);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(s.Open());
        WaitUntilListening(s.EventName(0));
        s.Raise(1);
        received.WaitFor(static_cast<std::size_t>(round) + 1);
        s.Close();
        EXPECT_FALSE(s.IsRunning());
        // Closed for real: the thread no longer waits on the events.
        HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, s.EventName(1).c_str());
        if (h) {
            EXPECT_EQ(dwplatform::events::WaiterCount(h), 0u);
            CloseHandle(h);
        }
    }
}

TEST_F(SignalerTest, CloseThatGivesUpLeavesTheListenerItsState) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto signaler = std::make_unique<Signaler>(
        kPrefix,
        [&](DWORD n) {
            received.Add(n);
            WaitForSingleObject(release, INFINITE);
        },
        2);
    ASSERT_TRUE(signaler->Open());
    WaitUntilListening(signaler->EventName(0));
    signaler->Raise(0);
    received.WaitFor(1);
    signaler.reset();   // Close gives up after its bound; the thread still runs
    SetEvent(release);  // the thread goes on with the state it holds (ASan checks)
    Signaler again(
        kPrefix, [this](DWORD n) { received.Add(n); }, 2);
    ASSERT_TRUE(again.Open());
    WaitUntilListening(again.EventName(1));
    again.Raise(1);
    EXPECT_EQ(received.WaitFor(2).back(), 1u);
    again.Close();
    CloseHandle(release);
}

}  // namespace
