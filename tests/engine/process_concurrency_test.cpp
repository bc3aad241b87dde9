// Creation callbacks on eight threads while signal 1 reloads the policy again
// and again: every start gets the answer it gets when judged alone.
#include "EngineFixture.h"

#include <dwplatform/cbfs.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

using dwplatform::cbfs::Recorder;

class ProcessConcurrency : public enginetest::EngineMachine {};

TEST_F(ProcessConcurrency, CreationsBesideReloadsAnswerAsAloneTheyWould) {
    WriteAppPolicy("5:black");  // C:\Games\* refused, the rest allowed
    Product(enginetest::kInstallDir + L"dwagent.exe", L"DravikWEB");
    const DWORD agent = Stage(enginetest::kInstallDir + L"dwagent.exe", ServiceAccount());
    const DWORD explorer = Stage(L"C:\\Windows\\explorer.exe");
    struct Start {
        DWORD pid, parent;
        int expected;
    };
    std::vector<Start> starts;
    for (int i = 0; i < 48; ++i) {
        const std::wstring n = std::to_wstring(i);
        switch (i % 4) {
            case 0:
                starts.push_back({Stage(L"C:\\Games\\game" + n + L".exe"), explorer, ERROR_ACCESS_DENIED});
                break;
            case 1:
                starts.push_back(
                    {Stage(L"C:\\Games\\game" + n + L".exe"), agent, 0});  // run by an own program
                break;
            case 2:
                starts.push_back({Stage(L"C:\\Apps\\app" + n + L".exe"), explorer, 0});
                break;
            default:
                starts.push_back({Stage(L"C:\\Windows\\System32\\tool" + n + L".exe"), explorer, 0});
                break;
        }
    }

    Recorder recorder;
    auto engine = MakeEngine(false);
    std::atomic<bool> done{false};
    std::thread reloads([&] {
        while (!done) engine->OnSignal(1);
    });
    std::atomic<std::size_t> next{0};
    std::vector<int> answers(starts.size(), -1);
    std::vector<std::function<void()>> workers;
    for (int t = 0; t < 8; ++t) {
        workers.push_back([&] {
            for (std::size_t i = next++; i < starts.size(); i = next++) {
                const auto answer = recorder.RaiseProcessCreation(static_cast<int>(starts[i].pid),
                                                                  static_cast<int>(starts[i].parent));
                answers[i] = answer ? answer->resultCode : -2;
            }
        });
    }
    Recorder::RaiseConcurrently(workers);
    done = true;
    reloads.join();

    for (std::size_t i = 0; i < starts.size(); ++i) {
        EXPECT_EQ(answers[i], starts[i].expected) << i;
        ProcessEntry entry;
        EXPECT_EQ(engine->FindProcess(starts[i].pid, entry), starts[i].expected == 0) << i;
    }
    EXPECT_EQ(recorder.Snapshot().answers.size(), starts.size());
}

}  // namespace
