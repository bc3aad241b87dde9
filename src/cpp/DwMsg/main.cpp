#include "DwMsgApp.h"

#include <string>
#include <vector>

int wmain(int argc, wchar_t* argv[]) {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return DwMsgMain(args);
}
