// uart.cpp - the 8250 / 16450 / 16550 / 16550A register model.
#include "uart.h"

#include <algorithm>
#include <array>
#include <cassert>

namespace pc {

using namespace uart_bits;

namespace {

constexpr std::array<UartVariant, 5> variants{{
    {UartType::none, "none", false, false, false, 0x00},
    {UartType::i8250, "8250", false, false, false, 0x00},
    {UartType::i16450, "16450", true, false, false, 0x00},
    // The 16550's FIFOs are present (FCR decoded, IIR bits 7..6 read 10) but do not work.
    {UartType::i16550, "16550", true, true, false, IIR_FIFO_16550},
    {UartType::i16550a, "16550A", true, true, true, IIR_FIFO_16550A},
}};

constexpr std::array<std::uint8_t, 4> rx_trigger_levels{1, 4, 8, 14};

// The receive time-out: four character times without a character in or out of the FIFO.
constexpr std::uint64_t RX_TIMEOUT_CHARS = 4;

// The error flags of a received character that the FIFO error bit of LSR tells of.
constexpr std::uint8_t RX_ERROR_FLAGS = LSR_PE | LSR_FE | LSR_BI;

} // namespace

const UartVariant& uart_variant(UartType type) {
    return variants[static_cast<std::size_t>(type)];
}

std::uint64_t uart_char_time_ns(std::uint16_t divisor, std::uint8_t lcr, std::uint32_t baud_base) {
    const std::uint64_t d = divisor ? divisor : 65536;
    const unsigned data_bits = 5U + (lcr & LCR_WLEN_MASK);
    // In half bits: start, data, parity, then 1, 1.5 (five data bits) or 2 stop bits.
    std::uint64_t half_bits = 2U * (1U + data_bits + ((lcr & LCR_PARITY) ? 1U : 0U));
    if (lcr & LCR_STOP)
        half_bits += data_bits == 5 ? 3 : 4;
    else
        half_bits += 2;
    return half_bits * 1'000'000'000ULL * d / (2ULL * baud_base);
}

Uart::Uart(Machine& machine, UartType type, std::uint16_t base, int irq, int irq_source,
           Pacing pacing, std::uint32_t baud_base)
    : machine_(machine), variant_(&uart_variant(type)), base_(base), irq_(irq),
      irq_source_(irq_source), pacing_(pacing), baud_base_(baud_base) {
    // As a BIOS leaves a port it initialised: 2400 baud, 8 data bits, no parity, 1 stop bit.
    divisor_ = 48;
    lcr_ = LCR_WLEN8;
    update_char_time();
    update_fifo_mode();
    update_inputs();
    msr_ = static_cast<std::uint8_t>(msr_ & ~MSR_DELTAS);
    recompute_irq();
}

Uart::~Uart() {
    machine_.cancel(rx_event_);
    machine_.cancel(rx_timeout_event_);
    machine_.cancel(tx_event_);
    machine_.cancel(loop_break_event_);
    if (line_) line_->attach(nullptr);
    if (irq_level_) machine_.set_irq_level(irq_, irq_source_, false);
}

bool Uart::fifo_enabled() const {
    return variant_->has_fifo && (fcr_ & FCR_ENABLE_FIFO);
}

// Kept for the FCR now in force: the interrupt identification looks at them on every change.
void Uart::update_fifo_mode() {
    const bool on = fifo_enabled();
    capacity_ = on && variant_->fifo_usable ? UART_FIFO_DEPTH : 1;
    trigger_ = capacity_ == 1 ? 1 : rx_trigger_levels[(fcr_ & FCR_TRIGGER_MASK) >> 6];
    iir_fifo_bits_ = on ? variant_->iir_fifo_on : 0;
}

// Kept for the divisor and line control now in force: every character's events need it.
void Uart::update_char_time() {
    char_ns_ = uart_char_time_ns(divisor_, lcr_, baud_base_);
    fastest_char_ns_ = uart_char_time_ns(1, lcr_, baud_base_);
}

// A character leaves the shift register on time whatever the host link does: a line that
// cannot take more holds what it is given. Fast pacing moves characters at once while the
// line takes them and at the programmed rate while it is full, never slower: the kernel's
// wait for THR empty stays within one character time, as on the chip.
std::uint64_t Uart::tx_char_time() const {
    if (pacing_ == Pacing::fast && (loopback() || !line_ || line_->can_transmit())) return 0;
    return char_time_ns();
}

LineParams Uart::params() const {
    LineParams p;
    p.baud = baud_base_ / (divisor_ ? divisor_ : 65536U);
    if (p.baud == 0) p.baud = 1;
    p.data_bits = static_cast<std::uint8_t>(5 + (lcr_ & LCR_WLEN_MASK));
    if (!(lcr_ & LCR_PARITY))
        p.parity = Parity::none;
    else if (lcr_ & LCR_SPAR)
        p.parity = (lcr_ & LCR_EPAR) ? Parity::space : Parity::mark;
    else
        p.parity = (lcr_ & LCR_EPAR) ? Parity::even : Parity::odd;
    p.stop_bits = (lcr_ & LCR_STOP) ? 2 : 1;
    return p;
}

// ---- interrupt identification and the interrupt output ----

std::uint8_t Uart::compute_iir() const {
    const std::uint8_t fifo_bits = iir_fifo_bits_;
    std::uint8_t id;
    if ((ier_ & IER_RLSI) && (lsr_errors_ & LSR_BRK_ERROR_BITS))
        id = IIR_RLSI;
    else if ((ier_ & IER_RDI) && rx_count_ > 0 && rx_count_ >= rx_trigger())
        id = IIR_RDI;
    else if ((ier_ & IER_RDI) && rx_count_ > 0 && rx_timeout_pending_)
        id = IIR_TIMEOUT;
    else if ((ier_ & IER_THRI) && thre_pending_)
        id = IIR_THRI;
    else if ((ier_ & IER_MSI) && (msr_ & MSR_DELTAS))
        id = IIR_MSI;
    else
        return static_cast<std::uint8_t>(fifo_bits | IIR_NO_INT);
    return static_cast<std::uint8_t>(fifo_bits | id);
}

void Uart::recompute_irq() {
    iir_ = compute_iir();
    // On a PC the INTR pin reaches the bus through a gate driven by OUT2; in loopback OUT2 is
    // looped back internally and the pin is inactive, so nothing reaches the 8259 either.
    const bool pending = !(iir_ & IIR_NO_INT);
    const bool level = pending && (mcr_ & MCR_OUT2) && !loopback();
    if (level != irq_level_) {
        irq_level_ = level;
        machine_.set_irq_level(irq_, irq_source_, level);
    }
}

// ---- bus side ----

std::uint8_t Uart::peek(std::uint8_t offset) const {
    switch (offset & 7) {
    case uart_reg::RBR:
        if (lcr_ & LCR_DLAB) return static_cast<std::uint8_t>(divisor_);
        return rx_count_ ? rx_[rx_head_].data : last_rbr_;
    case uart_reg::IER:
        if (lcr_ & LCR_DLAB) return static_cast<std::uint8_t>(divisor_ >> 8);
        return ier_;
    case uart_reg::IIR:
        return compute_iir();
    case uart_reg::LCR:
        return lcr_;
    case uart_reg::MCR:
        return mcr_;
    case uart_reg::LSR: {
        std::uint8_t v = lsr_errors_;
        if (rx_count_) v |= LSR_DR;
        if (tx_count_ == 0) v |= LSR_THRE;
        if (tx_count_ == 0 && !tsr_busy_) v |= LSR_TEMT;
        if (rx_capacity() > 1) {
            assert(rx_flagged_ == count_flagged());
            const bool top_flagged = rx_count_ > 0 && (rx_[rx_head_].flags & RX_ERROR_FLAGS);
            const bool behind = rx_flagged_ > (top_flagged ? 1U : 0U);
            if ((lsr_errors_ & RX_ERROR_FLAGS) || behind) v |= LSR_FIFOE;
        }
        return v;
    }
    case uart_reg::MSR:
        return msr_;
    default:
        return variant_->has_scratch ? scr_ : 0xFF;
    }
}

// A read changes the UART's state only in the cases below; the others leave the interrupt
// identification as recompute_irq() last found it.
std::uint8_t Uart::read(std::uint8_t offset) {
    switch (offset & 7) {
    case uart_reg::RBR: {
        const std::uint8_t value = peek(offset);
        if ((lcr_ & LCR_DLAB) || rx_count_ == 0) return value;
        last_rbr_ = value;
        rx_pop();
        rx_activity();
        const bool pull = pacing_ == Pacing::fast && line_has_rx_;
        const bool at_once = pull && pull_at_once();
        if (pull && !at_once) schedule_rx_pull();
        recompute_irq();
        if (at_once) rx_start();
        return value;
    }
    case uart_reg::IIR: {
        assert(iir_ == compute_iir()); // every change of what it shows recomputed it
        const std::uint8_t value = iir_;
        // Reading IIR while it reports THRE clears that condition.
        if ((value & (IIR_NO_INT | IIR_ID_MASK)) == IIR_THRI) {
            thre_pending_ = false;
            recompute_irq();
        }
        return value;
    }
    case uart_reg::LSR: {
        const std::uint8_t value = peek(offset);
        if (lsr_errors_ != 0) {
            lsr_errors_ = 0;
            recompute_irq();
        }
        return value;
    }
    case uart_reg::MSR: {
        const std::uint8_t value = msr_;
        if (msr_ & MSR_DELTAS) {
            msr_ = static_cast<std::uint8_t>(msr_ & ~MSR_DELTAS);
            recompute_irq();
        }
        return value;
    }
    default:
        return peek(offset);
    }
}

// After a write, the characters in the shift registers may do otherwise than they were to
// (refresh_rx_finish, refresh_tx_complete).
void Uart::write(std::uint8_t offset, std::uint8_t value) {
    switch (offset & 7) {
    case uart_reg::THR:
        if (lcr_ & LCR_DLAB) {
            divisor_ = static_cast<std::uint16_t>((divisor_ & 0xFF00) | value); // DLL
            update_char_time();
        } else {
            write_thr(value);
        }
        refresh_tx_complete();
        break;
    case uart_reg::IER:
        if (lcr_ & LCR_DLAB) {
            divisor_ = static_cast<std::uint16_t>((divisor_ & 0x00FF) | (value << 8)); // DLM
            update_char_time();
        } else {
            write_ier(value);
        }
        refresh_rx_finish();
        break;
    case uart_reg::FCR:
        write_fcr(value);
        refresh_rx_finish();
        refresh_tx_complete();
        break;
    case uart_reg::LCR:
        write_lcr(value);
        break;
    case uart_reg::MCR:
        write_mcr(value);
        refresh_rx_finish();
        refresh_tx_complete();
        break;
    case uart_reg::SCR:
        if (variant_->has_scratch) scr_ = value;
        break;
    default:
        break; // LSR and MSR writes (factory test) are ignored
    }
    recompute_irq();
}

void Uart::write_thr(std::uint8_t value) {
    if (tx_count_ < tx_capacity()) {
        tx_[(tx_head_ + tx_count_) % UART_FIFO_DEPTH] = value;
        ++tx_count_;
    } else if (tx_capacity() == 1) {
        tx_[tx_head_] = value; // a full holding register is overwritten
    }                          // a full FIFO loses the byte
    thre_pending_ = false;
    tx_try_start(true);
}

void Uart::write_ier(std::uint8_t value) {
    const std::uint8_t old = ier_;
    ier_ = static_cast<std::uint8_t>(value & IER_MASK);
    // Enabling the THRE interrupt while THR is empty raises it (this is also what makes the
    // re-arm write IER 0 then the old value give a fresh edge).
    if ((ier_ & IER_THRI) && !(old & IER_THRI) && tx_count_ == 0) thre_pending_ = true;
}

void Uart::write_fcr(std::uint8_t value) {
    if (!variant_->has_fifo) return;
    const bool was_enabled = (fcr_ & FCR_ENABLE_FIFO) != 0;
    const bool enable = (value & FCR_ENABLE_FIFO) != 0;
    // The other FCR bits are only programmed together with bit 0.
    fcr_ = enable ? static_cast<std::uint8_t>(value &
                                              (FCR_ENABLE_FIFO | FCR_DMA_SELECT | FCR_TRIGGER_MASK))
                  : 0;
    update_fifo_mode();
    if (enable != was_enabled)
        clear_fifos(true, true); // a mode change resets both FIFOs
    else if (enable)
        clear_fifos((value & FCR_CLEAR_RCVR) != 0, (value & FCR_CLEAR_XMIT) != 0);
    arm_rx_timeout();
}

void Uart::write_lcr(std::uint8_t value) {
    const std::uint8_t old = lcr_;
    lcr_ = value;
    update_char_time();
    if ((value & LCR_SBC) && tsr_busy_) tx_under_break_ = true;
    if ((old ^ value) & LCR_SBC) push_outputs();
    if (!(value & LCR_DLAB)) push_params_if_changed();
    if (loopback() && (value & LCR_SBC) && !(old & LCR_SBC)) {
        // In loopback the receiver sees its own break: one all-zero character with a framing
        // error, a character time after the line went to space.
        machine_.cancel(loop_break_event_);
        loop_break_event_ =
            machine_.schedule_call(machine_.now_ns() + char_time_ns(), Machine::Wake::now, 0,
                                   &call<&Uart::loop_break_fire>, this);
    }
}

void Uart::loop_break_fire() {
    loop_break_event_ = 0;
    if (loopback() && (lcr_ & LCR_SBC)) receive_char(0, LSR_BI | LSR_FE);
}

void Uart::write_mcr(std::uint8_t value) {
    const bool was_loop = loopback();
    mcr_ = static_cast<std::uint8_t>(value & MCR_MASK);
    push_outputs();
    update_inputs();
    if (was_loop && !loopback() && line_has_rx_) schedule_rx_pull();
}

// ---- receiver ----

void Uart::reveal_top_errors() {
    if (rx_count_) lsr_errors_ |= rx_[rx_head_].flags;
}

std::size_t Uart::count_flagged() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < rx_count_; ++i)
        if (rx_[(rx_head_ + i) % UART_FIFO_DEPTH].flags & RX_ERROR_FLAGS) ++n;
    return n;
}

void Uart::rx_pop() {
    assert(rx_count_ > 0);
    if (rx_[rx_head_].flags & RX_ERROR_FLAGS) --rx_flagged_;
    rx_head_ = (rx_head_ + 1) % UART_FIFO_DEPTH;
    --rx_count_;
    // The error flags of a character show in LSR when it reaches the top of the FIFO.
    reveal_top_errors();
}

void Uart::rx_clear() {
    rx_head_ = 0;
    rx_count_ = 0;
    rx_flagged_ = 0;
    lsr_errors_ = static_cast<std::uint8_t>(lsr_errors_ & LSR_OE);
    rx_timeout_pending_ = false;
}

void Uart::clear_fifos(bool rx, bool tx) {
    if (rx) {
        rx_clear();
        if (pacing_ == Pacing::fast && line_has_rx_) schedule_rx_pull();
    }
    if (tx && tx_count_) {
        tx_count_ = 0;
        tx_head_ = 0;
        thre_pending_ = true;
    }
}

void Uart::rx_activity() {
    rx_timeout_pending_ = false;
    arm_rx_timeout();
}

// While another character is coming in behind, the time-out will be put off again before it is
// due: it need not wake an idle machine. At the end of a burst it is what brings the program
// the last characters.
Machine::Wake Uart::rx_timeout_wake() const {
    const bool more = rx_shifting_ || (line_ && !loopback() && line_->rx_more());
    return more ? Machine::Wake::batched : Machine::Wake::now;
}

void Uart::arm_rx_timeout() {
    if (rx_capacity() == 1 || rx_count_ == 0) {
        machine_.cancel(rx_timeout_event_);
        rx_timeout_event_ = 0;
        return;
    }
    // Fast pacing is not held to the programmed rate, so neither is the tail of a burst: its
    // time-out counts character times at the fastest rate.
    const std::uint64_t char_ns = pacing_ == Pacing::fast ? fastest_char_ns_ : char_ns_;
    const std::uint64_t at = machine_.now_ns() + RX_TIMEOUT_CHARS * char_ns;
    rx_timeout_wake_ = rx_timeout_wake();
    // Put off for every character in or out: moved in the queue, not built again.
    if (rx_timeout_event_)
        rx_timeout_event_ = machine_.reschedule(rx_timeout_event_, at, rx_timeout_wake_);
    if (rx_timeout_event_) return;
    rx_timeout_event_ = machine_.schedule_call(at, rx_timeout_wake_, Machine::BATCH_SLACK_NS,
                                               &call<&Uart::rx_timeout_fire>, this);
}

void Uart::rx_timeout_fire() {
    rx_timeout_event_ = 0;
    if (rx_count_ > 0) rx_timeout_pending_ = true;
    recompute_irq();
}

void Uart::refresh_rx_timeout() {
    if (!rx_timeout_event_) return;
    const Machine::Wake wake = rx_timeout_wake();
    if (wake == rx_timeout_wake_) return;
    rx_timeout_wake_ = wake;
    machine_.set_wake(rx_timeout_event_, wake);
}

void Uart::receive_char(std::uint8_t data, std::uint8_t flags) {
    const auto data_mask = static_cast<std::uint8_t>(0xFFU >> (3 - (lcr_ & LCR_WLEN_MASK)));
    const Slot slot{static_cast<std::uint8_t>(data & data_mask),
                    static_cast<std::uint8_t>(flags & LSR_BRK_ERROR_BITS)};
    const std::size_t capacity = rx_capacity();
    const bool flagged = (slot.flags & RX_ERROR_FLAGS) != 0;
    if (rx_count_ < capacity) {
        rx_[(rx_head_ + rx_count_) % UART_FIFO_DEPTH] = slot;
        if (flagged) ++rx_flagged_;
        if (++rx_count_ == 1) reveal_top_errors();
    } else if (capacity == 1) {
        // Without a FIFO the new character replaces the unread one.
        if (rx_[rx_head_].flags & RX_ERROR_FLAGS) --rx_flagged_;
        if (flagged) ++rx_flagged_;
        rx_[rx_head_] = slot;
        lsr_errors_ |= static_cast<std::uint8_t>(slot.flags | LSR_OE);
        if (line_) line_->rx_overrun();
    } else {
        // Receive overruns do not overwrite FIFO contents: the new character is lost.
        lsr_errors_ |= LSR_OE;
        if (line_) line_->rx_overrun();
    }
    rx_activity();
    recompute_irq();
}

// With fast pacing the room a read makes is filled from the line at once: as an event due now,
// or, when nothing else is due by now and no interrupt can be taken at the end of the read
// (inside a handler, or with the flag clear), within the read itself: the event would have
// been the first thing the next poll point did, before anything could look at the UART.
bool Uart::pull_at_once() const {
    const std::uint64_t now = machine_.now_ns();
    return rx_event_ == 0 && line_ && !loopback() && machine_.next_event_ns() > now &&
           (machine_.in_interrupt() || !machine_.interrupt_flag());
}

void Uart::schedule_rx_pull() {
    if (rx_event_ || !line_ || loopback()) return;
    rx_event_ = machine_.schedule_call(machine_.now_ns(), Machine::Wake::now, 0,
                                       &call<&Uart::rx_start>, this);
}

// The receiver takes the line's next character when its start bit would begin: at once with
// fast pacing (as many as fit), one character time later with timed pacing.
void Uart::rx_start() {
    rx_event_ = 0;
    if (!line_ || loopback()) return;
    if (pacing_ == Pacing::timed) {
        std::optional<RxChar> c = line_->receive();
        if (!c) {
            line_has_rx_ = false;
            return;
        }
        rx_shift_ = *c;
        schedule_rx_finish(line_->arrives_whole() ? whole_arrival_time()
                                                  : machine_.now_ns() + char_time_ns());
        return;
    }
    while (rx_count_ < rx_capacity()) {
        std::optional<RxChar> c = line_->receive();
        if (!c) {
            line_has_rx_ = false;
            return;
        }
        receive_char(c->data, c->flags);
    }
}

// A character that lands in the FIFO below the trigger level with interrupts on, with no error
// and no time-out pending, changes neither the interrupt output nor anything a program waiting
// for that interrupt looks at: its step need not wake an idle machine. One that the program
// may be waiting for wakes it at once, unless more are already on their way behind it.
// The last one of a burst that stays quiet arms the time-out that brings it to the program: it
// may wait no longer than that time-out would.
Machine::Wake Uart::rx_finish_wake(std::uint64_t& slack) const {
    const bool more = line_ && !loopback() && line_->rx_more();
    slack = Machine::BATCH_SLACK_NS;
    if ((ier_ & IER_RDI) && rx_shift_.flags == 0 && !rx_timeout_pending_ && !loopback() &&
        rx_count_ + 1 < rx_trigger()) {
        if (!more) slack = RX_TIMEOUT_CHARS * char_time_ns();
        return Machine::Wake::quiet;
    }
    return more ? Machine::Wake::batched : Machine::Wake::now;
}

void Uart::schedule_rx_finish(std::uint64_t at) {
    rx_shifting_ = true;
    rx_finish_at_ = at;
    rx_wake_ = rx_finish_wake(rx_slack_);
    rx_event_ = machine_.schedule_call(at, rx_wake_, rx_slack_, &call<&Uart::rx_finish>, this);
}

// After a change that may alter what the character in the shift register will do (a register
// write, more characters behind it).
void Uart::refresh_rx_finish() {
    if (!rx_shifting_) return;
    std::uint64_t slack = 0;
    const Machine::Wake wake = rx_finish_wake(slack);
    if (wake == rx_wake_ && slack == rx_slack_) return;
    rx_wake_ = wake;
    rx_slack_ = slack;
    machine_.set_wake(rx_event_, wake, slack);
}

// A host line's characters crossed their wire at the far end while this machine may not have
// been looking (its host, or the far machine, gathering wake-ups): the line's own pace may be
// up to UART_RX_CATCH_UP_NS behind now, and a character that finds room then lands at once. Over
// any longer stretch they still come one per character time at most; without room, never
// sooner than a character time after the one before (as on a plain line).
std::uint64_t Uart::whole_arrival_time() {
    const std::uint64_t now = machine_.now_ns();
    const std::uint64_t ct = char_time_ns();
    const std::uint64_t floor = now > UART_RX_CATCH_UP_NS ? now - UART_RX_CATCH_UP_NS : 0;
    rx_wire_at_ = std::max(rx_wire_at_, floor) + ct;
    std::uint64_t at = rx_wire_at_;
    if (rx_count_ >= rx_capacity()) at = std::max(at, rx_finish_at_ + ct);
    return std::max(at, now);
}

void Uart::rx_finish() {
    rx_event_ = 0;
    rx_shifting_ = false;
    // A program that does not read in time overruns, as on the real chip.
    receive_char(rx_shift_.data, rx_shift_.flags);
    // A character that may land at once is taken after the interrupt this one raises has
    // been served, so that it finds the room the kernel made.
    if (line_ && line_->arrives_whole())
        schedule_rx_pull();
    else
        rx_start();
}

// ---- transmitter ----

// A character written to an idle transmitter of a fast line that takes it at once ends at the
// time of the write. With nothing else due by then, its end is what the next poll point would
// do first, before anything can look at the UART: it is done within the write instead of as an
// event. (Not in loopback, where its end is a received character, nor with more behind it.)
void Uart::tx_try_start(bool on_write) {
    if (tsr_busy_ || tx_count_ == 0) return;
    tsr_ = tx_[tx_head_];
    tx_head_ = (tx_head_ + 1) % UART_FIFO_DEPTH;
    --tx_count_;
    tsr_busy_ = true;
    tx_under_break_ = (lcr_ & LCR_SBC) != 0;
    if (tx_count_ == 0) thre_pending_ = true; // the holding register / FIFO just emptied
    const std::uint64_t now = machine_.now_ns();
    tx_done_at_ = now + tx_char_time();
    if (on_write && tx_done_at_ == now && tx_count_ == 0 && line_ && !loopback() &&
        machine_.next_event_ns() > now) {
        tx_shifted_out(); // nothing behind it; the write recomputes the interrupt output
        return;
    }
    tx_wake_ = tx_complete_wake();
    tx_event_ =
        machine_.schedule_call(tx_done_at_, tx_wake_, tx_slack(), &call<&Uart::tx_complete>, this);
}

// With two or more characters still behind this one, its end only moves the next into the
// shift register: no interrupt, THRE and TEMT unchanged, so an idle machine need not wake.
// With one behind, its end raises THRE in the middle of a stream: the kernel refills the
// transmitter on time whenever it runs, so the wake-up may wait for company. The last one
// goes out to the line and lets the transmitter go idle: a program may be waiting for that.
// (Where a stream fed from the driver's ring ends cannot be seen from here: a character's end
// is scheduled only once the one before it has run. The slack is therefore short, since the
// far end of a turnaround hears the last characters that much late.)
Machine::Wake Uart::tx_complete_wake() const {
    if (pacing_ != Pacing::timed || loopback()) return Machine::Wake::now;
    if (tx_count_ >= 2) return Machine::Wake::quiet;
    if (tx_count_ == 1) return Machine::Wake::sending;
    return Machine::Wake::now;
}

// A stream's wake-ups may gather for a good part of the time a transmit ring kept full lasts
// (the utilities' ring is 128 bytes), so that the program refills it before it runs dry.
std::uint64_t Uart::tx_slack() const {
    return std::min(UART_TX_SLACK_NS, UART_TX_SLACK_CHARS * char_time_ns());
}

// After a change of what stands behind the character being sent (a byte written, a FIFO
// cleared, loopback switched on under it).
void Uart::refresh_tx_complete() {
    if (!tx_event_) return;
    const Machine::Wake wake = tx_complete_wake();
    if (wake == tx_wake_) return;
    tx_wake_ = wake;
    machine_.set_wake(tx_event_, wake, tx_slack());
}

void Uart::tx_complete() {
    assert(tsr_busy_); // the event of a character in the shift register
    tx_event_ = 0;
    tx_shifted_out();
    tx_try_start();
    recompute_irq();
}

// The character in the shift register has gone out: to the line, or into the receiver in
// loopback.
void Uart::tx_shifted_out() {
    tsr_busy_ = false;
    const std::uint8_t byte = tsr_;
    // With break on, the output is held at space: a character shifted out meanwhile is part of
    // the break, not a character of its own (the far end sees one break).
    if (tx_under_break_)
        tx_under_break_ = false;
    else if (loopback())
        receive_char(byte, 0);
    else if (line_)
        line_->transmit(byte);
}

// ---- modem lines, break, parameters ----

void Uart::update_inputs() {
    ModemInputs in{};
    if (loopback()) {
        in.cts = (mcr_ & MCR_RTS) != 0;
        in.dsr = (mcr_ & MCR_DTR) != 0;
        in.ri = (mcr_ & MCR_OUT1) != 0;
        in.dcd = (mcr_ & MCR_OUT2) != 0;
    } else if (line_) {
        in = line_->inputs();
    }
    const std::uint8_t old = msr_;
    std::uint8_t now = 0;
    if (in.cts) now |= MSR_CTS;
    if (in.dsr) now |= MSR_DSR;
    if (in.ri) now |= MSR_RI;
    if (in.dcd) now |= MSR_DCD;
    std::uint8_t deltas = static_cast<std::uint8_t>(old & MSR_DELTAS);
    const auto changed = static_cast<std::uint8_t>(old ^ now);
    if (changed & MSR_CTS) deltas |= MSR_DCTS;
    if (changed & MSR_DSR) deltas |= MSR_DDSR;
    if ((old & MSR_RI) && !(now & MSR_RI)) deltas |= MSR_TERI;
    if (changed & MSR_DCD) deltas |= MSR_DDCD;
    msr_ = static_cast<std::uint8_t>(now | deltas);
    recompute_irq();
}

void Uart::push_outputs() {
    if (!line_) return;
    // In loopback the serial output is held marking and the modem outputs inactive.
    const bool dtr = !loopback() && (mcr_ & MCR_DTR);
    const bool rts = !loopback() && (mcr_ & MCR_RTS);
    const bool brk = !loopback() && (lcr_ & LCR_SBC);
    const bool out2 = !loopback() && (mcr_ & MCR_OUT2);
    if (out2 != out2_out_) {
        out2_out_ = out2;
        line_->set_out2(out2);
    }
    if (dtr != dtr_out_ || rts != rts_out_) {
        dtr_out_ = dtr;
        rts_out_ = rts;
        line_->set_outputs(dtr, rts);
    }
    if (brk != break_out_) {
        break_out_ = brk;
        line_->set_break(brk);
    }
}

void Uart::push_params_if_changed() {
    if (!line_) return;
    const LineParams p = params();
    if (params_pushed_ && p == pushed_params_) return;
    pushed_params_ = p;
    params_pushed_ = true;
    line_->set_params(p);
}

void Uart::attach_line(std::unique_ptr<Line> line) {
    if (line_) line_->attach(nullptr);
    machine_.cancel(rx_event_);
    rx_event_ = 0;
    rx_shifting_ = false;
    line_has_rx_ = false;
    line_ = std::move(line);
    if (line_) {
        line_->attach(this);
        line_->set_paced(pacing_ == Pacing::timed);
        params_pushed_ = false;
        push_params_if_changed();
        break_out_ = false;
        const bool dtr = !loopback() && (mcr_ & MCR_DTR);
        const bool rts = !loopback() && (mcr_ & MCR_RTS);
        out2_out_ = !loopback() && (mcr_ & MCR_OUT2);
        dtr_out_ = dtr;
        rts_out_ = rts;
        line_->set_out2(out2_out_);
        line_->set_outputs(dtr, rts);
        push_outputs();
        line_has_rx_ = true; // it may already hold characters
        schedule_rx_pull();
    }
    update_inputs();
    tx_try_start();
    recompute_irq();
}

// ---- LineClient ----

void Uart::line_rx_ready() {
    line_has_rx_ = true;
    schedule_rx_pull();
    // The character being shifted in, and the time-out, may now have company behind them.
    refresh_rx_finish();
    refresh_rx_timeout();
}

void Uart::line_tx_ready() {
    // Fast pacing: the character that the full line slowed to the programmed rate goes now.
    if (pacing_ == Pacing::fast && tx_event_ && tx_done_at_ > machine_.now_ns()) {
        machine_.cancel(tx_event_);
        tx_done_at_ = machine_.now_ns();
        tx_event_ = machine_.schedule_call(tx_done_at_, Machine::Wake::now, 0,
                                           &call<&Uart::tx_complete>, this);
    }
}

void Uart::line_modem_changed() {
    if (!loopback()) update_inputs();
}

void Uart::line_closed() {
    update_inputs();
}

} // namespace pc
