#include "TestRoot.h"

#include <brenhall/Files.h>

#include <shlobj.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using commontest::TestRoot;

class FilesTest : public TestRoot {};

TEST_F(FilesTest, ExistenceAndSize) {
    WriteBytes(L"C:\\data\\seven.dat", "1234567");
    WriteBytes(L"C:\\data\\empty.dat", "");
    MakeFolder(L"C:\\data\\folder");
    struct Case {
        const wchar_t* path;
        bool exists;
        std::int64_t size;
    };
    const Case cases[] = {
        {L"C:\\data\\seven.dat", true, 7},
        {L"C:\\data\\empty.dat", true, 0},
        {L"C:\\data\\folder", false, 0},
        {L"C:\\data\\missing.dat", false, -1},
        {L"C:\\nowhere\\missing.dat", false, -1},
        {L"C:\\data\\s*.dat", true, 7},  // the path is a pattern for the system
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brenhall::FileExists(c.path), c.exists) << dwplatform::WideToUtf8(c.path);
        EXPECT_EQ(brenhall::FileSize(c.path), c.size) << dwplatform::WideToUtf8(c.path);
    }
}

TEST_F(FilesTest, ReadWholeFile) {
    struct Case {
        std::string content;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"\xEF\xBB\xBF", ""},
        {"\xEF\xBB", "\xEF\xBB"},
        {"\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},
        {"x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},
        {std::string("\0\x01\xFF\r\n", 5), std::string("\0\x01\xFF\r\n", 5)},
        {std::string(100000, 'z'), std::string(100000, 'z')},
    };
    for (const auto& c : cases) {
        WriteBytes(L"C:\\data\\f.bin", c.content);
        EXPECT_EQ(brenhall::ReadWholeFile(L"C:\\data\\f.bin"), c.expected) << c.content.size();
    }
    EXPECT_EQ(brenhall::ReadWholeFile(L"C:\\data\\missing.bin"), "");
    MakeFolder(L"C:\\data\\folder");
    EXPECT_EQ(brenhall::ReadWholeFile(L"C:\\data\\folder"), "");
}

TEST_F(FilesTest, DeleteFileOrDirectory) {
    WriteBytes(L"C:\\d\\plain.txt", "x");
    WriteBytes(L"C:\\d\\locked.txt", "x");
    ASSERT_TRUE(brenhall::SetPathAttributes(
        L"C:\\d\\locked.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    WriteBytes(L"C:\\d\\full\\inner.txt", "x");
    MakeFolder(L"C:\\d\\empty");

    struct Case {
        const wchar_t* path;
        bool deleted;
    };
    const Case cases[] = {
        {L"C:\\d\\plain.txt", true},
        {L"C:\\d\\locked.txt", true},  // read-only, hidden and system are cleared first
        {L"C:\\d\\missing.txt", false},
        {L"C:\\nowhere\\missing.txt", false},
        {L"C:\\d\\full", false},  // only an empty folder goes
        {L"C:\\d\\empty", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brenhall::DeleteFileOrDirectory(c.path), c.deleted) << dwplatform::WideToUtf8(c.path);
        if (c.deleted) {
            EXPECT_EQ(GetFileAttributesW(c.path), INVALID_FILE_ATTRIBUTES);
        }
    }
    EXPECT_TRUE(brenhall::FileExists(L"C:\\d\\full\\inner.txt"));
}

TEST_F(FilesTest, ProgramFolder) {
    const std::wstring module = brenhall::GetModuleDirectory();
    ASSERT_FALSE(module.empty());
    EXPECT_EQ(module.back(), L'\\');
    EXPECT_EQ(
        module,
        dwplatform::UnixPathToWindows(std::filesystem::read_symlink("/proc/self/exe").parent_path()) + L"\\");
}

// Run again from a folder whose path is longer than the 260 characters that
// the program name may take: the name is cut short and must not be used.
TEST_F(FilesTest, ProgramFolderFallsBackForALongPath) {
    if (const char* out = std::getenv("BRENHALL_MODULE_DIR_OUT")) {  // the copy's run
        std::ofstream(out) << dwplatform::WideToUtf8(brenhall::GetModuleDirectory());
        return;
    }
    const std::filesystem::path folder =
        root_->Root() / std::string(100, 'a') / std::string(100, 'b') / std::string(100, 'c');
    std::filesystem::create_directories(folder);
    const std::filesystem::path copy = folder / "common_tests";
    std::filesystem::copy_file("/proc/self/exe", copy);
    const std::filesystem::path out = root_->Root() / "module-dir.txt";
    const std::string command =
        "BRENHALL_MODULE_DIR_OUT='" + out.string() + "' '" + copy.string() +
        "' --gtest_filter=FilesTest.ProgramFolderFallsBackForALongPath >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, ".\\");
}

TEST_F(FilesTest, ModuleDirectoryFallsBackWhenTheNameCannotBeRead) {
    dwplatform::testing::InjectFailure("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER, 1);
    EXPECT_EQ(brenhall::GetModuleDirectory(), L".\\");
}

}  // namespace
