// dwctl: raises the service's signal events, sends controls to a running
// service, lists services, reads the event log and the session pipe, and shows
// or sets the process filter's guarded folders of the simulated machine.
#include "Messages.h"
#include "PipeRead.h"

#include <windows.h>
#include <winuser.h>

#include <dwplatform/cbfs.h>
#include <dwplatform/kernel.h>
#include <dwplatform/paths.h>
#include <dwplatform/platform.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string U8(const std::wstring& text) {
    return dwplatform::WideToUtf8(text);
}

void Usage(FILE* out) {
    std::fprintf(
        out,
        "usage: dwctl COMMAND [ARGS]\n"
        "\n"
        "  signal N                       set, then at once reset, the event Global\\dw_sigs_N\n"
        "  control SERVICE stop|shutdown|pause|continue|interrogate\n"
        "  control SERVICE session TYPE ID\n"
        "                                 a session change (TYPE 1 console connect ... 5 logon,\n"
        "                                 6 logoff, 7 lock, 8 unlock) for session ID\n"
        "  control SERVICE power TYPE     a power event (4 suspend, 7 resume from suspend,\n"
        "                                 18 automatic resume)\n"
        "  services                       the installed services with their state\n"
        "  eventlog [SOURCE]              the event log entries with their message texts\n"
        "  broadcast NAME                 post the window message registered under NAME to the\n"
        "                                 top-level windows of every process (e.g. CloseDeviceLockWnd)\n"
        "  proxy                          the network filter's proxy: \"listen ADDR:PORT\" and\n"
        "                                 \"root-ca PATH\"; exit code 1 when none is running\n"
        "  procfilter                     the process filter's state: state=idle|running|stopped\n"
        "                                 guarded=P1:P2 answered=N refused=N timeouts=N\n"
        "  procfilter guard FOLDER...     the folders whose filesystems the process filter watches\n"
        "                                 (existing folders; replaces the list)\n"
        "  pipe-read [--count N] [--timeout MS]\n"
        "                                 reads the session pipe \\\\.\\pipe\\dwfilter-outp as the\n"
        "                                 session's agent would: one JSON line per message; a\n"
        "                                 server that does not run as root is refused\n"
        "\n"
        "The machine is the platform root in DW_PLATFORM_ROOT (default: $XDG_DATA_HOME/dwplatform,\n"
        "else ~/.local/share/dwplatform); a root that does not exist is refused, never created.\n"
        "Exit code 0 on success, 1 when the request failed or the root does not exist, 2 on a\n"
        "usage error.\n");
}

bool ParseNumber(const char* text, DWORD& value) {
    if (!text || !*text) return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    if (*end || v > 0xFFFFFFFFul) return false;
    value = static_cast<DWORD>(v);
    return true;
}

const char* StateName(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED:
            return "stopped";
        case SERVICE_START_PENDING:
            return "start-pending";
        case SERVICE_STOP_PENDING:
            return "stop-pending";
        case SERVICE_RUNNING:
            return "running";
        case SERVICE_CONTINUE_PENDING:
            return "continue-pending";
        case SERVICE_PAUSE_PENDING:
            return "pause-pending";
        case SERVICE_PAUSED:
            return "paused";
        default:
            return "unknown";
    }
}

const char* TypeName(WORD type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE:
            return "error";
        case EVENTLOG_WARNING_TYPE:
            return "warning";
        case EVENTLOG_INFORMATION_TYPE:
            return "information";
        case EVENTLOG_AUDIT_SUCCESS:
            return "audit-success";
        case EVENTLOG_AUDIT_FAILURE:
            return "audit-failure";
        default:
            return "success";
    }
}

int Signal(int argc, char** argv) {
    DWORD n = 0;
    if (argc != 3 || !ParseNumber(argv[2], n)) {
        Usage(stderr);
        return 2;
    }
    std::wstring name = L"Global\\dw_sigs_" + std::to_wstring(n);
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (!event) {
        const DWORD error = GetLastError();
        std::fprintf(stderr, "dwctl: no event %s on %s (%s): nobody listens\n", U8(name).c_str(),
                     MachineText().c_str(), ErrorText(error).c_str());
        return 1;
    }
    // Set and reset: whoever waits now is released; nobody later sees it.
    BOOL ok = SetEvent(event) && ResetEvent(event);
    CloseHandle(event);
    if (!ok) {
        const DWORD error = GetLastError();
        std::fprintf(stderr, "dwctl: cannot raise %s on %s (%s)\n", U8(name).c_str(), MachineText().c_str(),
                     ErrorText(error).c_str());
        return 1;
    }
    return 0;
}

int Control(int argc, char** argv) {
    if (argc < 4) {
        Usage(stderr);
        return 2;
    }
    std::wstring service = dwplatform::Utf8ToWide(argv[2]);
    std::string what = argv[3];
    DWORD control = 0, eventType = 0, sessionId = 0;
    if (what == "stop" && argc == 4) {
        control = SERVICE_CONTROL_STOP;
    } else if (what == "shutdown" && argc == 4) {
        control = SERVICE_CONTROL_SHUTDOWN;
    } else if (what == "pause" && argc == 4) {
        control = SERVICE_CONTROL_PAUSE;
    } else if (what == "continue" && argc == 4) {
        control = SERVICE_CONTROL_CONTINUE;
    } else if (what == "interrogate" && argc == 4) {
        control = SERVICE_CONTROL_INTERROGATE;
    } else if (what == "session" && argc == 6 && ParseNumber(argv[4], eventType) &&
               ParseNumber(argv[5], sessionId)) {
        control = SERVICE_CONTROL_SESSIONCHANGE;
    } else if (what == "power" && argc == 5 && ParseNumber(argv[4], eventType)) {
        control = SERVICE_CONTROL_POWEREVENT;
    } else {
        Usage(stderr);
        return 2;
    }
    DWORD result = 0;
    DWORD error = dwplatform::services::SendControl(service, control, eventType, sessionId, &result);
    if (error != ERROR_SUCCESS) {
        std::fprintf(stderr, "dwctl: control %s to %s on %s failed: %s\n", what.c_str(), argv[2],
                     MachineText().c_str(), ErrorText(error).c_str());
        return 1;
    }
    std::printf("%s: handler result %lu\n", argv[2], static_cast<unsigned long>(result));
    return 0;
}

int Services(int argc, char**) {
    if (argc != 2) {
        Usage(stderr);
        return 2;
    }
    for (const auto& s : dwplatform::services::List()) {
        std::printf("%s\t%s\tpid %lu\t%s\t%s\n", U8(s.name).c_str(), StateName(s.state),
                    static_cast<unsigned long>(s.processId), U8(s.displayName).c_str(),
                    U8(s.binaryPath).c_str());
    }
    return 0;
}

int ProcFilter(int argc, char** argv) {
    if (argc == 2) {
        const auto status = dwplatform::cbfs::ReadStatus();
        std::string guarded;
        for (const auto& folder : dwplatform::cbfs::GuardedFolders())
            guarded += (guarded.empty() ? "" : ":") + folder;
        std::printf("state=%s guarded=%s answered=%llu refused=%llu timeouts=%llu\n", status.state.c_str(),
                    guarded.c_str(), static_cast<unsigned long long>(status.answered),
                    static_cast<unsigned long long>(status.refused),
                    static_cast<unsigned long long>(status.timeouts));
        return 0;
    }
    if (argc < 4 || std::strcmp(argv[2], "guard") != 0) {
        Usage(stderr);
        return 2;
    }
    std::vector<std::string> folders;
    for (int i = 3; i < argc; ++i) {
        std::error_code error;
        const auto folder = std::filesystem::canonical(argv[i], error);
        if (error || !std::filesystem::is_directory(folder)) {
            std::fprintf(stderr, "dwctl: %s is not a folder\n", argv[i]);
            return 1;
        }
        // The list is joined with ":" when shown.
        if (folder.string().find(':') != std::string::npos) {
            std::fprintf(stderr, "dwctl: %s: a folder name with ':' cannot be guarded\n", argv[i]);
            return 1;
        }
        folders.push_back(folder.string());
    }
    if (!dwplatform::cbfs::SetGuardedFolders(folders)) {
        std::fprintf(stderr, "dwctl: cannot write the machine model of %s\n", MachineText().c_str());
        return 1;
    }
    return 0;
}

int EventLog(int argc, char** argv) {
    if (argc > 3) {
        Usage(stderr);
        return 2;
    }
    std::wstring source = argc == 3 ? dwplatform::Utf8ToWide(argv[2]) : std::wstring();
    for (const auto& e : dwplatform::eventlog::ReadEntries(source)) {
        std::printf("%llu\t%s\t%s\t0x%08lX\t%s\n", static_cast<unsigned long long>(e.record),
                    U8(e.source).c_str(), TypeName(e.type), static_cast<unsigned long>(e.eventId),
                    U8(dwplatform::eventlog::FormatMessageText(e)).c_str());
    }
    return 0;
}

// The proxy face writes its state file while it runs; a file left by a
// process that has ended does not count.
int Proxy(int argc, char**) {
    if (argc != 2) {
        Usage(stderr);
        return 2;
    }
    const auto path = dwplatform::PlatformRoot() / "state" / "netfilter-proxy.json";
    std::ifstream in(path);
    nlohmann::json doc = in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json();
    if (!doc.is_object() || !doc.contains("listen") || !doc["listen"].is_string() || !doc.contains("pid") ||
        !doc["pid"].is_number_unsigned()) {
        std::fprintf(stderr, "dwctl: no proxy is running on %s\n", MachineText().c_str());
        return 1;
    }
    DWORD exitCode = 0;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, doc["pid"].get<DWORD>());
    bool alive = process && GetExitCodeProcess(process, &exitCode) && exitCode == STILL_ACTIVE;
    if (process) CloseHandle(process);
    if (!alive) {
        std::fprintf(stderr, "dwctl: no proxy is running on %s\n", MachineText().c_str());
        return 1;
    }
    std::printf("listen %s\n", doc["listen"].get<std::string>().c_str());
    if (doc.contains("rootCa") && doc["rootCa"].is_string() && !doc["rootCa"].get<std::string>().empty())
        std::printf("root-ca %s\n", doc["rootCa"].get<std::string>().c_str());
    return 0;
}

int Broadcast(int argc, char** argv) {
    if (argc != 3 || !argv[2][0]) {
        Usage(stderr);
        return 2;
    }
    UINT message = RegisterWindowMessageW(dwplatform::Utf8ToWide(argv[2]).c_str());
    if (!message || !PostMessageW(HWND_BROADCAST, message, 0, 0)) {
        const DWORD error = GetLastError();
        std::fprintf(stderr, "dwctl: broadcast on %s failed (%s)\n", MachineText().c_str(), ErrorText(error).c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage(stderr);
        return 2;
    }
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        Usage(stdout);
        return 0;
    }
    int (*run)(int, char**) = nullptr;
    if (command == "signal") run = Signal;
    if (command == "control") run = Control;
    if (command == "services") run = Services;
    if (command == "eventlog") run = EventLog;
    if (command == "proxy") run = Proxy;
    if (command == "broadcast") run = Broadcast;
    if (command == "procfilter") run = ProcFilter;
    if (command == "pipe-read") run = PipeRead;
    if (!run) {
        std::fprintf(stderr, "dwctl: unknown command %s\n", argv[1]);
        Usage(stderr);
        return 2;
    }
    // Every command reads a machine: a mistyped root must not become a new one.
    if (const std::string problem = dwplatform::PlatformRootProblem(); !problem.empty()) {
        std::fprintf(stderr, "dwctl: %s\n", problem.c_str());
        return 1;
    }
    return run(argc, argv);
}
