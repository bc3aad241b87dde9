// The browsers' policy lists: items under "1", "2", ... below HKEY_LOCAL_MACHINE.
#include "service/BrowserAddons.h"

#include <dwplatform/testing.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace {

const std::string kKey = "SOFTWARE\\Policies\\Test\\List";

using Values = std::map<std::string, std::string>;

void WriteValues(const std::string& key, const Values& values) {
    HKEY h = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
        ERROR_SUCCESS);
    for (const auto& [name, text] : values)
        RegSetValueExA(h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
    RegCloseKey(h);
}

// The list as the registry enumerates it; nullopt-like empty map with `exists` false when the key is missing.
Values ReadValues(const std::string& key, bool* exists = nullptr, std::vector<std::string>* order = nullptr) {
    Values values;
    HKEY h = nullptr;
    bool ok = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) == ERROR_SUCCESS;
    if (exists) *exists = ok;
    if (!ok) return values;
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD nameLength = sizeof name;
        BYTE data[1024];
        DWORD dataLength = sizeof data;
        DWORD type = 0;
        if (RegEnumValueA(h, i, name, &nameLength, nullptr, &type, data, &dataLength) != ERROR_SUCCESS) break;
        std::string text(reinterpret_cast<char*>(data), dataLength);
        if (!text.empty() && text.back() == '\0') text.pop_back();
        values[std::string(name, nameLength)] = text;
        if (order) order->push_back(std::string(name, nameLength));
    }
    RegCloseKey(h);
    return values;
}

class BrowserAddonsTest : public ::testing::Test {
protected:
    dwplatform::testing::ScopedPlatformRoot root;
};

TEST_F(BrowserAddonsTest, AddTakesTheFirstFreeNumberOrKeepsThePresentItem) {
    struct Case {
        const char* name;
        bool keyExists;
        Values before;
        Values after;
    } cases[] = {
        {"new key", false, {}, {{"1", "ours"}}},
        {"gap at 2", true, {{"1", "a"}, {"3", "c"}}, {{"1", "a"}, {"2", "ours"}, {"3", "c"}}},
        {"after 1 and 2", true, {{"1", "a"}, {"2", "b"}}, {{"1", "a"}, {"2", "b"}, {"3", "ours"}}},
        {"names not numbers", true, {{"x", "a"}, {"01", "b"}}, {{"x", "a"}, {"01", "b"}, {"1", "ours"}}},
        {"present under 7", true, {{"7", "ours"}, {"1", "a"}}, {{"7", "ours"}, {"1", "a"}}},
        {"same bytes only",
         true,
         {{"1", "ours "}, {"2", "OURS"}},
         {{"1", "ours "}, {"2", "OURS"}, {"3", "ours"}}},
        {"empty key", true, {}, {{"1", "ours"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kKey.c_str());
        if (c.keyExists) WriteValues(kKey, c.before);
        EXPECT_TRUE(AddPolicyListValue(kKey, "ours"));
        EXPECT_EQ(ReadValues(kKey), c.after);
    }
}

TEST_F(BrowserAddonsTest, RemoveDeletesTheFirstEqualValueOnly) {
    WriteValues(kKey, {{"1", "a"}, {"2", "ours"}, {"5", "ours"}, {"9", "b"}});
    std::vector<std::string> order;
    Values before = ReadValues(kKey, nullptr, &order);
    std::string first;
    for (const auto& name : order)
        if (before[name] == "ours") {
            first = name;
            break;
        }
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(RemovePolicyListValue(kKey, "ours"));
    Values expected = before;
    expected.erase(first);
    EXPECT_EQ(ReadValues(kKey), expected);
    EXPECT_TRUE(RemovePolicyListValue(kKey, "ours"));
    EXPECT_FALSE(RemovePolicyListValue(kKey, "ours"));  // none left
    EXPECT_EQ(ReadValues(kKey), (Values{{"1", "a"}, {"9", "b"}}));
    EXPECT_FALSE(RemovePolicyListValue("SOFTWARE\\Policies\\Test\\Missing", "ours"));
}

TEST_F(BrowserAddonsTest, InstallAndRemoveTryAllThreeLists) {
    const auto entries = BrowserPolicyEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].key, "SOFTWARE\\Policies\\Google\\Chrome\\ExtensionInstallForcelist");
    EXPECT_EQ(entries[1].key, "SOFTWARE\\Policies\\Mozilla\\Firefox\\Extensions\\Install");
    EXPECT_EQ(entries[2].key, "SOFTWARE\\Policies\\Mozilla\\Firefox\\Extensions\\Locked");
    WriteValues(entries[1].key, {{"1", "other add-on"}});

    // The first list cannot be written: the other two still are.
    dwplatform::testing::InjectFailure("RegCreateKeyExA", ERROR_ACCESS_DENIED, 1);
    EXPECT_FALSE(InstallBrowsersPlugins());
    bool exists = true;
    ReadValues(entries[0].key, &exists);
    EXPECT_FALSE(exists);
    EXPECT_EQ(ReadValues(entries[1].key), (Values{{"1", "other add-on"}, {"2", entries[1].item}}));
    EXPECT_EQ(ReadValues(entries[2].key), (Values{{"1", entries[2].item}}));
    EXPECT_TRUE(InstallBrowsersPlugins());
    EXPECT_TRUE(InstallBrowsersPlugins());  // nothing doubled
    EXPECT_EQ(ReadValues(entries[0].key), (Values{{"1", entries[0].item}}));

    // Removing: the first list's key is gone; the other two are still cleaned.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, entries[0].key.c_str());
    EXPECT_FALSE(RemoveBrowsersPlugins());
    EXPECT_EQ(ReadValues(entries[1].key), (Values{{"1", "other add-on"}}));
    EXPECT_EQ(ReadValues(entries[2].key), Values{});
}

}  // namespace
