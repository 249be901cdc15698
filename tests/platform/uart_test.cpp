// The UART model on the virtual clock: registers, timing, FIFOs, errors, interrupts.
#include "machine_fixture.h"

#include "pc.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace pc;
using namespace uart_bits;
using namespace pctest;

namespace {

// Several names share an address: the direction of the access picks RBR or THR and IIR or FCR, and
// with DLAB set the first two addresses reach the divisor latch instead.
constexpr std::uint16_t RBR = COM1 + 0, THR = COM1 + 0, IER = COM1 + 1, IIR = COM1 + 2,
                        FCR = COM1 + 2, LCR = COM1 + 3, MCR = COM1 + 4, LSR = COM1 + 5,
                        MSR = COM1 + 6, SCR = COM1 + 7;

// Writes the divisor low byte first, then the high byte, while DLAB is set. The final LCR write
// both sets the line format and, as long as `lcr` has bit 7 clear, returns the first two addresses
// to data and IER. Divisor 0x1234 goes out as 0x34 and 0x12.
void program(std::uint16_t divisor, std::uint8_t lcr) {
    outportb(LCR, LCR_DLAB);
    outportb(COM1 + 0, static_cast<std::uint8_t>(divisor));
    outportb(COM1 + 1, static_cast<std::uint8_t>(divisor >> 8));
    outportb(LCR, lcr);
}

// The clock is set on every port of the configuration, not just the one under test.
pc::MachineConfig clocked_config(UartType type, Pacing pacing, std::uint32_t baud_base) {
    pc::MachineConfig c = virtual_config(type, pacing);
    for (auto& p : c.ports) p.baud_base = baud_base;
    return c;
}

// One machine with a scripted peer on COM1. Port accesses through inportb and outportb reach this
// machine, while `uart` gives a direct view of the same chip for peeks and counters.
struct UartFixture {
    explicit UartFixture(UartType type = UartType::i16550a, Pacing pacing = Pacing::timed,
                         std::uint32_t baud_base = UART_CLOCK_BAUD)
        : m(clocked_config(type, pacing, baud_base)), peer(attach_test_peer(m, 1)),
          uart(*m.uart(1)) {
        // Ticks would move time inside the BIOS handler; these tests step exact times.
        m.set_interrupt_flag(false);
    }
    // The machine must stay the first member: members are initialised in declaration order, and
    // the two references below are obtained from it.
    Machine m;
    TestPeer& peer;
    Uart& uart;
};

// ---- character timing ------------------------------------------------------------------------

struct TimingCase {
    // The expected time is the frame length over the bit rate, cut to whole nanoseconds. Divisor
    // 48 gives 115200 / 48 = 2400 bit/s, and 8N1 is 1 + 8 + 1 = 10 bits, so 4166666 ns; 5N1.5 at
    // the same rate is 7.5 bits, so 3125000 ns.
    std::uint16_t divisor;
    std::uint8_t lcr;
    std::uint64_t char_ns;
    std::uint32_t baud_base = UART_CLOCK_BAUD;
};

class CharacterTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(CharacterTiming, TransmittedByteLeavesExactlyOneCharacterTimeAfterTheWrite) {
    const TimingCase tc = GetParam();
    UartFixture f(UartType::i16550a, Pacing::timed, tc.baud_base);
    EXPECT_EQ(uart_char_time_ns(tc.divisor, tc.lcr, tc.baud_base), tc.char_ns);
    // Nothing has been programmed yet, so this shows the power-on setting: divisor 48 and 8N1 on
    // whatever clock the card has.
    EXPECT_EQ(f.uart.char_time_ns(), uart_char_time_ns(48, 0x03, tc.baud_base)); // power-on
    program(tc.divisor, tc.lcr);
    outportb(THR, 0x41);
    const std::uint64_t t0 = f.m.now_ns();
    // Stopping one nanosecond short and then stepping by one pins the moment exactly; a rounding
    // change in the model fails on one side or the other.
    run_to(f.m, t0 + tc.char_ns - 1);
    EXPECT_TRUE(f.peer.sent().empty());
    EXPECT_FALSE(f.uart.peek(uart_reg::LSR) & LSR_TEMT);
    f.m.advance(1);
    ASSERT_EQ(f.peer.sent().size(), 1u);
    EXPECT_EQ(f.peer.sent()[0].byte, 0x41);
    EXPECT_EQ(f.peer.sent()[0].time_ns, t0 + tc.char_ns);
    EXPECT_TRUE(f.uart.peek(uart_reg::LSR) & LSR_TEMT);
}

TEST_P(CharacterTiming, ReceivedByteIsReadyExactlyOneCharacterTimeAfterItStarts) {
    const TimingCase tc = GetParam();
    UartFixture f(UartType::i16550a, Pacing::timed, tc.baud_base);
    program(tc.divisor, tc.lcr);
    // The line is told a rate worked out from the card's own clock: 921600 with divisor 8 is
    // 115200.
    EXPECT_EQ(f.peer.params().baud, tc.baud_base / tc.divisor);
    const std::uint64_t t0 = f.m.now_ns();
    f.peer.inject(0x15);
    run_to(f.m, t0 + tc.char_ns - 1);
    EXPECT_FALSE(f.uart.peek(uart_reg::LSR) & LSR_DR);
    f.m.advance(1);
    EXPECT_TRUE(f.uart.peek(uart_reg::LSR) & LSR_DR);
    // A peek sees the character without taking it out of the receiver.
    EXPECT_EQ(f.uart.peek(uart_reg::RBR), 0x15);
}

INSTANTIATE_TEST_SUITE_P(Speeds, CharacterTiming,
                         ::testing::Values(TimingCase{48, 0x03, 4166666}, // 2400 8N1
                                           TimingCase{1, 0x03, 86805},    // 115200 8N1
                                           TimingCase{12, 0x1A, 1041666}, // 9600 7E1
                                           TimingCase{1, 0x07, 95486},    // 115200 8N2
                                           TimingCase{48, 0x04, 3125000}, // 2400 5N1.5
                                           TimingCase{12, 0x0B, 1145833}, // 9600 8O1
                                           // Cards with faster clocks (the rate at divisor 1).
                                           TimingCase{1, 0x03, 10850, 921600},  // 921600 8N1
                                           TimingCase{8, 0x03, 86805, 921600},  // 115200 8N1
                                           TimingCase{3, 0x03, 32552, 921600},  // 307200 8N1
                                           TimingCase{1, 0x1F, 12000, 1000000}, // 1M 8E2
                                           TimingCase{2, 0x03, 6666, 3000000}), // 1.5M 8N1
                         [](const ::testing::TestParamInfo<TimingCase>& tp) {
                             const TimingCase& c = tp.param;
                             // The clock belongs in the name because test names must be unique:
                             // two cases share divisor 1 and LCR 0x03 and differ just in the
                             // clock.
                             return "clock" + std::to_string(c.baud_base) + "_divisor" +
                                    std::to_string(c.divisor) + "_lcr" + std::to_string(c.lcr);
                         });

TEST(UartTiming, BackToBackBytesAreOneCharacterTimeApart) {
    UartFixture f(UartType::i16450);
    program(1, 0x03);
    outportb(THR, 1);
    outportb(THR, 2); // into the holding register while the first shifts out
    // The first byte went straight to the shift register, so it is the second that fills the
    // holding register and clears THRE.
    EXPECT_FALSE(inportb(LSR) & LSR_THRE);
    f.m.advance(10'000'000);
    ASSERT_EQ(f.peer.sent().size(), 2u);
    EXPECT_EQ(f.peer.sent()[1].time_ns - f.peer.sent()[0].time_ns, 86805u);
}

TEST(UartTiming, FastPacingSendsAtOnceAndFillsTheFifoFromTheLine) {
    UartFixture f(UartType::i16550a, Pacing::fast);
    // At this divisor a character would take over 4 ms; under fast pacing a single poll point with
    // no time step is enough.
    program(48, 0x03);
    outportb(THR, 'x');
    f.m.poll_point();
    EXPECT_EQ(f.peer.sent_string(), "x");
    outportb(FCR, 0x01);
    f.peer.inject(std::string(20, 'y'));
    f.m.poll_point();
    // Of the twenty characters sixteen fill the FIFO and four stay with the line, which delivers
    // them as the reads below make room.
    EXPECT_EQ(f.uart.rx_fifo_count(), 16u);
    EXPECT_EQ(f.peer.pending_rx(), 4u); // the line keeps the rest: no overrun
    std::string got;
    while (inportb(LSR) & LSR_DR) got.push_back(static_cast<char>(inportb(RBR)));
    EXPECT_EQ(got, std::string(20, 'y'));
    EXPECT_FALSE(f.uart.peek(uart_reg::LSR) & LSR_OE);
}

// ---- registers -------------------------------------------------------------------------------

TEST(UartRegisters, DivisorLatchIsReachedOnlyWithDlab) {
    UartFixture f;
    program(0x1234, 0x03);
    EXPECT_EQ(f.uart.divisor(), 0x1234);
    outportb(IER, 0x05);
    EXPECT_EQ(inportb(IER), 0x05);
    outportb(LCR, 0x83);
    EXPECT_EQ(inportb(COM1 + 0), 0x34);
    EXPECT_EQ(inportb(COM1 + 1), 0x12);
    outportb(LCR, 0x03);
    // IER shares its address with the divisor's high byte; DLAB merely selects which one is
    // reached, so the value written earlier is still there.
    EXPECT_EQ(inportb(IER), 0x05);
    // The rate is an integer division: 115200 / 4660 gives 24.
    EXPECT_EQ(f.peer.params().baud, 115200u / 0x1234);
}

TEST(UartRegisters, ScratchRegisterExistsOnAllButThe8250) {
    for (UartType type : {UartType::i8250, UartType::i16450, UartType::i16550, UartType::i16550a}) {
        UartFixture f(type);
        outportb(SCR, 0x5A);
        // The 8250 answers this address with 0xFF whatever was written, like an empty bus.
        EXPECT_EQ(inportb(SCR), type == UartType::i8250 ? 0xFF : 0x5A) << uart_variant(type).name;
    }
}

TEST(UartRegisters, ReservedBitsReadZero) {
    UartFixture f;
    outportb(IER, 0xFF);
    // IER keeps its low four bits and MCR its low five; the rest read as zero, which detection
    // code relies on to tell a UART from an empty address.
    EXPECT_EQ(inportb(IER), 0x0F);
    outportb(MCR, 0xFF);
    EXPECT_EQ(inportb(MCR), 0x1F);
}

TEST(UartRegisters, LineParametersReachTheLine) {
    // LCR bits 1..0 hold the data bits less five, bit 2 the longer stop, and bits 5..3 the parity.
    // 0x1A is 0001 1010 in binary: 2 + 5 = 7 data bits, one stop bit, and parity field 011, which
    // is even.
    struct Case {
        std::uint8_t lcr;
        std::uint8_t data_bits;
        Parity parity;
        std::uint8_t stop_bits;
    };
    const Case cases[] = {{0x03, 8, Parity::none, 1},  {0x0A, 7, Parity::odd, 1},
                          {0x1A, 7, Parity::even, 1},  {0x2B, 8, Parity::mark, 1},
                          {0x3B, 8, Parity::space, 1}, {0x07, 8, Parity::none, 2},
                          {0x00, 5, Parity::none, 1}};
    for (const Case& c : cases) {
        UartFixture f;
        program(12, c.lcr);
        EXPECT_EQ(f.peer.params().baud, 9600u);
        EXPECT_EQ(f.peer.params().data_bits, c.data_bits);
        EXPECT_EQ(f.peer.params().parity, c.parity);
        EXPECT_EQ(f.peer.params().stop_bits, c.stop_bits);
    }
}

TEST(UartRegisters, ModemControlOutputsAndBreakReachTheLine) {
    UartFixture f;
    outportb(MCR, MCR_DTR);
    EXPECT_TRUE(f.peer.dtr());
    EXPECT_FALSE(f.peer.rts());
    outportb(MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    EXPECT_TRUE(f.peer.rts());
    EXPECT_TRUE(f.peer.out2_with_outputs());
    outportb(LCR, 0x03 | LCR_SBC);
    EXPECT_TRUE(f.peer.break_on());
    outportb(LCR, 0x03);
    EXPECT_FALSE(f.peer.break_on());
    // Turning break off is recorded as an event too, so one break leaves two entries.
    ASSERT_EQ(f.peer.breaks().size(), 2u);
    // A close's hang-up drops OUT2 in the same write: the line knows it as DTR drops.
    outportb(MCR, 0);
    EXPECT_FALSE(f.peer.dtr());
    EXPECT_FALSE(f.peer.rts());
    EXPECT_FALSE(f.peer.out2_with_outputs());
}

TEST(UartRegisters, PeekChangesNothingThatReadClears) {
    UartFixture f;
    f.peer.inject(0x07, RX_PARITY);
    f.peer.set_cts(true);
    // The port is still at its power-on 2400 bit/s, where a character takes 4.17 ms, so 5 ms is
    // enough for it to arrive.
    f.m.advance(5'000'000);
    // Repeating the peeks shows that none of them disturbs what a later one sees.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f.uart.peek(uart_reg::LSR) & (LSR_DR | LSR_PE), LSR_DR | LSR_PE);
        EXPECT_EQ(f.uart.peek(uart_reg::MSR), MSR_CTS | MSR_DCTS);
        EXPECT_EQ(f.uart.peek(uart_reg::RBR), 0x07);
    }
    // Real reads follow, in pairs: the first LSR read takes the parity error and the first MSR
    // read takes the delta, while the CTS state itself stays. Reading RBR ends DR.
    EXPECT_EQ(inportb(LSR) & LSR_PE, LSR_PE);
    EXPECT_EQ(inportb(LSR) & LSR_PE, 0);
    EXPECT_EQ(inportb(MSR), MSR_CTS | MSR_DCTS);
    EXPECT_EQ(inportb(MSR), MSR_CTS);
    EXPECT_EQ(inportb(RBR), 0x07);
    EXPECT_FALSE(inportb(LSR) & LSR_DR);
}

TEST(UartRegisters, DataBitsBelowEightMaskTheReceivedCharacter) {
    UartFixture f;
    program(1, 0x02); // seven data bits
    // The top bit lies outside the seven data bits: 0xC1 & 0x7F is 0x41.
    f.peer.inject(0xC1);
    f.m.advance(1'000'000);
    EXPECT_EQ(inportb(RBR), 0x41);
}

// ---- modem status ----------------------------------------------------------------------------

TEST(UartModemStatus, EachInputSetsItsStateAndDeltaBits) {
    // `set` is a pointer to the peer's setter, so one loop body covers the four inputs.
    struct Case {
        void (TestPeer::*set)(bool);
        std::uint8_t rise; // MSR after the input rose
        std::uint8_t fall; // MSR after it fell (deltas of the fall only)
    };
    const Case cases[] = {{&TestPeer::set_cts, MSR_CTS | MSR_DCTS, MSR_DCTS},
                          {&TestPeer::set_dsr, MSR_DSR | MSR_DDSR, MSR_DDSR},
                          {&TestPeer::set_dcd, MSR_DCD | MSR_DDCD, MSR_DDCD},
                          // RI reports only its trailing edge
                          {&TestPeer::set_ri, MSR_RI, MSR_TERI}};
    for (const Case& c : cases) {
        UartFixture f;
        (f.peer.*c.set)(true);
        // Besides checking the rise, this read clears its delta; without it the value after the
        // fall would mix both edges.
        EXPECT_EQ(inportb(MSR), c.rise);
        (f.peer.*c.set)(false);
        EXPECT_EQ(inportb(MSR), c.fall);
        EXPECT_EQ(inportb(MSR), 0);
    }
}

TEST(UartModemStatus, NoLineMeansEveryInputOff) {
    // No peer is attached here, which is why the fixture is not used.
    Machine m(virtual_config());
    outportb(MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    EXPECT_EQ(inportb(MSR), 0);
    outportb(THR, 'q'); // goes nowhere, but the transmitter still runs
    m.advance(10'000'000);
    EXPECT_TRUE(inportb(LSR) & LSR_TEMT);
}

// ---- loopback --------------------------------------------------------------------------------

TEST(UartLoopback, TransmitterFeedsReceiverAndOutputsFeedInputs) {
    UartFixture f;
    program(1, 0x03);
    outportb(MCR, MCR_LOOP | MCR_DTR | MCR_OUT1);
    EXPECT_FALSE(f.peer.dtr()); // outputs are inactive on the line in loopback
    // Loopback wires DTR to DSR and OUT1 to RI, so two inputs are on although the peer drives
    // none.
    EXPECT_EQ(inportb(MSR) & 0xF0, MSR_DSR | MSR_RI);
    outportb(THR, 0x5A);
    f.m.advance(200'000);
    EXPECT_TRUE(f.peer.sent().empty());
    EXPECT_EQ(inportb(LSR) & LSR_DR, LSR_DR);
    EXPECT_EQ(inportb(RBR), 0x5A);
    f.peer.inject('z'); // the line's receive side is disconnected meanwhile
    f.m.advance(200'000);
    EXPECT_FALSE(inportb(LSR) & LSR_DR);
    // Leaving loopback reconnects the receiver, and the character that waited on the line is
    // delivered then rather than lost.
    outportb(MCR, MCR_DTR);
    f.m.advance(200'000);
    EXPECT_EQ(inportb(RBR), 'z');
    EXPECT_TRUE(f.peer.dtr());
}

// With break on the output is held at space: a character in the shift register when it begins,
// or started under it, is part of the break, and the line gets the break alone.
TEST(UartRegisters, CharactersShiftedOutUnderABreakArePartOfIt) {
    UartFixture f;
    program(1, 0x03);
    const std::uint64_t char_ns = f.uart.char_time_ns();
    outportb(THR, 'x');
    f.m.advance(char_ns);
    // This zero byte is in the shift register when break begins, and 'y' starts while it is on;
    // neither may show up in the peer's string.
    outportb(THR, 0x00);
    outportb(LCR, 0x03 | LCR_SBC);
    outportb(THR, 'y');
    f.m.advance(3 * char_ns);
    // The swallowed characters still took their time in the transmitter, which must have run empty
    // by now.
    EXPECT_TRUE(inportb(LSR) & LSR_TEMT);
    outportb(LCR, 0x03);
    // Written after break has ended, this is an ordinary character again.
    outportb(THR, 'z');
    f.m.advance(2 * char_ns);
    EXPECT_EQ(f.peer.sent_string(), "xz");
    EXPECT_EQ(f.peer.breaks().size(), 2u);
}

TEST(UartLoopback, BreakReachesTheOwnReceiverOnly) {
    UartFixture f;
    program(1, 0x03);
    outportb(MCR, MCR_LOOP);
    outportb(LCR, 0x03 | LCR_SBC);
    outportb(THR, 0x00); // shifted out under the break: not a character of its own
    f.m.advance(2 * f.uart.char_time_ns());
    EXPECT_FALSE(f.peer.break_on());
    // A received break is a zero character flagged with both BI and FE.
    EXPECT_EQ(inportb(LSR) & (LSR_BI | LSR_FE | LSR_DR), LSR_BI | LSR_FE | LSR_DR);
    EXPECT_EQ(inportb(RBR), 0);
    // Break is still on, yet it counts as one character: once that is read, nothing more arrives.
    EXPECT_FALSE(inportb(LSR) & LSR_DR);
    outportb(LCR, 0x03);
}

// ---- FIFOs -----------------------------------------------------------------------------------

struct TriggerCase {
    // FCR bit 0 enables the FIFOs and bits 7..6 choose the trigger, so 0x81 means enabled with
    // level 8.
    std::uint8_t fcr;
    std::size_t level;
};

class FifoTrigger : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(FifoTrigger, ReceivedDataInterruptComesAtTheTriggerLevel) {
    const TriggerCase tc = GetParam();
    UartFixture f;
    program(1, 0x03);
    outportb(FCR, tc.fcr);
    outportb(IER, IER_RDI);
    const std::uint64_t ct = f.uart.char_time_ns();
    const std::uint64_t t0 = f.m.now_ns();
    f.peer.inject(std::string(16, 'a'));
    // With a trigger of one there is no filled state below the level to check.
    if (tc.level > 1) {
        run_to(f.m, t0 + (tc.level - 1) * ct);
        EXPECT_EQ(f.uart.rx_fifo_count(), tc.level - 1);
        // 0xC1 is the FIFO bits with no interrupt pending; 0xC4 below is the FIFO bits with
        // received data. For level 14, thirteen characters give the first and the fourteenth gives
        // the second.
        EXPECT_EQ(f.uart.peek(uart_reg::IIR), 0xC1);
    }
    run_to(f.m, t0 + tc.level * ct);
    EXPECT_EQ(f.uart.peek(uart_reg::IIR), 0xC4);
    // Reading below the level ends the condition.
    inportb(RBR);
    if (tc.level > 1) {
        EXPECT_EQ(f.uart.peek(uart_reg::IIR), 0xC1);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, FifoTrigger,
                         ::testing::Values(TriggerCase{0x01, 1}, TriggerCase{0x41, 4},
                                           TriggerCase{0x81, 8}, TriggerCase{0xC1, 14}),
                         [](const auto& tp) {
                             return "trigger_" + std::to_string(tp.param.level);
                         });

TEST(UartFifo, CharacterTimeoutAfterFourCharacterTimesBelowTheTrigger) {
    UartFixture f;
    program(48, 0x03);
    outportb(FCR, 0xC1);
    outportb(IER, IER_RDI);
    const std::uint64_t ct = f.uart.char_time_ns();
    const std::uint64_t t0 = f.m.now_ns();
    f.peer.inject("abc");
    // The timer counts from the last arrival, not the first: three characters take three character
    // times, and the time-out is due four more after that.
    const std::uint64_t last = t0 + 3 * ct;
    run_to(f.m, last + 4 * ct - 1);
    EXPECT_EQ(f.uart.peek(uart_reg::IIR), 0xC1);
    f.m.advance(1);
    // 0xCC is the FIFO bits with the character time-out, a condition raised although three
    // characters are far below the trigger of 14.
    EXPECT_EQ(f.uart.peek(uart_reg::IIR), 0xCC);
    // A read clears it and restarts the timer.
    EXPECT_EQ(f.uart.read(uart_reg::RBR), 'a');
    // Two characters remain, so the full four character times must pass again, counted from this
    // read.
    const std::uint64_t t1 = f.m.now_ns();
    EXPECT_EQ(f.uart.peek(uart_reg::IIR), 0xC1);
    run_to(f.m, t1 + 4 * ct - 1);
    EXPECT_EQ(f.uart.peek(uart_reg::IIR), 0xC1);
    f.m.advance(1);
    EXPECT_EQ(f.uart.peek(uart_reg::IIR), 0xCC);
}

TEST(UartFifo, FastPacingTimesOutAtTheFastestRate) {
    UartFixture f(UartType::i16550a, Pacing::fast);
    program(48, 0x03);
    outportb(FCR, 0xC1);
    outportb(IER, IER_RDI);
    f.peer.inject("ab");
    f.m.poll_point();
    const std::uint64_t t0 = f.m.now_ns();
    EXPECT_EQ(f.uart.rx_fifo_count(), 2u);
    // The wait is figured at divisor 1, 4 x 86805 = 347220 ns, although the port is programmed for
    // 2400 bit/s, where it would be over 16 ms.
    run_to(f.m, t0 + 4 * uart_char_time_ns(1, 0x03));
    EXPECT_EQ(f.uart.peek(uart_reg::IIR), 0xCC);
}

TEST(UartFifo, OverrunKeepsTheFifoAndLosesTheNewCharacter) {
    UartFixture f;
    program(1, 0x03);
    outportb(FCR, 0x01);
    // Eighteen characters, 'A' to 'R', meet room for sixteen: 'Q' and 'R' are lost and the older
    // ones stay.
    for (int i = 0; i < 18; ++i) f.peer.inject(static_cast<std::uint8_t>('A' + i));
    f.m.advance(20 * f.uart.char_time_ns());
    EXPECT_EQ(f.uart.rx_fifo_count(), 16u);
    EXPECT_EQ(f.peer.overruns(), 2); // the line hears of each lost character
    EXPECT_TRUE(inportb(LSR) & LSR_OE);
    EXPECT_FALSE(inportb(LSR) & LSR_OE); // cleared by the read
    std::string got;
    while (inportb(LSR) & LSR_DR) got.push_back(static_cast<char>(inportb(RBR)));
    EXPECT_EQ(got, "ABCDEFGHIJKLMNOP");
}

TEST(UartFifo, WithoutFifoANewCharacterReplacesTheUnreadOne) {
    for (UartType type : {UartType::i8250, UartType::i16450, UartType::i16550}) {
        UartFixture f(type);
        program(1, 0x03);
        outportb(FCR, 0x01); // the 16550's FIFO does not buffer; the others ignore FCR
        f.peer.inject("XY");
        f.m.advance(3 * f.uart.char_time_ns());
        // LSR is read once and kept, because the read itself clears OE.
        const std::uint8_t lsr = inportb(LSR);
        EXPECT_TRUE(lsr & LSR_OE) << uart_variant(type).name;
        EXPECT_EQ(f.peer.overruns(), 1) << uart_variant(type).name;
        // 'Y' overwrote 'X', the opposite of a full FIFO, which keeps what it has.
        EXPECT_EQ(inportb(RBR), 'Y') << uart_variant(type).name;
    }
}

TEST(UartFifo, ErrorFlagsShowWhenTheirByteReachesTheTop) {
    UartFixture f;
    program(1, 0x03);
    outportb(FCR, 0x01);
    f.peer.inject('a');
    f.peer.inject('b', RX_PARITY);
    f.peer.inject('c', RX_FRAMING);
    f.peer.inject('d', RX_OVERRUN);
    f.peer.inject_break();
    f.peer.inject('e');
    f.m.advance(10 * f.uart.char_time_ns());
    struct Expect {
        std::uint8_t errors;
        std::uint8_t data;
    };
    // Error flags travel with their character, so each row pairs the two. The break is the row
    // with data 0 and two flags.
    const Expect expect[] = {{0, 'a'},      {LSR_PE, 'b'},        {LSR_FE, 'c'},
                             {LSR_OE, 'd'}, {LSR_BI | LSR_FE, 0}, {0, 'e'}};
    for (const Expect& e : expect) {
        // LSR has to be read before RBR: it describes the character on top, and reading RBR moves
        // on to the next one.
        const std::uint8_t lsr = inportb(LSR);
        EXPECT_EQ(lsr & LSR_BRK_ERROR_BITS, e.errors) << "byte " << int(e.data);
        EXPECT_EQ(inportb(RBR), e.data);
    }
}

TEST(UartFifo, FifoErrorBitTellsOfAnErrorFurtherDown) {
    UartFixture f;
    program(1, 0x03);
    outportb(FCR, 0x01);
    f.peer.inject('a');
    f.peer.inject('b', RX_PARITY);
    f.m.advance(3 * f.uart.char_time_ns());
    // 'a' is on top and has no error, so PE is off, while FIFOE already tells of the bad 'b'
    // behind it.
    EXPECT_EQ(inportb(LSR) & (LSR_FIFOE | LSR_PE), LSR_FIFOE);
    inportb(RBR);
    EXPECT_EQ(inportb(LSR) & (LSR_FIFOE | LSR_PE), LSR_FIFOE | LSR_PE);
    inportb(RBR);
    // With 'b' gone no error is left in the FIFO, and the summary bit drops.
    EXPECT_EQ(inportb(LSR) & LSR_FIFOE, 0);
}

TEST(UartFifo, TransmitFifoTakesSixteenBytesAtOnce) {
    UartFixture f;
    program(1, 0x03);
    outportb(FCR, 0x07); // enable and clear both
    for (int i = 0; i < 17; ++i) outportb(THR, static_cast<std::uint8_t>(i));
    // One in the shift register, sixteen in the FIFO.
    EXPECT_EQ(f.uart.tx_fifo_count(), 16u);
    // THRE speaks for the whole transmit FIFO here, so it stays off while any byte waits in it.
    EXPECT_FALSE(inportb(LSR) & LSR_THRE);
    f.m.advance(18 * f.uart.char_time_ns());
    ASSERT_EQ(f.peer.sent().size(), 17u);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(f.peer.sent()[static_cast<std::size_t>(i)].byte, i);
}

TEST(UartFifo, FcrClearsAndModeChangeResetTheReceiveFifo) {
    UartFixture f;
    program(1, 0x03);
    outportb(FCR, 0x01);
    f.peer.inject("abcd");
    f.m.advance(5 * f.uart.char_time_ns());
    EXPECT_EQ(f.uart.rx_fifo_count(), 4u);
    // Bit 1 clears the receive FIFO while bit 0 keeps the FIFOs enabled.
    outportb(FCR, 0x03);
    EXPECT_EQ(f.uart.rx_fifo_count(), 0u);
    f.peer.inject("ef");
    f.m.advance(3 * f.uart.char_time_ns());
    // Switching the FIFOs off also discards what they held: 'e' and 'f' are gone without being
    // read.
    outportb(FCR, 0x00);
    EXPECT_EQ(f.uart.rx_fifo_count(), 0u);
    EXPECT_EQ(inportb(IIR) & 0xC0, 0);
}

// ---- interrupt identification ----------------------------------------------------------------

class InterruptPriority : public ::testing::TestWithParam<UartType> {};

TEST_P(InterruptPriority, IdentificationFollowsThePriorityOrder) {
    UartFixture f(GetParam());
    program(1, 0x03);
    // With the FIFOs on, IIR bits 7..6 say so on the 16550 (10) and the 16550A (11).
    outportb(FCR, 0x01);
    const std::uint8_t fifo = uart_variant(GetParam()).iir_fifo_on;
    // Interrupts stay disabled while the conditions are set up, so that all of them are pending at
    // once when IER is written.
    outportb(IER, 0);
    f.peer.inject('p', RX_PARITY);
    f.peer.set_dcd(true);
    f.m.advance(2 * f.uart.char_time_ns());
    outportb(IER, IER_MASK); // THRE comes with the enable, THR being empty
    // The order is line status, received data, transmitter empty, modem status. Each is ended by
    // its own register access, which uncovers the next: LSR, RBR, IIR itself, then MSR.
    EXPECT_EQ(inportb(IIR), fifo | IIR_RLSI);
    inportb(LSR);
    EXPECT_EQ(inportb(IIR), fifo | IIR_RDI);
    inportb(RBR);
    EXPECT_EQ(inportb(IIR), fifo | IIR_THRI); // this read clears THRE
    EXPECT_EQ(inportb(IIR), fifo | IIR_MSI);
    inportb(MSR);
    EXPECT_EQ(inportb(IIR), fifo | IIR_NO_INT);
}

INSTANTIATE_TEST_SUITE_P(Types, InterruptPriority,
                         ::testing::Values(UartType::i8250, UartType::i16450, UartType::i16550,
                                           UartType::i16550a),
                         [](const auto& tp) {
                             return std::string("uart_") + uart_variant(tp.param).name;
                         });

// IIR as a read gives it is kept from one change of state to the next: after every kind of
// change (a register written or read, a character in or out, a time-out, a modem input) it
// must be what the registers make of it now, and the interrupt output must follow it.
TEST(UartInterrupts, IdentificationFollowsEveryChangeOfState) {
    UartFixture f(UartType::i16550a);
    program(1, 0x03);
    const std::uint64_t ct = f.uart.char_time_ns();
    struct Step {
        const char* what;
        std::function<void()> act;
    };
    // The steps run in order on one UART and build on each other, so moving or dropping one
    // changes what the later ones test.
    const std::vector<Step> steps = {
        {"OUT2 on", [] { outportb(MCR, MCR_OUT2); }},
        {"FIFOs on, trigger 4", [] { outportb(FCR, 0x41); }},
        {"all interrupts on", [] { outportb(IER, IER_MASK); }},
        {"THRE reported once", [] {}}, // the read after the step before cleared it
        {"THR written", [] { outportb(THR, 'a'); }},
        {"character sent", [&] { f.m.advance(ct + 1); }},
        {"two characters in, below the trigger",
         [&] {
             // Two characters stay below the trigger of 4, which lets the next step reach the
             // time-out.
             f.peer.inject("xy");
             f.m.advance(2 * ct + 1);
         }},
        {"character time-out", [&] { f.m.advance(4 * ct); }},
        {"RBR read", [] { inportb(RBR); }},
        {"three more, at the trigger",
         [&] {
             // One of the earlier two has been read, so three more make 1 + 3 = 4, exactly the
             // trigger.
             f.peer.inject("zwv");
             f.m.advance(3 * ct + 1);
         }},
        {"RBR read below the trigger", [] { inportb(RBR); }},
        {"FIFO drained",
         [] {
             while (inportb(LSR) & LSR_DR) inportb(RBR);
         }},
        {"a parity error",
         [&] {
             f.peer.inject('p', RX_PARITY);
             f.m.advance(ct + 1);
         }},
        {"LSR read", [] { inportb(LSR); }},
        {"RBR read", [] { inportb(RBR); }},
        {"DCD up", [&] { f.peer.set_dcd(true); }},
        {"MSR read", [] { inportb(MSR); }},
        {"receiver interrupts off", [] { outportb(IER, IER_THRI); }},
        {"receive FIFO cleared", [] { outportb(FCR, 0x43); }},
        {"loopback on", [] { outportb(MCR, MCR_OUT2 | MCR_LOOP); }},
        {"looped character",
         [&] {
             outportb(THR, 'l');
             f.m.advance(2 * ct + 1);
         }},
        {"loopback off", [] { outportb(MCR, MCR_OUT2); }},
        {"FIFOs off", [] { outportb(FCR, 0x00); }},
        {"all off", [] { outportb(IER, 0); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        // The peek must come before the read: reading IIR clears a reported THRE, after which the
        // two could no longer be compared.
        const std::uint8_t computed = f.uart.peek(uart_reg::IIR);
        const bool loop = (inportb(MCR) & MCR_LOOP) != 0;
        // The output is high when IIR reports a condition, except in loopback. OUT2 need not
        // appear here, as the first step sets it and every later MCR write keeps it.
        EXPECT_EQ(f.uart.irq_output(), !(computed & IIR_NO_INT) && !loop);
        EXPECT_EQ(inportb(IIR), computed);
    }
}

TEST(UartInterrupts, ThreIsClearedByAThrWriteAndRaisedWhenTheHoldingRegisterEmpties) {
    UartFixture f(UartType::i16450);
    program(1, 0x03);
    outportb(IER, IER_THRI);
    EXPECT_EQ(f.uart.peek(uart_reg::IIR), IIR_THRI);
    outportb(THR, 1); // moves to the shift register at once: holding register empty again
    EXPECT_EQ(f.uart.peek(uart_reg::IIR), IIR_THRI);
    outportb(THR, 2); // now the holding register is full
    // The second byte has nowhere to go until the first is shifted out, so the condition ends here
    // and returns one character time later.
    EXPECT_EQ(f.uart.peek(uart_reg::IIR), IIR_NO_INT);
    f.m.advance(f.uart.char_time_ns());
    EXPECT_EQ(f.uart.peek(uart_reg::IIR), IIR_THRI);
}

TEST(UartInterrupts, ThreIsNotRaisedByEnablingWhileTheHoldingRegisterIsFull) {
    UartFixture f(UartType::i16450);
    program(1, 0x03);
    // Two writes are needed: the first byte moves on to the shift register, and just the second
    // keeps the holding register full.
    outportb(THR, 1);
    outportb(THR, 2);
    outportb(IER, IER_THRI);
    EXPECT_EQ(f.uart.peek(uart_reg::IIR), IIR_NO_INT);
}

// A host link that takes nothing does not stop the chip: each character still leaves the shift
// register in its character time, and the line holds it until the link takes bytes again.
TEST(UartInterrupts, FullHostLinkDoesNotHoldTheTransmitter) {
    for (Pacing pacing : {Pacing::timed, Pacing::fast}) {
        SCOPED_TRACE(pacing == Pacing::timed ? "timed" : "fast");
        UartFixture f(UartType::i16550a, pacing);
        program(1, 0x03);
        f.peer.set_accepting(false);
        const std::uint64_t char_ns = f.uart.char_time_ns();
        outportb(THR, 'h');
        outportb(THR, 'i');
        f.m.advance(char_ns);
        EXPECT_TRUE(inportb(LSR) & LSR_THRE); // 'i' moved into the shift register on time
        f.m.advance(char_ns);
        EXPECT_TRUE(inportb(LSR) & LSR_TEMT);
        // The chip is finished, but the peer has received nothing: both characters are held by the
        // line.
        EXPECT_TRUE(f.peer.sent().empty());
        EXPECT_EQ(f.peer.held(), 2u);
        f.peer.set_accepting(true);
        // Accepting again releases the held characters in order, with no further time step.
        EXPECT_EQ(f.peer.sent_string(), "hi");
    }
}

TEST(UartInterrupts, NoUartAtAnAddressReadsLikeAnEmptyBus) {
    MachineConfig c = virtual_config();
    // Index 1 is COM2, whose registers would start at 0x2F8.
    c.ports[1].type = UartType::none;
    Machine m(c);
    EXPECT_EQ(m.uart(2), nullptr);
    // The write is dropped: the scratch address reads 0xFF below, not 0x55.
    outportb(0x2F8 + 7, 0x55);
    for (std::uint16_t r = 0; r < 8; ++r)
        EXPECT_EQ(inportb(static_cast<std::uint16_t>(0x2F8 + r)), 0xFF);
}

} // namespace
