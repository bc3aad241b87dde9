// One side of a proxied connection over a socket pair: what waits to go out
// and what is written after it leave in order and whole, however the socket
// cuts them; a read that empties the socket leaves the next to the loop's word,
// and a hang-up seen is read to its end.
#include "proxy_side.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using dwplatform::netfilter::detail::Side;

struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours = fds[0];
        peer = fds[1];
        ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
        ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);
    }
    ~Pair() {
        if (peer >= 0) ::close(peer);
    }
    // What the peer can read now.
    std::string Drain() {
        std::string got;
        char buffer[8192];
        ssize_t n;
        while ((n = ::recv(peer, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<std::size_t>(n));
        return got;
    }
    int ours = -1;  // the side's, closed by it
    int peer = -1;
};

std::string Pattern(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
}

TEST(SideTest, WhatWaitsAndWhatIsWrittenAfterItLeaveInOrderWhateverTheCut) {
    struct Case {
        const char* what;
        std::vector<std::size_t> queued;  // segments waiting (a head, pieces of a body)
        std::size_t written;              // written after them
    };
    const std::vector<Case> cases = {
        {"a head and a large body, cut by the socket", {300}, 1 << 20},
        {"a head and a small body, one call", {300}, 2000},
        {"more segments than one call takes", std::vector<std::size_t>(40, 100), 300000},
        {"a body alone", {}, 500000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair pair;
        Side side;
        side.Attach(pair.ours);
        std::string expected;
        char seed = 'a';
        for (std::size_t size : c.queued) {
            std::string piece = Pattern(size, seed++);
            expected += piece;
            side.Send(std::move(piece));
        }
        const std::string body = Pattern(c.written, 'A');
        expected += body;
        side.Write(body);
        if (c.written == 1 << 20) {
            EXPECT_GT(side.Pending(), 0u) << "the socket took it all: nothing was cut";
        }
        std::string got;
        for (int i = 0; i < 100000 && (side.Pending() > 0 || got.size() < expected.size()); ++i) {
            got += pair.Drain();
            ASSERT_TRUE(side.Flush());
        }
        got += pair.Drain();
        EXPECT_FALSE(side.error);
        EXPECT_EQ(side.Pending(), 0u);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

TEST(SideTest, AReadThatEmptiesTheSocketLeavesTheNextToTheLoop) {
    char scratch[4096];
    Pair pair;
    Side side;
    side.Attach(pair.ours);
    std::string in;
    ASSERT_EQ(::send(pair.peer, "abc", 3, 0), 3);
    EXPECT_EQ(side.Fill(in, 1024, scratch, sizeof scratch), 3);
    // More came, but the loop has not said so: not read yet.
    ASSERT_EQ(::send(pair.peer, "def", 3, 0), 3);
    EXPECT_EQ(side.Fill(in, 1024, scratch, sizeof scratch), 0);
    side.Woken(false);
    EXPECT_EQ(side.Fill(in, 1024, scratch, sizeof scratch), 3);
    EXPECT_EQ(in, "abcdef");
    // A read that fills what it asked for reads again.
    ASSERT_EQ(::send(pair.peer, "ghijkl", 6, 0), 6);
    side.Woken(false);
    EXPECT_EQ(side.Fill(in, 4, scratch, sizeof scratch), 4);
    EXPECT_EQ(side.Fill(in, 4, scratch, sizeof scratch), 2);
    EXPECT_EQ(in, "abcdefghijkl");
}

TEST(SideTest, AHalfClosedPeerIsReadToItsEnd) {
    struct Case {
        const char* what;
        bool closedBeforeTheLastBytes;  // the FIN came with the bytes, or after they were read
    };
    for (const Case c : {Case{"the end with the last bytes", true}, Case{"the end after them", false}}) {
        SCOPED_TRACE(c.what);
        char scratch[4096];
        Pair pair;
        Side side;
        side.Attach(pair.ours);
        std::string in;
        ASSERT_EQ(::send(pair.peer, "xyz", 3, 0), 3);
        if (c.closedBeforeTheLastBytes) {
            ::shutdown(pair.peer, SHUT_WR);
            side.Woken(true);
            EXPECT_EQ(side.Fill(in, 1024, scratch, sizeof scratch), 3);
            // The short read did not show the end: it is read on, unasked.
            EXPECT_EQ(side.Fill(in, 1024, scratch, sizeof scratch), Side::kEnd);
        } else {
            EXPECT_EQ(side.Fill(in, 1024, scratch, sizeof scratch), 3);
            ::shutdown(pair.peer, SHUT_WR);
            EXPECT_EQ(side.Fill(in, 1024, scratch, sizeof scratch), 0);  // the loop has not said so yet
            side.Woken(true);
            EXPECT_EQ(side.Fill(in, 1024, scratch, sizeof scratch), Side::kEnd);
        }
        EXPECT_TRUE(side.eof);
        EXPECT_EQ(in, "xyz");
    }
}

}  // namespace
