// A second process for the kernel-object tests.
//   kernel_helper wait NAME TIMEOUT_MS    exit 0 when NAME was signalled, 1 on time-out
//   kernel_helper exit-on NAME CODE       waits for NAME without limit, then exits with CODE
//   kernel_helper set NAME                sets NAME and exits 0
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::wstring Wide(const char* text) {
    return std::wstring(text, text + std::strlen(text));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    std::string command = argv[1];
    std::wstring name = Wide(argv[2]);
    HANDLE event = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (!event) return 4;
    if (command == "wait" && argc == 4) {
        DWORD r = WaitForSingleObject(event, static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
        return r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 1 : 3;
    }
    if (command == "exit-on" && argc == 4) {
        if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) return 3;
        return std::atoi(argv[3]);
    }
    if (command == "set" && argc == 3) return SetEvent(event) ? 0 : 3;
    return 64;
}
