// Names of the proxy face's servers: the simulated hosts file, read once per
// version of the file, and what ResolveHost makes of it.
#include "proxy_net.h"

#include <dwplatform/testing.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using dwplatform::netfilter::detail::LookupHostsFile;
using dwplatform::netfilter::detail::ResolveHost;

constexpr const wchar_t* kHosts = L"C:\\Windows\\System32\\drivers\\etc\\hosts";

class HostsFile : public ::testing::Test {
protected:
    // Rewrites the file in place: same inode, and often the same size and times.
    void Overwrite(const std::string& text) const {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    }
    // Writes a new file and renames it over the old one, as editors do.
    void Replace(const std::string& text) const {
        const std::string temporary = path_ + ".new";
        std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(::rename(temporary.c_str(), path_.c_str()), 0);
    }
    std::optional<std::string> Lookup(const std::string& name) const { return LookupHostsFile(path_, name); }

    dwplatform::testing::ScopedPlatformRoot root_;
    std::string path_ = root_.WriteFile(kHosts, "");
};

TEST_F(HostsFile, LinesNamesAndComments) {
    Overwrite(
        "# comment line 10.0.0.1 commented.test\n"
        "127.0.0.2\tfirst.test   Alias.Test # 10.0.0.9 trailing.test\r\n"
        "   \n"
        "127.0.0.3 first.test second.test\n"
        "::1 six.test\n"
        "lonely-address\n"
        "127.0.0.4 last.test");  // no final line end
    struct Case {
        const char* name;
        std::optional<std::string> address;
    };
    for (const Case& c : {Case{"first.test", "127.0.0.2"},  // the first line naming it wins
                          Case{"FIRST.TEST", "127.0.0.2"}, Case{"alias.test", "127.0.0.2"},
                          Case{"second.test", "127.0.0.3"}, Case{"six.test", "::1"},
                          Case{"last.test", "127.0.0.4"}, Case{"commented.test", std::nullopt},
                          Case{"trailing.test", std::nullopt}, Case{"lonely-address", std::nullopt},
                          Case{"127.0.0.2", std::nullopt}, Case{"absent.test", std::nullopt}}) {
        EXPECT_EQ(Lookup(c.name), c.address) << c.name;
    }
}

TEST_F(HostsFile, OnlyTheFirst100000LinesCount) {
    std::string text;
    for (int i = 0; i < 99999; ++i) text += "# filler\n";
    text += "127.0.0.5 line100000.test\n127.0.0.6 line100001.test\n";
    Overwrite(text);
    EXPECT_EQ(Lookup("line100000.test"), "127.0.0.5");
    EXPECT_EQ(Lookup("line100001.test"), std::nullopt);
}

// Every kind of change is seen by the very next lookup, also one that leaves the
// size (and, written at once, the times) as they were.
TEST_F(HostsFile, ChangedFileIsSeenAtOnce) {
    Overwrite("127.0.0.2 moving.test\n");
    EXPECT_EQ(Lookup("moving.test"), "127.0.0.2");
    Overwrite("127.0.0.3 moving.test\n");
    EXPECT_EQ(Lookup("moving.test"), "127.0.0.3");
    Replace("127.0.0.4 moving.test\n");
    EXPECT_EQ(Lookup("moving.test"), "127.0.0.4");
    Overwrite("127.0.0.4 moving.test other.test\n");
    EXPECT_EQ(Lookup("other.test"), "127.0.0.4");
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    EXPECT_EQ(Lookup("moving.test"), std::nullopt);
    Replace("127.0.0.5 moving.test\n");
    EXPECT_EQ(Lookup("moving.test"), "127.0.0.5");
}

// A file that has not changed for a while is still checked on every lookup.
TEST_F(HostsFile, SettledFileChangedLaterIsSeen) {
    Overwrite("127.0.0.2 settled.test\n");
    // A file changed within the last tenth of a second is read again on every
    // lookup (a change in the same clock tick would leave its times as they
    // were); this one is older, so the table read from it is kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Lookup("settled.test"), "127.0.0.2");
    EXPECT_EQ(Lookup("settled.test"), "127.0.0.2");
    Overwrite("127.0.0.3 settled.test\n");  // same size
    EXPECT_EQ(Lookup("settled.test"), "127.0.0.3");
}

TEST_F(HostsFile, ResolveHostUsesTheSimulatedFileThenTheSystem) {
    Overwrite("127.0.0.2 web.test\n::1 web6.test\n");
    sockaddr_storage address{};
    socklen_t length = 0;
    ASSERT_TRUE(ResolveHost("web.test", 8080, address, length));
    ASSERT_EQ(address.ss_family, AF_INET);
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    char text[INET6_ADDRSTRLEN] = "";
    EXPECT_STREQ(inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text), "127.0.0.2");
    EXPECT_EQ(ntohs(v4->sin_port), 8080);
    EXPECT_EQ(length, sizeof(sockaddr_in));

    ASSERT_TRUE(ResolveHost("WEB6.test", 443, address, length));
    ASSERT_EQ(address.ss_family, AF_INET6);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port), 443);

    Replace("127.0.0.9 web.test\n");
    ASSERT_TRUE(ResolveHost("web.test", 80, address, length));
    EXPECT_STREQ(inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text), "127.0.0.9");
    // "localhost" is not in the file: the system resolver answers.
    ASSERT_TRUE(ResolveHost("localhost", 80, address, length));

    // The file goes, and comes back in folders named in other letter cases: found
    // there, as on Windows.
    std::filesystem::remove_all(std::filesystem::path(path_).parent_path().parent_path());
    EXPECT_FALSE(ResolveHost("web.test", 80, address, length));
    const auto folder = root_.DriveC() / "Windows" / "System32" / "Drivers" / "ETC";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "HOSTS") << "127.0.0.7 web.test\n";
    ASSERT_TRUE(ResolveHost("web.test", 80, address, length));
    EXPECT_STREQ(inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text), "127.0.0.7");
}

// Lookups from many threads while the file changes between two versions: every
// answer belongs to one version or the other, and the last version is what all
// threads see once the writer stops.
TEST_F(HostsFile, ConcurrentLookupsWhileTheFileChanges) {
    auto version = [](int v) {
        std::string text;
        for (int i = 0; i < 200; ++i)
            text += "127.0." + std::to_string(v) + "." + std::to_string(i % 250) + " host" + std::to_string(i) +
                    ".test\n";
        return text;
    };
    const std::string a = version(1), b = version(2);
    Replace(a);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            for (int i = t; !stop.load(); i = (i + 7) % 200) {
                const auto answer = Lookup("host" + std::to_string(i) + ".test");
                const std::string tail = "." + std::to_string(i % 250);
                if (!answer || (*answer != "127.0.1" + tail && *answer != "127.0.2" + tail)) ++wrong;
            }
        });
    }
    for (int round = 0; round < 200; ++round) Replace(round % 2 ? a : b);
    Replace(b);
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    std::vector<std::thread> after;
    for (int t = 0; t < 8; ++t)
        after.emplace_back([&, t] {
            if (Lookup("host" + std::to_string(t) + ".test") != "127.0.2." + std::to_string(t)) ++wrong;
        });
    for (auto& r : after) r.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
