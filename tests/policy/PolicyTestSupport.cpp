#include "PolicyTestSupport.h"

#include <easylogging++.h>

#include <filesystem>

#include "store/DvDbFile.h"

INITIALIZE_EASYLOGGINGPP

namespace policytest {

namespace {

// Quiet loggers: the suites look at results, not at log output.
class QuietLogs : public ::testing::Environment {
public:
    void SetUp() override {
        el::Configurations config;
        config.setToDefault();
        config.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
        config.setGlobally(el::ConfigurationType::ToFile, "false");
        el::Loggers::setDefaultConfigurations(config, true);
    }
};

const auto* const kQuietLogs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

}  // namespace

std::wstring CollectionPath(int number) {
    return kDbDir + std::to_wstring(number) + L".dat";
}

void PolicyMachine::SetUp() {
    root_ = std::make_unique<dwplatform::testing::ScopedPlatformRoot>();
    std::filesystem::create_directories(root_->UnixPath(kDbDir));
    brenhall::DvDbFile systemDb(kDbDir + L"s.db");
    ASSERT_TRUE(systemDb.Create()) << systemDb.GetLastError();
    // The store refuses a system database without phrases.
    ASSERT_TRUE(systemDb.ImportPhrasesFromString(L"0\n1\tsystemword\t1\t1\t1\n")) << systemDb.GetLastError();
}

void PolicyMachine::TearDown() {
    api_.reset();
    store_.reset();
    root_.reset();
}

void PolicyMachine::Write(int number, const google::protobuf::Message& collection,
                          std::int64_t version) const {
    dvpolicy::WriteCollection(kDbDir, number, collection, version);
}

brenhall::ContentFilterStore& PolicyMachine::OpenStore() {
    if (!store_) {
        store_ = std::make_unique<brenhall::ContentFilterStore>(kDbDir);
        store_->Open();
    }
    return *store_;
}

ApiCollections& PolicyMachine::Api(std::int32_t deviceType, bool logEnabled) {
    if (!api_) {
        if (!store_) store_ = std::make_unique<brenhall::ContentFilterStore>(kDbDir);
        api_ = std::make_unique<ApiCollections>(kDbDir, *store_, macros_, deviceType, logEnabled);
    }
    return *api_;
}

}  // namespace policytest
