#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>

#include <brenhall/Crypto.h>
#include <brenhall/DvTxtFile.h>

#include "policy/PolicyCollections.h"
#include "PolicyTestSupport.h"

namespace {

using policytest::CollectionPath;

enum class Prior { kNone, kVersion3, kVersion0 };
enum class File { kMissing, kGood, kStoredMinusOne, kEmptyBody, kUnparsableBody, kBadHeader, kBadPayload };

struct LoadCase {
    const char* name;
    Prior prior;
    File file;
    std::int64_t fileVersion;
    bool mustExist;
    bool result;
    bool loaded;
    std::int64_t version;  // checked when loaded
    int items;
};

class CollectionLoad : public policytest::PolicyMachine {
protected:
    static dwpb::SettingsCollection Groups(int count) {
        dwpb::SettingsCollection c;
        for (int i = 0; i < count; ++i) {
            auto* g = c.add_items();
            g->set_id("G" + std::to_string(i));
            g->set_value("1");
        }
        return c;
    }

    void WriteBody(const std::string& body, std::int64_t version) const {
        brenhall::DvTxtFile file(CollectionPath(8));
        file.Write(body.data(), static_cast<std::uint32_t>(body.size()), version);
    }

    void Stage(File kind, std::int64_t version) const {
        const std::string unix = root_->UnixPath(CollectionPath(8));
        switch (kind) {
            case File::kMissing:
                std::filesystem::remove(unix);
                break;
            case File::kGood:
                Write(8, Groups(5), version);
                break;
            case File::kStoredMinusOne: {
                // Our writer takes -1 as "one more", but a file from elsewhere can carry it:
                // patch the header's version text and its checksum.
                Write(8, Groups(5), version);
                std::fstream f(unix, std::ios::in | std::ios::out | std::ios::binary);
                char header[brenhall::DvTxtFile::kHeaderSize];
                f.read(header, sizeof header);
                std::memset(header + 6, 0, 20);
                std::memcpy(header + 6, "-1", 2);
                const std::string digest = brenhall::Sha1Digest(header, 106);
                std::memcpy(header + 106, digest.data(), digest.size());
                f.seekp(0);
                f.write(header, sizeof header);
                break;
            }
            case File::kEmptyBody:
                WriteBody("", version);
                break;
            case File::kUnparsableBody:
                WriteBody("\xff\xff\xff\xff", version);
                break;
            case File::kBadHeader: {
                Write(8, Groups(5), version);
                std::fstream f(unix, std::ios::in | std::ios::out | std::ios::binary);
                f.seekp(10);
                f.put('\x7f');  // inside the header: its checksum no longer holds
                break;
            }
            case File::kBadPayload:
                Write(8, Groups(5), version);
                // A payload that is no whole number of cipher blocks cannot be decrypted.
                std::filesystem::resize_file(unix, brenhall::DvTxtFile::kHeaderSize + 7);
                break;
        }
    }
};

TEST_F(CollectionLoad, StateMachine) {
    const LoadCase cases[] = {
        {"fresh file", Prior::kNone, File::kGood, 5, true, true, true, 5, 5},
        {"fresh file at version 0 is read", Prior::kNone, File::kGood, 0, true, true, true, 0, 5},
        {"stored version -1 is a version like any", Prior::kNone, File::kStoredMinusOne, 9, true, true, true,
         -1, 5},
        {"new version replaces", Prior::kVersion3, File::kGood, 4, true, true, true, 4, 5},
        {"unchanged version reads no body", Prior::kVersion3, File::kBadPayload, 3, true, true, true, 3, 2},
        {"missing optional, never loaded", Prior::kNone, File::kMissing, 0, false, true, false, 0, 0},
        {"missing optional keeps content", Prior::kVersion3, File::kMissing, 0, false, true, true, 3, 2},
        {"missing mandatory, never loaded", Prior::kNone, File::kMissing, 0, true, false, false, 0, 0},
        {"missing mandatory after version 3", Prior::kVersion3, File::kMissing, 0, true, false, true, 3, 2},
        {"missing mandatory after version 0", Prior::kVersion0, File::kMissing, 0, true, true, true, 0, 2},
        {"bad header checksum", Prior::kVersion3, File::kBadHeader, 4, true, false, true, 3, 2},
        {"payload that does not decrypt", Prior::kVersion3, File::kBadPayload, 4, true, false, true, 3, 2},
        {"empty payload is an empty collection", Prior::kVersion3, File::kEmptyBody, 4, true, true, true, 4,
         0},
        {"body that does not parse keeps all", Prior::kVersion3, File::kUnparsableBody, 4, true, false, true,
         3, 2},
        {"body that does not parse, fresh", Prior::kNone, File::kUnparsableBody, 4, true, false, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(root_->UnixPath(CollectionPath(8)));
        pbcollections::SettingsCollection settings(CollectionPath(8), false);
        if (c.prior != Prior::kNone) {
            Write(8, Groups(2), c.prior == Prior::kVersion3 ? 3 : 0);
            ASSERT_TRUE(settings.Load(true));
        }
        Stage(c.file, c.fileVersion);
        EXPECT_EQ(settings.Load(c.mustExist), c.result);
        EXPECT_EQ(settings.IsLoaded(), c.loaded);
        if (c.loaded) {
            EXPECT_EQ(settings.GetVersion(), c.version);
        }
        EXPECT_EQ(settings.Count(), c.items);
    }
}

// The container's error keeps its fixed text; how short the file is comes on a line of its own.
TEST_F(CollectionLoad, ShortFileIsLoggedWithItsSize) {
    using policytest::LogLines;
    root_->WriteFile(CollectionPath(8), "BH01 short");
    el::Helpers::installLogDispatchCallback<LogLines>("collection-load-lines");
    LogLines::Lines().clear();
    pbcollections::SettingsCollection settings(CollectionPath(8), false);
    EXPECT_FALSE(settings.Load(true));
    const std::vector<std::string> lines = LogLines::Lines();
    el::Helpers::uninstallLogDispatchCallback<LogLines>("collection-load-lines");
    LogLines::Lines().clear();
    const std::string path = dwplatform::WideToUtf8(CollectionPath(8));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "GetVersion File: " + path + ": exception: File Exception: " + path +
                             ": Can't read header: 0",
                         "File: " + path + ": 10 bytes, shorter than the 126-byte header",
                     }));
}

TEST_F(CollectionLoad, MinusOneIsHeldLikeAnyVersion) {
    Stage(File::kStoredMinusOne, 9);
    pbcollections::SettingsCollection settings(CollectionPath(8), false);
    ASSERT_TRUE(settings.Load(true));
    ASSERT_EQ(settings.GetVersion(), -1);
    // Same version again: no body is read, so a damaged payload goes unnoticed.
    std::filesystem::resize_file(root_->UnixPath(CollectionPath(8)), brenhall::DvTxtFile::kHeaderSize + 7);
    EXPECT_TRUE(settings.Load(true));
    EXPECT_EQ(settings.Count(), 5);
}

TEST_F(CollectionLoad, ItemsAreHandedOutAsCopies) {
    Write(8, Groups(2), 7);
    pbcollections::SettingsCollection settings(CollectionPath(8), false);
    ASSERT_TRUE(settings.Load(true));
    const auto first = settings.ItemAt(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id(), "G0");
    EXPECT_FALSE(settings.ItemAt(2));
    EXPECT_FALSE(settings.ItemAt(-1));
    // A later load does not change a copy already handed out.
    dwpb::SettingsCollection changed;
    changed.add_items()->set_id("NEW");
    Write(8, changed, 8);
    ASSERT_TRUE(settings.Load(true));
    EXPECT_EQ(first->id(), "G0");
    EXPECT_EQ(settings.ItemAt(0)->id(), "NEW");
}

struct PathFilterCase {
    const char* name;
    dwpb::AppFilterType type;
    const char* data;
    const char* path;  // null: no path filter
};

TEST(AppPathFilter, OnlyPathFiltersWithTheirOwnJson) {
    const PathFilterCase cases[] = {
        {"path filter", dwpb::PATH_FILTER, R"({"path": "{APP_DIR}\\a.exe"})", "{APP_DIR}\\a.exe"},
        {"empty object", dwpb::PATH_FILTER, "{}", ""},
        {"hash filter with valid JSON", dwpb::HASH_FILTER, R"({"path": "x"})", nullptr},
        {"unknown member", dwpb::PATH_FILTER, R"({"path": "x", "other": 1})", nullptr},
        {"not JSON", dwpb::PATH_FILTER, "C:\\a.exe", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dwpb::AppFilter filter;
        filter.set_filter_type(c.type);
        filter.set_data(c.data);
        const auto parsed = pbcollections::ParseAppPathFilter(std::make_shared<dwpb::AppFilter>(filter));
        ASSERT_EQ(parsed != nullptr, c.path != nullptr);
        if (parsed) {
            EXPECT_EQ(parsed->path(), c.path);
        }
    }
    EXPECT_FALSE(pbcollections::ParseAppPathFilter(std::shared_ptr<dwpb::AppFilter>()));
}

}  // namespace
