// pic.h - the 8259A pair of an AT: master at 0x20/0x21, slave at 0xA0/0xA1 cascaded on IRQ2.
//
// Enough of the chip for BIOS-initialised use: ICW1..ICW4 (vector bases), the mask register,
// edge-triggered request latching, in-service tracking with fixed priority (IRQ0 highest),
// non-specific and specific EOI, and OCW3 reads of IRR/ISR.
#pragma once

#include <cassert>
#include <cstdint>

namespace pc {

namespace pic_bits {
inline constexpr std::uint8_t ICW1_INIT = 0x10; // on the command port: start initialisation
inline constexpr std::uint8_t ICW1_IC4 = 0x01;  // an ICW4 follows
inline constexpr std::uint8_t ICW1_SNGL = 0x02; // single controller: no ICW3
inline constexpr std::uint8_t OCW3_SELECT = 0x08;
inline constexpr std::uint8_t OCW3_RR = 0x02;  // read register command
inline constexpr std::uint8_t OCW3_RIS = 0x01; // 1: ISR, 0: IRR
inline constexpr std::uint8_t OCW2_EOI = 0x20;
inline constexpr std::uint8_t OCW2_SL = 0x40; // specific level
inline constexpr std::uint8_t OCW2_LEVEL_MASK = 0x07;
inline constexpr std::uint8_t EOI = 0x20; // non-specific EOI command
} // namespace pic_bits

inline constexpr std::uint16_t PIC_MASTER_CMD = 0x20;
inline constexpr std::uint16_t PIC_MASTER_DATA = 0x21;
inline constexpr std::uint16_t PIC_SLAVE_CMD = 0xA0;
inline constexpr std::uint16_t PIC_SLAVE_DATA = 0xA1;
inline constexpr int PIC_CASCADE_IRQ = 2;

// One 8259A.
class Pic8259 {
  public:
    void reset(std::uint8_t vector_base, std::uint8_t mask);
    std::uint8_t read(bool data_port) const;
    void write(bool data_port, std::uint8_t value);

    // The wired-OR input of line `level` (0..7); a rising edge latches a request. (Inline: a
    // UART's interrupt output changes twice for every character.)
    void set_input(int line, bool high) {
        assert(line >= 0 && line < 8);
        const auto bit = static_cast<std::uint8_t>(1U << line);
        if (high && !(inputs_ & bit)) irr_ |= bit; // rising edge
        inputs_ = static_cast<std::uint8_t>(high ? (inputs_ | bit) : (inputs_ & ~bit));
    }
    bool input(int line) const {
        assert(line >= 0 && line < 8);
        return (inputs_ >> line) & 1U;
    }

    // Highest-priority unmasked request not blocked by one in service, or -1.
    int highest_request(std::uint8_t extra_requests = 0) const;
    // INTA for `line`: request cleared, in service set.
    void acknowledge(int line);
    void drop_request(int line) {
        assert(line >= 0 && line < 8);
        irr_ = static_cast<std::uint8_t>(irr_ & ~(1U << line));
    }

    std::uint8_t irr() const { return irr_; }
    std::uint8_t isr() const { return isr_; }
    std::uint8_t imr() const { return imr_; }
    std::uint8_t vector_base() const { return vector_base_; }

  private:
    std::uint8_t irr_ = 0;
    std::uint8_t isr_ = 0;
    std::uint8_t imr_ = 0xFF;
    std::uint8_t inputs_ = 0;
    std::uint8_t vector_base_ = 0;
    bool read_isr_ = false;
    int init_step_ = 0; // 0: operational; 2, 3, 4: expecting that ICW
    bool expect_icw3_ = false;
    bool expect_icw4_ = false;
};

// The cascaded pair as the CPU sees it.
class PicPair {
  public:
    PicPair() { reset(); }
    void reset();
    std::uint8_t read(std::uint16_t port) const;
    void write(std::uint16_t port, std::uint8_t value);
    void set_irq(int irq, bool high) { // 0..15
        assert(irq >= 0 && irq < 16);
        if (irq < 8)
            master_.set_input(irq, high);
        else
            slave_.set_input(irq - 8, high);
    }
    bool irq_input(int irq) const;
    // Whether an interrupt would be taken at the next instruction boundary with IF set. (Asked
    // after every change of the controllers; without an unmasked request the answer is no.)
    bool pending() const {
        if (((master_.irr() & ~master_.imr()) | (slave_.irr() & ~slave_.imr())) == 0) return false;
        return request_passes();
    }
    // INTA: the IRQ (0..15) being served, with its vector, or -1 when nothing is pending.
    int acknowledge(std::uint8_t& vector);

    Pic8259& master() { return master_; }
    Pic8259& slave() { return slave_; }
    const Pic8259& master() const { return master_; }
    const Pic8259& slave() const { return slave_; }

  private:
    std::uint8_t slave_request() const;
    bool request_passes() const; // an unmasked request not held back by one in service
    Pic8259 master_;
    Pic8259 slave_;
};

} // namespace pc
