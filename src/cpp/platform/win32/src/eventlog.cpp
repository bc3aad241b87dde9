// The event log: sources with their message tables in one shared JSON file,
// entries appended as JSON lines under an exclusive file lock.
#include "internal.h"

#include <dwplatform/kernel.h>
#include <eventlog.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using nlohmann::json;

std::filesystem::path LogFolder() {
    return dwplatform::PlatformRoot() / "eventlog";
}

dwplatform::detail::SharedJsonFile& SourceFile() {
    // One object per root; earlier roots' objects stay alive for callers
    // that still hold them.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<dwplatform::detail::SharedJsonFile>> files;
    std::string path = (LogFolder() / "sources.json").string();
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = files[path];
    if (!slot) slot = std::make_unique<dwplatform::detail::SharedJsonFile>(path);
    return *slot;
}

std::string SourceKey(const std::wstring& source) {
    return dwplatform::WideToUtf8(dwplatform::detail::FoldCase(source));
}

struct SourceObject : dwplatform::detail::KernelObject {
    std::wstring name;
};

class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path) {
        // One level: the root itself is never made here.
        std::error_code ec;
        std::filesystem::create_directory(path.parent_path(), ec);
        fd_ = dwplatform::detail::OpenPrivateLockFile(path.c_str());
        if (fd_ >= 0 && !dwplatform::detail::LockWithin(fd_, dwplatform::detail::kSharedLockMilliseconds)) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

std::filesystem::path EntryFile() {
    return LogFolder() / "Application.jsonl";
}

std::string Hex(const std::uint8_t* data, size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
    DW_FAULT_POINT("RegisterEventSourceW", nullptr);
    if (lpUNCServerName && *lpUNCServerName) {
        SetLastError(ERROR_BAD_NETPATH);
        return nullptr;
    }
    if (!lpSourceName || !*lpSourceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // As on Windows, an unregistered source may write; its entries have no
    // message texts.
    auto object = std::make_shared<SourceObject>();
    object->name = lpSourceName;
    return dwplatform::detail::InsertHandle(std::move(object));
}

BOOL DeregisterEventSource(HANDLE hEventLog) {
    auto source = dwplatform::detail::LookupHandleAs<SourceObject>(hEventLog);
    if (!source) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    dwplatform::detail::RemoveHandle(hEventLog);
    return TRUE;
}

BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID, WORD wNumStrings,
                  DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData) {
    DW_FAULT_POINT("ReportEventW", FALSE);
    auto source = dwplatform::detail::LookupHandleAs<SourceObject>(hEventLog);
    if (!source) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((wNumStrings && !lpStrings) || (dwDataSize && !lpRawData)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    json entry = json::object();
    entry["time"] = static_cast<std::uint64_t>(::time(nullptr));
    entry["source"] = dwplatform::WideToUtf8(source->name);
    entry["type"] = wType;
    entry["category"] = wCategory;
    entry["eventId"] = dwEventID;
    json strings = json::array();
    for (WORD i = 0; i < wNumStrings; ++i)
        strings.push_back(dwplatform::WideToUtf8(lpStrings[i] ? lpStrings[i] : L""));
    entry["strings"] = strings;
    if (dwDataSize) entry["data"] = Hex(static_cast<const std::uint8_t*>(lpRawData), dwDataSize);

    std::filesystem::path path = EntryFile();
    std::filesystem::path lockPath = path;
    lockPath += ".lock";
    FileLock lock(lockPath);
    if (!lock.ok()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::uint64_t record = 1;
    {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) ++record;
    }
    entry["record"] = record;
    std::ofstream out(path, std::ios::app);
    out << entry.dump() << '\n';
    out.flush();
    if (!out) {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    return TRUE;
}

namespace dwplatform::eventlog {

bool RegisterSource(const std::wstring& source, const std::map<DWORD, std::wstring>& messages) {
    if (source.empty()) return false;
    json table = json::object();
    for (const auto& [id, text] : messages) table[std::to_string(id)] = WideToUtf8(text);
    return SourceFile().Update([&](json& doc) {
        json& entry = doc[SourceKey(source)];
        entry = json::object();
        entry["name"] = WideToUtf8(source);
        entry["messages"] = table;
    });
}

bool RemoveSource(const std::wstring& source) {
    bool found = false;
    bool written = SourceFile().Update([&](json& doc) { found = doc.erase(SourceKey(source)) > 0; });
    return written && found;
}

bool SourceExists(const std::wstring& source) {
    bool found = false;
    SourceFile().View([&](const json& doc) { found = doc.contains(SourceKey(source)); });
    return found;
}

std::optional<std::map<DWORD, std::wstring>> SourceMessages(const std::wstring& source) {
    std::optional<std::map<DWORD, std::wstring>> result;
    SourceFile().View([&](const json& doc) {
        auto it = doc.find(SourceKey(source));
        if (it == doc.end() || !it->is_object()) return;
        std::map<DWORD, std::wstring> table;
        if (auto m = it->find("messages"); m != it->end() && m->is_object())
            for (auto& [key, value] : m->items())
                if (value.is_string())
                    table[static_cast<DWORD>(std::stoul(key))] = Utf8ToWide(value.get<std::string>());
        result = std::move(table);
    });
    return result;
}

std::vector<Entry> ReadEntries(const std::wstring& source) {
    std::vector<Entry> entries;
    std::ifstream in(EntryFile());
    std::string line;
    while (std::getline(in, line)) {
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        Entry e;
        e.record = j.value("record", std::uint64_t{0});
        e.timeWritten = j.value("time", std::uint64_t{0});
        e.source = Utf8ToWide(j.value("source", std::string()));
        if (!source.empty() && !detail::EqualsNoCase(e.source, source)) continue;
        e.type = j.value("type", WORD{0});
        e.category = j.value("category", WORD{0});
        e.eventId = j.value("eventId", DWORD{0});
        if (auto s = j.find("strings"); s != j.end() && s->is_array())
            for (auto& v : *s)
                e.strings.push_back(Utf8ToWide(v.is_string() ? v.get<std::string>() : std::string()));
        std::string hex = j.value("data", std::string());
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            e.data.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        entries.push_back(std::move(e));
    }
    return entries;
}

std::wstring FormatMessageText(const Entry& entry) {
    auto table = SourceMessages(entry.source);
    const std::wstring* text = nullptr;
    if (table) {
        auto it = table->find(entry.eventId);
        if (it != table->end()) text = &it->second;
    }
    if (!text) {
        std::wstring joined;
        for (size_t i = 0; i < entry.strings.size(); ++i) {
            if (i) joined += L"; ";
            joined += entry.strings[i];
        }
        return joined;
    }
    // %n inserts string n; %% is a percent sign. A missing string stays as written.
    std::wstring out;
    const std::wstring& t = *text;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == L'%' && i + 1 < t.size()) {
            if (t[i + 1] == L'%') {
                out.push_back(L'%');
                ++i;
                continue;
            }
            if (t[i + 1] >= L'1' && t[i + 1] <= L'9') {
                size_t j = i + 1;
                unsigned n = 0;
                while (j < t.size() && j < i + 3 && t[j] >= L'0' && t[j] <= L'9')
                    n = n * 10 + (t[j++] - L'0');
                if (n >= 1 && n <= entry.strings.size()) {
                    out += entry.strings[n - 1];
                } else {
                    out.append(t, i, j - i);
                }
                i = j - 1;
                continue;
            }
        }
        out.push_back(t[i]);
    }
    return out;
}

void Clear() {
    std::filesystem::path path = EntryFile();
    std::filesystem::path lockPath = path;
    lockPath += ".lock";
    FileLock lock(lockPath);
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

}  // namespace dwplatform::eventlog
