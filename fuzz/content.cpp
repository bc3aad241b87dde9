// Page analysis and the phrase search: hostile bodies under many charsets against client
// and system phrases (some equal to the HTML markers, with '*' ends) and expressions.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "store/ContentFilterStore.h"

namespace {

brenhall::ContentFilterStore* Store() {
    static std::unique_ptr<brenhall::ContentFilterStore> store = [] {
        const auto dir = dwfuzz::ScratchDir() / "content";
        std::filesystem::create_directories(dir);
        const std::wstring folder = dwfuzz::WinPath(dir) + L"\\";
        {
            brenhall::DvDbFile system(folder + L"s.db", brenhall::DbCodecKey());
            system.Create();
            system.ImportPhrasesFromString(
                L"0\n1\tword\t10\t10\t5\n2\t*stem*\t-5\t20\t5\n3\tcharset=\t9\t9\t6\n4\t<script\t9\t9\t6\n"
                L"5\t\u0441\u043b\u043e\u0432\u043e\t30\t30\t7\n6\t\u8a9e\t40\t40\t7\n7\tend*\t5\t5\t5\n");
            system.ImportRegexFiltersFromString(L"0\n1\t(a|b)*c\t05\n");
        }
        {
            brenhall::DvDbFile client(folder + L"c.db", brenhall::DbCodecKey());
            client.Create();
            client.ImportPhrasesFromString(
                L"0\n100\tword\t1\t1\t8\n101\t</title\t50\t50\t8\n102\t*x\t3\t3\t8\n");
        }
        auto s = std::make_unique<brenhall::ContentFilterStore>(folder);
        s->Open();
        return s;
    }();
    return store.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const kCharsets[] = {"",          "utf-8",  "windows-1251", "koi8-r",   "iso-8859-1",
                                            "shift_jis", "gb2312", "utf-16le",     "big5",     "windows-1252",
                                            "euc-kr",    "utf-16", "x-unknown",    "us-ascii", "iso-2022-jp"};
    dwfuzz::Input in(data, size);
    const std::uint8_t choice = in.Byte();
    std::string charset = kCharsets[choice % std::size(kCharsets)];
    if (choice >= 0xF0) charset = in.Piece();
    const std::string body(in.Rest());
    brenhall::CategoryStates states{};
    for (int c : {5, 6, 7, 8}) states[static_cast<std::size_t>(c)] = brenhall::kStateBlock;
    try {
        (void)Store()->AnalyzeBody(body.data(), body.size(), charset, states);
        (void)Store()->AnalyzeText(body, states);
        const auto phrases = Store()->GetSnapshot()->phrases;
        if (phrases && phrases->IsReady()) {
            (void)phrases->Search(body.data(), body.size(), charset, choice & 0x0E);
        }
    } catch (const std::exception&) {
        // An unknown charset may be refused; it must not crash.
    }
    return 0;
}
