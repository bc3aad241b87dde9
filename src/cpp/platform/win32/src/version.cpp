// Version resources. The block has the Windows VS_VERSIONINFO layout with its
// text in UTF-16. A file's block comes from the machine model or, failing
// that, from the ".dw_version" section of an ELF file (dw_add_version_info).
//
// GetFileVersionInfoW appends to the raw block a table of wchar_t copies of
// its texts, so that VerQueryValueW can hand out wide text that lives as long
// as the caller's buffer.
#include "internal.h"

#include <winver.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace dwplatform {
namespace {

using Bytes = std::vector<std::uint8_t>;

void PutWord(Bytes& out, size_t at, WORD value) {
    out[at] = static_cast<std::uint8_t>(value & 0xFF);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void AppendUtf16(Bytes& out, const std::wstring& text) {
    for (wchar_t c : text) {
        auto cp = static_cast<std::uint32_t>(c);
        auto put = [&](std::uint32_t unit) {
            out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            out.push_back(static_cast<std::uint8_t>(unit >> 8));
        };
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp > 0xFFFF ? 0xFFFD : cp);
        }
    }
    out.push_back(0);
    out.push_back(0);
}

void Align(Bytes& out) {
    while (out.size() % 4) out.push_back(0);
}

size_t Utf16Units(const std::wstring& text) {
    size_t n = 0;
    for (wchar_t c : text) n += static_cast<std::uint32_t>(c) >= 0x10000 ? 2 : 1;
    return n;
}

// One node: header, key, value, children; lengths patched at the end.
struct NodeWriter {
    Bytes& out;
    size_t start;
    NodeWriter(Bytes& o, const std::wstring& key, WORD type) : out(o), start(o.size()) {
        Align(out);
        start = out.size();
        out.resize(out.size() + 6, 0);
        PutWord(out, start + 4, type);
        AppendUtf16(out, key);
        Align(out);
    }
    void Finish(WORD valueLength) {
        PutWord(out, start, static_cast<WORD>(out.size() - start));
        PutWord(out, start + 2, valueLength);
    }
};

std::wstring Hex4(WORD v) {
    static const wchar_t* digits = L"0123456789abcdef";
    std::wstring s(4, L'0');
    for (int i = 3; i >= 0; --i, v = static_cast<WORD>(v >> 4)) s[static_cast<size_t>(i)] = digits[v & 15];
    return s;
}

// --- parsing ------------------------------------------------------------------

struct Node {
    size_t offset = 0;  // of the header within the block
    size_t length = 0;
    WORD valueLength = 0;
    WORD type = 0;
    std::wstring key;
    size_t valueOffset = 0;
    size_t valueBytes = 0;
    std::vector<Node> children;
};

WORD GetWord(const std::uint8_t* data, size_t at) {
    return static_cast<WORD>(data[at] | (static_cast<WORD>(data[at + 1]) << 8));
}

size_t AlignUp(size_t v) {
    return (v + 3) & ~static_cast<size_t>(3);
}

bool ParseNode(const std::uint8_t* data, size_t begin, size_t end, Node& node, int depth) {
    if (depth > 8 || begin + 6 > end) return false;
    node.offset = begin;
    node.length = GetWord(data, begin);
    node.valueLength = GetWord(data, begin + 2);
    node.type = GetWord(data, begin + 4);
    if (node.length < 6 || begin + node.length > end) return false;
    size_t limit = begin + node.length;
    size_t at = begin + 6;
    std::vector<std::uint8_t> keyBytes;
    for (;; at += 2) {
        if (at + 2 > limit) return false;
        WORD unit = GetWord(data, at);
        if (!unit) break;
        keyBytes.push_back(data[at]);
        keyBytes.push_back(data[at + 1]);
    }
    at += 2;
    std::wstring key;
    for (size_t i = 0; i + 1 < keyBytes.size(); i += 2)
        key.push_back(static_cast<wchar_t>(GetWord(keyBytes.data(), i)));
    node.key = key;
    at = AlignUp(at);
    node.valueOffset = at;
    node.valueBytes = node.type == 1 ? static_cast<size_t>(node.valueLength) * 2 : node.valueLength;
    if (at + node.valueBytes > limit) node.valueBytes = at > limit ? 0 : limit - at;
    at = AlignUp(at + node.valueBytes);
    while (at + 6 <= limit) {
        Node child;
        if (!ParseNode(data, at, limit, child, depth + 1)) return false;
        at = AlignUp(at + child.length);
        node.children.push_back(std::move(child));
    }
    return true;
}

std::wstring TextValue(const std::uint8_t* data, const Node& node) {
    std::vector<std::uint8_t> bytes(data + node.valueOffset, data + node.valueOffset + node.valueBytes);
    std::wstring out;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        std::uint32_t u = GetWord(bytes.data(), i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            std::uint32_t v = GetWord(bytes.data(), i + 2);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00)));
                i += 2;
                continue;
            }
        }
        out.push_back(static_cast<wchar_t>(u));
    }
    while (!out.empty() && out.back() == 0) out.pop_back();
    return out;
}

void CollectTexts(const Node& node, std::vector<const Node*>& texts) {
    if (node.type == 1 && node.valueLength > 0) texts.push_back(&node);
    for (const auto& child : node.children) CollectTexts(child, texts);
}

constexpr std::uint32_t kTableMagic = 0x54575744;  // "DWWT"

// Reads the ".dw_version" section of a 64-bit little-endian ELF file,
// reading only the headers and the section itself.
bool ReadElfSection(const std::string& unixPath, Bytes& out) {
    std::ifstream in(unixPath, std::ios::binary);
    if (!in) return false;
    auto readAt = [&](std::uint64_t offset, size_t size, Bytes& buf) {
        buf.assign(size, 0);
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(size));
        return static_cast<size_t>(in.gcount()) == size;
    };
    auto u16 = [](const Bytes& b, size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); };
    auto u32 = [](const Bytes& b, size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
        return v;
    };
    auto u64 = [&](const Bytes& b, size_t at) {
        return static_cast<std::uint64_t>(u32(b, at)) | (static_cast<std::uint64_t>(u32(b, at + 4)) << 32);
    };
    Bytes header;
    if (!readAt(0, 64, header) ||
        std::memcmp(header.data(),
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        header[4] != 2 || header[5] != 1)
        return false;
    std::uint64_t shoff = u64(header, 0x28);
    std::uint16_t shentsize = u16(header, 0x3A), shnum = u16(header, 0x3C), shstrndx = u16(header, 0x3E);
    if (shentsize < 64 || shstrndx >= shnum) return false;
    Bytes sections;
    if (!readAt(shoff, static_cast<size_t>(shnum) * shentsize, sections)) return false;
    auto section = [&](size_t i) { return i * shentsize; };
    std::uint64_t strOff = u64(sections, section(shstrndx) + 0x18),
                  strSize = u64(sections, section(shstrndx) + 0x20);
    Bytes names;
    if (strSize > (1u << 24) || !readAt(strOff, static_cast<size_t>(strSize), names)) return false;
    names.push_back(0);
    for (size_t i = 0; i < shnum; ++i) {
        std::uint32_t name = u32(sections, section(i));
        if (name >= strSize) continue;
        if (std::strcmp(reinterpret_cast<const char*>(names.data() + name), ".dw_version") != 0) continue;
        std::uint64_t off = u64(sections, section(i) + 0x18), size = u64(sections, section(i) + 0x20);
        return size <= 0xFFFF && readAt(off, static_cast<size_t>(size), out);
    }
    return false;
}

// The raw block of a file; false with the last error set when there is none.
bool LoadBlock(LPCWSTR path, Bytes& block) {
    std::string unixPath;
    if (!detail::ToUnixOrFail(path, unixPath)) return false;
    if (auto modelled = machine::GetVersionBlock(path)) {
        block = BuildVersionResource(*modelled);
        return true;
    }
    int err = 0;
    if (detail::QueryAttributes(unixPath, &err) == INVALID_FILE_ATTRIBUTES) {
        SetLastError(err == ENOENT ? detail::NotFoundError(unixPath) : detail::ErrnoToWin32(err));
        return false;
    }
    VersionBlock check;
    if (!ReadElfSection(unixPath, block) || !ParseVersionResource(block, check)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return false;
    }
    return true;
}

// Block plus the table of wide texts.
Bytes WithWideTable(const Bytes& block) {
    Node root;
    ParseNode(block.data(), 0, block.size(), root, 0);
    std::vector<const Node*> texts;
    CollectTexts(root, texts);
    Bytes out(block);
    out.resize(AlignUp(out.size()), 0);
    size_t tableAt = out.size();
    size_t entries = tableAt + 8;
    size_t wideAt = entries + texts.size() * 8;
    wideAt = (wideAt + sizeof(wchar_t) - 1) / sizeof(wchar_t) * sizeof(wchar_t);
    out.resize(wideAt, 0);
    auto put32 = [&](size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
    put32(tableAt, kTableMagic);
    put32(tableAt + 4, static_cast<std::uint32_t>(texts.size()));
    for (size_t i = 0; i < texts.size(); ++i) {
        std::wstring text = TextValue(block.data(), *texts[i]);
        size_t at = out.size();
        out.resize(at + (text.size() + 1) * sizeof(wchar_t), 0);
        std::memcpy(out.data() + at, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        put32(entries + i * 8, static_cast<std::uint32_t>(texts[i]->valueOffset));
        put32(entries + i * 8 + 4, static_cast<std::uint32_t>(at));
    }
    return out;
}

}  // namespace

Bytes BuildVersionResource(const VersionBlock& block) {
    Bytes out;
    NodeWriter root(out, L"VS_VERSION_INFO", 0);
    VS_FIXEDFILEINFO fixed{};
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    fixed.dwFileVersionMS = static_cast<DWORD>(block.fileVersion[0]) << 16 | block.fileVersion[1];
    fixed.dwFileVersionLS = static_cast<DWORD>(block.fileVersion[2]) << 16 | block.fileVersion[3];
    fixed.dwProductVersionMS = static_cast<DWORD>(block.productVersion[0]) << 16 | block.productVersion[1];
    fixed.dwProductVersionLS = static_cast<DWORD>(block.productVersion[2]) << 16 | block.productVersion[3];
    fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
    fixed.dwFileOS = VOS_NT_WINDOWS32;
    fixed.dwFileType = VFT_APP;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&fixed);
    out.insert(out.end(), raw, raw + sizeof fixed);
    {
        NodeWriter sfi(out, L"StringFileInfo", 1);
        for (const auto& [language, codePage] : block.translations) {
            NodeWriter table(out, Hex4(language) + Hex4(codePage), 1);
            for (const auto& [name, value] : block.strings) {
                NodeWriter entry(out, name, 1);
                AppendUtf16(out, value);
                entry.Finish(static_cast<WORD>(Utf16Units(value) + 1));
            }
            table.Finish(0);
        }
        sfi.Finish(0);
    }
    {
        NodeWriter vfi(out, L"VarFileInfo", 1);
        NodeWriter var(out, L"Translation", 0);
        for (const auto& [language, codePage] : block.translations) {
            size_t at = out.size();
            out.resize(at + 4);
            PutWord(out, at, language);
            PutWord(out, at + 2, codePage);
        }
        var.Finish(static_cast<WORD>(block.translations.size() * 4));
        vfi.Finish(0);
    }
    root.Finish(static_cast<WORD>(sizeof fixed));
    return out;
}

bool ParseVersionResource(const Bytes& data, VersionBlock& block) {
    Node root;
    if (data.size() < 6 || !ParseNode(data.data(), 0, data.size(), root, 0) ||
        root.key != L"VS_VERSION_INFO" || root.valueBytes < sizeof(VS_FIXEDFILEINFO))
        return false;
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, data.data() + root.valueOffset, sizeof fixed);
    if (fixed.dwSignature != VS_FFI_SIGNATURE) return false;
    block = VersionBlock{};
    block.fileVersion = {HIWORD(fixed.dwFileVersionMS), LOWORD(fixed.dwFileVersionMS),
                         HIWORD(fixed.dwFileVersionLS), LOWORD(fixed.dwFileVersionLS)};
    block.productVersion = {HIWORD(fixed.dwProductVersionMS), LOWORD(fixed.dwProductVersionMS),
                            HIWORD(fixed.dwProductVersionLS), LOWORD(fixed.dwProductVersionLS)};
    block.translations.clear();
    for (const auto& child : root.children) {
        if (child.key == L"VarFileInfo") {
            for (const auto& var : child.children)
                if (var.key == L"Translation")
                    for (size_t i = 0; i + 4 <= var.valueBytes; i += 4)
                        block.translations.emplace_back(GetWord(data.data(), var.valueOffset + i),
                                                        GetWord(data.data(), var.valueOffset + i + 2));
        } else if (child.key == L"StringFileInfo" && !child.children.empty()) {
            for (const auto& entry : child.children.front().children)
                block.strings.emplace_back(entry.key, TextValue(data.data(), entry));
        }
    }
    return true;
}

}  // namespace dwplatform

using dwplatform::Node;

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
    DW_FAULT_POINT("GetFileVersionInfoSizeW", 0);
    if (lpdwHandle) *lpdwHandle = 0;
    std::vector<std::uint8_t> block;
    if (!dwplatform::LoadBlock(lptstrFilename, block)) return 0;
    return static_cast<DWORD>(dwplatform::WithWideTable(block).size());
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    DW_FAULT_POINT("GetFileVersionInfoW", FALSE);
    if (!lpData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::uint8_t> block;
    if (!dwplatform::LoadBlock(lptstrFilename, block)) return FALSE;
    std::vector<std::uint8_t> full = dwplatform::WithWideTable(block);
    if (dwLen < full.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpData, full.data(), full.size());
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen) {
    if (!pBlock || !lpSubBlock || !lplpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (puLen) *puLen = 0;
    const auto* data = static_cast<const std::uint8_t*>(pBlock);
    size_t blockLength = dwplatform::GetWord(data, 0);
    Node root;
    if (!dwplatform::ParseNode(data, 0, blockLength, root, 0)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::vector<std::wstring> parts;
    std::wstring cur;
    for (const wchar_t* p = lpSubBlock; *p; ++p) {
        if (*p == L'\\') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(*p);
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    const Node* node = &root;
    for (const auto& part : parts) {
        const Node* next = nullptr;
        for (const auto& child : node->children)
            if (dwplatform::detail::EqualsNoCase(child.key, part)) next = &child;
        if (!next) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return FALSE;
        }
        node = next;
    }
    if (node->type == 1 && node != &root) {
        if (node->valueLength == 0) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return FALSE;
        }
        size_t tableAt = dwplatform::AlignUp(blockLength);
        std::uint32_t magic = 0, count = 0;
        std::memcpy(&magic, data + tableAt, 4);
        std::memcpy(&count, data + tableAt + 4, 4);
        if (magic != dwplatform::kTableMagic) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t raw = 0, wide = 0;
            std::memcpy(&raw, data + tableAt + 8 + i * 8, 4);
            std::memcpy(&wide, data + tableAt + 12 + i * 8, 4);
            if (raw == node->valueOffset) {
                *lplpBuffer = const_cast<std::uint8_t*>(data + wide);
                // In wchar_t units with the terminator, like the text handed out.
                if (puLen)
                    *puLen =
                        static_cast<UINT>(std::wcslen(reinterpret_cast<const wchar_t*>(data + wide)) + 1);
                return TRUE;
            }
        }
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    *lplpBuffer = const_cast<std::uint8_t*>(data + node->valueOffset);
    if (puLen) *puLen = static_cast<UINT>(node->valueBytes);
    return TRUE;
}
