// Started by the session tests through the Win32 process calls.
//   dw_session_probe session          exit code: the session the layer gives this process
//   dw_session_probe args FILE ARG... writes the arguments to FILE (a Unix path), one a line
//   dw_session_probe env FILE NAME    writes the variable's value to FILE (a Unix path)
//   dw_session_probe child            starts "dw_session_probe session" with CreateProcessW and
//                                     exits with that child's exit code
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "session") == 0) {
        DWORD session = 0;
        if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return 250;
        return static_cast<int>(session);
    }
    if (argc >= 3 && std::strcmp(argv[1], "args") == 0) {
        FILE* out = std::fopen(argv[2], "w");
        if (!out) return 251;
        for (int i = 3; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
        std::fclose(out);
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "env") == 0) {
        FILE* out = std::fopen(argv[2], "w");
        if (!out) return 251;
        const char* value = std::getenv(argv[3]);
        std::fprintf(out, "%s", value ? value : "<unset>");
        std::fclose(out);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "child") == 0) {
        wchar_t self[MAX_PATH];
        if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 253;
        std::wstring line = L"\"" + std::wstring(self) + L"\" session";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
            return 254;
        WaitForSingleObject(info.hProcess, INFINITE);
        DWORD code = 255;
        GetExitCodeProcess(info.hProcess, &code);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return static_cast<int>(code);
    }
    return 252;
}
