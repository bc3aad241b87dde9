#include <brenhall/Files.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct PathCase {
    std::wstring path;
    std::wstring expected;
};

void ExpectAll(std::wstring (*function)(const std::wstring&), std::initializer_list<PathCase> cases) {
    for (const auto& c : cases)
        EXPECT_EQ(function(c.path), c.expected) << "input: " << std::string(c.path.begin(), c.path.end());
}

TEST(PathTest, NormalizePath) {
    ExpectAll(brenhall::NormalizePath, {
                                           {L"C:\\Program Files\\App\\", L"C:\\Program Files\\App"},
                                           {L"C:\\", L"C:\\"},
                                           {L"C:\\.", L"C:\\"},
                                           {L"C:/", L"C:\\"},
                                           {L"\\", L"\\"},
                                           {L"\\.", L"\\"},
                                           {L"\\..", L"\\"},
                                           {L"\\..\\x", L"\\x"},
                                           {L"\\..\\..\\..\\x", L"\\x"},
                                           {L".\\a", L"a"},
                                           {L"a\\.\\.\\b", L"a\\b"},
                                           {L"a\\\\\\b", L"a\\b"},
                                           {L"a/b/", L"a\\b"},
                                           {L"\\\\server\\share\\x", L"\\\\server\\share\\x"},
                                           {L"\\\\server\\\\share\\", L"\\\\server\\share"},
                                           {L"a\\b\\.", L"a\\b"},
                                           {L"", L""},
                                           {L"C:\\a\\..\\b", L"C:\\a\\..\\b"},
                                           {L"C:\\Dir\\File.TXT", L"C:\\Dir\\File.TXT"},
                                           {L"1:\\", L"1:"},
                                           {L"a.", L"a."},
                                           {L".", L"."},
                                       });
}

TEST(PathTest, ExtractParts) {
    ExpectAll(brenhall::ExtractFileDir, {
                                            {L"C:\\dir\\file.dat", L"C:\\dir\\"},
                                            {L"C:\\dir\\", L"C:\\"},
                                            {L"file.dat", L""},
                                            {L"C:/dir//file.dat", L"C:\\dir\\"},
                                        });
    ExpectAll(brenhall::ExtractFileName,
              {
                  {L"C:\\dir\\file.dat", L"file.dat"},
                  {L"C:/dir/file.dat", L"file.dat"},
                  {L"file.dat", L"file.dat"},
                  {L"./file.dat", L"./file.dat"},  // no backslash after normalising: the input as given
                  {L"C:\\dir\\", L"dir"},
              });
    ExpectAll(brenhall::ExtractFileDrive, {
                                              {L"C:", L"C:"},
                                              {L"C:x", L"C:x"},
                                              {L"C:\\dir\\file", L"C:\\"},
                                              {L"\\\\server", L""},
                                              {L"C", L""},
                                              {L"", L""},
                                          });
    ExpectAll(brenhall::AddTrailingBackslash, {
                                                  {L"", L""},
                                                  {L"C:\\Apps", L"C:\\Apps\\"},
                                                  {L"C:\\Apps\\", L"C:\\Apps\\"},
                                                  {L"C:/Apps/", L"C:/Apps/"},
                                              });
}

}  // namespace
