// Policy collections from hostile decrypted bytes: each collection written into a valid
// container and loaded as the service loads it, its lookups, and the content-filter
// import texts built from a content-filters collection and imported into a client database.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <brenhall/DvTxtFile.h>

#include "FuzzSupport.h"
#include "policy/ApiCollections.h"
#include "policy/PolicyCollections.h"
#include "store/DvDbFile.h"

using namespace pbcollections;

namespace {

std::wstring WriteContainer(const std::string& body) {
    const auto path = dwfuzz::ScratchDir() / "collection.dat";
    std::filesystem::remove(path);
    const std::wstring winPath = dwfuzz::WinPath(path);
    brenhall::DvTxtFile file(winPath);
    file.Write(body.data(), static_cast<std::uint32_t>(body.size()), 1);
    return winPath;
}

brenhall::DvDbFile* ClientDb() {
    static brenhall::DvDbFile* db = [] {
        auto* d =
            new brenhall::DvDbFile(dwfuzz::WinPath(dwfuzz::ScratchDir() / "c.db"), brenhall::DbCodecKey());
        d->Create();
        return d;
    }();
    return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    dwfuzz::Input in(data, size);
    const std::uint8_t which = in.Byte();
    const std::string key = in.Piece();
    const std::string body(in.Rest());
    std::wstring path;
    try {
        path = WriteContainer(body);
    } catch (const std::exception&) {
        return 0;
    }
    switch (which % 5) {
        case 0: {
            SettingsCollection c(path, false);
            if (!c.Load(true)) break;
            (void)c.FindGroupsByPrefix(key);
            (void)c.GetValue(key, key, "d");
            (void)c.GetDefaultValue(key, "d");
            (void)c.GetWebCatAccess(static_cast<std::int32_t>(which));
            (void)c.GetWebCatAccessForRole(static_cast<std::int32_t>(which), key);
            (void)c.GetAppAccess(key);
            break;
        }
        case 1: {
            PermissionDescriptionsCollection c(path, false);
            if (!c.Load(true)) break;
            (void)c.GetDefaultValue(key, "d");
            (void)c.GetPermissionValue(key, "d", nullptr);
            break;
        }
        case 2: {
            AppFiltersCollection c(path, false);
            if (!c.Load(true)) break;
            for (int i = 0; i < c.Count(); ++i) (void)ParseAppPathFilter(c.ItemAt(i));
            break;
        }
        case 3: {
            RolesCollection c(path, false);
            if (!c.Load(true)) break;
            (void)c.FindById(key);
            break;
        }
        default: {
            ContentFiltersCollection c(path, false);
            if (!c.Load(true)) break;
            const auto texts = BuildContentFilterImportTexts(c.Collection(), nullptr, false);
            brenhall::ClientImportResults results;
            (void)ClientDb()->ReplaceClientFilters(texts.hashText, texts.phraseText, texts.regexText, 1,
                                                   results);
            break;
        }
    }
    return 0;
}
