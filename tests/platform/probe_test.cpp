// The driver's UART detection sequence replayed against every model type.
#include "machine_fixture.h"

#include "pc.h"

#include <gtest/gtest.h>

using namespace pc;
using namespace pctest;

namespace {

// The detection steps as the driver runs them: IER/IIR/MCR reserved bits, IER write-back,
// scratch register, then FCR 0xC1 and IIR bits 7..6.
std::uint8_t probe(std::uint16_t base) {
    // The return value is a code for the type found: 0 for no usable UART, 0x20 for no working
    // scratch register, 0x10 for a scratch register but no FIFO bits, 0x40 and 0x80 for the two
    // FIFO answers in IIR.
    const auto ier = static_cast<std::uint16_t>(base + 1);
    const auto iir = static_cast<std::uint16_t>(base + 2);
    const auto mcr = static_cast<std::uint16_t>(base + 4);
    const auto scr = static_cast<std::uint16_t>(base + 7);
    // An address without a UART reads 0xFF, so this first test already returns 0 there and nothing
    // is written to the port.
    if (inportb(ier) & 0xF0) return 0;
    if (inportb(iir) & 0x30) return 0;
    if (inportb(mcr) & 0xE0) return 0;
    const std::uint8_t saved = inportb(ier);
    outportb(ier, 0x00);
    const std::uint8_t back = inportb(ier);
    // IER is put back before the result is judged, so the early return below leaves it as it was
    // found.
    outportb(ier, saved);
    if (back != 0x00) return 0;
    outportb(scr, 0xAA);
    if (inportb(scr) != 0xAA) return 0x20;
    // The FIFO state has to be read before FCR is written, as afterwards IIR shows the probe's own
    // setting.
    const std::uint8_t old_iir = inportb(iir);
    outportb(iir, 0xC1);
    const std::uint8_t new_iir = inportb(iir);
    // Bits 7..6 both set beforehand mean a working FIFO was already on, and it is left on;
    // otherwise the FIFO is switched off again.
    if ((old_iir & 0xC0) != 0xC0) {
        outportb(iir, 0x01);
        outportb(iir, 0x00);
    }
    switch (new_iir & 0xC0) {
    case 0x00:
        return 0x10;
    case 0x80:
        return 0x40;
    case 0xC0:
        return 0x80;
    default:
        return 0;
    }
}

struct ProbeCase {
    UartType type;
    std::uint8_t code;
};

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, EachTypeIsToldApart) {
    const ProbeCase pc_ = GetParam();
    Machine m(virtual_config(pc_.type));
    EXPECT_EQ(probe(COM1), pc_.code);
    // A FIFO that was off before the probe is off after it.
    if (pc_.type != UartType::none) {
        // The empty port is left out because it reads 0xFF, whose top two bits are set.
        EXPECT_EQ(inportb(COM1 + 2) & 0xC0, 0);
    }
    // And twice gives the same answer.
    EXPECT_EQ(probe(COM1), pc_.code);
}

INSTANTIATE_TEST_SUITE_P(
    Types, Probe,
    ::testing::Values(ProbeCase{UartType::i8250, 0x20}, ProbeCase{UartType::i16450, 0x10},
                      ProbeCase{UartType::i16550, 0x40}, ProbeCase{UartType::i16550a, 0x80},
                      ProbeCase{UartType::none, 0}),
    [](const auto& tp) { return std::string("uart_") + uart_variant(tp.param.type).name; });

TEST(Probe, ASixteen550AWithFifoOnStaysOn) {
    Machine m(virtual_config(UartType::i16550a));
    // With the FIFO already on, probe() sees 0xC0 in the old IIR and skips its two restoring
    // writes.
    outportb(COM1 + 2, 0xC1);
    EXPECT_EQ(probe(COM1), 0x80);
    EXPECT_EQ(inportb(COM1 + 2) & 0xC0, 0xC0);
}

TEST(Probe, Ps2ProfileMovesCom3AndCom4) {
    MachineConfig c = virtual_config(UartType::i16550a);
    c.profile = Profile::ps2_model_fc_sub4;
    Machine m(c);
    EXPECT_EQ(probe(0x3220), 0x80);
    EXPECT_EQ(probe(0x3228), 0x80);
    // The AT addresses of COM3 and COM4 must be empty under this profile, so the same ports do not
    // answer twice.
    EXPECT_EQ(probe(0x3E8), 0);
    EXPECT_EQ(probe(0x2E8), 0);
    EXPECT_EQ(m.uart(3)->base(), 0x3220);
    EXPECT_EQ(m.uart(3)->irq(), 3);
    EXPECT_EQ(m.uart(4)->irq(), 3);
}

TEST(Probe, AtProfilePortsAndIrqs) {
    Machine m(virtual_config(UartType::i16450));
    const std::uint16_t bases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    const int irqs[] = {4, 3, 4, 3};
    for (int com = 1; com <= 4; ++com) {
        EXPECT_EQ(probe(bases[com - 1]), 0x10);
        EXPECT_EQ(m.uart(com)->irq(), irqs[com - 1]);
    }
}

} // namespace
