// Fixtures of the DwMsg suites: a fresh platform root with the headless window
// backend, and a script of steps that runs while a modal loop is idle.
#pragma once

#include <dwplatform/testing.h>
#include <dwplatform/ui_testing.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DwMsgApp.h"

namespace dwmsgtest {

namespace ui = dwplatform::ui::testing;

// Runs one step each time the UI thread is idle. When the steps are used up and
// the loop still waits, the test fails and the program is ended, never hangs.
class Script {
public:
    explicit Script(std::vector<std::function<void()>> steps) : steps_(std::move(steps)) {
        ui::SetIdleHook([this] { Step(); });
    }
    ~Script() { ui::SetIdleHook(nullptr); }
    bool Finished() const { return next_ >= steps_.size(); }

private:
    void Step() {
        if (next_ < steps_.size()) {
            steps_[next_++]();
            return;
        }
        if (++idleAfterEnd_ > 3) {
            ADD_FAILURE() << "the program still waits after the last step";
            PostQuitMessage(0);
        }
    }
    std::vector<std::function<void()>> steps_;
    size_t next_ = 0;
    int idleAfterEnd_ = 0;
};

class DwMsgTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::make_unique<dwplatform::testing::ScopedPlatformRoot>();
        ui::UseHeadless(1920, 1080);
        ui::Reset();
    }
    void TearDown() override {
        ui::SetIdleHook(nullptr);
        ui::Reset();
        root_.reset();
    }

    // The dialog on screen (the oldest visible top-level window).
    static HWND Dialog() {
        auto tops = ui::TopLevelWindows();
        return tops.empty() ? nullptr : tops.front();
    }
    static std::wstring Text(HWND hwnd) {
        wchar_t buffer[512] = {};
        GetWindowTextW(hwnd, buffer, 512);
        return buffer;
    }

    std::unique_ptr<dwplatform::testing::ScopedPlatformRoot> root_;
};

}  // namespace dwmsgtest
