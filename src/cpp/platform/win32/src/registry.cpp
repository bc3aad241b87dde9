// The registry: one JSON document under the root, shared by every process of
// the simulated machine (see SharedJsonFile). Keys keep their names' case and
// are found without regard to it; subkeys enumerate in name order and values
// in the order they were first set. String data is stored as Windows stores
// it: UTF-16LE bytes, terminator included when the writer gave one.
//
// Our programs are 32-bit Windows programs: on a 64-bit machine model
// HKLM\SOFTWARE\X is redirected to HKLM\SOFTWARE\WOW6432Node\X unless the key
// was opened with KEY_WOW64_64KEY. A handle keeps its view for the keys opened
// below it.
#include "internal.h"

#include <shlobj.h>

#include <algorithm>
#include <cstring>

namespace dwplatform::detail {
namespace {

using nlohmann::json;

enum class View { Default, Bits32, Bits64 };

struct RegKeyObject : KernelObject {
    std::string root;
    std::vector<std::wstring> path;  // logical path below the root
    View view = View::Default;
    REGSAM access = 0;
};

struct KeyRef {
    std::string root;
    std::vector<std::wstring> path;
    View view = View::Default;
    REGSAM access = KEY_ALL_ACCESS;
};

const char* PredefinedRoot(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE) return "HKLM";
    if (key == HKEY_CURRENT_USER) return "HKCU";
    if (key == HKEY_USERS) return "HKU";
    if (key == HKEY_CLASSES_ROOT) return "HKCR";
    return nullptr;
}

bool Resolve(HKEY key, KeyRef& ref) {
    if (const char* root = PredefinedRoot(key)) {
        ref = KeyRef{root, {}, View::Default, KEY_ALL_ACCESS};
        return true;
    }
    auto object = LookupHandleAs<RegKeyObject>(reinterpret_cast<HANDLE>(key));
    if (!object) return false;
    ref = KeyRef{object->root, object->path, object->view, object->access};
    return true;
}

std::vector<std::wstring> SplitKeyPath(const wchar_t* subKey) {
    std::vector<std::wstring> parts;
    if (!subKey) return parts;
    std::wstring cur;
    for (const wchar_t* p = subKey; *p; ++p) {
        if (*p == L'\\') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(*p);
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

View ViewFor(REGSAM sam, View inherited) {
    if (sam & KEY_WOW64_64KEY) return View::Bits64;
    if (sam & KEY_WOW64_32KEY) return View::Bits32;
    return inherited;
}

std::vector<std::wstring> Physical(const KeyRef& ref) {
    std::vector<std::wstring> path = ref.path;
    bool redirect = ref.root == "HKLM" && ref.view != View::Bits64 && Is64BitMachine() && path.size() >= 2 &&
                    EqualsNoCase(path[0], L"SOFTWARE") && !EqualsNoCase(path[1], L"WOW6432Node");
    if (redirect) path.insert(path.begin() + 1, L"WOW6432Node");
    return path;
}

json NewKey(const std::wstring& name) {
    return json{{"name", WideToUtf8(name)}, {"values", json::array()}, {"keys", json::array()}};
}

// The entry of a key's "keys" or "values" list with that name, case-insensitively.
template <class J>
J* FindNamed(J& node, const char* list, const std::wstring& name) {
    auto it = node.find(list);
    if (it == node.end()) return nullptr;
    std::wstring folded = FoldCase(name);
    for (auto& entry : *it)
        if (FoldCase(Utf8ToWide(entry.value("name", std::string()))) == folded) return &entry;
    return nullptr;
}

template <class J>
J* FindChild(J& node, const std::wstring& name) {
    return FindNamed(node, "keys", name);
}

template <class J>
J* Walk(J& doc, const std::string& root, const std::vector<std::wstring>& path) {
    auto roots = doc.find("roots");
    if (roots == doc.end()) return nullptr;
    auto it = roots->find(root);
    if (it == roots->end()) return nullptr;
    J* node = &*it;
    for (const auto& part : path) {
        node = FindChild(*node, part);
        if (!node) return nullptr;
    }
    return node;
}

json& WalkCreate(json& doc, const std::string& root, const std::vector<std::wstring>& path, bool* created) {
    json& rootNode = doc["roots"][root];
    if (!rootNode.is_object() || !rootNode.contains("keys")) rootNode = NewKey(L"");
    json* node = &rootNode;
    for (const auto& part : path) {
        json* child = FindChild(*node, part);
        if (!child) {
            (*node)["keys"].push_back(NewKey(part));
            child = &(*node)["keys"].back();
            if (created) *created = true;
        }
        node = child;
    }
    return *node;
}

template <class J>
J* FindValue(J& key, const std::wstring& name) {
    return FindNamed(key, "values", name);
}

std::string ToHex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::vector<std::uint8_t> FromHex(const std::string& text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 0;
    };
    std::vector<std::uint8_t> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    return out;
}

bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// wchar_t text <-> UTF-16LE bytes.
std::vector<std::uint8_t> ToUtf16(const wchar_t* text, size_t count) {
    std::vector<std::uint8_t> out;
    auto put = [&](std::uint32_t unit) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    };
    for (size_t i = 0; i < count; ++i) {
        auto cp = static_cast<std::uint32_t>(text[i]);
        if (cp > 0x10FFFF) cp = 0xFFFD;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

std::wstring FromUtf16(const std::vector<std::uint8_t>& bytes) {
    std::wstring out;
    size_t units = bytes.size() / 2;
    for (size_t i = 0; i < units; ++i) {
        std::uint32_t u = bytes[2 * i] | (static_cast<std::uint32_t>(bytes[2 * i + 1]) << 8);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            std::uint32_t v = bytes[2 * i + 2] | (static_cast<std::uint32_t>(bytes[2 * i + 3]) << 8);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00)));
                ++i;
                continue;
            }
        }
        out.push_back(static_cast<wchar_t>(u));
    }
    return out;
}

std::wstring AnsiToWide(const char* text, size_t length) {
    if (length == 0) return {};
    int n = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), out.data(), n);
    return out;
}

std::string WideToAnsi(const std::wstring& text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                            nullptr);
    return out;
}

std::wstring AnsiName(const char* name) {
    return name ? AnsiToWide(name, std::strlen(name)) : std::wstring();
}

// Seeds a new store with the folder values Windows keeps in both views.
void Seed(json& doc) {
    if (doc.contains("roots")) return;
    for (const char* root : {"HKLM", "HKCU", "HKU", "HKCR"}) doc["roots"][root] = NewKey(L"");
    auto setString = [](json& key, const std::wstring& name, const std::wstring& value) {
        std::wstring withZero = value + L'\0';
        key["values"].push_back({{"name", WideToUtf8(name)},
                                 {"type", REG_SZ},
                                 {"data", ToHex(ToUtf16(withZero.data(), withZero.size()))}});
    };
    std::vector<std::wstring> cv = {L"SOFTWARE", L"Microsoft", L"Windows", L"CurrentVersion"};
    json& native = WalkCreate(doc, "HKLM", cv, nullptr);
    std::wstring programFiles = machine::SpecialFolder(CSIDL_PROGRAM_FILES);
    std::wstring programFilesX86 = machine::SpecialFolder(CSIDL_PROGRAM_FILESX86);
    if (Is64BitMachine()) {
        setString(native, L"ProgramFilesDir", programFiles);
        setString(native, L"ProgramFilesDir (x86)", programFilesX86);
        setString(native, L"CommonFilesDir", programFiles + L"\\Common Files");
        setString(native, L"CommonFilesDir (x86)", programFilesX86 + L"\\Common Files");
        std::vector<std::wstring> wow = {L"SOFTWARE", L"WOW6432Node", L"Microsoft", L"Windows",
                                         L"CurrentVersion"};
        json& redirected = WalkCreate(doc, "HKLM", wow, nullptr);
        setString(redirected, L"ProgramFilesDir", programFilesX86);
        setString(redirected, L"CommonFilesDir", programFilesX86 + L"\\Common Files");
    } else {
        setString(native, L"ProgramFilesDir", programFiles);
        setString(native, L"CommonFilesDir", programFiles + L"\\Common Files");
    }
    WalkCreate(doc, "HKLM", {L"SYSTEM", L"CurrentControlSet", L"Services"}, nullptr);
}

LSTATUS Injected(const char* call) {
    if (faults::ShouldFail(call)) return static_cast<LSTATUS>(GetLastError());
    return ERROR_SUCCESS;
}

// Runs a read-only look at the store, seeding it first when it is new.
void ViewStore(const std::function<void(const json&)>& view) {
    bool seeded = false;
    RegistryFile().View([&](const json& doc) {
        seeded = doc.contains("roots");
        if (seeded) view(doc);
    });
    if (!seeded) {
        RegistryFile().Update([](json& doc) { Seed(doc); });
        RegistryFile().View(view);
    }
}

LSTATUS ChangeStore(const std::function<LSTATUS(json&)>& change) {
    LSTATUS result = ERROR_SUCCESS;
    bool written = RegistryFile().Update([&](json& doc) {
        Seed(doc);
        result = change(doc);
    });
    if (!written && result == ERROR_SUCCESS) return ERROR_REGISTRY_IO_FAILED;
    return result;
}

LSTATUS OpenOrCreate(HKEY hKey, const std::vector<std::wstring>& sub, REGSAM sam, bool create,
                     PHKEY phkResult, LPDWORD disposition) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    KeyRef parent;
    if (!Resolve(hKey, parent)) return ERROR_INVALID_HANDLE;
    KeyRef ref = parent;
    ref.path.insert(ref.path.end(), sub.begin(), sub.end());
    ref.view = ViewFor(sam, parent.view);
    std::vector<std::wstring> physical = Physical(ref);
    LSTATUS status = ERROR_SUCCESS;
    bool created = false;
    if (create) {
        status = ChangeStore([&](json& doc) {
            WalkCreate(doc, ref.root, physical, &created);
            return ERROR_SUCCESS;
        });
    } else {
        bool found = false;
        ViewStore([&](const json& doc) { found = Walk(doc, ref.root, physical) != nullptr; });
        if (!found) status = ERROR_FILE_NOT_FOUND;
    }
    if (status != ERROR_SUCCESS) return status;
    auto object = std::make_shared<RegKeyObject>();
    object->root = ref.root;
    object->path = ref.path;
    object->view = ref.view;
    object->access = sam & ~static_cast<REGSAM>(KEY_WOW64_RES);
    *phkResult = reinterpret_cast<HKEY>(InsertHandle(object));
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

struct StoredValue {
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<std::uint8_t> data;
};

LSTATUS ReadValue(HKEY hKey, const std::wstring& name, StoredValue& out) {
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    LSTATUS status = ERROR_SUCCESS;
    ViewStore([&](const json& doc) {
        const json* key = Walk(doc, ref.root, Physical(ref));
        if (!key) {
            status = ref.path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
            return;
        }
        const json* value = FindValue(*key, name);
        if (!value) {
            status = ERROR_FILE_NOT_FOUND;
            return;
        }
        out.name = Utf8ToWide(value->value("name", std::string()));
        out.type = value->value("type", DWORD{REG_NONE});
        out.data = FromHex(value->value("data", std::string()));
    });
    return status;
}

LSTATUS ValueAt(HKEY hKey, DWORD index, StoredValue& out) {
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    LSTATUS status = ERROR_SUCCESS;
    ViewStore([&](const json& doc) {
        const json* key = Walk(doc, ref.root, Physical(ref));
        if (!key) {
            status = ERROR_KEY_DELETED;
            return;
        }
        auto values = key->find("values");
        if (values == key->end() || index >= values->size()) {
            status = ERROR_NO_MORE_ITEMS;
            return;
        }
        const json& value = (*values)[index];
        out.name = Utf8ToWide(value.value("name", std::string()));
        out.type = value.value("type", DWORD{REG_NONE});
        out.data = FromHex(value.value("data", std::string()));
    });
    return status;
}

// Copies value data to a caller's buffer. Wide string data becomes wchar_t;
// reported sizes stay Windows sizes (2 bytes per UTF-16 unit).
LSTATUS DeliverData(const StoredValue& value, bool wide, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpType) *lpType = value.type;
    if (!lpcbData) return lpData ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    if (!IsStringType(value.type)) {
        DWORD size = static_cast<DWORD>(value.data.size());
        if (lpData) {
            if (*lpcbData < size) {
                *lpcbData = size;
                return ERROR_MORE_DATA;
            }
            std::memcpy(lpData, value.data.data(), size);
        }
        *lpcbData = size;
        return ERROR_SUCCESS;
    }
    if (wide) {
        std::wstring text = FromUtf16(value.data);
        auto size = static_cast<DWORD>(value.data.size());
        if (lpData) {
            size_t capacity = *lpcbData / sizeof(wchar_t);
            if (capacity < text.size()) {
                *lpcbData = size;
                return ERROR_MORE_DATA;
            }
            std::memcpy(lpData, text.data(), text.size() * sizeof(wchar_t));
        }
        *lpcbData = size;
        return ERROR_SUCCESS;
    }
    std::string ansi = WideToAnsi(FromUtf16(value.data));
    auto size = static_cast<DWORD>(ansi.size());
    if (lpData) {
        if (*lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        std::memcpy(lpData, ansi.data(), size);
    }
    *lpcbData = size;
    return ERROR_SUCCESS;
}

LSTATUS WriteValue(HKEY hKey, const std::wstring& name, DWORD type, std::vector<std::uint8_t> data) {
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    if (!(ref.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::vector<std::wstring> physical = Physical(ref);
    return ChangeStore([&](json& doc) -> LSTATUS {
        json* key = Walk(doc, ref.root, physical);
        if (!key) return ERROR_KEY_DELETED;
        json entry = {{"name", WideToUtf8(name)}, {"type", type}, {"data", ToHex(data)}};
        if (json* existing = FindValue(*key, name)) {
            entry["name"] = (*existing)["name"];
            *existing = entry;
        } else {
            (*key)["values"].push_back(entry);
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS RemoveValue(HKEY hKey, const std::wstring& name) {
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    if (!(ref.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::vector<std::wstring> physical = Physical(ref);
    return ChangeStore([&](json& doc) -> LSTATUS {
        json* key = Walk(doc, ref.root, physical);
        if (!key) return ERROR_KEY_DELETED;
        auto& values = (*key)["values"];
        std::wstring folded = FoldCase(name);
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (FoldCase(Utf8ToWide(it->value("name", std::string()))) == folded) {
                values.erase(it);
                return ERROR_SUCCESS;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

LSTATUS RemoveKey(HKEY hKey, const std::vector<std::wstring>& sub, REGSAM sam) {
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    ref.path.insert(ref.path.end(), sub.begin(), sub.end());
    ref.view = ViewFor(sam, ref.view);
    if (ref.path.empty()) return ERROR_ACCESS_DENIED;
    std::vector<std::wstring> physical = Physical(ref);
    return ChangeStore([&](json& doc) -> LSTATUS {
        std::vector<std::wstring> parentPath(physical.begin(), physical.end() - 1);
        json* parent = Walk(doc, ref.root, parentPath);
        json* key = parent ? FindChild(*parent, physical.back()) : nullptr;
        if (!key) return ERROR_FILE_NOT_FOUND;
        if (key->contains("keys") && !(*key)["keys"].empty()) return ERROR_ACCESS_DENIED;
        auto& keys = (*parent)["keys"];
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            if (&*it == key) {
                keys.erase(it);
                break;
            }
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS SubkeyAt(HKEY hKey, DWORD index, std::wstring& name) {
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    LSTATUS status = ERROR_SUCCESS;
    ViewStore([&](const json& doc) {
        const json* key = Walk(doc, ref.root, Physical(ref));
        if (!key) {
            status = ERROR_KEY_DELETED;
            return;
        }
        std::vector<std::wstring> names;
        if (auto keys = key->find("keys"); keys != key->end())
            for (const auto& child : *keys) names.push_back(Utf8ToWide(child.value("name", std::string())));
        std::sort(names.begin(), names.end(),
                  [](const std::wstring& a, const std::wstring& b) { return FoldCase(a) < FoldCase(b); });
        if (index >= names.size())
            status = ERROR_NO_MORE_ITEMS;
        else
            name = names[index];
    });
    return status;
}

template <class Char>
LSTATUS DeliverName(const std::basic_string<Char>& name, Char* buffer, LPDWORD cch) {
    if (!buffer || !cch) return ERROR_INVALID_PARAMETER;
    if (name.size() >= *cch) return ERROR_MORE_DATA;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace dwplatform::detail

using namespace dwplatform::detail;

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    if (LSTATUS injected = Injected("RegOpenKeyExW")) return injected;
    return OpenOrCreate(hKey, SplitKeyPath(lpSubKey), samDesired, false, phkResult, nullptr);
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    if (LSTATUS injected = Injected("RegOpenKeyExA")) return injected;
    std::wstring sub = AnsiName(lpSubKey);
    return RegOpenKeyExW(hKey, lpSubKey ? sub.c_str() : nullptr, ulOptions, samDesired, phkResult);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (LSTATUS injected = Injected("RegCreateKeyExW")) return injected;
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return OpenOrCreate(hKey, SplitKeyPath(lpSubKey), samDesired, true, phkResult, lpdwDisposition);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR, DWORD dwOptions, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
    if (LSTATUS injected = Injected("RegCreateKeyExA")) return injected;
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    std::wstring sub = AnsiName(lpSubKey);
    return RegCreateKeyExW(hKey, sub.c_str(), Reserved, nullptr, dwOptions, samDesired, lpSecurityAttributes,
                           phkResult, lpdwDisposition);
}

LSTATUS RegCloseKey(HKEY hKey) {
    if (PredefinedRoot(hKey)) return ERROR_SUCCESS;
    if (!LookupHandleAs<RegKeyObject>(reinterpret_cast<HANDLE>(hKey))) return ERROR_INVALID_HANDLE;
    RemoveHandle(reinterpret_cast<HANDLE>(hKey));
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    if (LSTATUS injected = Injected("RegQueryValueExW")) return injected;
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    StoredValue value;
    if (LSTATUS status = ReadValue(hKey, lpValueName ? lpValueName : L"", value)) return status;
    return DeliverData(value, true, lpType, lpData, lpcbData);
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    if (LSTATUS injected = Injected("RegQueryValueExA")) return injected;
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    StoredValue value;
    if (LSTATUS status = ReadValue(hKey, AnsiName(lpValueName), value)) return status;
    return DeliverData(value, false, lpType, lpData, lpcbData);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    if (LSTATUS injected = Injected("RegSetValueExW")) return injected;
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    std::vector<std::uint8_t> data;
    if (IsStringType(dwType)) {
        std::wstring text(cbData / sizeof(wchar_t), L'\0');
        if (!text.empty()) std::memcpy(text.data(), lpData, text.size() * sizeof(wchar_t));
        data = ToUtf16(text.data(), text.size());
    } else if (cbData) {
        data.assign(lpData, lpData + cbData);
    }
    return WriteValue(hKey, lpValueName ? lpValueName : L"", dwType, std::move(data));
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    if (LSTATUS injected = Injected("RegSetValueExA")) return injected;
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    std::vector<std::uint8_t> data;
    if (IsStringType(dwType)) {
        std::wstring text = AnsiToWide(reinterpret_cast<const char*>(lpData), cbData);
        data = ToUtf16(text.data(), text.size());
    } else if (cbData) {
        data.assign(lpData, lpData + cbData);
    }
    return WriteValue(hKey, AnsiName(lpValueName), dwType, std::move(data));
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    if (LSTATUS injected = Injected("RegDeleteValueW")) return injected;
    return RemoveValue(hKey, lpValueName ? lpValueName : L"");
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    if (LSTATUS injected = Injected("RegDeleteValueA")) return injected;
    return RemoveValue(hKey, AnsiName(lpValueName));
}

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD) {
    if (LSTATUS injected = Injected("RegDeleteKeyExW")) return injected;
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return RemoveKey(hKey, SplitKeyPath(lpSubKey), samDesired);
}

LSTATUS RegDeleteKeyExA(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, DWORD Reserved) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    std::wstring sub = AnsiName(lpSubKey);
    return RegDeleteKeyExW(hKey, sub.c_str(), samDesired, Reserved);
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    return RegDeleteKeyExW(hKey, lpSubKey, 0, 0);
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    return RegDeleteKeyExA(hKey, lpSubKey, 0, 0);
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (LSTATUS injected = Injected("RegEnumValueW")) return injected;
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    StoredValue value;
    if (LSTATUS status = ValueAt(hKey, dwIndex, value)) return status;
    if (LSTATUS status = DeliverName(value.name, lpValueName, lpcchValueName)) return status;
    return DeliverData(value, true, lpType, lpData, lpcbData);
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (LSTATUS injected = Injected("RegEnumValueA")) return injected;
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    StoredValue value;
    if (LSTATUS status = ValueAt(hKey, dwIndex, value)) return status;
    if (LSTATUS status = DeliverName(WideToAnsi(value.name), lpValueName, lpcchValueName)) return status;
    return DeliverData(value, false, lpType, lpData, lpcbData);
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (LSTATUS injected = Injected("RegEnumKeyExW")) return injected;
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    std::wstring name;
    if (LSTATUS status = SubkeyAt(hKey, dwIndex, name)) return status;
    if (LSTATUS status = DeliverName(name, lpName, lpcchName)) return status;
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (LSTATUS injected = Injected("RegEnumKeyExA")) return injected;
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    std::wstring name;
    if (LSTATUS status = SubkeyAt(hKey, dwIndex, name)) return status;
    if (LSTATUS status = DeliverName(WideToAnsi(name), lpName, lpcchName)) return status;
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
}
