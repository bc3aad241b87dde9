#include <brenhall/TextIcu.h>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>

namespace brenhall {

namespace {

struct ConverterClose {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

}  // namespace

std::wstring UnicodeStringToWString(const icu::UnicodeString& text) {
    if (text.isEmpty()) return std::wstring();
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = 0;
    u_strToWCS(nullptr, 0, &needed, text.getBuffer(), text.length(), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::wstring();
    std::wstring result(static_cast<std::size_t>(needed), L'\0');
    status = U_ZERO_ERROR;
    u_strToWCS(result.data(), needed, &needed, text.getBuffer(), text.length(), &status);
    if (U_FAILURE(status)) return std::wstring();
    result.resize(static_cast<std::size_t>(needed));
    return result;
}

bool ConvertToFoldedUtf8(const char* bytes, std::int32_t length, const std::string& charset,
                         std::string& out) {
    out.clear();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open(charset.c_str(), &status));
    if (U_FAILURE(status) || !converter) return false;
    icu::UnicodeString text(bytes, length, converter.get(), status);
    text.foldCase();
    text.toUTF8String(out);
    return true;
}

}  // namespace brenhall
