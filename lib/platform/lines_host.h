// lines_host.h - the building blocks of the host line backends (lines.h).
//
// Every backend is a HostLine: a Line whose host descriptors join a poll set as a HostSource.
// A HostLine reaches its machine only through LineHost (register descriptors, schedule timers),
// so the backends can be driven without a Machine: tests call prepare_poll/handle_poll from a
// small poll(2) loop. make_line (lines.cpp) is the one place that wires a line into a Machine.
//
// Queues: transmit() appends to an output queue written in big chunks (can_transmit() is false
// while 64 KiB or more wait; line_tx_ready() follows once it drained below that). The UART sends
// on time whatever the host does, so the queue holds what a slow far end has not taken yet, up
// to TX_HOLD_LIMIT; beyond that bytes are dropped and counted, as a far UART loses what it has
// no room for, and the count is reported when the line ends. Received characters wait in a
// buffer that receive() hands out one at a time.
#pragma once

#include "line.h"
#include "machine.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <poll.h>
#include <span>
#include <string>
#include <termios.h>
#include <vector>

namespace pc {
class TraceFile;
}

namespace pc::lines {

inline constexpr std::size_t TX_QUEUE_LIMIT = 64 * 1024;
// 1 MiB is a minute and a half of a 115200-baud line: a far end that takes nothing for that
// long is not reading.
inline constexpr std::size_t TX_HOLD_LIMIT = 1024 * 1024;
// Socket-like lines stop reading above this and let the host's flow control hold the far end.
inline constexpr std::size_t RX_BUFFER_LIMIT = 256 * 1024;
inline constexpr std::size_t READ_CHUNK = 64 * 1024;
// How long the end of a line writes what is still in its queue, at most (a program's last
// bytes: a ZMODEM "OO", a final ACK).
inline constexpr std::uint64_t DRAIN_LIMIT_NS = 2'000'000'000;
// The modem-line poll of a host tty (TIOCMIWAIT cannot join a poll set).
inline constexpr std::uint64_t TTY_MODEM_POLL_NS = 50'000'000;
// How long a host tty's output queue may stand still before the line stops waiting for it (a
// device that flow control holds would never empty it).
inline constexpr std::uint64_t TTY_SEND_LIMIT_NS = 2'000'000'000;

// The host's monotonic clock, for the waits at the end of a line (the machine's no longer runs).
std::uint64_t host_clock_ns();

// What a line needs from the machine it is wired into.
class LineHost {
  public:
    virtual ~LineHost() = default;
    virtual void add_source(HostSource* source) = 0;
    virtual void remove_source(HostSource* source) = 0;
    virtual std::uint64_t now_ns() const = 0;
    virtual EventId schedule(std::uint64_t at_ns, std::function<void()> action) = 0;
    virtual void cancel(EventId id) = 0;
};

class HostLine : public Line, public HostSource {
  public:
    explicit HostLine(std::string spec) : spec_(std::move(spec)) {}
    ~HostLine() override;
    HostLine(const HostLine&) = delete;
    HostLine& operator=(const HostLine&) = delete;

    // Joins `host`'s poll set (and timers). Called once, by make_line or a test.
    virtual void bind(std::shared_ptr<LineHost> host);

    void attach(LineClient* client) override { client_ = client; }
    bool can_transmit() const override { return tx_queued() < TX_QUEUE_LIMIT; }
    void transmit(std::uint8_t byte) override;
    void set_params(const LineParams&) override {}
    void set_break(bool) override {}
    void set_outputs(bool, bool) override {}
    std::optional<RxChar> receive() override;
    bool rx_more() const override { return rx_buffered() > 0; }
    bool arrives_whole() const override { return true; }
    ModemInputs inputs() const override { return inputs_; }
    std::string describe() const override { return spec_; }

    // A far end is there to take what is sent (a cable's far program, a TCP peer).
    bool far_connected() const { return tx_fd() >= 0; }
    std::size_t tx_queued() const { return tx_.size() - tx_head_; }
    std::size_t rx_buffered() const { return rx_.size() - rx_head_; }
    // Bytes the UART sent that were dropped with TX_HOLD_LIMIT waiting.
    std::uint64_t tx_dropped() const { return tx_dropped_; }

  protected:
    // Appends the wire form of one byte the UART sent (framing, escaping) to the queue.
    virtual void encode_tx(std::uint8_t byte) { tx_.push_back(byte); }
    // The descriptor the output queue is written to; -1 while nothing is connected (the bytes
    // are then lost, as on an unplugged cable).
    virtual int tx_fd() const = 0;

    void queue_raw(std::span<const std::uint8_t> bytes);
    void push_tx(std::uint8_t byte) { tx_.push_back(byte); }
    void push_rx(RxChar c) { rx_.push_back(c); }
    // The receive buffer itself, for decoders that append to it directly.
    std::vector<RxChar>& rx_storage() { return rx_; }
    void push_rx_bytes(std::span<const std::uint8_t> bytes);
    // After pushing: tells the client when there is something to take.
    void rx_done();
    void set_inputs(ModemInputs now);
    void notify_closed();
    void discard_tx();

    enum class IoResult { ok, again, closed };
    // Writes as much of the queue as the descriptor takes (sockets without SIGPIPE).
    IoResult flush_tx(int fd);
    // Reads up to `budget` bytes in READ_CHUNK pieces, passing each to `sink`.
    IoResult read_available(int fd, std::size_t budget,
                            const std::function<void(std::span<const std::uint8_t>)>& sink);

    // At the end of a line: gives the far end what is still queued, waiting for room until
    // `by_ns` on host_clock_ns() (0: for DRAIN_LIMIT_NS from now).
    void drain_at_end(int fd, std::uint64_t by_ns = 0);

    bool wants_pollout() const { return tx_queued() > 0 && tx_fd() >= 0; }
    // Called as the poll set is made: writes what is queued now rather than asking for POLLOUT
    // (a poll would return at once only for that, a wake-up per few bytes), and tells whether
    // the descriptor must still be watched for room. The outcome of a write that failed shows
    // in that poll.
    bool write_before_wait(int fd) {
        if (tx_queued() > 0 && !tx_blocked_) flush_tx(fd);
        return tx_queued() > 0;
    }
    bool tx_blocked() const { return tx_blocked_; }

    std::string spec_;
    std::shared_ptr<LineHost> host_;
    LineClient* client_ = nullptr;
    ModemInputs inputs_{};
    bool use_send_ = false; // the descriptor is a socket: write with send(MSG_NOSIGNAL)

  private:
    std::vector<std::uint8_t> tx_;
    std::size_t tx_head_ = 0;
    bool tx_full_ = false;    // can_transmit() went false: line_tx_ready() owed
    bool tx_blocked_ = false; // the last write met a full descriptor: wait for POLLOUT
    std::uint64_t tx_dropped_ = 0;
    std::vector<RxChar> rx_;
    std::size_t rx_head_ = 0;
};

// A line on a stream socket that may also be listening for its far end (a cable, TCP): the
// poll set and its dispatch are the same for all of them.
class SocketLine : public HostLine {
  public:
    using HostLine::HostLine;

    void prepare_poll(std::vector<pollfd>& fds) override {
        if (listen_fd_ >= 0) fds.push_back(pollfd{listen_fd_, POLLIN, 0});
        if (conn_fd_ >= 0) {
            short events = 0;
            if (rx_buffered() < RX_BUFFER_LIMIT) events |= POLLIN;
            if (write_before_wait(conn_fd_)) events |= POLLOUT;
            fds.push_back(pollfd{conn_fd_, events, 0});
        }
    }

    void handle_poll(std::span<const pollfd> fds) override {
        for (const pollfd& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == conn_fd_ && conn_fd_ >= 0) {
                service_connection(p.revents);
            } else if (p.fd == listen_fd_ && listen_fd_ >= 0) {
                accept_far();
            }
        }
    }

  protected:
    int tx_fd() const override { return conn_fd_; }
    virtual void service_connection(short revents) = 0; // the connection is ready
    virtual void accept_far() = 0;                      // a far end is calling

    int listen_fd_ = -1;
    int conn_fd_ = -1;
};

// ---- backends (each sets `error` to one line with the cause on failure) --------------------

// Runtime directory for cable sockets: $XDG_RUNTIME_DIR/vqcomm, else /tmp/vqcomm-UID; created
// 0700 and checked to be a real directory owned by the user. Empty on failure (error set).
std::string cable_directory(std::string& error);
std::unique_ptr<HostLine> open_cable(const std::string& name, const std::string& directory,
                                     std::string& error);
// The controls of a host tty that the line keeps in order with the bytes it sends: a break, new
// settings and the DTR drop of a hang-up take effect only once the device's output queue is
// empty. A pty has no break, output queue or modem lines of its own, so tests stand in for them.
class TtyControl {
  public:
    virtual ~TtyControl() = default;
    virtual void set_break(int fd, bool on); // TIOCSBRK / TIOCCBRK
    virtual int output_queued(int fd) const; // TIOCOUTQ: bytes not sent yet (0 on failure)
    // TIOCMGET; false where the device has no modem lines.
    virtual bool modem_lines(int fd, int& bits) const;
    virtual void set_modem_lines(int fd, int on, int off); // TIOCMBIS / TIOCMBIC (TIOCM_* bits)
    // The line's attributes (tcsetattr, at once), then `baud` exactly where termios has no
    // constant for it (set_tty_rate).
    virtual void set_line(int fd, const termios& attributes, std::uint32_t baud);
};
// `control` nullptr: the device's own.
std::unique_ptr<HostLine> open_tty(const std::string& path, std::string& error,
                                   std::shared_ptr<TtyControl> control = nullptr);
// `label` prefixes the message that names the new pty ("COM1: pty /dev/pts/4").
std::unique_ptr<HostLine> open_pty(const std::string& label, std::string& error);
// While the console is mirrored on the terminal that standard error writes to, the command's
// standard error goes to the log `exec-LABEL.log` in the runtime directory instead (to
// /dev/null when it cannot be made); `2>&1` in the command sends it to the line.
std::unique_ptr<HostLine> open_exec(const std::string& command, std::string& error,
                                    const std::string& label = {});

enum class NetKind : std::uint8_t { tcp, telnet, rfc2217 };
std::unique_ptr<HostLine> open_tcp(NetKind kind, const std::string& host, const std::string& port,
                                   const std::string& spec, std::string& error);
// `label` prefixes the message naming the port when port 0 asked for any free one.
std::unique_ptr<HostLine> open_listen(const std::string& address, const std::string& port,
                                      const std::string& label, std::string& error);

// Parses `spec` and opens the line, bound to `host`. `label` ("COM1") prefixes the messages
// that name what was created (a pty's path, a listening port).
std::unique_ptr<Line> build_line(const std::shared_ptr<LineHost>& host, const std::string& label,
                                 const std::string& spec, std::string& error);

// Splits "HOST:PORT" or "[V6ADDR]:PORT".
bool split_host_port(const std::string& text, std::string& host, std::string& port);

// ---- noise ----------------------------------------------------------------------------------

enum class NoiseDirection : std::uint8_t { both, rx, tx };

struct NoiseSettings {
    std::uint64_t seed = 1;
    double flip = 0;  // probability per byte of one flipped bit
    double drop = 0;  // probability per byte of losing it
    double dup = 0;   // probability per byte of receiving it twice
    double burst = 0; // probability per byte of a run of garbage after it
    std::uint32_t burstlen = 8;
    std::uint64_t cut = 0; // dead after this many bytes (0: never)
    NoiseDirection dir = NoiseDirection::both;
};

struct NoiseCounts {
    std::uint64_t bytes = 0, flips = 0, drops = 0, dups = 0, bursts = 0;
    bool cut = false;
};

// Parses "SETTINGS,LINE" (after "noise:"); the settings end at the first item that is not
// `key=value` with a lower-case key. Returns false with `error` set.
bool parse_noise(const std::string& text, NoiseSettings& settings, std::string& line_spec,
                 std::string& error);
// The summary printed when a noise line ends: "noise: 3 flips, 1 drop, ... in 1234 bytes".
std::string noise_summary(const NoiseCounts& counts);

// `host`, when given, defers the cut's notifications to an event instead of giving them from
// inside the UART's own call.
std::unique_ptr<Line> wrap_noise(const NoiseSettings& settings, std::unique_ptr<Line> inner,
                                 const std::string& spec, std::shared_ptr<LineHost> host);
// The counts so far of a line made by wrap_noise (tests).
NoiseCounts noise_counts(const Line& line);

// ---- trace ----------------------------------------------------------------------------------

// Records everything that crosses `inner` in `trace` as COMn's (trace.h). With
// `flush_from_poll` the line joins `host`'s poll set to write the trace out while the machine
// waits (real clock only: the flush timer follows host time).
std::unique_ptr<Line> wrap_trace(std::shared_ptr<TraceFile> trace, int com,
                                 std::unique_ptr<Line> inner, std::shared_ptr<LineHost> host,
                                 bool flush_from_poll);

// ---- termios ------------------------------------------------------------------------------

// Turns `t` (the attributes found) into a raw line with `params`: the speed (its Bnnn constant,
// else the nearest one, which set_tty_rate then makes exact), data bits, parity (mark and space
// through CMSPAR), stop bits, CLOCAL|CREAD, no flow control, and breaks and bad characters marked
// (PARMRK; INPCK when parity is on).
void raw_line_attributes(termios& t, const LineParams& params);
// Whether termios has a Bnnn constant for exactly this rate.
bool is_standard_speed(std::uint32_t baud);
// Sets a tty's input and output speed to any rate in bit/s (termios2 with BOTHER), leaving its
// other attributes alone; false where the driver refuses. tty_rate reads the output speed back
// in bit/s (0 on failure).
bool set_tty_rate(int fd, std::uint32_t baud);
std::uint32_t tty_rate(int fd);

// ---- codecs (pure, tested directly) ---------------------------------------------------------

// Received bytes of a tty with PARMRK: "\377\377" is 0xFF, "\377\0\0" a break, "\377\0 X" a
// character with a parity or framing error (the host does not say which: parity when parity
// checking is on, framing otherwise). Keeps its state across reads.
class ParmrkDecoder {
  public:
    void set_parity_checked(bool on) { parity_checked_ = on; }
    void decode(std::span<const std::uint8_t> bytes, std::vector<RxChar>& out);

  private:
    int state_ = 0; // 0 plain, 1 after 0xFF, 2 after 0xFF 0x00
    bool parity_checked_ = false;
};

// Telnet (RFC 854/856/858) with the COM-PORT-OPTION of RFC 2217.
namespace telnet {
inline constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250,
                              GA = 249, EL = 248, EC = 247, AYT = 246, AO = 245, IP = 244,
                              BRK = 243, DM = 242, NOP = 241, SE = 240;
inline constexpr std::uint8_t OPT_BINARY = 0, OPT_ECHO = 1, OPT_SGA = 3, OPT_COM_PORT = 44;
// COM-PORT-OPTION commands, client to server; the server answers with command + 100.
inline constexpr std::uint8_t CPO_SET_BAUDRATE = 1, CPO_SET_DATASIZE = 2, CPO_SET_PARITY = 3,
                              CPO_SET_STOPSIZE = 4, CPO_SET_CONTROL = 5, CPO_NOTIFY_LINESTATE = 6,
                              CPO_NOTIFY_MODEMSTATE = 7, CPO_SET_LINESTATE_MASK = 10,
                              CPO_SET_MODEMSTATE_MASK = 11, CPO_SERVER_OFFSET = 100;
inline constexpr std::uint8_t CONTROL_BREAK_ON = 5, CONTROL_BREAK_OFF = 6, CONTROL_DTR_ON = 8,
                              CONTROL_DTR_OFF = 9, CONTROL_RTS_ON = 11, CONTROL_RTS_OFF = 12;
inline constexpr std::uint8_t MODEM_CTS = 0x10, MODEM_DSR = 0x20, MODEM_RI = 0x40, MODEM_DCD = 0x80;
inline constexpr std::uint8_t LINESTATE_OVERRUN = 0x02, LINESTATE_PARITY = 0x04,
                              LINESTATE_FRAMING = 0x08, LINESTATE_BREAK = 0x10;

// One side of a telnet session: decodes what arrives (data, commands, negotiation, sub-
// negotiation) and encodes what is sent. Negotiation answers go to `reply`.
class Session {
  public:
    explicit Session(bool com_port) : com_port_(com_port) {}

    // What the client offers and asks for right after connecting.
    void start(std::vector<std::uint8_t>& reply);
    // Decodes received bytes: data to `data`, answers to `reply`.
    void receive(std::span<const std::uint8_t> bytes, std::vector<RxChar>& data,
                 std::vector<std::uint8_t>& reply);
    // Appends one data byte in wire form.
    void encode(std::uint8_t byte, std::vector<std::uint8_t>& out) const;
    // Appends IAC SB COM-PORT-OPTION command value... IAC SE (values IAC-doubled).
    static void subnegotiation(std::uint8_t command, std::span<const std::uint8_t> value,
                               std::vector<std::uint8_t>& out);

    bool binary_out() const { return local_[OPT_BINARY]; }
    bool binary_in() const { return remote_[OPT_BINARY]; }
    bool com_port_agreed() const { return com_port_ && local_[OPT_COM_PORT]; }
    // The last NOTIFY-MODEMSTATE value; true when one arrived since the last call.
    bool take_modem_state(std::uint8_t& state);

  private:
    void negotiate(std::uint8_t command, std::uint8_t option, std::vector<std::uint8_t>& reply);
    void subnegotiation_done();

    bool com_port_;
    // Per option: on at our side / at theirs, and our WILL or DO still awaiting its answer
    // (an answer is not answered again, which keeps negotiation from looping).
    std::array<bool, 256> local_{}, remote_{}, offered_{}, asked_{};
    // Per option: refused once already (DONT or WONT sent); later requests get no answer.
    std::array<bool, 256> refused_remote_{}, refused_local_{};
    bool modem_state_new_ = false;
    std::uint8_t modem_state_ = 0;
    int state_ = 0;            // 0 data, 1 after IAC, 2 option, 3 subnegotiation, 4 its IAC
    std::uint8_t command_ = 0; // WILL/WONT/DO/DONT awaiting its option
    bool after_cr_ = false;    // text-mode input: the last data byte was a CR
    std::vector<std::uint8_t> sub_;
};
} // namespace telnet

// Cable framing: data as is, ESC introduces a record. ESC ESC is a data ESC; ESC STATE b sends
// the sender's outputs (bit 0 DTR, bit 1 RTS, bit 2 break).
namespace cable {
inline constexpr std::uint8_t ESC = 0xFF, REC_STATE = 0x01;
inline constexpr std::uint8_t STATE_DTR = 0x01, STATE_RTS = 0x02, STATE_BREAK = 0x04;

class Decoder {
  public:
    // Data to `out`; each STATE record's value to `state` (called in order).
    void decode(std::span<const std::uint8_t> bytes, std::vector<RxChar>& out,
                const std::function<void(std::uint8_t)>& state);
    void reset() { state_ = 0; }

  private:
    int state_ = 0; // 0 data, 1 after ESC, 2 after ESC STATE
};
} // namespace cable

} // namespace pc::lines
