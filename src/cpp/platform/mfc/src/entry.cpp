// The process entry of a wide-character program, as the C runtime gives it on
// Windows: the UTF-8 arguments become wide strings for wmain.
#include <dwplatform/paths.h>

#include <string>
#include <vector>

int wmain(int argc, wchar_t* argv[]);

int main(int argc, char* argv[]) {
    std::vector<std::wstring> wide;
    for (int i = 0; i < argc; ++i) wide.push_back(dwplatform::Utf8ToWide(argv[i]));
    std::vector<wchar_t*> pointers;
    for (auto& arg : wide) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    return wmain(argc, pointers.data());
}
