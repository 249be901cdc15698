// uart.h - the 8250 / 16450 / 16550 / 16550A register model.
//
// One model serves the four types; what differs between them is a row of the variant table
// (scratch register, FIFO present, FIFO usable, the IIR bits 7..6 a FIFO shows). The model has
// every register, the divisor latch, loopback, 16-byte receive and transmit FIFOs with trigger
// levels and the character time-out, per-byte error flags, the 8250 interrupt priority order and
// the OUT2 gate. Characters are timed at baud base / divisor baud with start, data, parity and
// stop bits (timed pacing) or move as fast as the line takes them (fast pacing). The baud base is
// the rate at divisor 1, the UART's clock / 16: 115200 for the PC's 1.8432 MHz crystal, more on
// cards with faster crystals.
//
// read()/write() are the bus accesses with all their side effects; peek() shows a register as a
// read would, changing nothing (tests, tracing). The serial side is a Line (line.h). Register and
// bit names are in serial_reg.h.
#pragma once

#include "line.h"
#include "machine.h"
#include "serial_reg.h"

#include <array>
#include <cstdint>
#include <memory>

namespace pc {

// One row per chip type.
struct UartVariant {
    UartType type;
    const char* name;
    bool has_scratch;         // SCR exists (not on the original 8250)
    bool has_fifo;            // FCR is decoded, IIR shows bits 7..6 when enabled
    bool fifo_usable;         // the FIFOs really buffer (16550A); the 16550's do not
    std::uint8_t iir_fifo_on; // IIR bits 7..6 while FCR bit 0 is set
};

const UartVariant& uart_variant(UartType type);

inline constexpr std::size_t UART_FIFO_DEPTH = 16;
inline constexpr std::uint32_t UART_CLOCK_BAUD = 115200; // 1.8432 MHz / 16, the PC's baud base
// How long the end of a character in the middle of a transmitted stream may wait for company
// (Machine::Wake::sending) on the real clock: this long, and no more than this many character
// times.
inline constexpr std::uint64_t UART_TX_SLACK_NS = 6'000'000;
inline constexpr std::uint64_t UART_TX_SLACK_CHARS = IDLE_OUTPUT_CHARS;
// How far a host line's pace may be behind the machine's time (Line::arrives_whole): the far
// machine's gathered wake-ups (a stream's characters leave it in batches up to
// UART_TX_SLACK_NS apart) and some host latency.
inline constexpr std::uint64_t UART_RX_CATCH_UP_NS = UART_TX_SLACK_NS + 2'000'000;

// Character time in ns for a divisor and a line control value (start + data + parity + stop).
std::uint64_t uart_char_time_ns(std::uint16_t divisor, std::uint8_t lcr,
                                std::uint32_t baud_base = UART_CLOCK_BAUD);

class Uart final : public LineClient {
  public:
    // `irq_source` tells this UART apart from others wired to the same IRQ line.
    Uart(Machine& machine, UartType type, std::uint16_t base, int irq, int irq_source,
         Pacing pacing, std::uint32_t baud_base = UART_CLOCK_BAUD);
    ~Uart();
    Uart(const Uart&) = delete;
    Uart& operator=(const Uart&) = delete;

    std::uint8_t read(std::uint8_t offset);
    void write(std::uint8_t offset, std::uint8_t value);
    std::uint8_t peek(std::uint8_t offset) const;

    void attach_line(std::unique_ptr<Line> line); // nullptr detaches
    Line* line() const { return line_.get(); }

    const UartVariant& variant() const { return *variant_; }
    std::uint16_t base() const { return base_; }
    int irq() const { return irq_; }
    std::uint32_t baud_base() const { return baud_base_; }
    Pacing pacing() const { return pacing_; }
    void set_pacing(Pacing pacing) {
        pacing_ = pacing;
        if (line_) line_->set_paced(pacing == Pacing::timed);
    }

    // The interrupt output as the 8259 sees it (after the OUT2 gate).
    bool irq_output() const { return irq_level_; }
    LineParams params() const;
    std::uint16_t divisor() const { return divisor_; }
    std::uint64_t char_time_ns() const { return char_ns_; }
    std::size_t rx_fifo_count() const { return rx_count_; }
    std::size_t tx_fifo_count() const { return tx_count_; }
    bool fifo_enabled() const;

    // LineClient
    void line_rx_ready() override;
    void line_tx_ready() override;
    void line_modem_changed() override;
    void line_closed() override;

  private:
    // The action of one of this UART's events: member F of the UART scheduled.
    template <void (Uart::*F)()> static void call(void* self) { (static_cast<Uart*>(self)->*F)(); }

    struct Slot {
        std::uint8_t data = 0;
        std::uint8_t flags = 0; // LSR error bits of this character
    };

    // Writes of the registers of DLAB 0 and of either bank (write() itself takes DLL and DLM).
    void write_thr(std::uint8_t value);
    void write_ier(std::uint8_t value);
    void write_fcr(std::uint8_t value);
    void write_lcr(std::uint8_t value);
    void write_mcr(std::uint8_t value);
    void update_char_time();
    void loop_break_fire();
    std::uint8_t compute_iir() const;
    // The one place that drives the interrupt output; it also keeps iir_. Every change of what
    // IIR shows calls it.
    void recompute_irq();
    void update_fifo_mode();
    std::size_t rx_capacity() const { return capacity_; }
    std::size_t tx_capacity() const { return capacity_; }
    std::uint8_t rx_trigger() const { return trigger_; }
    std::uint64_t tx_char_time() const;
    void receive_char(std::uint8_t data, std::uint8_t flags);
    void rx_pop();
    std::size_t count_flagged() const;
    void rx_clear();
    void reveal_top_errors();
    void rx_activity();
    void arm_rx_timeout();
    void rx_timeout_fire();
    Machine::Wake rx_timeout_wake() const;
    void refresh_rx_timeout();
    void schedule_rx_pull();
    bool pull_at_once() const;
    void rx_start();
    void rx_finish();
    std::uint64_t whole_arrival_time();
    Machine::Wake rx_finish_wake(std::uint64_t& slack) const;
    void schedule_rx_finish(std::uint64_t at);
    void refresh_rx_finish();
    void tx_try_start(bool on_write = false);
    void tx_complete();
    void tx_shifted_out();
    Machine::Wake tx_complete_wake() const;
    std::uint64_t tx_slack() const;
    void refresh_tx_complete();
    void update_inputs();
    void push_outputs();
    void push_params_if_changed();
    void clear_fifos(bool rx, bool tx);
    bool loopback() const { return (mcr_ & uart_bits::MCR_LOOP) != 0; }

    Machine& machine_;
    const UartVariant* variant_;
    std::uint16_t base_;
    int irq_;
    int irq_source_;
    Pacing pacing_;
    std::uint32_t baud_base_;
    std::unique_ptr<Line> line_;

    // Registers.
    std::uint8_t ier_ = 0;
    std::uint8_t fcr_ = 0; // last FCR written (enable and trigger bits)
    // What fcr_ makes of the FIFOs: their capacity (1 when off or unusable), the receive
    // trigger level, the bits 7..6 IIR shows.
    std::uint8_t capacity_ = 1;
    std::uint8_t trigger_ = 1;
    std::uint8_t iir_fifo_bits_ = 0;
    std::uint8_t lcr_ = 0;
    std::uint8_t mcr_ = 0;
    std::uint8_t lsr_errors_ = 0; // error bits shown in LSR, cleared by reading it
    std::uint8_t msr_ = 0;
    std::uint8_t scr_ = 0;
    std::uint16_t divisor_ = 0;
    std::uint64_t char_ns_ = 0;         // a character's time at divisor_ and lcr_
    std::uint64_t fastest_char_ns_ = 0; // the same at divisor 1
    std::uint8_t last_rbr_ = 0;

    // Receive FIFO (capacity 1 when the FIFOs are off or unusable).
    std::array<Slot, UART_FIFO_DEPTH> rx_{};
    std::size_t rx_head_ = 0;
    std::size_t rx_count_ = 0;
    std::size_t rx_flagged_ = 0; // characters in it with a parity, framing or break flag
    bool rx_timeout_pending_ = false;
    EventId rx_timeout_event_ = 0;
    Machine::Wake rx_timeout_wake_ = Machine::Wake::now;
    EventId rx_event_ = 0;           // the receiver's next step: take a character, or finish one
    RxChar rx_shift_{};              // the character being shifted in (timed pacing)
    bool rx_shifting_ = false;       // rx_event_ is the end of rx_shift_, due at rx_finish_at_
    std::uint64_t rx_finish_at_ = 0; // (after it: when the last character came in)
    std::uint64_t rx_wire_at_ = 0;   // a host line's pace: when its last character was in
    Machine::Wake rx_wake_ = Machine::Wake::now;
    std::uint64_t rx_slack_ = 0;
    bool line_has_rx_ = false; // the line said it has characters we have not taken yet

    // Transmit FIFO / holding register and shift register.
    std::array<std::uint8_t, UART_FIFO_DEPTH> tx_{};
    std::size_t tx_head_ = 0;
    std::size_t tx_count_ = 0;
    bool tsr_busy_ = false;
    std::uint8_t tsr_ = 0;
    EventId tx_event_ = 0;
    std::uint64_t tx_done_at_ = 0;               // when the character in the shift register is out
    Machine::Wake tx_wake_ = Machine::Wake::now; // how tx_event_ wakes an idle machine
    bool tx_under_break_ = false; // break was on while the shift register's character went out
    bool thre_pending_ = false;   // THRE interrupt condition
    EventId loop_break_event_ = 0;

    std::uint8_t iir_ = uart_bits::IIR_NO_INT; // compute_iir() as recompute_irq() last found it
    bool irq_level_ = false;
    bool break_out_ = false;
    bool dtr_out_ = false, rts_out_ = false, out2_out_ = false;
    LineParams pushed_params_{};
    bool params_pushed_ = false;
};

} // namespace pc
