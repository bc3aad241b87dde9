// Fixtures of the policy suites: a fresh machine with a database folder, and the
// collection writer shared with the operator tool.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <easylogging++.h>

#include <dwplatform/testing.h>

#include "policy/ApiCollections.h"
#include "store/ContentFilterStore.h"
#include "policy/MacroDictionary.h"
#include "PolicyFiles.h"

namespace policytest {

// The database folder of every fixture, on the simulated C: drive.
inline const std::wstring kDbDir = L"C:\\ProgramData\\DravikWEB\\Agent\\DB\\";

std::wstring CollectionPath(int number);

// A fresh platform root with an empty database folder and a new "s.db".
class PolicyMachine : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the collection file of that number; by default one version above the file's.
    void Write(int number, const google::protobuf::Message& collection, std::int64_t version = -1) const;
    // An "s.db" and a "c.db" opened by a store over the folder.
    brenhall::ContentFilterStore& OpenStore();
    // The ApiCollections of the folder (made on first use, over the store when opened).
    ApiCollections& Api(std::int32_t deviceType = 0, bool logEnabled = false);

    std::unique_ptr<dwplatform::testing::ScopedPlatformRoot> root_;
    std::unique_ptr<brenhall::ContentFilterStore> store_;
    brenhall::MacroDictionary macros_;
    std::unique_ptr<ApiCollections> api_;
};

// Collects the messages of every logger while installed.
class LogLines : public el::LogDispatchCallback {
public:
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }

protected:
    void handle(const el::LogDispatchData* data) override {
        Lines().push_back(data->logMessage()->message());
    }
};

}  // namespace policytest
