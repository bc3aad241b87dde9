// One side of a client connection.
#include "proxy_side.h"

#include <openssl/err.h>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace dwplatform::netfilter::detail {

namespace {
constexpr std::size_t kTlsPiece = 16 * 1024;  // one record
constexpr int kMaxIov = 32;

bool WouldBlock(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}
}  // namespace

Side::~Side() {
    Close(false);
    SSL_free(ssl_);
}

void Side::Attach(int fd) {
    fd_ = fd;
    readable_ = true;
    hangup_ = false;
}

void Side::Reset(bool abortive) {
    Close(abortive);
    SSL_free(ssl_);
    ssl_ = nullptr;
    rbio_ = nullptr;
    wbio_ = nullptr;
    std::string().swap(in);
    eof = false;
    error = false;
    endWrite_ = false;
    writeEnded_ = false;
    tlsBroken_ = false;
}

void Side::Close(bool abortive) {
    if (fd_ >= 0) {
        if (abortive) {
            linger l{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd_);
        fd_ = -1;
    }
    watched = false;
    out_.clear();
    pending_ = 0;
    std::string().swap(wire_);
    wireOffset_ = 0;
}

void Side::StartTls(SSL* ssl, std::string_view replay) {
    SSL_free(ssl_);
    ssl_ = ssl;
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);  // an empty buffer means "more to come"
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    if (!replay.empty()) BIO_write(rbio_, replay.data(), static_cast<int>(replay.size()));
}

Side::Handshake Side::Continue() {
    if (!ssl_) return Handshake::Failed;
    return Settle(Advance(ssl_));
}

Side::Handshake Side::Advance(SSL* ssl) {
    const int r = SSL_do_handshake(ssl);
    if (r == 1) return Handshake::Done;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Handshake::Again;
    return Handshake::Failed;  // the error queue is the caller's thread's to read or clear
}

Side::Handshake Side::Settle(Handshake advanced) {
    MoveTlsOutput();
    if (advanced == Handshake::Done || (advanced == Handshake::Again && !eof)) return advanced;
    tlsBroken_ = true;
    return Handshake::Failed;
}

long Side::Receive(char* scratch, std::size_t scratchSize) {
    if (fd_ < 0 || !ssl_) return kError;
    bool again = false;
    const long n = ReceiveRecords(scratch, scratchSize, again);
    if (n > 0) return n;
    if (n < 0) return n;
    return eof ? kEnd : 0;
}

// Takes the socket's bytes into TLS until it has no more now (the loop is told
// of new bytes once, so they are all taken), at most a few reads at a time.
long Side::ReceiveRecords(char* scratch, std::size_t scratchSize, bool& again) {
    long total = 0;
    again = !readable_;
    while (readable_ && total < static_cast<long>(4 * scratchSize)) {
        const ssize_t n = ::recv(fd_, scratch, scratchSize, 0);
        if (n > 0) {
            BIO_write(rbio_, scratch, static_cast<int>(n));
            total += n;
            Drained(static_cast<std::size_t>(n), scratchSize);
            again = !readable_;
            continue;
        }
        if (n == 0) {
            eof = true;
        } else if (WouldBlock(errno)) {
            readable_ = false;
            again = true;
        } else {
            error = true;
            return kError;
        }
        break;
    }
    return total;
}

long Side::Fill(std::string& dst, std::size_t max, char* scratch, std::size_t scratchSize) {
    if (fd_ < 0) return kError;
    if (!ssl_) {
        if (!readable_) return 0;
        const std::size_t asked = std::min(max, scratchSize);
        const ssize_t n = ::recv(fd_, scratch, asked, 0);
        if (n > 0) {
            dst.append(scratch, static_cast<std::size_t>(n));
            Drained(static_cast<std::size_t>(n), asked);
            return n;
        }
        if (n == 0) {
            eof = true;
            return kEnd;
        }
        if (WouldBlock(errno)) {
            readable_ = false;
            return 0;
        }
        error = true;
        return kError;
    }
    bool again = false;
    if (!eof && ReceiveRecords(scratch, scratchSize, again) == kError) return kError;
    // Everything decrypted is taken now: nothing may wait inside TLS while the
    // socket is quiet.
    long appended = 0;
    while (true) {
        const int r = SSL_read(ssl_, scratch, static_cast<int>(std::min(scratchSize, kTlsPiece)));
        if (r > 0) {
            const auto got = static_cast<std::size_t>(r);
            const std::size_t take = std::min(got, max - static_cast<std::size_t>(appended));
            dst.append(scratch, take);
            if (take < got) in.append(scratch + take, got - take);
            appended += static_cast<long>(take);
            continue;
        }
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ) break;
        if (e == SSL_ERROR_ZERO_RETURN) {
            eof = true;
            break;
        }
        ERR_clear_error();
        error = true;
        tlsBroken_ = true;
        MoveTlsOutput();
        return appended > 0 ? appended : kError;
    }
    MoveTlsOutput();
    if (appended > 0) return appended;
    if (eof) return kEnd;
    // Not all of the socket's bytes were taken yet: the caller reads again.
    return again ? 0 : Fill(dst, max, scratch, scratchSize);
}

void Side::Send(std::string bytes) {
    if (bytes.empty()) return;
    Send(std::make_shared<const std::string>(std::move(bytes)));
}

void Side::Send(std::shared_ptr<const std::string> bytes) {
    if (!bytes || bytes->empty() || fd_ < 0) return;
    pending_ += bytes->size();
    out_.push_back(Segment{std::move(bytes), 0});
}

void Side::Write(std::string_view bytes) {
    if (bytes.empty() || fd_ < 0) return;
    if (!endWrite_) {
        if (!ssl_ ? !SendPlain(bytes) : !SendTls(bytes)) return;
    }
    if (!bytes.empty()) Send(std::string(bytes));
}

// One call for what waits and `extra` after it (a head and its body): what the
// socket took of `extra` is cut from its front.
bool Side::SendPlain(std::string_view& extra) {
    while (!out_.empty() || !extra.empty()) {
        iovec iov[kMaxIov];
        int count = 0;
        for (auto it = out_.begin(); it != out_.end() && count < kMaxIov; ++it, ++count) {
            iov[count].iov_base = const_cast<char*>(it->data->data() + it->offset);
            iov[count].iov_len = it->data->size() - it->offset;
        }
        const bool withExtra = count == static_cast<int>(out_.size()) && count < kMaxIov && !extra.empty();
        if (withExtra) {
            iov[count].iov_base = const_cast<char*>(extra.data());
            iov[count].iov_len = extra.size();
            ++count;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (WouldBlock(errno)) return true;
            error = true;
            return false;
        }
        std::size_t total = 0;
        for (int i = 0; i < count; ++i) total += iov[i].iov_len;
        auto left = static_cast<std::size_t>(n);
        while (left > 0 && !out_.empty()) {
            Segment& s = out_.front();
            const std::size_t rest = s.data->size() - s.offset;
            if (left < rest) {
                s.offset += left;
                pending_ -= left;
                left = 0;
                break;
            }
            left -= rest;
            pending_ -= rest;
            out_.pop_front();
        }
        if (withExtra) extra.remove_prefix(left);
        if (static_cast<std::size_t>(n) < total) return true;  // the socket is full
    }
    return true;
}

// Encrypts what waits, then `extra`, a few records at a time, each batch in
// one call, while the socket keeps up; the records that waited go first.
bool Side::SendTls(std::string_view& extra) {
    while (true) {
        if (!SendWire()) return false;
        if (wireOffset_ < wire_.size()) return true;  // the socket is full
        if (out_.empty() && extra.empty()) return true;
        while (wire_.size() - wireOffset_ < 4 * kTlsPiece && (!out_.empty() || !extra.empty())) {
            const char* data = nullptr;
            std::size_t n = 0;
            if (!out_.empty()) {
                const Segment& s = out_.front();
                data = s.data->data() + s.offset;
                n = std::min(s.data->size() - s.offset, kTlsPiece);
            } else {
                data = extra.data();
                n = std::min(extra.size(), kTlsPiece);
            }
            const int r = SSL_write(ssl_, data, static_cast<int>(n));
            if (r <= 0) {
                ERR_clear_error();
                error = true;
                tlsBroken_ = true;
                return false;
            }
            if (!out_.empty()) {
                Segment& s = out_.front();
                s.offset += static_cast<std::size_t>(r);
                pending_ -= static_cast<std::size_t>(r);
                if (s.offset == s.data->size()) out_.pop_front();
            } else {
                extra.remove_prefix(static_cast<std::size_t>(r));
            }
            MoveTlsOutput();
        }
    }
}

bool Side::MoveTlsOutput() {
    if (!wbio_) return true;
    const std::size_t n = BIO_ctrl_pending(wbio_);
    if (n == 0) return true;
    if (wireOffset_ > 0) {
        wire_.erase(0, wireOffset_);
        wireOffset_ = 0;
    }
    const std::size_t old = wire_.size();
    wire_.resize(old + n);
    const int got = BIO_read(wbio_, wire_.data() + old, static_cast<int>(n));
    wire_.resize(old + static_cast<std::size_t>(std::max(got, 0)));
    return true;
}

bool Side::SendWire() {
    while (wireOffset_ < wire_.size()) {
        const ssize_t n =
            ::send(fd_, wire_.data() + wireOffset_, wire_.size() - wireOffset_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (WouldBlock(errno)) return true;
            error = true;
            return false;
        }
        wireOffset_ += static_cast<std::size_t>(n);
    }
    wire_.clear();
    wireOffset_ = 0;
    if (wire_.capacity() > 8 * kTlsPiece) std::string().swap(wire_);
    return true;
}

bool Side::Flush() {
    if (fd_ < 0) return out_.empty();
    std::string_view none;
    if (!ssl_ ? !SendPlain(none) : !SendTls(none)) return false;
    if (Pending() > 0) return true;
    if (endWrite_ && !writeEnded_) {
        if (ssl_ && !tlsBroken_ && SSL_is_init_finished(ssl_)) {
            SSL_shutdown(ssl_);
            ERR_clear_error();
            MoveTlsOutput();
            if (!SendWire()) return false;
            if (wireOffset_ < wire_.size()) return true;
        }
        ::shutdown(fd_, SHUT_WR);
        writeEnded_ = true;
    }
    return true;
}

void Side::Trim() {
    if (in.empty() && in.capacity() > 4096) std::string().swap(in);
}

}  // namespace dwplatform::netfilter::detail
