// One client connection of the proxy face: its life on the loop, and its HTTP
// exchanges (requests, responses, what the handler posts).
#include "proxy_session.h"

#include "proxy_internal.h"
#include "proxy_loop.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>

namespace dwplatform::netfilter::detail {

namespace {

using ProtocolFilters::PFObject;

std::string StripLineEnd(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

bool HasToken(const HttpHead& head, std::string_view name, std::string_view token) {
    std::string lower;
    for (char c : head.Joined(name)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t pos = 0;
    while ((pos = lower.find(token, pos)) != std::string::npos) {
        const bool startOk = pos == 0 || lower[pos - 1] == ',' || lower[pos - 1] == ' ';
        const std::size_t end = pos + token.size();
        const bool endOk = end == lower.size() || lower[end] == ',' || lower[end] == ' ';
        if (startOk && endOk) return true;
        pos = end;
    }
    return false;
}

bool BodylessStatus(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string HeadText(const HttpHead& head) {
    return head.firstLine + "\r\n" + head.FieldsText() + "\r\n";
}

const std::string& Stream(const Posted& p, std::size_t i) {
    static const std::string empty;
    return i < p.streams.size() && p.streams[i] ? *p.streams[i] : empty;
}

// Keeps only the websocket token of an Upgrade field: after a switch nothing
// is HTTP any more, so only what the filters can let pass is asked for. True
// when the request asks for a websocket.
bool KeepWebsocketUpgradeOnly(HttpHead& head) {
    if (!head.Find("Upgrade")) return false;
    bool websocket = false;
    std::string all = head.Joined("Upgrade");
    std::size_t pos = 0;
    while (pos <= all.size()) {
        std::size_t comma = all.find(',', pos);
        if (comma == std::string::npos) comma = all.size();
        std::string token = all.substr(pos, comma - pos);
        token.erase(0, token.find_first_not_of(" \t"));
        token.erase(token.find_last_not_of(" \t") + 1);
        std::string lower;
        for (char c : token) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        websocket = websocket || lower == "websocket";
        pos = comma + 1;
    }
    if (websocket) {
        head.Set("Upgrade", "websocket");
    } else {
        head.Remove("Upgrade");
        // The connection option names the field just removed.
        std::vector<std::string> kept;
        std::string connection = head.Joined("Connection");
        std::size_t p = 0;
        while (p <= connection.size()) {
            std::size_t comma = connection.find(',', p);
            if (comma == std::string::npos) comma = connection.size();
            std::string option = connection.substr(p, comma - p);
            option.erase(0, option.find_first_not_of(" \t"));
            option.erase(option.find_last_not_of(" \t") + 1);
            std::string lower;
            for (char c : option) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!option.empty() && lower != "upgrade") kept.push_back(option);
            p = comma + 1;
        }
        if (head.Find("Connection")) {
            std::string value;
            for (const auto& option : kept) value += (value.empty() ? "" : ", ") + option;
            if (value.empty())
                head.Remove("Connection");
            else
                head.Set("Connection", value);
        }
    }
    return websocket;
}

}  // namespace

Session::Session(Loop& loop, std::shared_ptr<Core> core, std::uint64_t serial, int fd,
                 const sockaddr_storage& peer, const PeerSocket& socket)
    : loop_(loop),
      core_(std::move(core)),
      serial_(serial),
      peer_(peer),
      socket_(socket),
      account_(socket.found ? socket.uid : kUnknownAccount) {
    client_.Attach(fd);
    core_->openClients.fetch_add(1);
}

Session::~Session() {
    if (!released_) PeerReleased(owner_.found);
    X509_free(leaf_);
    core_->shares.AddBytes(account_, -held_);
    core_->shares.EndGrowth(account_, reinterpret_cast<std::uintptr_t>(this));
    core_->shares.Give(account_, Shares::kClients);
    core_->openClients.fetch_sub(1);
}

// --- life on the loop ----------------------------------------------------------------------

void Session::Start() {
    phase_ = Phase::Head;
    headStarted_ = true;  // the first head's deadline runs from the accept
    ArmDeadline(core_->deadlines.head, false);
    Pump();
}

// Steps until nothing moves. The sockets are edge-triggered: whatever a step
// leaves to write is flushed before the session waits, and a flush that makes
// room lets the next step read again. What waits to go out is flushed after a
// step, not before: a head the last step left goes in one call with the body
// the next step writes.
void Session::Pump() {
    auto self = shared_from_this();  // a step may take the session off the loop
    auto flush = [this] {
        const std::size_t toClient = client_.Pending();
        const std::size_t before = toClient + up_.Pending();
        if (client_.open()) client_.Flush();
        if (up_.open()) up_.Flush();
        const std::size_t after = client_.Pending() + up_.Pending();
        if (after != before) Touch();  // bytes sent are progress too
        if (toClient == 0 || client_.Pending() < toClient) sent_ = Clock::now();
        return after != before;
    };
    for (int rounds = 0; !finishing_; ++rounds) {
        const bool stepped = PumpOnce();
        if (finishing_) return;
        const bool flushed = flush();
        if (!stepped && !flushed) break;
        if (rounds == 64) {
            // Others get their turn; this one goes on next.
            loop_.Post([self] { self->Pump(); });
            break;
        }
    }
    if (finishing_) return;
    Account();
    Rearm();
}

void Session::Account() {
    // A gathered body counts three times: deciding on it takes about twice as
    // much again (the handler's copy of it, the scan's).
    if (!busy_) bodyHeld_ = kBodyWeight * reader_.body.capacity() + raw_.capacity();
    std::int64_t now = 0;
    if (!finishing_)
        now = static_cast<std::int64_t>(client_.in.capacity() + up_.in.capacity() + client_.Pending() +
                                        up_.Pending() + bodyHeld_);
    core_->shares.AddBytes(account_, now - held_);
    held_ = now;
}

bool Session::MayRead(bool gathering, std::size_t size) {
    Account();
    if (core_->shares.MayGrow(account_, reinterpret_cast<std::uintptr_t>(this), kBodyWeight * size,
                              core_->memoryBudget, gathering ? kBodyWeight * kMaxScannedBody : 0)) {
        held_ += static_cast<std::int64_t>(kBodyWeight * size);  // counted by the grant already
        return true;
    }
    if (!paused_) {
        paused_ = true;
        loop_.Pause(*this);
    }
    return false;
}

void Session::Resume() {
    if (!paused_ || finishing_) return;
    paused_ = false;
    if (!busy_) Pump();
}

void Session::CutIfStalled(Clock::time_point now, Clock::duration grace) {
    if (finishing_ || busy_ || client_.Pending() == 0 || now - sent_ < grace) return;
    if (!core_->shares.OverShare(account_, core_->memoryBudget)) return;
    ProxyLog("a client that takes none of its answer ended: its account holds more than its share of memory");
    CloseUpstream();
    Finish();
}

bool Session::PumpOnce() {
    if (finishing_ || busy_) return false;
    if (client_.error || (!client_.open() && phase_ != Phase::Closing)) {
        ClientGone();
        return false;
    }
    if (up_.error) {
        switch (phase_) {
            case Phase::Connecting:
            case Phase::UpTls:
                ConnectFailed("the connection failed");
                return true;
            case Phase::SendRequest:
            case Phase::ResponseHead:
            case Phase::CollectResponse:
                Fail502();
                return true;
            case Phase::RelayResponse:
                CloseUpstream();
                ExchangeEnd(false);
                return true;
            case Phase::Relay:
                Finish();
                return false;
            default:
                CloseUpstream();
                if (tunnel_ && phase_ == Phase::Head) EndAfterFlush();
                return true;
        }
    }
    switch (phase_) {
        case Phase::Head:
            return PumpHead();
        case Phase::Deciding:
        case Phase::Lookup:
        case Phase::Closing:
            return false;
        case Phase::Connecting:
            return PumpConnecting();
        case Phase::UpTls:
            return PumpUpstreamTls();
        case Phase::ClientTls:
            return PumpClientTls();
        case Phase::Hello:
            return PumpHello();
        case Phase::SendRequest:
            return PumpSendRequest();
        case Phase::CollectRequest:
            return PumpCollect(true);
        case Phase::ResponseHead:
            return PumpResponseHead();
        case Phase::RelayResponse:
            return PumpRelayResponse();
        case Phase::CollectResponse:
            return PumpCollect(false);
        case Phase::Relay:
            return PumpRelay();
        case Phase::Flush:
        case Phase::Linger:
            return PumpFlush();
    }
    return false;
}

void Session::Rearm() {
    if (client_.open()) loop_.Watch(*this, false, client_.fd(), client_.watched);
    if (up_.open()) loop_.Watch(*this, true, up_.fd(), up_.watched);
}

// Whether the client is read in this state: elsewhere its close or reset is its leaving.
bool Session::ReadsClient() const {
    switch (phase_) {
        case Phase::Head:
        case Phase::Hello:
        case Phase::ClientTls:
        case Phase::SendRequest:
        case Phase::CollectRequest:
        case Phase::Relay:
        case Phase::Flush:
        case Phase::Linger:
            return true;
        default:
            return false;
    }
}

void Session::OnIo(bool upstream, std::uint32_t events) {
    if (finishing_) return;
    const std::uint32_t hangup = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
    if (events & (EPOLLIN | hangup)) (upstream ? up_ : client_).Woken((events & hangup) != 0);
    if (!upstream) {
        if (!ReadsClient() && (events & hangup)) {
            ClientGone();
            return;
        }
    } else if (phase_ == Phase::Head && (events & hangup)) {
        // The server ended a kept connection; the next request opens a new one.
        // In a tunnel the client's connection ends with the server's.
        CloseUpstream();
        if (tunnel_) {
            EndAfterFlush();
            Pump();
            return;
        }
    }
    if (busy_) {
        Rearm();
        return;
    }
    Pump();
}

void Session::Touch() {
    touched_ = Clock::now();
}

void Session::ArmDeadline(Clock::duration d, bool idle) {
    idle_ = d;
    idleDeadline_ = idle;
    touched_ = Clock::now();
    loop_.SetDeadline(*this, touched_ + d);
}

void Session::OnDeadline() {
    if (finishing_ || busy_) return;
    const auto now = Clock::now();
    if (idleDeadline_ && touched_ + idle_ > now) {
        loop_.SetDeadline(*this, touched_ + idle_);
        return;
    }
    // An answer still on its way to a client that takes it is not cut. The
    // kernel's buffer may hold megabytes of it: what leaves that is progress
    // too, though the socket tells nothing until much of it has gone.
    if (client_.Pending() > 0) {
        int queued = 0;
        if (client_.open() && ::ioctl(client_.fd(), SIOCOUTQ, &queued) == 0 && queued != clientQueued_) {
            clientQueued_ = queued;
            sent_ = now;
            if (idleDeadline_) touched_ = now;
        }
        if (sent_ + core_->deadlines.exchange > now) {
            loop_.SetDeadline(*this, sent_ + core_->deadlines.exchange);
            return;
        }
    }
    switch (phase_) {
        case Phase::Connecting:
        case Phase::UpTls:
            ConnectFailed("no answer in time");
            break;
        case Phase::ResponseHead:
            ProxyLog("no answer in time from " + conn_.target().host);
            Fail502();
            break;
        case Phase::Lookup:
            ProxyLog("cannot resolve " + lookup_.host + ": no answer in time");
            EndLookup(kAnswer502);
            break;
        case Phase::Flush:
        case Phase::Linger:
            Finish();
            return;
        default:
            // A head, a ClientHello or an exchange that stalled: nothing more is
            // waited for.
            CloseUpstream();
            Finish();
            return;
    }
    Pump();
}

void Session::ClientGone() {
    cancelled_ = true;
    gone_ = true;
    client_.Close(false);
    if (busy_) return;  // the decision's end closes the rest
    Finish();
}

void Session::Abort() {
    cancelled_ = true;
    gone_ = true;
    client_.Close(false);
    if (busy_) {
        // The decision task owns the connection's description until it ends:
        // only the socket goes now, the rest when the task is over.
        if (up_.open() || up_.ssl()) up_.Reset(true);
        return;
    }
    CloseUpstream();
    Finish();
}

void Session::Answer(const char* text) {
    client_.Send(std::string(text));
    EndAfterFlush();
}

void Session::EndAfterFlush() {
    CloseUpstream();
    phase_ = Phase::Flush;
    ArmDeadline(core_->deadlines.exchange, true);
}

bool Session::PumpFlush() {
    if (phase_ == Phase::Flush) {
        if (client_.Pending() > 0) return false;
        if (NothingMoreFromTheClient()) {
            // Closing cannot reset the answer away: close at once.
            PeerReleased(owner_.found);
            released_ = true;
            Finish();
            return false;
        }
        client_.EndWrite();
        client_.Flush();
        if (!client_.writeEnded()) return false;
        // What the client still sends is read and dropped for a moment, so that
        // closing does not reset the answer away.
        phase_ = Phase::Linger;
        // Its process closes its end once it has read the answer; the number is
        // asked first for that process's next connection.
        PeerReleased(owner_.found);
        released_ = true;
        ArmDeadline(core_->deadlines.linger, false);
        return true;
    }
    const long n = client_.Fill(client_.in, Loop::kScratch, loop_.scratch(), Loop::kScratch);
    client_.in.clear();
    if (n > 0) return true;
    if (n == 0) return false;
    Finish();
    return false;
}

// Whether the client has sent all it was to send and none of it waits unread:
// the whole request by its framing, nothing after it, an empty socket. Over TLS
// the client's close_notify may still come, so it is never so.
bool Session::NothingMoreFromTheClient() const {
    if (!ex_.requestRead || !client_.in.empty() || client_.ssl() || !client_.open()) return false;
    int waiting = 0;
    return ::ioctl(client_.fd(), FIONREAD, &waiting) == 0 && waiting == 0;
}

void Session::CloseUpstream() {
    // A connection once made for the current id is not made again under it.
    if (up_.open() && upId_ != 0 && upId_ == conn_.id()) upClosed_ = true;
    if (up_.open() || up_.ssl()) up_.Reset(!up_.eof);
    upId_ = 0;
    if (!upstreamKey_.empty()) {
        core_->RemoveUpstream(upstreamKey_);
        upstreamKey_.clear();
    }
}

const sockaddr_storage* Session::LocalOf() const {
    return localId_ != 0 && localId_ == conn_.id() ? &upLocal_ : nullptr;
}

void Session::Finish() {
    if (finishing_) return;
    finishing_ = true;
    client_.Close(false);
    CloseUpstream();
    loop_.ClearDeadline(*this);
    Account();
    core_->shares.EndGrowth(account_, reinterpret_cast<std::uintptr_t>(this));
    if (!conn_.open()) {
        loop_.Remove(*this);
        return;
    }
    phase_ = Phase::Closing;
    busy_ = true;
    // A block page's connection ends here too, once the page is written: the
    // process keeps its entry in the engine meanwhile, so that its next
    // connection (a browser's, after the page) does not make it again.
    loop_.Submit(
        *this, [this] { conn_.Close(*core_, LocalOf()); }, [this] { loop_.Remove(*this); }, nullptr, true);
}

void Session::Decide(std::function<void()> work, bool counted, bool inPlace) {
    if (counted && !TakeSlot()) {
        RefuseForSlots();
        return;
    }
    if (!counted && counted_) {
        core_->deciding.fetch_sub(1);
        core_->shares.Give(account_, Shares::kDeciding);
        counted_ = false;
    }
    // The body the task decides on stays counted until it is over.
    Account();
    // A gathered body is done with: another of the account's may go past the share.
    core_->shares.EndGrowth(account_, reinterpret_cast<std::uintptr_t>(this));
    busy_ = true;
    next_ = Next::End;  // what a failed task leaves
    phase_ = Phase::Deciding;
    loop_.ClearDeadline(*this);
    Rearm();
    loop_.Submit(*this, std::move(work), [this] { AfterDecision(); }, nullptr, inPlace);
}

bool Session::Admit() {
    if (TakeSlot()) return true;
    Answer(kAnswer503);
    return false;
}

// A slot of the exchanges being decided, within the account's share of them.
bool Session::TakeSlot() {
    if (counted_) return true;
    if (core_->deciding.load() >= static_cast<std::size_t>(core_->maxDeciding) ||
        !core_->shares.Take(account_, Shares::kDeciding, static_cast<std::size_t>(core_->maxDeciding)))
        return false;
    core_->deciding.fetch_add(1);
    counted_ = true;
    return true;
}

// No slot for a decision after the request's: 503 where the client waits for
// an HTTP answer, else (a ClientHello) the tunnel ends.
void Session::RefuseForSlots() {
    if (phase_ != Phase::Hello) client_.Send(std::string(kAnswer503));
    if (!CloseConnThen(Next::End)) EndAfterFlush();
}

void Session::AfterDecision() {
    busy_ = false;
    if (counted_) {
        core_->deciding.fetch_sub(1);
        core_->shares.Give(account_, Shares::kDeciding);
        counted_ = false;
    }
    if (cancelled_) {
        Finish();
        return;
    }
    Continue();
    Pump();
}

void Session::Continue() {
    // A server socket belongs to the id it was connected for.
    if (up_.open() && upId_ != conn_.id()) CloseUpstream();
    switch (next_) {
        case Next::End:
            EndAfterFlush();
            break;
        case Next::Answer:
            Answer(answer_);
            break;
        case Next::ForwardRequest:
            StartSendRequest(false);
            break;
        case Next::CollectRequest:
            if (ex_.expectContinue) client_.Send(std::string("HTTP/1.1 100 Continue\r\n\r\n"));
            phase_ = Phase::CollectRequest;
            ArmDeadline(core_->deadlines.exchange, true);
            break;
        case Next::ForwardGathered:
            StartSendRequest(true);
            break;
        case Next::Outbox:
            outboxPos_ = 0;
            SendOutbox();
            break;
        case Next::TunnelConnect:
            EnsureUpstream(AfterConnect::Tunnel);
            break;
        case Next::TunnelOpen:
            client_.Send(std::string("HTTP/1.1 200 Connection established\r\n\r\n"));
            established_ = true;
            phase_ = Phase::Hello;
            headStarted_ = false;
            ArmDeadline(core_->deadlines.clientHello, false);
            break;
        case Next::HelloRelay:
            EnsureUpstream(AfterConnect::HelloRelay);
            break;
        case Next::Intercept:
            EnsureUpstream(AfterConnect::Intercept);
            break;
        case Next::RefuseHello:
            RefuseHello();
            break;
        case Next::ClientTls:
            StartClientTls();
            break;
        case Next::PassResponse:
            StartPassResponse(false);
            break;
        case Next::CollectResponse:
            phase_ = Phase::CollectResponse;
            ArmDeadline(core_->deadlines.exchange, true);
            break;
        case Next::PassGathered:
            StartPassResponse(true);
            break;
        case Next::Fail502:
            Fail502();
            break;
        case Next::NextRequest:
            NextRequest();
            break;
        case Next::Lookup:
            StartLookup();
            break;
    }
}

// Ends the id (tcpClosed in a decision task), then goes on as `next` says.
bool Session::CloseConnThen(Next next) {
    CloseUpstream();
    if (!conn_.open()) {
        next_ = next;
        return false;
    }
    Decide(
        [this, next] {
            conn_.Close(*core_, LocalOf());
            next_ = next;
        },
        false);
    return true;
}

// --- HTTP exchanges -----------------------------------------------------------------------------

bool Session::PumpHead() {
    while (true) {
        if (!client_.in.empty()) {
            HttpHead head;
            std::size_t consumed = 0;
            const HeadResult r = ParseHttpHead(client_.in, head, consumed);
            if (r == HeadResult::Complete) {
                client_.in.erase(0, consumed);
                client_.Trim();
                OnRequestHead(std::move(head));
                return true;
            }
            if (r == HeadResult::TooLarge) {
                Answer(kAnswer431);
                return true;
            }
            if (r == HeadResult::Invalid) {
                Answer(kAnswer400);
                return true;
            }
            if (!headStarted_) {
                // A later head has its own deadline from its first byte.
                headStarted_ = true;
                ArmDeadline(core_->deadlines.head, false);
            }
        }
        if (!MayRead(false)) return false;
        const std::size_t room = kMaxHeadBytes + 1 - std::min(client_.in.size(), kMaxHeadBytes);
        const long n = client_.Fill(client_.in, room, loop_.scratch(), Loop::kScratch);
        if (n > 0) continue;
        if (n == 0) return false;
        if (n == Side::kEnd) {
            if (client_.in.empty()) {
                // The client is done.
                CloseUpstream();
                Finish();
                return false;
            }
            Answer(kAnswer400);
            return true;
        }
        return true;  // an error: handled as the client's leaving
    }
}

void Session::NextRequest() {
    // An idle connection keeps nothing of the exchange that ended.
    ex_ = Exchange{};
    reader_ = BodyReader{};
    phase_ = Phase::Head;
    headStarted_ = !client_.in.empty();
    ArmDeadline(headStarted_ ? core_->deadlines.head : core_->deadlines.keepAlive, false);
    client_.Trim();
    up_.Trim();
}

void Session::OnRequestHead(HttpHead head) {
    RequestLine line;
    if (!SplitRequestLine(head.firstLine, line)) {
        Answer(kAnswer400);
        return;
    }
    const bool first = !started_;
    started_ = true;
    if (line.method == "CONNECT" && (!first || tunnel_)) {
        Answer(kAnswer400);
        return;
    }
    ex_ = Exchange{};
    ex_.head = std::move(head);
    ex_.line = std::move(line);
    if (ex_.line.method != "CONNECT") {
        // The host decided on must be the host the bytes go to.
        const TunnelContext context{tunnelTarget_, tunnelName_};
        const Route route = RouteRequest(ex_.head, tunnel_ ? &context : nullptr);
        if (route.verdict == RouteVerdict::BadRequest) {
            Answer(kAnswer400);
            return;
        }
        if (route.verdict == RouteVerdict::Misdirected) {
            ProxyLog("a request for another host than " + tunnelTarget_.host + " in its tunnel refused");
            Answer(kAnswer421);
            return;
        }
        ex_.server = route.server;
        ex_.origin = route.origin;
    }
    if (ex_.line.method != "CONNECT" && DecidesWithoutTheHandler()) {
        // Nothing blocks: no pool, no hand-off, no slot.
        next_ = Next::End;
        DecideRequest();
        Continue();
        return;
    }
    if (!Admit()) return;
    if (ex_.line.method == "CONNECT") {
        Decide([this] { DecideConnect(); });
        return;
    }
    Decide([this] { DecideRequest(); });
}

// A request on an unfiltered connection already open to the same server calls
// nothing that blocks: no attribution, no name, no handler.
bool Session::DecidesWithoutTheHandler() const {
    return attributed_ && !tunnel_ && conn_.open() && !conn_.filtered() && !upClosed_ &&
           ex_.server.host == conn_.target().host && ex_.server.port == conn_.target().port;
}

// A decision, after a server connection's events were decided: the engine read
// the owner's account then, so an owner that is no longer the process found (a
// setuid program executed, or ended) was judged as someone else. Refused.
bool Session::RefusedAsOwnerChanged() {
    if (OwnerStillHolds(owner_)) return false;
    ProxyLog("the process of a connection changed its account or ended before its events were decided; refused (pid " +
             std::to_string(owner_.pid) + ")");
    conn_.Close(*core_);
    answer_ = kAnswer403;
    next_ = Next::Answer;
    return true;
}

// A decision: the connection for the request, and the request's header part.
void Session::DecideRequest() {
    if (!attributed_) {
        owner_ = AttributeClient(*core_, peer_, &socket_);
        if (owner_.found.outOfDescriptors) {
            // Not the owner's verdict: the proxy could not look.
            answer_ = kAnswer503;
            next_ = Next::Answer;
            return;
        }
        attributed_ = true;
    }
    Exchange& ex = ex_;
    ex.framing = RequestFraming(ex.head);
    ex.requestRead = ex.framing.kind == Framing::None;
    if (!tunnel_) {
        const Authority& target = ex.server;
        // Another server, or one that has closed: a new connection (a new id).
        const bool sameServer =
            conn_.open() && target.host == conn_.target().host && target.port == conn_.target().port;
        if (!sameServer || upClosed_) {
            upClosed_ = false;
            conn_.Close(*core_, LocalOf());
            switch (conn_.Open(*core_, owner_.pid, target, TakeLooked(target.host))) {
                case DriverConn::OpenResult::Ok:
                    break;
                case DriverConn::OpenResult::NeedsLookup:
                    AwaitLookup(target, [this] { DecideRequest(); });
                    return;
                case DriverConn::OpenResult::Blocked:
                case DriverConn::OpenResult::ProxyItself:
                    answer_ = kAnswer403;
                    next_ = Next::Answer;
                    return;
                case DriverConn::OpenResult::Unresolved:
                    answer_ = kAnswer502;
                    next_ = Next::Answer;
                    return;
            }
            if (RefusedAsOwnerChanged()) return;
        }
    } else {
        if (!conn_.open() || upClosed_) {
            next_ = Next::End;
            return;
        }
    }
    if (gone_) return;  // the client left while the connection was decided
    if (ex.framing.kind == Framing::Conflict) {
        answer_ = kAnswer400;
        next_ = Next::Answer;
        return;
    }
    ex.clientClose = HasToken(ex.head, "Connection", "close") ||
                     (ex.line.version == "HTTP/1.0" && !HasToken(ex.head, "Connection", "keep-alive"));
    ex.head.Remove("Proxy-Connection");
    if (HasToken(ex.head, "Expect", "100-continue")) {
        // The proxy reads the body before the server sees the request.
        ex.head.Remove("Expect");
        ex.expectContinue = ex.framing.kind != Framing::None;
    }
    ex.inspect = conn_.filtered() && conn_.HasFilter(false);
    reader_ = BodyReader(ex.framing);
    if (!ex.inspect) {
        next_ = Next::ForwardRequest;
        return;
    }
    ex.head.Set("Accept-Encoding", "gzip, deflate");
    ex.websocket = KeepWebsocketUpgradeOnly(ex.head);
    PFObject* part = NewObject(ProtocolFilters::OT_HTTP_REQUEST, {ex.head.firstLine, ex.head.FieldsText() + "\r\n"});
    const auto answer = conn_.PartAvailable(part);
    part->free();
    if (answer == ProtocolFilters::DPCR_BLOCK_POSTED) {
        outbox_ = conn_.TakeOutbox();
        outboxMode_ = OutboxMode::RequestBlocked;
        next_ = Next::Outbox;
        return;
    }
    if (answer == ProtocolFilters::DPCR_BYPASS) {
        next_ = Next::ForwardRequest;
        return;
    }
    if (ex.framing.kind == Framing::None) {
        DecideRequestBody(BodyReader::Step::Done);
        return;
    }
    next_ = Next::CollectRequest;
}

// A decision: the whole request for the filters.
void Session::DecideRequestBody(BodyReader::Step step) {
    if (step == BodyReader::Step::OverCap) {
        ProxyLog("request body over " + std::to_string(kMaxScannedBody) + " bytes passed without inspection");
        next_ = Next::ForwardGathered;
        return;
    }
    HttpHead plain = ex_.head;
    plain.Remove("Transfer-Encoding");
    PFObject* whole = NewObject(ProtocolFilters::OT_HTTP_REQUEST,
                                {ex_.head.firstLine, plain.FieldsText() + "\r\n", std::move(reader_.body)});
    conn_.DataAvailable(whole);
    whole->free();
    outbox_ = conn_.TakeOutbox();
    outboxMode_ = OutboxMode::RequestData;
    next_ = Next::Outbox;
}

std::string Session::RequestText(const RequestLine& line, const std::string& origin, const HttpHead& head) {
    return line.method + " " + origin + " " + line.version + "\r\n" + head.FieldsText() + "\r\n";
}

void Session::StartSendRequest(bool gathered) {
    sendGathered_ = gathered;
    EnsureUpstream(AfterConnect::SendRequest);
}

void Session::SendRequestNow() {
    up_.Send(RequestText(ex_.line, ex_.origin, ex_.head));
    if (sendGathered_) {
        for (auto& piece : reader_.TakeGatheredForPassing()) up_.Send(std::move(piece));
    } else if (ex_.expectContinue) {
        client_.Send(std::string("HTTP/1.1 100 Continue\r\n\r\n"));
    }
    ex_.requestSent = true;
    phase_ = Phase::SendRequest;
    ArmDeadline(core_->deadlines.exchange, true);
}

bool Session::PumpSendRequest() {
    while (true) {
        if (up_.Pending() >= kHighWater) return false;
        std::size_t take = 0;
        std::string generated;
        const BodyReader::Step s = reader_.Pass(client_.in, client_.eof, take, generated);
        if (take > 0 || !generated.empty()) {
            up_.Write(generated.empty() ? std::string_view(client_.in).substr(0, take) : generated);
            client_.in.erase(0, take);
            Touch();
        }
        if (s == BodyReader::Step::Done) {
            ex_.requestRead = true;
            phase_ = Phase::ResponseHead;
            ArmDeadline(core_->deadlines.exchange, true);
            return true;
        }
        if (s == BodyReader::Step::Error) {
            Fail502();
            return true;
        }
        if (!client_.in.empty()) continue;
        if (!MayRead(false)) return false;
        const long n = client_.Fill(client_.in, Loop::kScratch, loop_.scratch(), Loop::kScratch);
        if (n == 0) return false;
        if (n == Side::kError) return true;
        Touch();
    }
}

bool Session::PumpCollect(bool request) {
    Side& from = request ? client_ : up_;
    while (true) {
        // A body sized by its length takes its memory at once: it starts only
        // when its account has room for it.
        if (const std::size_t size = reader_.Reservation(kMaxScannedBody); size > 0 && !MayRead(true, size))
            return false;
        BodyReader::Step s = reader_.Gather(from.in, from.eof, kMaxScannedBody);
        if (s == BodyReader::Step::More) {
            if (!reader_.Sized() && !MayRead(true)) return false;
            // A body framed by its length (or by the close) is read straight into
            // its buffer.
            std::size_t max = 0;
            std::string* sink = reader_.DirectSink(kMaxScannedBody, Loop::kScratch, max);
            const long n = from.Fill(sink ? *sink : from.in, sink ? max : Loop::kScratch, loop_.scratch(),
                                     Loop::kScratch);
            if (n == 0) return false;
            if (n == Side::kError) return true;
            Touch();
            if (!sink) continue;
            s = reader_.Gathered(from.eof && from.in.empty(), kMaxScannedBody);
            if (s == BodyReader::Step::More) continue;
        }
        if (s == BodyReader::Step::Error) {
            if (request)
                EndAfterFlush();
            else
                Fail502();
            return true;
        }
        if (request) {
            ex_.requestRead = s == BodyReader::Step::Done;
            Decide([this, s] { DecideRequestBody(s); });
        } else {
            Decide([this, s] { DecideResponseBody(s); });
        }
        return true;
    }
}

bool Session::PumpResponseHead() {
    while (true) {
        if (!up_.in.empty()) {
            HttpHead head;
            std::size_t consumed = 0;
            const HeadResult r = ParseHttpHead(up_.in, head, consumed);
            if (r == HeadResult::Complete) {
                up_.in.erase(0, consumed);
                ex_.response = std::move(head);
                OnResponseHead();
                // The head goes out with the first of its body, in one call.
                if (phase_ == Phase::RelayResponse && !busy_ && !finishing_) PumpRelayResponse();
                return true;
            }
            if (r != HeadResult::NeedMore) {
                Fail502();
                return true;
            }
        }
        if (up_.eof) {
            Fail502();
            return true;
        }
        const std::size_t room = kMaxHeadBytes + 1 - std::min(up_.in.size(), kMaxHeadBytes);
        const long n = up_.Fill(up_.in, room, loop_.scratch(), Loop::kScratch);
        if (n == 0) return false;
        if (n == Side::kError) return true;
        Touch();
    }
}

void Session::OnResponseHead() {
    if (!ParseStatusLine(ex_.response.firstLine, ex_.version, ex_.status)) {
        Fail502();
        return;
    }
    if (ex_.status == 101) {
        // After a switch nothing is HTTP, nothing is scanned: on a filtered
        // connection only the websocket the request asked for is let through.
        if (conn_.filtered() && !ex_.websocket) {
            ProxyLog("a switch to another protocol than a requested websocket refused from " +
                     conn_.target().host);
            Fail502();
            return;
        }
        client_.Send(HeadText(ex_.response));
        StartRelay();
        return;
    }
    if (ex_.status < 200) {
        client_.Send(HeadText(ex_.response));  // interim; the final head follows
        return;
    }
    ex_.responseFraming = ResponseFraming(ex_.response, ex_.line.method, ex_.status);
    if (ex_.responseFraming.kind == Framing::Conflict) {
        ProxyLog("conflicting response framing from " + conn_.target().host);
        Fail502();
        return;
    }
    ex_.serverClose = ex_.responseFraming.kind == Framing::UntilClose ||
                      HasToken(ex_.response, "Connection", "close") ||
                      (ex_.version == "HTTP/1.0" && !HasToken(ex_.response, "Connection", "keep-alive"));
    reader_ = BodyReader(ex_.responseFraming);
    if (!ex_.inspect) {
        StartPassResponse(false);
        return;
    }
    // A body that is all here already is decided with its header part, in one go.
    BodyReader::Step gathered = BodyReader::Step::More;
    if (ex_.responseFraming.kind == Framing::None ||
        (ex_.responseFraming.kind == Framing::Length && ex_.responseFraming.length <= kMaxScannedBody &&
         up_.in.size() >= ex_.responseFraming.length))
        gathered = reader_.Gather(up_.in, up_.eof, kMaxScannedBody);
    Decide([this, gathered] { DecideResponsePart(gathered); });
}

// A decision: the response's header part (and its body, when it is all here).
void Session::DecideResponsePart(BodyReader::Step gathered) {
    PFObject* part =
        NewObject(ProtocolFilters::OT_HTTP_RESPONSE, {ex_.response.firstLine, ex_.response.FieldsText() + "\r\n"});
    const auto answer = conn_.PartAvailable(part);
    part->free();
    if (answer == ProtocolFilters::DPCR_BLOCK_POSTED) {
        outbox_ = conn_.TakeOutbox();
        outboxMode_ = OutboxMode::ResponseBlocked;
        next_ = Next::Outbox;
        return;
    }
    if (answer == ProtocolFilters::DPCR_BYPASS) {
        next_ = gathered == BodyReader::Step::Done ? Next::PassGathered : Next::PassResponse;
        return;
    }
    if (gathered == BodyReader::Step::Done) {
        DecideResponseBody(gathered);
        return;
    }
    next_ = Next::CollectResponse;
}

// A decision: the whole response, decoded as a browser decodes it, for the
// filters. A body past the cap is judged on its first kMaxScannedBody bytes
// (decoded): when the filters pass that part unchanged, the body goes on
// whole as it came.
void Session::DecideResponseBody(BodyReader::Step step) {
    HttpHead plain = ex_.response;
    plain.Remove("Transfer-Encoding");
    const bool overCap = step == BodyReader::Step::OverCap;
    std::string content;
    if (overCap)
        content = reader_.body;  // the gathered part stays, to go on if it passes
    else
        content.swap(reader_.body);
    bool judgedOnPart = overCap;
    const std::string encoding = plain.Joined("Content-Encoding");
    if (!encoding.empty() && !content.empty()) {
        std::string decoded;
        const DecodeStatus status = DecodeBody(encoding, content, decoded, kMaxScannedBody);
        switch (status) {
            case DecodeStatus::Ok:
            case DecodeStatus::Damaged:
            case DecodeStatus::TooLarge:
                if (status == DecodeStatus::TooLarge && !judgedOnPart) {
                    reader_.body = std::move(content);  // goes on as it came if its first part passes
                    judgedOnPart = true;
                }
                // A damaged stream is shown up to the damage: that is what is
                // scanned, and what the client gets.
                content.swap(decoded);
                plain.Remove("Content-Encoding");
                break;
            case DecodeStatus::Unsupported:
                break;  // shown as it is by browsers too: scanned as it is
            case DecodeStatus::Refused:
                ProxyLog("response body from " + conn_.target().host + " in more than " +
                         std::to_string(kMaxCodings) + " codings refused");
                next_ = Next::Fail502;
                return;
        }
    }
    if (judgedOnPart)
        ProxyLog("response body from " + conn_.target().host + " past " + std::to_string(kMaxScannedBody) +
                 " bytes judged on its first " + std::to_string(kMaxScannedBody) + " bytes");
    if (ex_.responseFraming.kind != Framing::None) plain.Set("Content-Length", std::to_string(content.size()));
    PFObject* whole = NewObject(ProtocolFilters::OT_HTTP_RESPONSE,
                                {ex_.response.firstLine, plain.FieldsText() + "\r\n", std::move(content)});
    std::vector<std::shared_ptr<const std::string>> judged;
    if (judgedOnPart) judged = ShareStreams(whole);
    conn_.DataAvailable(whole);
    whole->free();
    outbox_ = conn_.TakeOutbox();
    if (judgedOnPart) {
        // Passed unchanged: the response goes on whole as it came. Anything
        // else (a block page) is sent instead, and the rest of the body is not
        // read: the server connection ends with this exchange.
        if (outbox_.size() == 1 && outbox_[0].type == ProtocolFilters::OT_HTTP_RESPONSE &&
            outbox_[0].streams == judged) {
            outbox_.clear();
            next_ = Next::PassGathered;
            return;
        }
        reader_.body = std::string();
        ex_.closeAll = true;
    }
    outboxMode_ = OutboxMode::ResponseData;
    next_ = Next::Outbox;
}

void Session::StartPassResponse(bool gathered) {
    // A body the server ends by closing ends for the client the same way.
    if (ex_.responseFraming.kind == Framing::UntilClose) ex_.clientClose = true;
    client_.Send(HeadText(ex_.response));
    if (gathered)
        for (auto& piece : reader_.TakeGatheredForPassing()) client_.Send(std::move(piece));
    phase_ = Phase::RelayResponse;
    ArmDeadline(core_->deadlines.exchange, true);
}

bool Session::PumpRelayResponse() {
    while (true) {
        if (client_.Pending() >= kHighWater) return false;
        std::size_t take = 0;
        std::string generated;
        const BodyReader::Step s = reader_.Pass(up_.in, up_.eof, take, generated);
        if (take > 0 || !generated.empty()) {
            client_.Write(generated.empty() ? std::string_view(up_.in).substr(0, take) : generated);
            up_.in.erase(0, take);
            Touch();
        }
        if (s == BodyReader::Step::Done) {
            ExchangeEnd(true);
            return true;
        }
        if (s == BodyReader::Step::Error) {
            ExchangeEnd(false);  // the server broke off
            return true;
        }
        if (!up_.in.empty()) continue;
        if (!MayRead(false)) return false;
        const long n = up_.Fill(up_.in, Loop::kScratch, loop_.scratch(), Loop::kScratch);
        if (n == 0) return false;
        if (n == Side::kError) return true;
    }
}

// The exchange is over: whether the server connection and the client's go on.
void Session::ExchangeEnd(bool keep) {
    const bool closeConn = ex_.serverClose || !keep;
    bool responseOk = keep;
    if (closeConn) responseOk = keep && !tunnel_;  // in a tunnel the client's connection ends with the server's
    const bool goOn = responseOk && !ex_.clientClose && !ex_.closeAll;
    if (closeConn) {
        if (CloseConnThen(goOn ? Next::NextRequest : Next::End)) return;
    }
    if (goOn)
        NextRequest();
    else
        EndAfterFlush();
}

void Session::Fail502() {
    client_.Send(std::string(kAnswer502));
    if (!CloseConnThen(Next::End)) EndAfterFlush();
}

// Sends what the handler posted, in order: requests to the server (connecting
// first), responses to the client. A posted "Connection: close" ends both sides.
void Session::SendOutbox() {
    for (; outboxPos_ < outbox_.size(); ++outboxPos_) {
        const Posted& p = outbox_[outboxPos_];
        const std::string first = StripLineEnd(Stream(p, 0));
        HttpHead h;
        h.firstLine = first;
        ParseHeaderFields(Stream(p, 1), h.fields);
        h.Remove("Transfer-Encoding");
        const std::shared_ptr<const std::string> content = p.streams.size() > 2 ? p.streams[2] : nullptr;
        const std::size_t contentSize = content ? content->size() : 0;
        if (p.type == ProtocolFilters::OT_HTTP_REQUEST) {
            RequestLine line;
            if (!SplitRequestLine(first, line)) continue;
            std::string origin = line.target;
            if (line.target.find("://") != std::string::npos) {
                std::string scheme;
                Authority a;
                if (!SplitAbsoluteTarget(line.target, scheme, a, origin)) continue;
            }
            if (!HoldToServer(h, line)) {
                ProxyLog("a posted request for another server than " + conn_.target().host + " refused");
                Fail502();
                return;
            }
            if (HasToken(h, "Connection", "close")) ex_.closeAll = true;
            if (contentSize > 0 || h.Find("Content-Length")) h.Set("Content-Length", std::to_string(contentSize));
            h.Remove("Proxy-Connection");
            if (!up_.open() || upId_ != conn_.id()) {
                if (!conn_.open()) {
                    Fail502();
                    return;
                }
                EnsureUpstream(AfterConnect::Outbox);  // resumes here once connected
                return;
            }
            up_.Send(RequestText(line, origin, h));
            if (content) up_.Send(content);
            ex_.requestSent = true;
        } else if (p.type == ProtocolFilters::OT_HTTP_RESPONSE) {
            std::string version;
            int status = 0;
            ParseStatusLine(first, version, status);
            // A response that closes (as block pages do) ends the server side too.
            if (HasToken(h, "Connection", "close")) ex_.closeAll = true;
            const bool noBody = ex_.line.method == "HEAD" || BodylessStatus(status);
            if (!noBody) h.Set("Content-Length", std::to_string(contentSize));
            client_.Send(first + "\r\n" + h.FieldsText() + "\r\n");
            if (!noBody && content) client_.Send(content);
            ex_.responded = true;
        }
    }
    outbox_.clear();
    OutboxDone();
}

// A request the handler posts is held to the rule the client's was: it goes to
// the connection's server only if it names it.
bool Session::HoldToServer(HttpHead& posted, const RequestLine& line) {
    const TunnelContext context{tunnelTarget_, tunnelName_};
    if (tunnel_) return RouteRequest(posted, &context).verdict == RouteVerdict::Forward;
    const std::string* host = nullptr;
    if (const HttpField* f = ex_.head.Find("Host")) host = &f->value;
    if (IsAbsoluteTarget(line.target)) {
        const Route route = RouteRequest(posted, nullptr);
        return route.verdict == RouteVerdict::Forward && route.server.host == conn_.target().host &&
               route.server.port == conn_.target().port;
    }
    // An origin-form request carries the authority of the client's request.
    if (!host || line.target.empty() || line.target.front() != '/') return false;
    posted.Set("Host", *host);
    return true;
}

void Session::OutboxDone() {
    switch (outboxMode_) {
        case OutboxMode::RequestBlocked:
        case OutboxMode::ResponseBlocked:
            EndAfterFlush();
            return;
        case OutboxMode::RequestData:
            if (!ex_.requestSent) {
                // Answered by the filters: the server never saw the request.
                if (ex_.responded && !ex_.closeAll)
                    NextRequest();
                else
                    EndAfterFlush();
                return;
            }
            phase_ = Phase::ResponseHead;
            ArmDeadline(core_->deadlines.exchange, true);
            return;
        case OutboxMode::ResponseData:
            if (!ex_.responded) ex_.closeAll = true;  // dropped: nothing more can follow on this connection
            ExchangeEnd(!ex_.closeAll);
            return;
    }
}

}  // namespace dwplatform::netfilter::detail
