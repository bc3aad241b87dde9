#include "StoreTestSupport.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/wait.h>

namespace storetest {

TempDir::TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("dw-store-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::wstring ToWinPath(const fs::path& path) {
    std::wstring w = L"Z:";
    for (char c : path.string())
        w.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return w;
}

std::wstring TempDir::WinPath(const std::string& name) const {
    return ToWinPath(path_) + L"\\" + ToWinPath(name).substr(2);
}

std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int RunCommand(const std::string& command, std::string* out) {
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = ::pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveSystemSqlite() {
    return RunCommand("command -v sqlite3") == 0;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (auto b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

DbBuilder& DbBuilder::Url(const std::string& address, const std::vector<std::uint8_t>& categories,
                          std::uint8_t flag) {
    hashText_ += brenhall::UrlKeyHash(address) + Hex({flag}) + Hex(categories) + "\n";
    return *this;
}

DbBuilder& DbBuilder::Phrase(std::int32_t id, const std::wstring& text, int wh, int wb, int category) {
    phraseText_ += std::to_wstring(id) + L"\t" + text + L"\t" + std::to_wstring(wh) + L"\t" +
                   std::to_wstring(wb) + L"\t" + std::to_wstring(category) + L"\n";
    return *this;
}

DbBuilder& DbBuilder::Regex(std::int32_t id, const std::wstring& expression,
                            const std::vector<std::uint8_t>& categories) {
    const std::string hex = Hex(categories);
    regexText_ +=
        std::to_wstring(id) + L"\t" + expression + L"\t" + std::wstring(hex.begin(), hex.end()) + L"\n";
    return *this;
}

DbBuilder& DbBuilder::ContentType(std::int32_t id, const std::string& typeId,
                                  const std::vector<std::uint8_t>& categories) {
    contentTypes_.push_back({id, typeId, std::string(categories.begin(), categories.end())});
    return *this;
}

DbBuilder& DbBuilder::Text(const std::string& name, const std::string& value) {
    texts_.emplace_back(name, value);
    return *this;
}

DbBuilder& DbBuilder::Version(const std::string& name, std::int32_t value) {
    versions_.emplace_back(name, value);
    return *this;
}

void DbBuilder::Write() const {
    dvdb::DvDbWriter db(path_, key_);
    ASSERT_TRUE(db.Create()) << db.GetLastError();
    ASSERT_TRUE(db.ImportHashFromString(hashText_)) << db.GetLastError();
    ASSERT_TRUE(db.ImportPhrasesFromString(phraseText_)) << db.GetLastError();
    ASSERT_TRUE(db.ImportRegexFiltersFromString(regexText_)) << db.GetLastError();
    for (const auto& c : contentTypes_)
        ASSERT_TRUE(db.AddContentType(c.id, c.typeId, c.cats)) << db.GetLastError();
    for (const auto& [name, value] : texts_) ASSERT_TRUE(db.SetText(name, value)) << db.GetLastError();
    for (const auto& [name, value] : versions_) ASSERT_TRUE(db.SetVersion(value, name)) << db.GetLastError();
}

brenhall::CategoryStates States(const std::vector<int>& blocked, const std::vector<int>& allowed) {
    brenhall::CategoryStates s{};
    for (int c : blocked) s[static_cast<std::size_t>(c)] = brenhall::kStateBlock;
    for (int c : allowed) s[static_cast<std::size_t>(c)] = brenhall::kStateAllow;
    return s;
}

}  // namespace storetest
