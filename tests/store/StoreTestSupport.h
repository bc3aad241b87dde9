// Fixtures shared by the store suites: a temporary folder and a builder that writes
// content-filter databases through the same row encodings as the operator tool.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "store/ContentFilterStore.h"
#include "DvDbWriter.h"

namespace storetest {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& Path() const { return path_; }
    // Windows form of a file in the folder ("Z:\tmp\...\name"); the folder itself ends with '\'.
    std::wstring WinPath(const std::string& name = "") const;

private:
    fs::path path_;
};

std::wstring ToWinPath(const fs::path& path);
std::string ReadBytes(const fs::path& path);

// Runs a shell command and returns its exit status; output goes to *out when given.
int RunCommand(const std::string& command, std::string* out = nullptr);
bool HaveSystemSqlite();

std::string Hex(const std::vector<std::uint8_t>& bytes);

class DbBuilder {
public:
    explicit DbBuilder(std::wstring path, std::string key = brenhall::DbCodecKey())
        : path_(std::move(path)), key_(std::move(key)) {}

    // address: the normalised text whose hash is stored.
    DbBuilder& Url(const std::string& address, const std::vector<std::uint8_t>& categories,
                   std::uint8_t flag = 0);
    DbBuilder& Phrase(std::int32_t id, const std::wstring& text, int wh, int wb, int category);
    DbBuilder& Regex(std::int32_t id, const std::wstring& expression,
                     const std::vector<std::uint8_t>& categories);
    DbBuilder& ContentType(std::int32_t id, const std::string& typeId,
                           const std::vector<std::uint8_t>& categories);
    DbBuilder& Text(const std::string& name, const std::string& value);
    DbBuilder& Version(const std::string& name, std::int32_t value);

    // Creates the file anew and writes every row; fails the test on error.
    void Write() const;

private:
    std::wstring path_;
    std::string key_;
    std::string hashText_ = "0\n";
    std::wstring phraseText_ = L"0\n";
    std::wstring regexText_ = L"0\n";
    struct Ct {
        std::int32_t id;
        std::string typeId;
        std::string cats;
    };
    std::vector<Ct> contentTypes_;
    std::vector<std::pair<std::string, std::string>> texts_;
    std::vector<std::pair<std::string, std::int32_t>> versions_;
};

// Category states with the given categories blocked (1) and allowed (2).
brenhall::CategoryStates States(const std::vector<int>& blocked, const std::vector<int>& allowed = {});

}  // namespace storetest
