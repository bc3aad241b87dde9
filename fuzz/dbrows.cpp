// Hostile rows and changesets in both databases, followed by a store load: import texts as
// the update and import code hands them over, and raw changeset bytes.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "FuzzSupport.h"
#include "store/ContentFilterStore.h"

namespace {

const std::filesystem::path& Pristine() {
    static const std::filesystem::path dir = [] {
        const auto d = dwfuzz::ScratchDir() / "pristine";
        std::filesystem::create_directories(d);
        const std::wstring folder = dwfuzz::WinPath(d) + L"\\";
        for (const wchar_t* name : {L"s.db", L"c.db"}) {
            brenhall::DvDbFile db(folder + name, brenhall::DbCodecKey());
            db.Create();
            db.ImportPhrasesFromString(L"0\n1\tword\t10\t10\t5\n");
            db.ImportRegexFiltersFromString(L"0\n1\tabc\t05\n");
        }
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    dwfuzz::Input in(data, size);
    const std::uint8_t op = in.Byte();
    const std::string payload(in.Rest());
    const auto work = dwfuzz::ScratchDir() / "work";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    for (const char* name : {"s.db", "c.db"})
        std::filesystem::copy_file(Pristine() / name, work / name,
                                   std::filesystem::copy_options::overwrite_existing);
    const std::wstring folder = dwfuzz::WinPath(work) + L"\\";
    try {
        brenhall::ContentFilterStore store(folder);
        store.Open();
        brenhall::DvDbFile& db = (op & 0x80) ? store.GetClientDb() : store.GetSystemDb();
        switch (op % 5) {
            case 0:
                db.ImportHashFromString(payload);
                break;
            case 1:
                db.ImportPhrasesFromString(dwfuzz::WideFromBytes(payload));
                break;
            case 2:
                db.ImportRegexFiltersFromString(dwfuzz::WideFromBytes(payload));
                break;
            case 3:
                db.ApplyChangeset(payload);
                break;
            default: {
                brenhall::ClientImportResults results;
                const std::wstring wide = dwfuzz::WideFromBytes(payload);
                store.GetClientDb().ReplaceClientFilters(payload, wide, wide, 7, results);
                break;
            }
        }
        store.LoadMemoryData();
        const std::string page = "<head><title>t</title></head>a word here abc";
        brenhall::CategoryStates states{};
        states[5] = brenhall::kStateBlock;
        (void)store.AnalyzeBody(page.data(), page.size(), "utf-8", states);
        (void)store.Classify("example.com/", "example.com", "/", "", states);
    } catch (const std::exception&) {
        // Import format errors throw; a database the input broke may refuse to load.
    }
    return 0;
}
