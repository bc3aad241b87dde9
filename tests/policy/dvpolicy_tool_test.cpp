// The operator tool against the library: files it writes load in the service's classes,
// and its answers for a user are the library's.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <brenhall/Text.h>
#include <dwplatform/testing_sessions.h>

#include "PolicyTestSupport.h"
#include "policy/WindowsUserSettings.h"

namespace {

// Runs the tool with its standard input from a file of the test's own folder (cases run
// in parallel); returns the exit status.
int RunToolIn(const std::string& folder, const std::string& arguments, const std::string& input,
              std::string& output) {
    const std::string inputFile = folder + "/dvpolicy_input.json";
    std::ofstream(inputFile, std::ios::binary) << input;
    const std::string command =
        std::string(DVPOLICY_PATH) + " " + arguments + " < " + inputFile + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    output.clear();
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

class DvPolicyTool : public policytest::PolicyMachine {
protected:
    std::string UnixDbDir() const { return root_->UnixPath(policytest::kDbDir); }
    int RunTool(const std::string& arguments, const std::string& input, std::string& output) const {
        return RunToolIn(root_->Root().string(), arguments, input, output);
    }
};

TEST_F(DvPolicyTool, JsonFileJsonRoundTrip) {
    struct Case {
        int number;
        const char* json;
    };
    const Case cases[] = {
        {8, R"({"items": [{"id": "WebCatAccess", "value": "2", "items": ["10", "11"]}]})"},
        {10, R"({"items": [{"id": "R", "name": "Kids \u00e9", "role_type": "WINDOWS_USERS",
                 "permissions": [{"id": "UserAppAccess", "value": "4:desk"}]}]})"},
        {18, R"({"items": [{"id": "f", "filter_type": "PATH_FILTER", "categories_id": ["c1", "c2"],
                 "data": "{\"path\": \"C:\\\\Games\\\\*\"}"}]})"},
        {1,
         R"({"items": [{"id": "u1", "from_version": "4294967303", "changeset": "AAEC/w==", "sql_before": "x"}]})"},
        {6, R"({"items": []})"},
    };
    std::int64_t version = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        std::string out;
        ASSERT_EQ(RunTool("write " + Quote(UnixDbDir()) + " " + std::to_string(c.number) + " " +
                              std::to_string(++version),
                          c.json, out),
                  0);
        auto expected = dvpolicy::NewCollectionMessage(c.number);
        dvpolicy::MessageFromJson(c.json, *expected);

        // The library reads what the tool wrote.
        std::int64_t stored = 0;
        const auto read =
            dvpolicy::ReadCollectionFile(policytest::CollectionPath(c.number), c.number, stored);
        EXPECT_EQ(stored, version);
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*read, *expected));

        // And the dump gives the same collection back, from a Windows path.
        const std::string file = brenhall::WStringToString(policytest::CollectionPath(c.number), CP_UTF8);
        ASSERT_EQ(RunTool("dump " + Quote(file), "", out), 0);
        const auto dumped = nlohmann::json::parse(out);
        EXPECT_EQ(dumped["number"], c.number);
        EXPECT_EQ(dumped["version"], version);
        auto back = dvpolicy::NewCollectionMessage(c.number);
        dvpolicy::MessageFromJson(dumped["collection"].dump(), *back);
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*back, *expected));
    }
}

TEST_F(DvPolicyTool, RefusesWhatItCannotWrite) {
    std::string out;
    EXPECT_EQ(RunTool("write " + Quote(UnixDbDir()) + " 3 1", "{}", out), 2);  // no collection 3
    EXPECT_NE(RunTool("write " + Quote(UnixDbDir()) + " 8 1", R"({"items": [{"nope": 1}]})", out), 0);
    EXPECT_NE(RunTool("write " + Quote(UnixDbDir()) + " 8 1", "not json", out), 0);
    EXPECT_FALSE(brenhall::FileExists(policytest::CollectionPath(8)));
    // Numbers are numbers: nothing is taken as 0.
    for (const char* args : {" 8 notanumber", " 8x 1", " 8 1.5", " '' 1", " 8 99999999999999999999"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(RunTool("write " + Quote(UnixDbDir()) + args, "{}", out), 2);
        EXPECT_FALSE(brenhall::FileExists(policytest::CollectionPath(8)));
    }
    EXPECT_EQ(RunTool("--device-type two resolve " + Quote(UnixDbDir()) + " D U 1", "", out), 2);
    EXPECT_EQ(RunTool("resolve " + Quote(UnixDbDir()) + " D U one", "", out), 2);
    EXPECT_EQ(RunTool("--help", "", out), 0);
    EXPECT_NE(out.find("check-app"), std::string::npos);
}

// The error texts say what is wrong: a number that names no collection, a name without
// one, and a platform root that does not exist (never made by the tool).
TEST_F(DvPolicyTool, ErrorsNameTheCollectionNumberAndTheMissingRoot) {
    const std::string missingRoot = (root_->Root() / "no-such-root").string();
    const std::string env = "DW_PLATFORM_ROOT=" + Quote(missingRoot) + " ";
    const struct {
        std::string arguments;
        int code;
        std::string message;
    } cases[] = {
        {"dump " + Quote(UnixDbDir() + "/12.dat"), 2, "12 is not the number of a collection"},
        {"dump " + Quote(UnixDbDir() + "/x.dat"), 2, "carries no collection number"},
        {"dump 'C:\\Nope\\8.dat'", 1, "(on the machine at " + root_->Root().string() + ")"},
        {env + DVPOLICY_PATH " write 'C:\\ProgramData\\DB' 8 1", 1,
         "the platform root " + missingRoot + " (DW_PLATFORM_ROOT) does not exist"},
        {env + DVPOLICY_PATH " resolve " + Quote(UnixDbDir()) + " CORP anna 1", 1,
         "the platform root " + missingRoot + " (DW_PLATFORM_ROOT) does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const std::string command =
            (c.arguments.rfind("DW_", 0) == 0 ? c.arguments : std::string(DVPOLICY_PATH) + " " + c.arguments) +
            " < /dev/null 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        const int status = pclose(pipe);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.code) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    EXPECT_FALSE(std::filesystem::exists(missingRoot));
}

TEST_F(DvPolicyTool, ResolveAndCheckAppAgreeWithTheLibrary) {
    dwplatform::testing::SetAdapters({});
    const std::pair<int, const char*> files[] = {
        {2, R"({"items": [{"id": "UserInetAccess", "default_value": "2"}]})"},
        {4, R"({"items": []})"},
        {6, R"({"items": []})"},
        {8, R"({"items": [{"id": "WebCatAccess", "value": "2", "items": ["10"]},
                         {"id": "DefaultsWebCatAccess", "value": "1"}]})"},
        {10, R"({"items": [{"id": "R", "name": "Kids", "role_type": "WINDOWS_USERS",
                  "permissions": [{"id": "UserAppAccess", "value": "6:white"}]}]})"},
        {11, R"({"items": [{"identy": "corp\\anna", "role_id": "R"}]})"},
        {17, R"({"items": [{"id": "white", "category_type": "APP_WHITE_LIST", "roles": ["R"]},
                          {"id": "black", "category_type": "APP_BLACK_LIST", "roles": ["R"]}]})"},
        {18,
         R"({"items": [{"id": "tools", "categories_id": ["white"], "data": "{\"path\": \"C:\\\\Tools\\\\*\"}"}]})"},
        {19,
         R"({"items": [{"id": "sys", "categories_id": ["0"], "data": "{\"path\": \"C:\\\\Windows\\\\**\"}"}]})"},
    };
    std::string out;
    for (const auto& [number, json] : files) {
        ASSERT_EQ(RunTool("write " + Quote(UnixDbDir()) + " " + std::to_string(number) + " 1", json, out), 0)
            << number;
    }
    ASSERT_TRUE(Api().LoadCollectionFiles());
    const auto settings = Api().GetUserSettings(L"CORP", L"Anna", 1);

    ASSERT_EQ(RunTool("resolve " + Quote(UnixDbDir()) + " CORP Anna 1", "", out), 0);
    std::vector<std::string> lines;
    brenhall::SplitLines(out, lines);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], settings->ToString());
    EXPECT_EQ(lines[1], "AppAccess: APP_USE_WHITE_LIST");
    EXPECT_EQ(lines[2], "InetAccess: INET_ALLOW");
    EXPECT_NE(out.find("Category 10: ALLOW\n"), std::string::npos);
    EXPECT_EQ(out.find("Category 11:"), std::string::npos);
    EXPECT_NE(out.find("AppWhiteList: " +
                       brenhall::WStringToString(settings->AppWhiteList.PathRulesToText(), CP_UTF8) + "\n"),
              std::string::npos);
    EXPECT_NE(out.find("SystemAppWhiteList: Id: sys C:\\WINDOWS\\**\n"), std::string::npos);

    const std::string paths[] = {"C:\\Tools\\a.exe", "C:\\Windows\\System32\\cmd.exe", "C:\\Games\\x.exe"};
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const AppCheckResult result = settings->CheckApp(brenhall::StringToWString(path, CP_UTF8));
        const std::string expected = "allowed=" + std::to_string(result.allowed ? 1 : 0) +
                                     " state=" + appfilter::StateName(result.state) +
                                     " rule=" + result.ruleId + "\n";
        ASSERT_EQ(RunTool("check-app " + Quote(UnixDbDir()) + " CORP Anna 1 " + Quote(path), "", out), 0);
        EXPECT_EQ(out, expected);
    }
    EXPECT_EQ(out, "allowed=0 state=APP_BLOCK_NOT_IN_WHITE_LIST rule=\n");
}

// The tool expands path macros as the service does on this machine, and refuses to give a
// verdict from a database folder that is not there or a collection it cannot read.
TEST_F(DvPolicyTool, MacrosAndUnreadableInputsAsTheService) {
    const std::pair<int, const char*> files[] = {
        {10, R"({"items": [{"id": "R", "name": "Kids", "role_type": "WINDOWS_USERS",
                  "permissions": [{"id": "UserAppAccess", "value": "5:black"}]}]})"},
        {11, R"({"items": [{"identy": "corp\\anna", "role_id": "R"}]})"},
        {17, R"({"items": [{"id": "black", "category_type": "APP_BLACK_LIST", "roles": ["R"]}]})"},
        {18, R"({"items": [
            {"id": "app", "categories_id": ["black"], "data": "{\"path\": \"{APP_DIR}\\\\*\"}"},
            {"id": "win", "categories_id": ["black"], "data": "{\"path\": \"{WIN_DIR}\\\\bad.exe\"}"}]})"},
    };
    std::string out;
    for (const auto& [number, json] : files) {
        ASSERT_EQ(RunTool("write " + Quote(UnixDbDir()) + " " + std::to_string(number) + " 1", json, out), 0)
            << number;
    }
    const std::string appDir = " --app-dir " + Quote("C:\\Program Files\\DravikWEB\\Filter");
    const struct {
        const char* path;
        const char* verdict;
    } cases[] = {
        {"C:\\Program Files\\DravikWEB\\Filter\\x.exe", "allowed=0 state=APP_BLOCK_BY_BLACK_LIST rule=app\n"},
        {"C:\\Windows\\bad.exe", "allowed=0 state=APP_BLOCK_BY_BLACK_LIST rule=win\n"},
        {"C:\\EVIL\\MALWARE.EXE", "allowed=1 state=APP_ALLOW_NOT_IN_BLACK_LIST rule=\n"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(RunTool("check-app" + appDir + " " + Quote(UnixDbDir()) + " CORP Anna 1 " + Quote(c.path),
                          "", out),
                  0);
        EXPECT_EQ(out, c.verdict) << c.path;
    }
    ASSERT_EQ(RunTool("resolve" + appDir + " " + Quote(UnixDbDir()) + " CORP Anna 1", "", out), 0);
    EXPECT_NE(
        out.find(
            "AppBlackList: Id: app C:\\PROGRAM FILES\\DRAVIKWEB\\FILTER\\*,Id: win C:\\WINDOWS\\BAD.EXE\n"),
        std::string::npos)
        << out;

    EXPECT_NE(RunTool("check-app " + Quote(UnixDbDir() + "/missing") + " CORP Anna 1 C:\\x.exe", "", out), 0);
    EXPECT_NE(RunTool("resolve " + Quote(UnixDbDir() + "/missing") + " CORP Anna 1", "", out), 0);
    std::ofstream(root_->UnixPath(policytest::kDbDir + L"18.dat"), std::ios::binary) << "not a container";
    EXPECT_NE(RunTool("check-app" + appDir + " " + Quote(UnixDbDir()) + " CORP Anna 1 C:\\x.exe", "", out),
              0);
    EXPECT_NE(RunTool("resolve" + appDir + " " + Quote(UnixDbDir()) + " CORP Anna 1", "", out), 0);
}

}  // namespace
