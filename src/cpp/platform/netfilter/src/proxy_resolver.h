// Name lookups of the proxy face: asynchronous DNS on a thread of its own, each
// with a deadline, so that a name server that never answers holds neither a
// loop nor a decision, and each account with a bounded number of lookups at once.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ares_addrinfo;

namespace dwplatform::netfilter::detail {

// Lookups of one account at once; one more is refused.
inline constexpr std::size_t kMaxLookupsPerAccount = 16;

class NameResolver {
public:
    // What a lookup gives: an address (IPv4 preferred, the port set) or none.
    struct Answer {
        bool found = false;
        sockaddr_storage address{};
        socklen_t length = 0;
    };
    using Done = std::function<void(const Answer&)>;

    // `servers`: "address[:port]" name servers (empty: the system's, from
    // /etc/resolv.conf); `deadline`: how long a lookup may take in all.
    NameResolver(const std::vector<std::string>& servers, std::chrono::milliseconds deadline);
    ~NameResolver();  // stops: lookups under way end as not found
    NameResolver(const NameResolver&) = delete;
    NameResolver& operator=(const NameResolver&) = delete;

    // False with a message when the resolver could not start.
    bool Start(std::string& error);
    // Looks `name` up for `account`; `done` runs once, on the resolver's thread
    // (or at once, not found, when stopped). False, and `done` never runs, when
    // the account holds kMaxLookupsPerAccount lookups already.
    bool Lookup(const std::string& name, std::uint16_t port, std::uint32_t account, Done done);
    void Stop();

private:
    struct Request {
        std::string name;
        std::uint16_t port = 0;
        std::uint32_t account = 0;
        Done done;
        NameResolver* owner = nullptr;
    };
    void Run();
    static void Answered(void* arg, int status, int timeouts, ::ares_addrinfo* result);
    void Finish(Request* request, const Answer& answer);

    std::vector<std::string> servers_;
    std::chrono::milliseconds deadline_;
    void* channel_ = nullptr;  // ares_channel, used on the resolver's thread only
    int wakeFd_ = -1;
    std::thread thread_;

    std::mutex mutex_;
    std::deque<std::unique_ptr<Request>> queue_;
    std::map<std::uint32_t, std::size_t> perAccount_;
    bool stopping_ = false;
    bool started_ = false;
};

}  // namespace dwplatform::netfilter::detail
