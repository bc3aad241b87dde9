// The text and code-page utilities over hostile bytes: conversions in every supported code
// page both ways, splitting, decoding and escaping, numbers and hex.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <windows.h>

#include <brenhall/Text.h>
#include <brenhall/TextIcu.h>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const unsigned int kCodePages[] = {CP_ACP, CP_UTF8, 1250, 1251, 1252, 1253,
                                              1254,   1257,    866,  437,  932,  936};
    dwfuzz::Input in(data, size);
    const unsigned int codePage = kCodePages[in.Byte() % std::size(kCodePages)];
    const std::string name = in.Piece();
    const std::string bytes(in.Rest());

    const std::wstring wide = brenhall::StringToWString(bytes, codePage);
    (void)brenhall::WStringToString(wide, codePage);
    (void)brenhall::WStringToString(dwfuzz::WideFromBytes(bytes), codePage);
    (void)brenhall::IsValidUtf8(bytes.data(), bytes.size());

    std::vector<std::string> items;
    brenhall::SplitString(bytes, items, ';', true);
    brenhall::SplitLines(bytes, items);
    std::vector<std::wstring> fields;
    brenhall::SplitTabFieldsW(wide, fields);
    brenhall::SplitLinesW(wide, fields);
    (void)brenhall::ToLower(bytes);
    (void)brenhall::ToLowerW(wide);
    (void)brenhall::UrlDecode(bytes);
    (void)brenhall::UrlEscape(bytes, 0);
    (void)brenhall::UrlEscape(bytes, 1);
    std::string query = bytes;
    brenhall::RemoveQueryParam(name, query);
    (void)brenhall::IsQueryParamNamed(bytes, name);
    (void)brenhall::StringToInt(bytes);
    (void)brenhall::StringToInt64(bytes);
    (void)brenhall::StringToHex(bytes);
    (void)brenhall::HexToStringNoThrow(bytes);
    try {
        (void)brenhall::HexToString(bytes);
    } catch (const std::exception&) {
    }
    std::string replaced = bytes;
    if (!name.empty()) brenhall::ReplaceAll(replaced, name, "x");
    std::string folded;
    (void)brenhall::ConvertToFoldedUtf8(bytes.data(), static_cast<std::int32_t>(bytes.size()), name, folded);
    return 0;
}
