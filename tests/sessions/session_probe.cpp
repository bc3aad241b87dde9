// Started by the session tests through the Win32 process calls.
//   dw_session_probe session          exit code: the session the layer gives this process
//   dw_session_probe args FILE ARG... writes the arguments to FILE (a Unix path), one a line
//   dw_session_probe env FILE NAME    writes the variable's value to FILE (a Unix path)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    return 252;
}
