// lines_net.cpp - TCP lines: raw client and server, telnet, and the telnet COM-PORT-OPTION.
#include "lines_host.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pc::lines {

// ---- telnet ---------------------------------------------------------------------------------

namespace telnet {

namespace {
inline constexpr std::uint8_t CR = 0x0D, NUL = 0x00;
} // namespace

void Session::start(std::vector<std::uint8_t>& reply) {
    // Binary both ways and no go-ahead: a serial line is a plain 8-bit full-duplex pipe.
    for (std::uint8_t b :
         {IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY, IAC, WILL, OPT_SGA, IAC, DO, OPT_SGA})
        reply.push_back(b);
    // Marks these requests as awaiting an answer, so that negotiate() takes the server's DO or
    // WILL as the reply and does not answer it again.
    offered_[OPT_BINARY] = asked_[OPT_BINARY] = offered_[OPT_SGA] = asked_[OPT_SGA] = true;
    if (com_port_) {
        for (std::uint8_t b : {IAC, WILL, OPT_COM_PORT}) reply.push_back(b);
        offered_[OPT_COM_PORT] = true;
    }
}

// A byte-at-a-time state machine whose state lives in the members, so a command or subnegotiation
// may be split anywhere between two reads. Both outputs are appended to, never cleared.
void Session::receive(std::span<const std::uint8_t> bytes, std::vector<RxChar>& data,
                      std::vector<std::uint8_t>& reply) {
    for (std::uint8_t b : bytes) {
        switch (state_) {
        case 0: // data
            if (b == IAC) {
                state_ = 1;
            } else if (!remote_[OPT_BINARY] && after_cr_ && b == NUL) {
                // The CR itself was delivered when it came, so only the padding is swallowed: 0D
                // 00 41 arrives as 0D 41. In binary mode a NUL is data and passes through.
                after_cr_ = false; // CR NUL is a bare CR
            } else {
                data.push_back(RxChar{b, 0});
                after_cr_ = !remote_[OPT_BINARY] && b == CR;
            }
            break;
        case 1: // after IAC
            state_ = 0;
            after_cr_ = false;
            if (b == IAC) {
                // A doubled IAC stands for one data byte of 0xFF.
                data.push_back(RxChar{IAC, 0});
            } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                command_ = b;
                state_ = 2;
            } else if (b == SB) {
                sub_.clear();
                state_ = 3;
            } else if (b == BRK) {
                // A break takes its place among the data as a zero character with flags, so the
                // client sees it in the order it was sent.
                data.push_back(RxChar{0, RX_BREAK | RX_FRAMING});
            } // NOP, DM, GA and the editing commands mean nothing on a serial line
            break;
        case 2: // option of a negotiation
            negotiate(command_, b, reply);
            state_ = 0;
            break;
        case 3: // subnegotiation
            if (b == IAC) {
                state_ = 4;
            } else if (sub_.size() < 256) {
                sub_.push_back(b);
            }
            break;
        default: // IAC inside a subnegotiation
            if (b == IAC) {
                if (sub_.size() < 256) sub_.push_back(IAC);
                state_ = 3;
            } else {
                // Only IAC SE completes a subnegotiation. Any other command after the IAC abandons
                // what was collected, and decoding goes back to data.
                if (b == SE) subnegotiation_done();
                state_ = 0;
            }
            break;
        }
    }
}

// An answer goes out only when a request changes something and is not itself the reply to ours.
// After start(), DO BINARY just sets local_ and clears offered_; an unasked DO ECHO gets WONT ECHO
// the first time and silence after that.
void Session::negotiate(std::uint8_t command, std::uint8_t option,
                        std::vector<std::uint8_t>& reply) {
    auto answer = [&](std::uint8_t verb) {
        reply.push_back(IAC);
        reply.push_back(verb);
        reply.push_back(option);
    };
    // Options we want on: binary and SGA both ways, the COM port option from our side.
    bool want_remote = option == OPT_BINARY || option == OPT_SGA;
    bool want_local = want_remote || (com_port_ && option == OPT_COM_PORT);
    // An option we do not want is refused once: a server that asks again and again (and perhaps
    // reads nothing) would otherwise have an answer queued for every request.
    switch (command) {
    case WILL:
        if (want_remote && !remote_[option]) {
            remote_[option] = true;
            if (!asked_[option]) answer(DO);
        } else if (!want_remote && !asked_[option] && !refused_remote_[option]) {
            answer(DONT);
            refused_remote_[option] = true;
        }
        asked_[option] = false;
        break;
    case WONT:
        // Giving up an option that was on must be confirmed. A WONT that refuses our own DO finds
        // remote_ still false and needs no answer.
        if (remote_[option] && !asked_[option]) answer(DONT);
        remote_[option] = false;
        asked_[option] = false;
        break;
    case DO:
        if (want_local && !local_[option]) {
            local_[option] = true;
            if (!offered_[option]) answer(WILL);
        } else if (!want_local && !offered_[option] && !refused_local_[option]) {
            answer(WONT);
            refused_local_[option] = true;
        }
        offered_[option] = false;
        break;
    default: // DONT
        // The mirror image of WONT, for our side of the option.
        if (local_[option] && !offered_[option]) answer(WONT);
        local_[option] = false;
        offered_[option] = false;
        break;
    }
}

void Session::subnegotiation_done() {
    // The server's form of the command is 7 + 100 = 107, and the state byte follows it. Shorter or
    // other subnegotiations are ignored.
    if (sub_.size() >= 3 && sub_[0] == OPT_COM_PORT &&
        sub_[1] == CPO_NOTIFY_MODEMSTATE + CPO_SERVER_OFFSET) {
        modem_state_ = sub_[2];
        modem_state_new_ = true;
    }
}

// 0xFF goes out as FF FF whatever the mode, since the far end would otherwise read it as a
// command. In text mode CR goes out as 0D 00.
void Session::encode(std::uint8_t byte, std::vector<std::uint8_t>& out) const {
    out.push_back(byte);
    if (byte == IAC) {
        out.push_back(IAC);
    } else if (byte == CR && !local_[OPT_BINARY]) {
        out.push_back(NUL); // a bare CR in the network virtual terminal's text mode
    }
}

void Session::subnegotiation(std::uint8_t command, std::span<const std::uint8_t> value,
                             std::vector<std::uint8_t>& out) {
    for (std::uint8_t b : {IAC, SB, OPT_COM_PORT, command}) out.push_back(b);
    // The doubling keeps a value of 0xFF from ending the record early: a modem-state mask of FF is
    // sent as FF FA 2C 0B FF FF FF F0.
    for (std::uint8_t b : value) {
        out.push_back(b);
        if (b == IAC) out.push_back(IAC);
    }
    out.push_back(IAC);
    out.push_back(SE);
}

// Leaves `state` untouched when nothing new came. Several notifications between two calls collapse
// into the last one.
bool Session::take_modem_state(std::uint8_t& state) {
    if (!modem_state_new_) return false;
    modem_state_new_ = false;
    state = modem_state_;
    return true;
}

} // namespace telnet

// ---- TCP lines ------------------------------------------------------------------------------

namespace {

void tune_socket(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// One class serves the client kinds and the raw listening server. Bytes from the UART pass through
// encode_tx into the queue of HostLine, and received bytes pass through the session (or straight,
// for raw TCP) into its receive buffer. A client is given its connection once by open_tcp; a
// server gets one from accept_far for each caller in turn.
class NetLine final : public SocketLine {
  public:
    NetLine(std::string spec, NetKind kind)
        : SocketLine(std::move(spec)), kind_(kind), session_(kind == NetKind::rfc2217) {
        use_send_ = true;
    }

    ~NetLine() override {
        if (conn_fd_ >= 0) {
            // Must come before the close and in this destructor, as the base class can no longer
            // reach the descriptor. It may hold up the destruction for as long as DRAIN_LIMIT_NS.
            drain_at_end(conn_fd_);
            ::close(conn_fd_);
        }
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }

    void connected(int fd) {
        // Needed for accepted sockets as well: Linux does not pass the listener's non-blocking
        // mode on to them, and a blocking read would stall the poll loop.
        tune_socket(fd);
        conn_fd_ = fd;
        if (kind_ != NetKind::tcp) {
            std::vector<std::uint8_t> hello;
            session_.start(hello);
            // Only queued here; it is written when the poll set is next made, ahead of any data
            // because the queue is in order.
            queue_raw(hello);
        }
        // CTS, DSR and DCD on, RI off: a raw connection has no modem lines, so being connected
        // stands for them. An RFC 2217 server's notifications replace these values later.
        set_inputs(ModemInputs{true, true, false, true});
    }

    void listening(int fd) { listen_fd_ = fd; }

    void set_params(const LineParams& params) override {
        // Kept even when nothing can be sent yet, because com_port_started() sends the stored
        // settings once the server agrees.
        params_ = params;
        if (kind_ == NetKind::rfc2217 && session_.com_port_agreed()) send_params();
    }

    void set_outputs(bool dtr, bool rts) override {
        if (kind_ != NetKind::rfc2217) return;
        // Before the option is agreed control() sends nothing and the levels are just remembered
        // below. After com_port_started() only changes go out.
        if (dtr != dtr_ || !controls_sent_)
            control(dtr ? telnet::CONTROL_DTR_ON : telnet::CONTROL_DTR_OFF);
        if (rts != rts_ || !controls_sent_)
            control(rts ? telnet::CONTROL_RTS_ON : telnet::CONTROL_RTS_OFF);
        dtr_ = dtr;
        rts_ = rts;
    }

    void set_break(bool on) override {
        if (on == break_) return;
        break_ = on;
        if (kind_ == NetKind::rfc2217) {
            control(on ? telnet::CONTROL_BREAK_ON : telnet::CONTROL_BREAK_OFF);
        } else if (kind_ == NetKind::telnet && on && conn_fd_ >= 0) {
            // Plain telnet can signal only that a break happened, so its start is sent and its end
            // is not. Raw TCP has no way to carry one.
            std::uint8_t brk[2] = {telnet::IAC, telnet::BRK};
            queue_raw(brk);
        }
    }

  protected:
    void encode_tx(std::uint8_t byte) override {
        if (kind_ == NetKind::tcp) {
            queue_raw(std::span<const std::uint8_t>(&byte, 1));
        } else {
            // The buffer is a member so that its storage is reused from byte to byte. One UART
            // byte may become two on the wire.
            scratch_.clear();
            session_.encode(byte, scratch_);
            queue_raw(scratch_);
        }
    }

  private:
    void control(std::uint8_t value) {
        // Dropping the command loses nothing for DTR, RTS or a break still on, since their levels
        // are sent in full when the option is agreed.
        if (!session_.com_port_agreed() || conn_fd_ < 0) return; // sent once agreed
        std::vector<std::uint8_t> out;
        telnet::Session::subnegotiation(telnet::CPO_SET_CONTROL,
                                        std::span<const std::uint8_t>(&value, 1), out);
        queue_raw(out);
    }

    void send_params() {
        std::vector<std::uint8_t> out;
        std::uint32_t baud = params_.baud;
        // The rate goes out in network byte order: 115200 is 0x0001C200, sent as 00 01 C2 00.
        std::uint8_t speed[4] = {
            static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
            static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
        telnet::Session::subnegotiation(telnet::CPO_SET_BAUDRATE, speed, out);
        std::uint8_t size = params_.data_bits;
        telnet::Session::subnegotiation(telnet::CPO_SET_DATASIZE, {&size, 1}, out);
        // The wire values start at 1 because 0 asks the server for its present setting, hence the
        // shift by one. This relies on the enumerators being in the order of RFC 2217.
        std::uint8_t parity = static_cast<std::uint8_t>(static_cast<int>(params_.parity) + 1);
        telnet::Session::subnegotiation(telnet::CPO_SET_PARITY, {&parity, 1}, out);
        std::uint8_t stop = params_.stop_bits >= 2 ? 2 : 1;
        telnet::Session::subnegotiation(telnet::CPO_SET_STOPSIZE, {&stop, 1}, out);
        queue_raw(out);
    }

    // Once the server agreed to the COM port option: the whole line state, and a request for
    // modem-state notifications of every line.
    void com_port_started() {
        std::vector<std::uint8_t> out;
        std::uint8_t mask = 0xFF;
        telnet::Session::subnegotiation(telnet::CPO_SET_MODEMSTATE_MASK, {&mask, 1}, out);
        queue_raw(out);
        send_params();
        // Set with the full levels that follow, so that later calls of set_outputs() send just the
        // differences.
        controls_sent_ = true;
        control(dtr_ ? telnet::CONTROL_DTR_ON : telnet::CONTROL_DTR_OFF);
        control(rts_ ? telnet::CONTROL_RTS_ON : telnet::CONTROL_RTS_OFF);
        if (break_) control(telnet::CONTROL_BREAK_ON);
    }

    void accept_far() override {
        // Takes all waiting callers in one go. The listening socket is non-blocking, so the loop
        // ends when accept4 has none left.
        for (;;) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Callers are accepted and closed rather than left waiting, so they learn at once that
            // the line is busy.
            if (conn_fd_ >= 0) {
                ::close(fd); // one caller at a time, as on a modem
                continue;
            }
            connected(fd);
        }
    }

    void service_connection(short revents) override {
        // A hang-up or error is also handled by reading, which collects the last data before
        // read_available reports the close. This holds even when POLLIN was not asked for because
        // the receive buffer is full.
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
            std::vector<RxChar> got;
            std::vector<std::uint8_t> reply;
            // Remembered from before the read, so that the change to agreed is noticed exactly
            // where it happens and the whole line state is sent then.
            bool agreed = session_.com_port_agreed();
            // At most 256 KiB per turn, so a far end that never pauses cannot keep the poll loop
            // here.
            auto result =
                read_available(conn_fd_, 4 * READ_CHUNK, [&](std::span<const std::uint8_t> bytes) {
                    if (kind_ == NetKind::tcp) {
                        for (std::uint8_t b : bytes) got.push_back(RxChar{b, 0});
                    } else {
                        session_.receive(bytes, got, reply);
                    }
                });
            if (tx_queued() + reply.size() > TX_HOLD_LIMIT) {
                // Negotiation answers beyond what a line holds for its far end: the server asks
                // for ever more and reads none of it. Its requests cannot be refused into an
                // unbounded queue; the connection goes.
                const std::string message =
                    spec_ + ": the server reads nothing and keeps negotiating; connection closed\n";
                ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
                (void)ignored;
                far_end_gone();
                return;
            }
            // The answers go first, so the server sees its negotiation confirmed before the
            // settings that depend on it.
            queue_raw(reply);
            if (!agreed && session_.com_port_agreed()) com_port_started();
            // Pushed before the close is looked at below, so the last bytes of a connection reach
            // the client ahead of the news that it ended.
            for (const RxChar& c : got) push_rx(c);
            rx_done();
            std::uint8_t state = 0;
            if (session_.take_modem_state(state)) {
                // Replaces all four inputs at once; set_inputs() tells the client only if one of
                // them differs.
                set_inputs(
                    ModemInputs{(state & telnet::MODEM_CTS) != 0, (state & telnet::MODEM_DSR) != 0,
                                (state & telnet::MODEM_RI) != 0, (state & telnet::MODEM_DCD) != 0});
            }
            if (result == IoResult::closed) {
                far_end_gone();
                return;
            }
        }
        if ((revents & POLLOUT) && flush_tx(conn_fd_) == IoResult::closed) {
            far_end_gone();
            return;
        }
        // Negotiation answers go out at once rather than at the next poll.
        if (tx_queued() > 0) flush_tx(conn_fd_);
    }

    void far_end_gone() {
        ::close(conn_fd_);
        // Cleared before the calls below, which may notify the client: if it transmits from there,
        // tx_fd() is -1 and the byte is discarded instead of written to a closed descriptor.
        conn_fd_ = -1;
        discard_tx();
        set_inputs(ModemInputs{});
        // A new session forgets the agreed options and any half-decoded command, which belong to
        // the old connection alone.
        session_ = telnet::Session(kind_ == NetKind::rfc2217);
        // A server waits for the next caller; a client's far end is gone for good.
        if (listen_fd_ < 0) notify_closed();
    }

    NetKind kind_;
    telnet::Session session_;
    LineParams params_{};
    bool dtr_ = false, rts_ = false, break_ = false, controls_sent_ = false;
    std::vector<std::uint8_t> scratch_;
};

// Returns a list that the caller must free with freeaddrinfo, or nullptr with `error` set.
addrinfo* resolve(const std::string& host, const std::string& port, bool passive,
                  std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        error = host + ":" + port + ": " + ::gai_strerror(rc);
        return nullptr;
    }
    return list;
}

} // namespace

std::unique_ptr<HostLine> open_tcp(NetKind kind, const std::string& host, const std::string& port,
                                   const std::string& spec, std::string& error) {
    error.clear();
    addrinfo* list = resolve(host, port, false, error);
    if (!list) return nullptr;
    int fd = -1;
    int last_errno = 0;
    // The limit is per address, and the wait blocks the caller: a host with two addresses that
    // never respond takes about 20 seconds to fail.
    constexpr int CONNECT_LIMIT_MS = 10000;
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int ready;
            do {
                ready = ::poll(&p, 1, CONNECT_LIMIT_MS);
            } while (ready < 0 && errno == EINTR);
            // Writable only means that the attempt is over; SO_ERROR tells how it went. No
            // readiness within the limit counts as ETIMEDOUT.
            int so_error = ready == 1 ? 0 : ETIMEDOUT;
            socklen_t length = sizeof so_error;
            if (ready == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length);
            errno = so_error;
            rc = so_error == 0 ? 0 : -1;
        }
        if (rc != 0) {
            // Saved before the close, which may change errno. When no address works, the message
            // names the last connect failure.
            last_errno = errno;
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(list);
    if (fd < 0) {
        error = host + ":" + port + ": " + std::strerror(last_errno ? last_errno : EHOSTUNREACH);
        return nullptr;
    }
    auto line = std::make_unique<NetLine>(spec, kind);
    // The line is not yet bound to a host and has no client, so connecting only prepares its
    // state; polling starts after bind().
    line->connected(fd);
    return line;
}

std::unique_ptr<HostLine> open_listen(const std::string& address, const std::string& port,
                                      const std::string& label, std::string& error) {
    error.clear();
    addrinfo* list = resolve(address, port, true, error);
    if (!list) return nullptr;
    int fd = ::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      list->ai_protocol);
    int one = 1;
    // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, list->ai_addr, list->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
        // The message is built before the close, while errno still holds the cause.
        error = address + ":" + port + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        ::freeaddrinfo(list);
        return nullptr;
    }
    ::freeaddrinfo(list);
    std::string spec = "listen:" + address + ":" + port;
    if (port == "0") {
        // Any free port was asked for: say which one it is.
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        char service[NI_MAXSERV] = "";
        ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, nullptr, 0, service,
                      sizeof service, NI_NUMERICSERV);
        spec = "listen:" + address + ":" + service;
        std::string message = (label.empty() ? "" : label + ": ") + spec + "\n";
        ::write(STDERR_FILENO, message.data(), message.size());
    }
    // Incoming connections are raw bytes, with no telnet greeting. Until someone calls, conn_fd_
    // is -1, the modem inputs are off and sent bytes go nowhere.
    auto line = std::make_unique<NetLine>(spec, NetKind::tcp);
    line->listening(fd);
    return line;
}

} // namespace pc::lines
