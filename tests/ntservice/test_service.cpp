// A small service on the framework for the tests: it writes an event-log
// entry for every control it receives, so a test can read back what arrived.
#include <NTService.h>

#include <string>

namespace {

class TestService : public CNTService {
public:
    TestService()
        : CNTService(L"dwtestsvc", L"Dw Test Service",
                     SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PAUSE_CONTINUE |
                         SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_SESSIONCHANGE,
                     L"Service of the framework tests") {}

    void Run(DWORD, LPWSTR*) override {
        ReportEvent(EVENTLOG_INFORMATION_TYPE, MSG_SERVICE_STARTED,
                    {L"starting at: " + std::to_wstring(GetTickCount())});
        ReportStatus(SERVICE_RUNNING);
        WaitForSingleObject(GetStopEvent(), INFINITE);
        Note(L"done");
    }
    void OnStop() override {
        Note(L"stop");
        CNTService::OnStop();
    }
    void OnShutdown() override {
        Note(L"shutdown");
        CNTService::OnShutdown();
    }
    void OnPause() override {
        Note(L"pause");
        CNTService::OnPause();
    }
    void OnContinue() override {
        Note(L"continue");
        CNTService::OnContinue();
    }
    DWORD OnPowerEvent(DWORD eventType, LPVOID) override {
        Note(L"power " + std::to_wstring(eventType));
        return NO_ERROR;
    }
    void OnSessionChange(DWORD eventType, WTSSESSION_NOTIFICATION* notification) override {
        Note(L"session " + std::to_wstring(eventType) + L" " +
             (notification ? std::to_wstring(notification->dwSessionId) : std::wstring(L"none")));
    }

private:
    void Note(const std::wstring& text) { ReportEvent(EVENTLOG_INFORMATION_TYPE, MSG_INFORMATION, {text}); }
};

}  // namespace

int main() {
    TestService service;
    service.AllowCommandLineNames(true, true, true, true);
    CNTServiceCommandLineInfo info;
    service.ParseCommandLine(info);
    return static_cast<int>(service.ProcessShellCommand(info));
}
