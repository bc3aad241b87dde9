// Which ClientHellos the proxy refuses for their key exchanges, against
// OpenSSL's own server side with the proxy's client-facing context as the
// oracle: a hello refused early must be one that handshake would fail on.
#include "proxy_tls.h"

#include <dwplatform/netfilter_parsers.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace dwplatform::netfilter;
using namespace dwplatform::netfilter::detail;

std::string Drain(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n > 0 ? n : 0));
    (void)BIO_reset(bio);
    return out;
}

// The proxy's server side with a leaf of its own root, one context per test
// (sessions resume within it).
class HelloGroupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/dw-hello-groups-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        std::string error;
        ASSERT_TRUE(ca_.LoadOrCreate(folder_ + "/ca", "Hello Groups Test", error)) << error;
        server_ = MakeClientFacingContext();
        ASSERT_NE(server_, nullptr);
        leaf_ = ca_.Leaf("shop.example.test");
        ASSERT_NE(leaf_, nullptr);
    }
    void TearDown() override {
        X509_free(leaf_);
        SSL_CTX_free(server_);
        std::filesystem::remove_all(folder_);
    }

    struct Outcome {
        std::string hello;
        bool completed = false;
        SSL_SESSION* session = nullptr;  // the client's, when asked for
    };

    // One handshake in memory: the client's first flight is kept for the parser.
    Outcome Handshake(const char* groups, int maxVersion, SSL_SESSION* resume = nullptr, bool tickets = true,
                      bool keepSession = false) {
        Outcome outcome;
        SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(cctx, maxVersion);
        EXPECT_EQ(SSL_CTX_set1_groups_list(cctx, groups), 1) << groups;
        if (!tickets) SSL_CTX_set_options(cctx, SSL_OP_NO_TICKET);
        SSL* client = SSL_new(cctx);
        SSL_set_tlsext_host_name(client, "shop.example.test");
        if (resume) SSL_set_session(client, resume);
        SSL* server = SSL_new(server_);
        SSL_use_certificate(server, leaf_);
        SSL_use_PrivateKey(server, ca_.LeafKey());
        BIO* toServer = BIO_new(BIO_s_mem());
        BIO* toClient = BIO_new(BIO_s_mem());
        // Each is one side's reading end and the other's writing end: a reference each.
        BIO_up_ref(toServer);
        BIO_up_ref(toClient);
        SSL_set_bio(client, toClient, toServer);
        SSL_set_bio(server, toServer, toClient);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        for (int round = 0; round < 10; ++round) {
            // Each side's error is read at once: the other's write changes the BIO's state.
            const int c = SSL_do_handshake(client);
            const bool clientWaits = c == 1 || SSL_get_error(client, c) == SSL_ERROR_WANT_READ;
            if (round == 0) {
                // Read the first flight without taking it from the server's BIO.
                char* data = nullptr;
                const long n = BIO_get_mem_data(toServer, &data);
                outcome.hello.assign(data, static_cast<std::size_t>(n));
            }
            const int s = SSL_do_handshake(server);
            const bool serverWaits = s == 1 || SSL_get_error(server, s) == SSL_ERROR_WANT_READ;
            if (c == 1 && s == 1) {
                outcome.completed = true;
                break;
            }
            if (!clientWaits || !serverWaits) break;
        }
        if (outcome.completed && keepSession) {
            // A TLS 1.3 ticket arrives after the handshake.
            char byte;
            SSL_read(server, &byte, 0);
            SSL_read(client, &byte, 1);
            outcome.session = SSL_get1_session(client);
        }
        if (outcome.completed) {
            // A connection freed unclosed drops its session from the caches.
            SSL_set_shutdown(client, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
            SSL_set_shutdown(server, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        }
        SSL_free(client);
        SSL_free(server);
        SSL_CTX_free(cctx);
        ERR_clear_error();
        return outcome;
    }

    bool Refused(const std::string& bytes) {
        ClientHello hello;
        EXPECT_EQ(ParseClientHello(bytes, hello), HelloResult::Complete);
        return OffersNoGroupWeTake(server_, hello);
    }

    std::string folder_;
    CertAuthority ca_;
    SSL_CTX* server_ = nullptr;
    X509* leaf_ = nullptr;
};

TEST_F(HelloGroupsTest, RefusesExactlyTheGroupListsOpenSslsServerFailsOn) {
    struct Case {
        const char* groups;
        int version;
        bool refused;
    };
    const Case cases[] = {
        {"X25519", TLS1_3_VERSION, false},
        {"P-256", TLS1_3_VERSION, false},
        {"P-384", TLS1_3_VERSION, false},
        {"ffdhe8192:P-384", TLS1_3_VERSION, false},  // a retry asks for P-384's key share
        {"P-521:X448:ffdhe2048:ffdhe8192", TLS1_3_VERSION, true},
        {"ffdhe8192", TLS1_3_VERSION, true},
        {"X448", TLS1_3_VERSION, true},
        {"P-521", TLS1_3_VERSION, true},
        {"P-256", TLS1_2_VERSION, false},
        {"P-384:P-256", TLS1_2_VERSION, false},
        {"P-521:X448", TLS1_2_VERSION, true},
        {"ffdhe8192", TLS1_2_VERSION, true},  // no EC group: the client sends no supported_groups at all
    };
    for (const Case& c : cases) {
        const Outcome o = Handshake(c.groups, c.version);
        const std::string name = std::string(c.groups) + (c.version == TLS1_3_VERSION ? " TLS 1.3" : " TLS 1.2");
        ASSERT_FALSE(o.hello.empty()) << name;
        EXPECT_EQ(Refused(o.hello), c.refused) << name;
        // The oracle: OpenSSL's server completes every hello not refused, and none refused.
        EXPECT_EQ(o.completed, !c.refused) << name;
    }
}

// A TLS 1.2 client may resume without any key exchange: by a ticket of this
// context or a session id in its cache. Such a hello is not refused, whatever
// groups it lists.
TEST_F(HelloGroupsTest, ATls12ResumptionIsNotRefused) {
    for (const bool tickets : {true, false}) {
        const Outcome first = Handshake("P-256", TLS1_2_VERSION, nullptr, tickets, true);
        ASSERT_TRUE(first.completed);
        ASSERT_NE(first.session, nullptr);
        const Outcome again = Handshake("P-521:X448", TLS1_2_VERSION, first.session, tickets);
        EXPECT_FALSE(Refused(again.hello)) << (tickets ? "ticket" : "session id");
        EXPECT_TRUE(again.completed) << (tickets ? "ticket" : "session id");
        SSL_SESSION_free(first.session);
    }
}

// A session another server made: its ticket names another key and its id is
// in no cache here, so the hello is refused as any other.
TEST_F(HelloGroupsTest, AForeignSessionDoesNotResume) {
    SSL_CTX* mine = server_;
    server_ = MakeClientFacingContext();
    const Outcome other = Handshake("P-256", TLS1_2_VERSION, nullptr, true, true);
    SSL_CTX_free(server_);
    server_ = mine;
    ASSERT_NE(other.session, nullptr);
    const Outcome foreign = Handshake("P-521:X448", TLS1_2_VERSION, other.session);
    EXPECT_TRUE(Refused(foreign.hello));
    EXPECT_FALSE(foreign.completed);
    SSL_SESSION_free(other.session);
}

// TLS 1.3 resumes only with a key exchange, so its tickets change nothing.
TEST_F(HelloGroupsTest, ATls13ResumptionStillNeedsAGroup) {
    const Outcome first = Handshake("X25519", TLS1_3_VERSION, nullptr, true, true);
    ASSERT_TRUE(first.completed);
    ASSERT_NE(first.session, nullptr);
    const Outcome again = Handshake("ffdhe8192", TLS1_3_VERSION, first.session);
    EXPECT_TRUE(Refused(again.hello));
    EXPECT_FALSE(again.completed);
    SSL_SESSION_free(first.session);
}

// The same hello without its supported_groups extension (OpenSSL's client
// always sends one when it offers a curve), framed anew.
std::string WithoutGroups(const std::string& record) {
    const std::string hs = record.substr(9);
    std::size_t pos = 2 + 32;                                  // version, random
    pos += 1 + static_cast<unsigned char>(hs[pos]);           // session id
    pos += 2 + ((static_cast<unsigned char>(hs[pos]) << 8) | static_cast<unsigned char>(hs[pos + 1]));
    pos += 1 + static_cast<unsigned char>(hs[pos]);           // compression
    std::string kept;
    for (std::size_t e = pos + 2; e + 4 <= hs.size();) {
        const unsigned type = (static_cast<unsigned char>(hs[e]) << 8) | static_cast<unsigned char>(hs[e + 1]);
        const std::size_t len = (static_cast<unsigned char>(hs[e + 2]) << 8) | static_cast<unsigned char>(hs[e + 3]);
        if (type != 10) kept += hs.substr(e, 4 + len);
        e += 4 + len;
    }
    std::string body = hs.substr(0, pos);
    body += static_cast<char>(kept.size() >> 8);
    body += static_cast<char>(kept.size() & 0xFF);
    body += kept;
    std::string out = record.substr(0, 3);
    out += static_cast<char>((body.size() + 4) >> 8);
    out += static_cast<char>((body.size() + 4) & 0xFF);
    out += '\x01';
    out += static_cast<char>(body.size() >> 16);
    out += static_cast<char>((body.size() >> 8) & 0xFF);
    out += static_cast<char>(body.size() & 0xFF);
    out += body;
    return out;
}

// A hello without the extension: OpenSSL's server finds no shared curve for a
// full TLS 1.2 handshake (an alert), yet resumes a session by its ticket (a
// ServerHello). The oracle here is the server's answer to the hello alone.
TEST_F(HelloGroupsTest, AHelloWithoutGroupsIsRefusedUnlessItResumes) {
    const Outcome first = Handshake("P-256", TLS1_2_VERSION, nullptr, true, true);
    ASSERT_NE(first.session, nullptr);
    const Outcome resuming = Handshake("P-256", TLS1_2_VERSION, first.session);
    ASSERT_TRUE(resuming.completed);
    SSL_SESSION_free(first.session);
    struct Case {
        const char* name;
        std::string hello;
        bool refused;
    };
    const Case cases[] = {
        {"a full handshake", WithoutGroups(Handshake("P-256", TLS1_2_VERSION).hello), true},
        {"a resumption by ticket", WithoutGroups(resuming.hello), false},
    };
    for (const Case& c : cases) {
        ClientHello hello;
        ASSERT_EQ(ParseClientHello(c.hello, hello), HelloResult::Complete) << c.name;
        EXPECT_FALSE(hello.groupsListed) << c.name;
        EXPECT_EQ(hello.host, "shop.example.test") << c.name;
        EXPECT_EQ(OffersNoGroupWeTake(server_, hello), c.refused) << c.name;

        SSL* server = SSL_new(server_);
        SSL_use_certificate(server, leaf_);
        SSL_use_PrivateKey(server, ca_.LeafKey());
        BIO* in = BIO_new_mem_buf(c.hello.data(), static_cast<int>(c.hello.size()));
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(server, in, out);
        SSL_set_accept_state(server);
        SSL_do_handshake(server);
        const std::string answer = Drain(out);
        ASSERT_GT(answer.size(), 6u) << c.name;
        if (c.refused) {
            EXPECT_EQ(answer.substr(0, 1), "\x15") << c.name;  // an alert
        } else {
            EXPECT_EQ(answer.substr(0, 1), "\x16") << c.name;
            EXPECT_EQ(answer[5], '\x02') << c.name;  // ServerHello
        }
        SSL_free(server);
        ERR_clear_error();
    }
}

// The parser's reading of the fields the refusal rests on, from real hellos.
TEST(ClientHelloFieldsTest, ReadsGroupsVersionsAndTickets) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_set1_groups_list(ctx, "ffdhe8192:X25519:P-521"), 1);
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_tlsext_host_name(ssl, "a.example.test");
    SSL_connect(ssl);
    const std::string bytes = Drain(out);
    ClientHello hello;
    ASSERT_EQ(ParseClientHello(bytes, hello), HelloResult::Complete);
    EXPECT_EQ(hello.host, "a.example.test");
    EXPECT_TRUE(hello.groupsListed);
    EXPECT_EQ(hello.groups, (std::vector<std::uint16_t>{0x0104, 0x001d, 0x0019}));
    EXPECT_TRUE(hello.offersTls13);
    EXPECT_EQ(hello.sessionId.size(), 32u);  // TLS 1.3's compatible session id
    EXPECT_TRUE(hello.ticket.empty());
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
}

}  // namespace
