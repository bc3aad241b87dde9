// Name lookups of the proxy face, through c-ares on one thread.
#include "proxy_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace dwplatform::netfilter::detail {

namespace {

using Clock = std::chrono::steady_clock;

std::once_flag g_libraryInit;

// The lookups the thread has handed to c-ares, by a number of their own: one
// that passes its deadline is answered at once, and c-ares's late answer for
// it finds nothing.
struct Pending {
    std::unordered_map<std::uint64_t, std::pair<Clock::time_point, void*>> byId;
    std::uint64_t nextId = 1;
};

struct Ticket {
    std::uint64_t id;
    Pending* pending;
};

}  // namespace

NameResolver::NameResolver(const std::vector<std::string>& servers, std::chrono::milliseconds deadline)
    : servers_(servers), deadline_(deadline) {}

NameResolver::~NameResolver() {
    Stop();
}

bool NameResolver::Start(std::string& error) {
    std::call_once(g_libraryInit, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    ares_options options{};
    // Two tries (the second waits twice as long) fit in the deadline.
    options.timeout = static_cast<int>(std::max<long long>(deadline_.count() / 3, 100));
    options.tries = 2;
    ares_channel channel = nullptr;
    int rc = ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (rc != ARES_SUCCESS) {
        error = std::string("name lookups: ") + ares_strerror(rc);
        return false;
    }
    if (!servers_.empty()) {
        std::string csv;
        for (const std::string& s : servers_) csv += (csv.empty() ? "" : ",") + s;
        rc = ares_set_servers_ports_csv(channel, csv.c_str());
        if (rc != ARES_SUCCESS) {
            ares_destroy(channel);
            error = "name servers " + csv + ": " + ares_strerror(rc);
            return false;
        }
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        ares_destroy(channel);
        error = std::string("name lookups: eventfd: ") + std::strerror(errno);
        return false;
    }
    channel_ = channel;
    started_ = true;
    thread_ = std::thread([this] { Run(); });
    return true;
}

bool NameResolver::Lookup(const std::string& name, std::uint16_t port, std::uint32_t account, Done done) {
    auto request = std::make_unique<Request>();
    request->name = name;
    request->port = port;
    request->account = account;
    request->done = std::move(done);
    request->owner = this;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_ && started_) {
            std::size_t& held = perAccount_[account];
            if (held >= kMaxLookupsPerAccount) return false;
            ++held;
            queue_.push_back(std::move(request));
        }
    }
    if (request) {  // stopped: not found
        request->done(Answer{});
        return true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    return true;
}

void NameResolver::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    if (!started_) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(wakeFd_);
    wakeFd_ = -1;
}

void NameResolver::Finish(Request* request, const Answer& answer) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = perAccount_.find(request->account);
        if (it != perAccount_.end() && --it->second == 0) perAccount_.erase(it);
    }
    request->done(answer);
}

void NameResolver::Answered(void* arg, int status, int, ::ares_addrinfo* result) {
    std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(arg));
    auto it = ticket->pending->byId.find(ticket->id);
    if (it == ticket->pending->byId.end()) {  // answered at its deadline already
        ares_freeaddrinfo(result);
        return;
    }
    std::unique_ptr<Request> request(static_cast<Request*>(it->second.second));
    ticket->pending->byId.erase(it);
    Answer answer;
    if (status == ARES_SUCCESS && result) {
        const ares_addrinfo_node* pick = nullptr;
        for (const ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
            if (n->ai_family != AF_INET && n->ai_family != AF_INET6) continue;
            if (!pick || (n->ai_family == AF_INET && pick->ai_family != AF_INET)) pick = n;
        }
        if (pick && pick->ai_addrlen <= sizeof answer.address) {
            std::memcpy(&answer.address, pick->ai_addr, pick->ai_addrlen);
            answer.length = static_cast<socklen_t>(pick->ai_addrlen);
            if (answer.address.ss_family == AF_INET)
                reinterpret_cast<sockaddr_in*>(&answer.address)->sin_port = htons(request->port);
            else
                reinterpret_cast<sockaddr_in6*>(&answer.address)->sin6_port = htons(request->port);
            answer.found = true;
        }
    }
    ares_freeaddrinfo(result);
    request->owner->Finish(request.get(), answer);
}

void NameResolver::Run() {
    auto channel = static_cast<ares_channel>(channel_);
    Pending pending;
    while (true) {
        std::deque<std::unique_ptr<Request>> fresh;
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fresh.swap(queue_);
            stopping = stopping_;
        }
        if (stopping) {
            // Lookups under way, and those not started, end as not found.
            for (auto& r : fresh) Finish(r.get(), Answer{});
            for (auto& [id, entry] : pending.byId) {
                std::unique_ptr<Request> r(static_cast<Request*>(entry.second));
                Finish(r.get(), Answer{});
            }
            pending.byId.clear();
            ares_destroy(channel);  // its callbacks find nothing pending
            channel_ = nullptr;
            return;
        }
        const auto now = Clock::now();
        for (auto& r : fresh) {
            const std::uint64_t id = pending.nextId++;
            pending.byId[id] = {now + deadline_, r.get()};
            ares_addrinfo_hints hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = ARES_AI_NOSORT;
            const std::string name = r->name;
            r.release();  // pending owns it now
            ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, &NameResolver::Answered, new Ticket{id, &pending});
        }
        // Past its deadline: not found, whatever c-ares still waits for.
        Clock::time_point next = Clock::time_point::max();
        for (auto it = pending.byId.begin(); it != pending.byId.end();) {
            if (it->second.first <= now) {
                std::unique_ptr<Request> r(static_cast<Request*>(it->second.second));
                it = pending.byId.erase(it);
                Finish(r.get(), Answer{});
                continue;
            }
            next = std::min(next, it->second.first);
            ++it;
        }

        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int mask = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM + 1];
        nfds_t count = 0;
        fds[count++] = pollfd{wakeFd_, POLLIN, 0};
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
            if (events) fds[count++] = pollfd{sockets[i], events, 0};
        }
        // Without queries c-ares hands back the limit itself, not the buffer.
        timeval limit{1, 0};
        timeval buffer{};
        const timeval* tv = ares_timeout(channel, &limit, &buffer);
        long long waitMs = tv->tv_sec * 1000LL + tv->tv_usec / 1000;
        if (next != Clock::time_point::max())
            waitMs = std::min<long long>(
                waitMs, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
        const int ready = ::poll(fds, count, static_cast<int>(std::max<long long>(waitMs, 0)));
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t value;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &value, sizeof value);
        }
        bool processed = false;
        for (nfds_t i = 1; ready > 0 && i < count; ++i) {
            if (!fds[i].revents) continue;
            const bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
            const bool writable = fds[i].revents & POLLOUT;
            ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
            processed = true;
        }
        if (!processed) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
    }
}

}  // namespace dwplatform::netfilter::detail
