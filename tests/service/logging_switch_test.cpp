// The logging switch: which configuration file is loaded, what becomes of it,
// and where its log goes.
#include "service/ServiceLogging.h"

#include <dwplatform/testing.h>

#include <easylogging++.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

const std::wstring kAppDir = L"C:\\Program Files\\App\\";
const std::wstring kPlain = kAppDir + L"verbose-dwfilter.cfg";
const std::wstring kTilde = kPlain + L"~";

std::string ConfigWritingTo(const std::string& fileName) {
    return "* GLOBAL:\n"
           "   FORMAT = \"%msg\"\n"
           "   FILENAME = \"{APP_DIR}" +
           fileName +
           "\"\n"
           "   TO_FILE = true\n"
           "   TO_STANDARD_OUTPUT = false\n";
}

class LoggingSwitchTest : public ::testing::Test {
protected:
    dwplatform::testing::ScopedPlatformRoot root;
    ~LoggingSwitchTest() override { ApplyDefaultLogging(); }

    // Logs a line on a logger made before the switch and one made after it.
    void LogMarker(const std::string& marker) {
        el::Loggers::getLogger("service")->info("%v", marker);
        el::Loggers::getLogger("later-" + marker)->info("%v", marker + "-later");
        el::Loggers::flushAll();
    }
    std::string LogText(const std::string& fileName) {
        return root.ReadFile(kAppDir + std::wstring(fileName.begin(), fileName.end())).value_or("");
    }
};

TEST_F(LoggingSwitchTest, WhichFileIsLoadedAndWhatIsLeft) {
    el::Loggers::getLogger("service");
    struct Case {
        const char* name;
        bool plain, tilde;
        const char* unparsableText;  // instead of the plain file's configuration
        bool verbose;
        const char* logFile;  // "plain" or "tilde": where the marker lands; null: nowhere of ours
        bool plainLeft, tildeLeft;
    } cases[] = {
        {"none", false, false, nullptr, false, nullptr, false, false},
        {"plain only", true, false, nullptr, true, "plain", true, false},
        {"tilde only", false, true, nullptr, true, "tilde", false, false},
        {"both", true, true, nullptr, true, "tilde", true, false},
        {"unparsable", true, false, "this is { not a configuration\n::::\n", true, nullptr, true, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApplyDefaultLogging();
        std::filesystem::remove_all(root.UnixPath(kAppDir));
        std::filesystem::create_directories(root.UnixPath(kAppDir));
        // Names of their own each round: the logging library keeps its files open.
        const std::string suffix = std::to_string(++round) + ".log";
        if (c.plain)
            root.WriteFile(kPlain, c.unparsableText ? c.unparsableText : ConfigWritingTo("plain" + suffix));
        if (c.tilde) root.WriteFile(kTilde, ConfigWritingTo("tilde" + suffix));
        EXPECT_EQ(ApplyLoggingSwitch(kAppDir), c.verbose);
        const std::string marker = "marker" + std::to_string(round);
        LogMarker(marker);
        if (c.logFile) {
            EXPECT_NE(LogText(c.logFile + suffix).find(marker + "\n"), std::string::npos);
            EXPECT_NE(LogText(c.logFile + suffix).find(marker + "-later"), std::string::npos);
        }
        EXPECT_EQ(LogText("plain" + suffix).find(marker) != std::string::npos,
                  c.logFile && std::string(c.logFile) == "plain");
        EXPECT_EQ(root.ReadFile(kPlain).has_value(), c.plainLeft);
        EXPECT_EQ(root.ReadFile(kTilde).has_value(), c.tildeLeft);
    }
}

TEST_F(LoggingSwitchTest, NextStartAfterTheTildeFileLoadsThePlainOne) {
    root.WriteFile(kPlain, ConfigWritingTo("plain.log"));
    root.WriteFile(kTilde, ConfigWritingTo("tilde.log"));
    EXPECT_TRUE(ApplyLoggingSwitch(kAppDir));
    EXPECT_TRUE(ApplyLoggingSwitch(kAppDir));
    LogMarker("second-start");
    EXPECT_NE(LogText("plain.log").find("second-start"), std::string::npos);
    EXPECT_EQ(LogText("tilde.log").find("second-start"), std::string::npos);
}

TEST_F(LoggingSwitchTest, AppDirIsReplacedEverywhereInTheText) {
    // Two mentions: both replaced; the log lands in the program folder.
    root.WriteFile(
        kPlain,
        "* GLOBAL:\n   FORMAT = \"%msg\"\n   FILENAME = \"{APP_DIR}filter.log\"\n   TO_FILE = true\n"
        "   TO_STANDARD_OUTPUT = false\n"
        "* ERROR:\n   FILENAME = \"{APP_DIR}errors.log\"\n");
    EXPECT_TRUE(ApplyLoggingSwitch(kAppDir));
    el::Loggers::getLogger("service")->info("info line");
    el::Loggers::getLogger("service")->error("error line");
    el::Loggers::flushAll();
    EXPECT_NE(LogText("filter.log").find("info line"), std::string::npos);
    EXPECT_NE(LogText("errors.log").find("error line"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("{APP_DIR}filter.log"));
}

}  // namespace
