// Conversions through the ANSI page on many threads while the machine model's
// page changes: each conversion uses one page or the other, and all of them use
// the last one once the changes stop.
#include <windows.h>

#include <dwplatform/testing.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

wchar_t ConvertOneByte() {
    const char byte = '\x8C';  // S with acute in 1250, OE in 1252
    wchar_t out = 0;
    return MultiByteToWideChar(CP_ACP, 0, &byte, 1, &out, 1) == 1 ? out : 0;
}

TEST(CodePageConcurrency, ConversionsWhileThePageChanges) {
    dwplatform::testing::ScopedPlatformRoot root;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                const wchar_t w = ConvertOneByte();
                if (w != L'\u015A' && w != L'\u0152') ++wrong;
            }
        });
    }
    for (int round = 0; round < 100; ++round) dwplatform::testing::SetAnsiCodePage(round % 2 ? 1250 : 1252);
    dwplatform::testing::SetAnsiCodePage(1252);
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    std::vector<std::thread> after;
    for (int t = 0; t < 8; ++t)
        after.emplace_back([&] {
            if (ConvertOneByte() != L'\u0152' || GetACP() != 1252) ++wrong;
        });
    for (auto& t : after) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
