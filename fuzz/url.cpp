// Address normalisation, the fallback keys and the URL decision over hostile addresses.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "store/ContentFilterStore.h"
#include "store/UrlInfo.h"

namespace {

brenhall::ContentFilterStore* Store() {
    static std::unique_ptr<brenhall::ContentFilterStore> store = [] {
        const auto dir = dwfuzz::ScratchDir() / "url";
        std::filesystem::create_directories(dir);
        const std::wstring folder = dwfuzz::WinPath(dir) + L"\\";
        brenhall::DvDbFile system(folder + L"s.db", brenhall::DbCodecKey());
        system.Create();
        std::string hashes = "0\n";
        for (const char* key : {"example.com/", "example.com/a/b", "example.org/x?q=1", "a.b.example.net/"})
            hashes += brenhall::UrlKeyHash(key) + "0005\n";
        system.ImportHashFromString(hashes);
        system.ImportRegexFiltersFromString(L"0\n1\t\\.test/\t09\n");
        system.ImportPhrasesFromString(L"0\n1\tword\t10\t10\t5\n");
        system.Close();
        auto s = std::make_unique<brenhall::ContentFilterStore>(folder);
        s->Open();
        return s;
    }();
    return store.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string address(reinterpret_cast<const char*>(data), size);
    brenhall::UrlInfo url;
    if (url.Parse(address)) {
        std::size_t keys = 0;
        brenhall::ForEachFallbackKey(url.normalized, url.host, url.path, url.query,
                                     [&](const std::string& key) {
                                         (void)brenhall::UrlKeyHash(key);
                                         return ++keys > 4096;
                                     });
    }
    brenhall::CategoryStates states{};
    states[5] = brenhall::kStateBlock;
    states[6] = brenhall::kStateAllow;
    states[9] = brenhall::kStateBlock;
    (void)Store()->ClassifyUrl(url, states);
    return 0;
}
