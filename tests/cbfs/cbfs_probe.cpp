// Starts the process component's Linux face on a fresh platform root that
// guards the given folder and prints the start's result code; run as a user
// who may not watch filesystems.
#include <cbprocess.h>
#include <dwplatform/cbfs.h>
#include <dwplatform/testing.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cbfs_probe FOLDER\n");
        return 2;
    }
    dwplatform::testing::ScopedPlatformRoot root;
    dwplatform::cbfs::SetGuardedFolders({argv[1]});
    CBProcess component;
    void* init[] = {const_cast<wchar_t*>(L"probe")};
    CBFSFilter_CBProcess_Do(component.Component(), CBPROCESS_METHOD_INITIALIZE, 1, init, nullptr);
    void* start[] = {reinterpret_cast<void*>(static_cast<std::intptr_t>(1000))};
    const int result =
        CBFSFilter_CBProcess_Do(component.Component(), CBPROCESS_METHOD_START_FILTER, 1, start, nullptr);
    std::printf("%d\n", result);
    if (result == 0)
        CBFSFilter_CBProcess_Do(component.Component(), CBPROCESS_METHOD_STOP_FILTER, 0, nullptr, nullptr);
    return 0;
}
