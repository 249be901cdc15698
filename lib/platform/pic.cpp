// pic.cpp - the 8259A pair.
#include "pic.h"

#include <bit>
#include <cassert>

namespace pc {

using namespace pic_bits;

void Pic8259::reset(std::uint8_t vector_base, std::uint8_t mask) {
    irr_ = 0;
    isr_ = 0;
    imr_ = mask;
    vector_base_ = vector_base;
    read_isr_ = false;
    init_step_ = 0;
}

std::uint8_t Pic8259::read(bool data_port) const {
    if (data_port) return imr_;
    return read_isr_ ? isr_ : irr_;
}

void Pic8259::write(bool data_port, std::uint8_t value) {
    if (!data_port) {
        if (value & ICW1_INIT) {
            // Initialisation clears the mask and the in-service state (8259A datasheet).
            imr_ = 0;
            isr_ = 0;
            irr_ = 0;
            read_isr_ = false;
            expect_icw3_ = (value & ICW1_SNGL) == 0;
            expect_icw4_ = (value & ICW1_IC4) != 0;
            init_step_ = 2;
        } else if (value & OCW3_SELECT) {
            if (value & OCW3_RR) read_isr_ = (value & OCW3_RIS) != 0;
        } else if (value & OCW2_EOI) {
            if (value & OCW2_SL) {
                isr_ = static_cast<std::uint8_t>(isr_ & ~(1U << (value & OCW2_LEVEL_MASK)));
            } else {
                // Non-specific: the highest-priority level in service (the lowest bit) ends.
                isr_ = static_cast<std::uint8_t>(isr_ & (isr_ - 1U));
            }
        }
        return;
    }
    switch (init_step_) {
    case 2:
        vector_base_ = static_cast<std::uint8_t>(value & 0xF8);
        init_step_ = expect_icw3_ ? 3 : (expect_icw4_ ? 4 : 0);
        return;
    case 3:
        init_step_ = expect_icw4_ ? 4 : 0;
        return;
    case 4:
        init_step_ = 0;
        return;
    default:
        imr_ = value;
        return;
    }
}

int Pic8259::highest_request(std::uint8_t extra_requests) const {
    const auto requests = static_cast<std::uint8_t>((irr_ | extra_requests) & ~imr_);
    if (requests == 0) return -1;
    // The highest priority is the lowest bit. Fully nested: a request waits while one of
    // equal or higher priority is in service.
    const int i = std::countr_zero(static_cast<unsigned>(requests | isr_));
    return (isr_ >> i) & 1U ? -1 : i;
}

void Pic8259::acknowledge(int line) {
    assert(line >= 0 && line < 8);
    const auto bit = static_cast<std::uint8_t>(1U << line);
    irr_ = static_cast<std::uint8_t>(irr_ & ~bit);
    isr_ |= bit;
}

void PicPair::reset() {
    // As the AT BIOS leaves them: vectors 08h and 70h; timer, keyboard, cascade and diskette
    // (IRQ 0, 1, 2 and 6) unmasked.
    master_.reset(0x08, 0xB8);
    slave_.reset(0x70, 0xFF);
}

std::uint8_t PicPair::read(std::uint16_t port) const {
    switch (port) {
    case PIC_MASTER_CMD:
        return master_.read(false);
    case PIC_MASTER_DATA:
        return master_.read(true);
    case PIC_SLAVE_CMD:
        return slave_.read(false);
    case PIC_SLAVE_DATA:
        return slave_.read(true);
    default:
        return 0xFF;
    }
}

void PicPair::write(std::uint16_t port, std::uint8_t value) {
    switch (port) {
    case PIC_MASTER_CMD:
        master_.write(false, value);
        break;
    case PIC_MASTER_DATA:
        master_.write(true, value);
        break;
    case PIC_SLAVE_CMD:
        slave_.write(false, value);
        break;
    case PIC_SLAVE_DATA:
        slave_.write(true, value);
        break;
    default:
        break;
    }
}

bool PicPair::irq_input(int irq) const {
    assert(irq >= 0 && irq < 16);
    return irq < 8 ? master_.input(irq) : slave_.input(irq - 8);
}

// The slave's INT output drives the master's IRQ2 input for as long as it has a request.
std::uint8_t PicPair::slave_request() const {
    return slave_.highest_request() >= 0 ? static_cast<std::uint8_t>(1U << PIC_CASCADE_IRQ) : 0;
}

bool PicPair::request_passes() const {
    return master_.highest_request(slave_request()) >= 0;
}

int PicPair::acknowledge(std::uint8_t& vector) {
    // A request whose input has fallen again before INTA is dropped: the 8259A needs the line
    // held high until the acknowledge (it would answer with a spurious IRQ7, which nothing
    // here serves), and a handler for it would find nothing to do.
    for (;;) {
        const int line = master_.highest_request(slave_request());
        if (line < 0) return -1;
        if (line == PIC_CASCADE_IRQ && slave_request()) {
            const int sline = slave_.highest_request();
            if (!slave_.input(sline)) {
                slave_.drop_request(sline);
                continue;
            }
            master_.acknowledge(PIC_CASCADE_IRQ);
            slave_.acknowledge(sline);
            vector = static_cast<std::uint8_t>(slave_.vector_base() + sline);
            return 8 + sline;
        }
        if (!master_.input(line)) {
            master_.drop_request(line);
            continue;
        }
        master_.acknowledge(line);
        vector = static_cast<std::uint8_t>(master_.vector_base() + line);
        return line;
    }
}

} // namespace pc
