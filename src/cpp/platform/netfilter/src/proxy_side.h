// One side of a client connection (the client's socket or the server's): a
// non-blocking socket, TLS over memory BIOs when it is decrypted, the bytes read
// and not yet used, and the bytes waiting to go out.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace dwplatform::netfilter::detail {

class Side {
public:
    Side() = default;
    ~Side();
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    void Attach(int fd);
    // Closes the socket and forgets everything, TLS included.
    void Reset(bool abortive);
    // Closes the socket. `abortive`: with a reset, so that a connection the proxy
    // gives up holds no port in TIME_WAIT.
    void Close(bool abortive);
    int fd() const { return fd_; }
    bool open() const { return fd_ >= 0; }

    // TLS from now on (the side takes the SSL object); `replay` holds bytes the
    // peer already sent (a ClientHello read before the decision).
    void StartTls(SSL* ssl, std::string_view replay = {});
    SSL* ssl() const { return ssl_; }
    enum class Handshake { Done, Again, Failed };
    // Takes what the socket holds into TLS (during a handshake); as Fill returns.
    long Receive(char* scratch, std::size_t scratchSize);
    Handshake Continue();
    // Continue in two halves, so that the key exchange and the signatures of a
    // step run off the loop: Advance touches the SSL object alone (its memory
    // BIOs included), Settle then takes its output on the side's own thread.
    static Handshake Advance(SSL* ssl);
    Handshake Settle(Handshake advanced);

    // Reads once from the socket and appends at most `max` bytes of plain data to
    // `dst` (with TLS, the rest of what was decrypted goes to `in`). Returns the
    // bytes appended, 0 when there is nothing now, kEnd when the peer has finished
    // (eof is then set) and kError.
    static constexpr long kEnd = -1;
    static constexpr long kError = -2;
    long Fill(std::string& dst, std::size_t max, char* scratch, std::size_t scratchSize);
    // The loop saw the socket readable (`hangup`: the peer's FIN or an error
    // came too). A read that returns less than it asked for has emptied the
    // socket: the next read waits for this instead of asking the kernel again
    // (every arrival wakes the loop), unless a hang-up was seen, whose end of
    // file only a read to the end shows.
    void Woken(bool hangup) {
        readable_ = true;
        hangup_ = hangup_ || hangup;
    }

    void Send(std::string bytes);
    void Send(std::shared_ptr<const std::string> bytes);
    // Writes what the socket takes now, after what waits already and in the
    // same call, and keeps a copy of only the rest.
    void Write(std::string_view bytes);
    // Writes what it can. False on an error.
    bool Flush();
    // Bytes not yet handed to the kernel.
    std::size_t Pending() const { return pending_ + (wire_.size() - wireOffset_); }
    // Ends the sending direction once everything is out (close_notify, then FIN).
    void EndWrite() { endWrite_ = true; }
    bool writeEnded() const { return writeEnded_; }
    // Frees the memory of an empty read buffer.
    void Trim();

    std::string in;      // plain bytes read and not yet used
    bool eof = false;    // the peer sends no more
    bool error = false;  // the socket or TLS failed
    bool watched = false;  // registered with the loop

private:
    long ReceiveRecords(char* scratch, std::size_t scratchSize, bool& again);
    bool MoveTlsOutput();
    bool SendWire();
    bool SendPlain(std::string_view& extra);
    bool SendTls(std::string_view& extra);

    // After a short read, nothing is read before the loop says more came.
    void Drained(std::size_t got, std::size_t asked) {
        if (got < asked && !hangup_) readable_ = false;
    }

    int fd_ = -1;
    bool readable_ = true;
    bool hangup_ = false;
    SSL* ssl_ = nullptr;
    BIO* rbio_ = nullptr;  // owned by ssl_
    BIO* wbio_ = nullptr;
    struct Segment {
        std::shared_ptr<const std::string> data;
        std::size_t offset = 0;
    };
    std::deque<Segment> out_;
    std::size_t pending_ = 0;  // plain bytes in out_
    std::string wire_;         // TLS records not yet sent
    std::size_t wireOffset_ = 0;
    bool endWrite_ = false;
    bool writeEnded_ = false;
    bool tlsBroken_ = false;  // a fatal TLS error: no close_notify follows
};

}  // namespace dwplatform::netfilter::detail
