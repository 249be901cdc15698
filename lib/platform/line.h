// line.h - what a UART's serial side is plugged into.
//
// A Line carries bytes both ways with their framing, the break state, the UART's DTR/RTS outputs
// and the CTS/DSR/RI/DCD inputs. The UART model (uart.h) never sees a host descriptor; a backend
// never sees a register. Backends: the in-process test peer and null modem (testpeer.h), and the
// host lines (lines.h): cable, tty, pty, exec, tcp, listen, telnet, rfc2217, noise.
//
// Receive is pulled: when the line has bytes it calls LineClient::line_rx_ready(); the UART then
// takes them one at a time with receive() when its receiver can accept one (timed pacing: one per
// character time; fast pacing: whenever the FIFO or holding register has room), so a fast line
// never overruns a UART the program is serving. Transmit is pushed: the UART calls transmit() for
// each byte it finishes sending, at its own character time whatever the host link does. A line
// always takes the byte: while its host link is full (can_transmit() false) it holds it, as a
// modem holds data behind CTS, or beyond its limit drops it and counts it. A fast-paced UART
// sends at its programmed rate while the line is full, and the line calls line_tx_ready() once
// it can take bytes at once again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pc {

enum class Parity : std::uint8_t { none, odd, even, mark, space };

struct LineParams {
    std::uint32_t baud = 2400; // the UART's baud base / divisor
    std::uint8_t data_bits = 8;
    Parity parity = Parity::none;
    std::uint8_t stop_bits = 1; // 1 or 2 (2 means 1.5 with five data bits)
    bool operator==(const LineParams&) const = default;
};

// Condition flags of a received character (the LSR error bits they become).
inline constexpr std::uint8_t RX_OVERRUN = 0x02; // the far side lost data (rare: host overrun)
inline constexpr std::uint8_t RX_PARITY = 0x04;
inline constexpr std::uint8_t RX_FRAMING = 0x08;
inline constexpr std::uint8_t RX_BREAK = 0x10; // a break: data is 0, usually with RX_FRAMING

struct RxChar {
    std::uint8_t data = 0;
    std::uint8_t flags = 0; // RX_* bits
};

struct ModemInputs {
    bool cts = false;
    bool dsr = false;
    bool ri = false;
    bool dcd = false;
    bool operator==(const ModemInputs&) const = default;
};

// Implemented by the UART: the notifications a line gives.
class LineClient {
  public:
    virtual void line_rx_ready() = 0;      // receive() now has at least one character
    virtual void line_tx_ready() = 0;      // can_transmit() became true again
    virtual void line_modem_changed() = 0; // inputs() changed
    virtual void line_closed() = 0;        // the far end went away for good (cable pulled)

  protected:
    ~LineClient() = default;
};

class Line {
  public:
    virtual ~Line() = default;

    // The UART attaches once; a line serves one UART. nullptr detaches.
    virtual void attach(LineClient* client) = 0;

    // UART -> line. can_transmit(): the host link takes bytes as fast as they come.
    virtual bool can_transmit() const = 0;
    virtual void transmit(std::uint8_t byte) = 0;
    virtual void set_params(const LineParams& params) = 0;
    virtual void set_break(bool on) = 0;
    virtual void set_outputs(bool dtr, bool rts) = 0;
    // The UART's OUT2, given before the set_outputs() of the same MCR write. On a PC it gates
    // the UART's interrupt, so a driver turns it off as it closes the port: DTR dropped with
    // OUT2 off is a hang-up at the close, which a line whose queues outlast the UART's (a host
    // tty) makes only after the bytes sent before it.
    virtual void set_out2(bool) {}
    // Whether the UART times every character (timed pacing) or takes them as fast as they come.
    virtual void set_paced(bool) {}
    // The UART lost a received character (receive FIFO or holding register full). Nothing on
    // the wire changes; a trace records it.
    virtual void rx_overrun() {}

    // Line -> UART.
    virtual std::optional<RxChar> receive() = 0;
    // More characters wait behind the one receive() gave last: the far end is still sending,
    // so a program waiting for input will have more soon (the UART need not wake it for each).
    virtual bool rx_more() const { return false; }
    // The characters come off a host link, each one already a whole character time on its
    // wire at the far end: a receiver idle for that long takes one as it arrives instead of
    // shifting it in again. (The in-process test lines keep the plain model: a character is
    // shifted in for a character time after the line offers it.)
    virtual bool arrives_whole() const { return false; }
    virtual ModemInputs inputs() const = 0;

    // For messages: the spec this line was made from ("cable:COM1", "/dev/ttyUSB0", ...).
    virtual std::string describe() const = 0;
};

} // namespace pc
