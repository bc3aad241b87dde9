// Connection events through the stand-in: the flag each internet state writes,
// unknown and own processes, the protocol filters of an established
// connection, closing, and the TLS decision.
#include "WebFixture.h"

#include <cstring>

namespace {

using namespace webtest;

class Connections : public WebMachine {};

// An IPv6 description to port 443 of 2001:db8::1.
nfapi::NF_TCP_CONN_INFO V6Info(DWORD pid, std::uint16_t port) {
    nfapi::NF_TCP_CONN_INFO info{};
    info.processId = pid;
    info.direction = nfapi::NF_D_OUT;
    info.ip_family = 23;
    const std::uint16_t family = 23;
    const std::uint8_t address[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(info.remoteAddress, &family, 2);
    info.remoteAddress[2] = static_cast<std::uint8_t>(port >> 8);
    info.remoteAddress[3] = static_cast<std::uint8_t>(port & 0xFF);
    std::memcpy(info.remoteAddress + 8, address, 16);
    std::memcpy(info.localAddress, &family, 2);
    return info;
}

TEST_F(Connections, FlagByInternetStateBrowserAndPort) {
    const DWORD browser = Stage(L"C:\\Apps\\chrome.exe");
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    Start();
    struct Port {
        const char* name;
        bool v6;
        std::uint16_t port;
    } ports[] = {{"80", false, 80}, {"443", false, 443}, {"25", false, 25}, {"v6 443", true, 443}};
    // Bits other than 1 and 2 (16 and 32 here) are kept; bit 2 starts set.
    const std::uint32_t before = 0x32;
    nfapi::ENDPOINT_ID id = 100;
    for (int state : {0, 1, 2, 4, 3}) {
        SetPolicy(state == 3 ? 0 : state);
        if (state == 3) ForceRoleInetAccess(browser, 3);
        for (DWORD pid : {browser, tool}) {
            for (const Port& p : ports) {
                SCOPED_TRACE("state " + std::to_string(state) + (pid == browser ? " browser " : " tool ") +
                             p.name);
                nfapi::NF_TCP_CONN_INFO info =
                    p.v6 ? V6Info(pid, p.port)
                         : nf::MakeTcpConnInfo(pid, nfapi::NF_D_OUT, 0x0100007F, 50000, 0x010200C0, p.port);
                info.filteringFlag = before;
                ASSERT_TRUE(nf::RaiseTcpConnectRequest(++id, info));
                const std::uint32_t flag = info.filteringFlag;
                const bool web = pid == browser || p.port == 80 || p.port == 443;
                std::uint32_t expected = 0x32;  // filtered
                if (state == 2) expected = 0x30;
                if (state == 1 && !web) expected = 0x31;
                EXPECT_EQ(flag, expected);
                ConnectionEntry e;
                ASSERT_TRUE(engine->FindConnection(static_cast<std::int64_t>(id), e));
                EXPECT_EQ(e.pid, pid);
                EXPECT_EQ(e.urlVerdict.state, 1);
                EXPECT_FALSE(e.isSsl);
            }
        }
    }
    const auto lines = LogLines::Take();
    EXPECT_TRUE(LogLines::Contains(lines, "to IP: '192.0.2.1:25', Result: 'INET_BLOCK'"));
    EXPECT_TRUE(LogLines::Contains(lines, "to IP: '[2001:db8::1]:443', Result: 'INET_STRICT'"));
    EXPECT_TRUE(LogLines::Contains(lines, "to IP: '192.0.2.1:80', Result: ''"));  // state 3 has no name
}

TEST_F(Connections, UnknownAndOwnProcesses) {
    Start();
    // A process that has gone before its connection is announced: blocked, nothing kept.
    nfapi::NF_TCP_CONN_INFO gone =
        nf::MakeTcpConnInfo(0x7FFFFFF0, nfapi::NF_D_OUT, 0x0100007F, 50000, 0x010200C0, 443);
    gone.filteringFlag = 0x32;
    nf::RaiseTcpConnectRequest(1, gone);
    const std::uint32_t goneFlag = gone.filteringFlag;
    EXPECT_EQ(goneFlag, 0x31u);
    EXPECT_EQ(engine->ConnectionCount(), 0u);
    EXPECT_TRUE(engine->ProcessIds().empty());
    EXPECT_TRUE(
        LogLines::Contains(LogLines::Take(), "NewConnection: Pid: 2147483632, is unknown! BLOCKING."));

    // This program counts as one of the product's own: a rule at the head passes
    // its later connections; the announced one keeps its flag.
    const DWORD self = GetCurrentProcessId();
    const std::size_t rulesBefore = nf::Snapshot().rules.size();
    EXPECT_EQ(Connect(2, self, 443), 0x12u);
    const nf::Record r = nf::Snapshot();
    ASSERT_EQ(r.rules.size(), rulesBefore + 1);
    // The rule is packed: its fields are copied out, never bound.
    const nfapi::NF_RULE head = r.rules.front();
    const std::int32_t protocol = head.protocol;
    const std::uint32_t processId = head.processId;
    const std::uint8_t direction = head.direction;
    const std::uint32_t flag = head.filteringFlag;
    EXPECT_EQ(protocol, 0);
    EXPECT_EQ(processId, self);
    EXPECT_EQ(direction, nfapi::NF_D_BOTH);
    EXPECT_EQ(flag, nfapi::NF_ALLOW);
    EXPECT_EQ(nf::MatchRule(6, self, nfapi::NF_D_OUT, 0x0100000A, 50001, 0x010200C0, 443), nfapi::NF_ALLOW);
    EXPECT_EQ(nf::MatchRule(6, self + 1, nfapi::NF_D_OUT, 0x0100000A, 50001, 0x010200C0, 443),
              nfapi::NF_FILTER | nfapi::NF_INDICATE_CONNECT_REQUESTS);
    EXPECT_TRUE(LogLines::Contains(LogLines::Take(), "NewConnection: Id: 2, Pid: " + std::to_string(self) +
                                                         ". IsBHProcess. Disable filtering"));
}

TEST_F(Connections, ProtocolFiltersOfEstablishedConnections) {
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    Start();
    using Added = std::vector<std::pair<int, std::uint32_t>>;
    auto filtersOf = [](nfapi::ENDPOINT_ID id) {
        Added added;
        for (const nf::AddedFilter& f : nf::Snapshot().filters) {
            if (f.id != id) continue;
            EXPECT_EQ(f.target, 3);
            EXPECT_EQ(f.baseType, 0);
            added.emplace_back(f.type, f.flags);
        }
        return added;
    };
    const Added outgoing = {{500, 0}, {100, 64}, {200, 64}};

    // Announced, outgoing and incoming.
    Connect(1, tool);
    EXPECT_EQ(filtersOf(1), outgoing);
    nfapi::NF_TCP_CONN_INFO in =
        nf::MakeTcpConnInfo(tool, nfapi::NF_D_IN, 0x0100007F, 8080, 0x010200C0, 50000);
    nf::RaiseTcpConnectRequest(2, in);
    nf::RaiseTcpConnected(2, in);
    EXPECT_EQ(filtersOf(2), (Added{{200, 64}}));

    // Unannounced: the verdict first, then the filters.
    nfapi::NF_TCP_CONN_INFO late =
        nf::MakeTcpConnInfo(tool, nfapi::NF_D_OUT, 0x0100007F, 50002, 0x010200C0, 80);
    late.filteringFlag = 0x10;
    nf::RaiseTcpConnected(3, late);
    const std::uint32_t lateFlag = late.filteringFlag;
    EXPECT_EQ(lateFlag, 0x12u);
    EXPECT_EQ(Entry(3).pid, tool);
    EXPECT_EQ(filtersOf(3), outgoing);
    EXPECT_TRUE(LogLines::Contains(LogLines::Take(), "tcpConnected: Id: 3, Pid: " + std::to_string(tool) +
                                                         ". Connection not exists. Call NewConnection."));

    // Unannounced and one of the product's own: a rule, no filters.
    nfapi::NF_TCP_CONN_INFO own =
        nf::MakeTcpConnInfo(GetCurrentProcessId(), nfapi::NF_D_OUT, 0x0100007F, 50003, 0x010200C0, 80);
    nf::RaiseTcpConnected(4, own);
    EXPECT_TRUE(filtersOf(4).empty());
    const std::uint32_t rulePid = nf::Snapshot().rules.front().processId;
    EXPECT_EQ(rulePid, GetCurrentProcessId());
}

TEST_F(Connections, ClosingTheLastConnectionRemovesTheProcess) {
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    const DWORD other = Stage(L"C:\\Apps\\other.exe");
    Start();
    Connect(1, tool);
    Connect(2, tool);
    Connect(3, other);
    ProcessEntry p;
    Close(1, tool);
    EXPECT_TRUE(engine->FindProcess(tool, p));  // one of two closed
    EXPECT_EQ(engine->ConnectionCount(), 2u);
    Close(2, tool);
    EXPECT_FALSE(engine->FindProcess(tool, p));
    EXPECT_TRUE(engine->FindProcess(other, p));
    Close(2, tool);  // unknown id: nothing changes
    EXPECT_EQ(engine->ConnectionCount(), 1u);
    EXPECT_TRUE(engine->FindProcess(other, p));
    EXPECT_TRUE(LogLines::Contains(LogLines::Take(), "[filter] CloseConnection : Id: 2"));

    nfapi::NF_UDP_CONN_REQUEST udp{};
    udp.processId = other;
    nf::RaiseUdpConnectRequest(9, udp);
    EXPECT_TRUE(
        LogLines::Contains(LogLines::Take(), "udpConnectRequest: Id: 9, Pid: " + std::to_string(other)));
}

TEST_F(Connections, TlsDecisionTable) {
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    Start();
    struct Case {
        int state;
        const char* host;
        bool decrypt;
    } cases[] = {
        {2, "blocked.example", false},                                     // ALLOW never decrypts
        {2, "dravikweb.example", false},    {1, "allowed.example", true},  // BLOCK and STRICT always do
        {4, "custallow.example", true},     {3, "custallow.example", true},
        {0, "dravikweb.example", true},  // a product host, though a customer list allows it
        {0, "www.dravikweb.example", true}, {0, "allowed.example", true},  // reason 2: system list
        {0, "custallow.example", false},                                   // reason 4: customer list
        {0, "flag4.example", false},                                       // flag 4 of the address
        {0, "custregex.example", false},                                   // reason 19: customer expression
        {0, "sysregex.example", true},                                     // reason 17: system expression
        {0, "blocked.example", true},       {0, "unknown.example", true},
    };
    nfapi::ENDPOINT_ID id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " " + c.host);
        SetPolicy(c.state == 3 ? 0 : c.state);
        if (c.state == 3) ForceRoleInetAccess(tool, 3);
        Connect(++id, tool, 443);
        EXPECT_EQ(Tls(id, c.host), c.decrypt ? ProtocolFilters::DPCR_FILTER : ProtocolFilters::DPCR_BYPASS);
        EXPECT_TRUE(Entry(id).isSsl);
        EXPECT_TRUE(engine->IsSSLForConnection(static_cast<std::int64_t>(id)));
        EXPECT_TRUE(LogLines::Contains(
            LogLines::Take(), "CanInterceptSSL: Id: " + std::to_string(id) +
                                  ", Pid: " + std::to_string(tool) + ", Host: " + c.host + ", InetAccess: " +
                                  inetstate::StateName(c.state) + ", Result: " + (c.decrypt ? "1" : "0")));
    }
}

TEST_F(Connections, TlsPartWithoutVerboseLogging) {
    const DWORD tool = Stage(L"C:\\Apps\\tool.exe");
    Start(false);
    Connect(7, tool, 443);
    LogLines::Take();
    EXPECT_EQ(Tls(7, "allowed.example"), ProtocolFilters::DPCR_FILTER);
    // The three TLS lines are written whatever the verbose switch says; nothing else is.
    const auto lines = LogLines::Take();
    EXPECT_EQ(lines,
              (std::vector<std::string>{"[netfilter] dataPartAvailable: Id: 7 SSL host: allowed.example",
                                        "[netfilter] call SetIsSSLForConnection",
                                        "[netfilter] call SetIsSSLForConnection ok"}));

    // A part without the name stream asks for the whole object; an unknown id is
    // never given an entry by the TLS mark.
    ProtocolFilters::PFObject* empty =
        ProtocolFilters::PFObject_create(ProtocolFilters::OT_SSL_HANDSHAKE_OUTGOING, 0);
    EXPECT_EQ(nf::RaiseDataPartAvailable(7, empty), ProtocolFilters::DPCR_FILTER);
    empty->free();
    EXPECT_EQ(Tls(55, "allowed.example"), ProtocolFilters::DPCR_FILTER);  // no process: decrypted
    ConnectionEntry e;
    EXPECT_FALSE(engine->FindConnection(55, e));
    EXPECT_EQ(engine->ConnectionCount(), 1u);
}

}  // namespace
