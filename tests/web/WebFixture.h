// A staged machine for the web road: the engine's machine (anna in session 2,
// bob in session 3, policy per test) with databases that know a few addresses,
// phrases, expressions and block-page templates, an engine that records the
// blocks it reports, and the network filter over the recording stand-in.
#pragma once

#include "EngineFixture.h"
#include "web/NetFilter.h"

#include <dwplatform/netfilter.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace webtest {

namespace nf = dwplatform::netfilter;
using enginetest::LogLines;

struct Blocked {
    DWORD pid = 0;
    std::string url;
    std::string title;
    int category = 0;
    int stateFlags = 0;
    bool lockFree = false;  // the engine lock could be taken by another thread meanwhile
};

class RecordingEngine : public FilteringEngine {
public:
    using FilteringEngine::FilteringEngine;

    void UrlBlocked(ProcessEntry process, const std::string& fullUrl, const std::string& title,
                    std::uint8_t category, std::int16_t stateFlags) override {
        Blocked b{process.pid, fullUrl, title, category, stateFlags, false};
        // Another thread must be able to take the engine lock while a block is reported.
        auto taken = std::make_shared<std::promise<void>>();
        std::future<void> done = taken->get_future();
        std::thread probe([this, taken] {
            brenhall::CriticalSectionLocker locker(&Lock());
            taken->set_value();
        });
        b.lockFree = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (b.lockFree) {
            probe.join();
        } else {
            probe.detach();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        blocked_.push_back(b);
    }
    std::vector<Blocked> TakeBlocked() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Blocked> out;
        out.swap(blocked_);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<Blocked> blocked_;
};

// Categories of the policy: 10 blocked, 20 allowed, everything else undecided.
// Category 50 is the strict category of the client database.
inline const char* const kDenyTemplate =
    "<p>DENY DV_DURL|DV_DUSERNAME|DV_DUSERDOMAIN|DV_DCATEGORYNO|DV_DSTATEFLAGS|DV_DWEIGHT|DV_DHPHRASESIDS|"
    "DV_DBPHRASESIDS|DV_DTIMESTAMP</p><a href=\"http://help.example/\">help</a> {APP_DIR}";
inline const char* const kStationTemplate = "<p>STATION DV_DURL|DV_DUSERNAME|DV_DSTATEFLAGS</p>";

class WebMachine : public enginetest::EngineMachine {
protected:
    void SetUp() override {
        EngineMachine::SetUp();
        nf::Reset();
        WriteDatabases(true);
        root.WriteFile(enginetest::kInstallDir + L"agent.cfgd",
                       R"({"DeviceType":1,"LastCustomerID":"cid-7","LastDeviceID":"dev 9"})");
        SetPolicy(0);
    }
    void TearDown() override {
        if (filter) filter->Done();
        nf::Reset();
        filter.reset();
        engine.reset();
        EngineMachine::TearDown();
    }

    void WriteDatabases(bool templates) {
        storetest::DbBuilder s(enginetest::kDbDir + L"s.db");
        s.Url("blocked.example", {10})
            .Url("allowed.example", {20})
            .Url("flag4.example", {20}, 4)
            .Url("nocheckroot.example", {30}, 1)
            .Url("nocheckdomain.example", {30}, 2)
            .Url("google.someproxy.example", {10})
            .Url("google.de", {10})
            .Url("google.co.uk", {10})
            .Url("google.bad.com", {10})
            .Phrase(1, L"forbidden", 90, 90, 10)
            .Regex(1, L"sysregex", {20})
            .ContentType(1, ".exe", {10})
            .Text("bhhosts", "dravikweb.example")
            .Text("bhhostsmacros", "DV_DID;DV_CID;DV_NOT_SET")
            .Text("webbrowsers", "chrome.exe;firefox.exe")
            .Version("db", 1)
            .Version("scheme", 3);
        if (templates) s.Text("template_deny", kDenyTemplate).Text("template_denystation", kStationTemplate);
        s.Write();
        storetest::DbBuilder c(enginetest::kDbDir + L"c.db");
        c.Url("custallow.example", {20})
            .Url("dravikweb.example", {20})
            .Url("strict.example", {50})
            .Regex(1, L"custregex", {20})
            .Regex(2, L"strictre", {50})
            .Version("db", 0)
            .Version("scheme", 3);
        c.Write();
    }

    // anna's role: internet state, strict category and search-engine flags. Reloads a
    // running engine (signal 1).
    void SetPolicy(int inet, int strictCategory = 0, int searchFlags = 0) {
        dwpb::PermissionDescriptionsCollection descriptions;
        Write(2, descriptions);
        // No content-filters collection: the client database stays as written.
        std::filesystem::remove(root.UnixPath(enginetest::kDbDir + L"4.dat"));
        Write(6, dwpb::DevicesCollection());
        dwpb::SettingsCollection settings;
        auto group = [&](const std::string& id, const std::string& value, std::vector<std::string> items) {
            auto* s = settings.add_items();
            s->set_id(id);
            s->set_value(value);
            for (const auto& i : items) s->add_items(i);
        };
        group("DefaultsWebCatAccess", "0", {});
        group("WebCatAccess", "1", {"10"});
        group("WebCatAccess", "2", {"20"});
        Write(8, settings);
        dwpb::RolesCollection roles;
        auto* role = roles.add_items();
        role->set_id("kids");
        role->set_name("Kids");
        role->set_role_type(dwpb::WINDOWS_USERS);
        for (const auto& [id, value] :
             std::vector<std::pair<std::string, int>>{{"UserInetAccess", inet},
                                                      {"UserInetStrictCategory", strictCategory},
                                                      {"UserSearchEnginesFlag", searchFlags}}) {
            auto* p = role->add_permissions();
            p->set_id(id);
            p->set_value(std::to_string(value));
        }
        Write(10, roles);
        dwpb::RoleUsersCollection users;
        auto* u = users.add_items();
        u->set_identy("corp\\anna");
        u->set_role_id("kids");
        Write(11, users);
        if (engine) engine->OnSignal(1);
    }

    // An internet state the policy cannot express (3): set on the user's shared
    // settings object, which the next reload rewrites.
    void ForceRoleInetAccess(DWORD pid, int state) {
        brenhall::CriticalSectionLocker locker(&engine->Lock());
        ProcessEntry p;
        ASSERT_TRUE(engine->GetOrAddProcess(pid, p));
        p.settings->roleInetAccess = state;
    }

    void Start(bool logEnabled = true) {
        engine = std::make_unique<RecordingEngine>(enginetest::kAppDir, enginetest::kDataDir, logEnabled);
        filter = std::make_unique<NetFilter>(enginetest::kAppDir, logEnabled);
        filter->SetEngine(engine.get());
        ASSERT_TRUE(filter->Initialize());
    }

    // Announces and establishes an outgoing connection to 192.0.2.1:port; the
    // written flag.
    std::uint32_t Connect(nfapi::ENDPOINT_ID id, DWORD pid, std::uint16_t port = 80) {
        nfapi::NF_TCP_CONN_INFO info =
            nf::MakeTcpConnInfo(pid, nfapi::NF_D_OUT, 0x0100007F, 50000, 0x010200C0, port);
        info.filteringFlag = 0x12;
        nf::RaiseTcpConnectRequest(id, info);
        nf::RaiseTcpConnected(id, info);
        return info.filteringFlag;
    }
    void Close(nfapi::ENDPOINT_ID id, DWORD pid) {
        nfapi::NF_TCP_CONN_INFO info =
            nf::MakeTcpConnInfo(pid, nfapi::NF_D_OUT, 0x0100007F, 50000, 0x010200C0, 80);
        nf::RaiseTcpClosed(id, info);
    }
    int Tls(nfapi::ENDPOINT_ID id, const std::string& host) {
        ProtocolFilters::PFObject* o =
            nf::MakeObject(ProtocolFilters::OT_SSL_HANDSHAKE_OUTGOING, {host + std::string(1, '\0')});
        const auto result = nf::RaiseDataPartAvailable(id, o);
        o->free();
        return result ? static_cast<int>(*result) : -1;
    }

    // What one event posted.
    template <typename F>
    std::vector<nf::PostedObject> Posted(F&& raise) {
        const std::size_t before = nf::Snapshot().posted.size();
        raise();
        std::vector<nf::PostedObject> all = nf::Snapshot().posted;
        return std::vector<nf::PostedObject>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
    // A whole request: request line, header lines (each without CR LF), body.
    std::vector<nf::PostedObject> Request(nfapi::ENDPOINT_ID id, const std::string& line,
                                          const std::vector<std::string>& header,
                                          const std::string& body = "") {
        std::string h;
        for (const auto& field : header) h += field + "\r\n";
        ProtocolFilters::PFObject* o =
            nf::MakeObject(ProtocolFilters::OT_HTTP_REQUEST, {line + "\r\n", h + "\r\n", body});
        auto posted = Posted([&] { nf::RaiseDataAvailable(id, o); });
        o->free();
        return posted;
    }
    std::vector<nf::PostedObject> Response(nfapi::ENDPOINT_ID id, const std::vector<std::string>& header,
                                           const std::string& body) {
        std::string h;
        for (const auto& field : header) h += field + "\r\n";
        ProtocolFilters::PFObject* o =
            nf::MakeObject(ProtocolFilters::OT_HTTP_RESPONSE, {"HTTP/1.1 200 OK\r\n", h + "\r\n", body});
        auto posted = Posted([&] { nf::RaiseDataAvailable(id, o); });
        o->free();
        return posted;
    }
    // A response's header part: the result, and what it posted.
    int ResponsePart(nfapi::ENDPOINT_ID id, const std::vector<std::string>& header,
                     std::vector<nf::PostedObject>* posted = nullptr) {
        std::string h;
        for (const auto& field : header) h += field + "\r\n";
        ProtocolFilters::PFObject* o =
            nf::MakeObject(ProtocolFilters::OT_HTTP_RESPONSE, {"HTTP/1.1 200 OK\r\n", h + "\r\n"});
        int result = -1;
        auto p = Posted([&] {
            const auto r = nf::RaiseDataPartAvailable(id, o);
            result = r ? static_cast<int>(*r) : -1;
        });
        o->free();
        if (posted) *posted = p;
        return result;
    }

    ConnectionEntry Entry(nfapi::ENDPOINT_ID id) {
        ConnectionEntry e;
        EXPECT_TRUE(engine->FindConnection(static_cast<std::int64_t>(id), e));
        return e;
    }

    std::unique_ptr<RecordingEngine> engine;
    std::unique_ptr<NetFilter> filter;
};

// The outcome of one request as the client sees it.
struct Outcome {
    enum Kind { Passed, Redirected, Denied, Station, NotFoundEmpty, Other } kind = Other;
    std::string location;             // Redirected
    std::vector<std::string> values;  // Denied: the nine values; Station: url, user, flags
    std::string header;               // Passed: the posted header
};

inline Outcome Read(const std::vector<nf::PostedObject>& posted) {
    Outcome o;
    if (posted.size() != 1) return o;
    const nf::PostedObject& p = posted[0];
    if (p.type == ProtocolFilters::OT_HTTP_REQUEST) {
        o.kind = Outcome::Passed;
        o.header = p.streams.size() > 1 ? p.streams[1] : "";
        return o;
    }
    const std::string status = p.streams.empty() ? "" : p.streams[0];
    const std::string body = p.streams.size() > 2 ? p.streams[2] : "";
    if (status == "HTTP/1.1 302 Moved Temporarily\r\n") {
        o.kind = Outcome::Redirected;
        const std::string h = p.streams[1];
        const std::size_t at = h.find("Location: ");
        o.location = h.substr(at + 10, h.find("\r\n", at) - at - 10);
        return o;
    }
    if (status != "HTTP/1.1 404 Not Found\r\n") return o;
    auto split = [](const std::string& text) {
        std::vector<std::string> parts;
        std::size_t pos = 0;
        while (true) {
            const std::size_t bar = text.find('|', pos);
            parts.push_back(text.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
            if (bar == std::string::npos) break;
            pos = bar + 1;
        }
        return parts;
    };
    auto between = [&](const std::string& start) {
        const std::size_t a = body.find(start);
        const std::size_t b = body.find("</p>");
        return body.substr(a + start.size(), b - a - start.size());
    };
    if (body.empty()) {
        o.kind = Outcome::NotFoundEmpty;
    } else if (body.compare(0, 8, "<p>DENY ") == 0) {
        o.kind = Outcome::Denied;
        o.values = split(between("<p>DENY "));
    } else if (body.compare(0, 11, "<p>STATION ") == 0) {
        o.kind = Outcome::Station;
        o.values = split(between("<p>STATION "));
    }
    return o;
}

}  // namespace webtest
