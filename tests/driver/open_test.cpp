// Opening, set-up and closing: argument checks, UART detection, the FIFO switch, the machine
// profile, and what an open/close cycle leaves behind.

#include "drvtest.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int isr_calls = 0;
void counting_isr() {
    ++isr_calls;
    outportb(0x20, 0x20);
}

// What an open must hand back on close or failure: the handlers for IRQ3 (vector 0x0B) and IRQ4
// (0x0C), the interrupt controller's mask register and the free memory. The defaulted comparison
// covers all four fields, so a single unreleased allocation or unmasked line makes two snapshots
// differ.
struct Snapshot {
    interrupt_handler vec_b, vec_c;
    std::uint8_t imr;
    std::uint32_t coreleft;
    bool operator==(const Snapshot&) const = default;
};
// Reads the machine as it is at the moment of the call, so the "before" copy has to be taken after
// boot() and before the first open.
Snapshot snapshot() {
    return {getvect(0x0B), getvect(0x0C), inportb(0x21), dos_coreleft()};
}

class OpenTest : public DriverTest {};

// Each row breaks one rule and keeps the other arguments valid: a port outside 1 to 4, a receive
// ring below 128 or a transmit ring below 64, or a size of 32768 or more. The snapshot is compared
// after each row, so a leak is pinned to the row that caused it.
TEST_F(OpenTest, BadArgumentsFailWith100AndLeaveNoTrace) {
    boot();
    peer(1);
    const Snapshot before = snapshot();
    struct Case {
        int port;
        std::uint16_t rx, tx;
    } cases[] = {{0, 1024, 512}, {5, 1024, 512},  {-1, 1024, 512}, {1, 127, 512},
                 {1, 1024, 63},  {1, 32768, 512}, {1, 1024, 40000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + " " + std::to_string(c.rx) + " " +
                     std::to_string(c.tx));
        // Cleared first, so that the code checked below comes from this call and not from the row
        // before.
        _vq_error = 0;
        EXPECT_EQ(vq_open(c.port, 9600, 0, 3, 0, c.rx, c.tx, 1), -1);
        EXPECT_EQ(_vq_error, VQ_EBADARG);
        EXPECT_EQ(snapshot(), before);
    }
    // The smallest sizes, 128 and 64, are accepted: the lower limits are inclusive, and the
    // refusals above have not blocked the port.
    EXPECT_EQ(vq_open(1, 9600, 0, 3, 0, 128, 64, 1), 1);
    EXPECT_EQ(_vq_error, 0);
}

TEST_F(OpenTest, OpenCloseLeavesVectorsMasksAndMemoryAsBefore) {
    boot();
    peer(1);
    peer(2);
    const Snapshot before = snapshot();
    open(1);
    EXPECT_EQ(getvect(COM1_VECTOR), &_comm_int1);
    EXPECT_EQ(inportb(0x21) & 0x10, 0); // IRQ4 unmasked
    EXPECT_LT(dos_coreleft(), before.coreleft);
    open(2);
    EXPECT_EQ(getvect(COM2_VECTOR), &_comm_int2);
    // One port closes with hang-up and the other without, since both ways must restore the vector,
    // the mask and the memory.
    EXPECT_EQ(vq_close(1, 1), 0);
    EXPECT_EQ(vq_close(2, 0), 0);
    EXPECT_EQ(_vq_error, 0);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(block(1), nullptr);
    EXPECT_EQ(vq_close(1, 1), -1);
    EXPECT_EQ(_vq_error, VQ_ENOTOPEN);
}

TEST_F(OpenTest, TooSmallDataAreaGivesError1AndNoTrace) {
    // Exactly the bytes asked for passes the check; one fewer does not.
    pc::MachineConfig config = virtual_config();
    // The receive size counts twice, for the data ring and the equally long status ring. The
    // request is 2 * 1024 + 512 + 615 = 3175 bytes and the area has 3174. The smaller open at the
    // end needs 2 * 512 + 512 + 615 = 2151 and fits.
    config.data_area_bytes = 2 * 1024 + 512 + 615 - 1;
    boot(config);
    peer(1);
    const Snapshot before = snapshot();
    EXPECT_EQ(vq_open(1, 9600, 0, 3, 0, 1024, 512, 1), -1);
    EXPECT_EQ(_vq_error, VQ_ENOMEM);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(block(1), nullptr);
    // A smaller request that fits opens.
    EXPECT_EQ(vq_open(1, 9600, 0, 3, 0, 512, 512, 1), 1);
}

TEST_F(OpenTest, FailedAllocationAfterTheCheckReleasesEverything) {
    // The check counts 615 bytes for block and stack; a data area that just passes it but
    // cannot hold the host-sized block as well makes one of the allocations fail.
    pc::MachineConfig config = virtual_config();
    // 256 + 64 + 615 = 935 bytes, exactly what the check asks for with the smallest rings.
    config.data_area_bytes = 2 * 128 + 64 + 615;
    boot(config);
    peer(1);
    const Snapshot before = snapshot();
    const int result = vq_open(1, 9600, 0, 3, 0, 128, 64, 1);
    // Whether the allocations fit depends on the size of the block on the host, so both outcomes
    // are accepted. Either way the machine must end as it began: straight after a failed open, or
    // after closing a successful one.
    if (result == -1) {
        EXPECT_EQ(_vq_error, VQ_ENOMEM);
        EXPECT_EQ(snapshot(), before);
    } else {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(vq_close(1, 1), 0);
        EXPECT_EQ(snapshot(), before);
    }
}

// The table pairs the UART type placed in the machine with the code the probe must report. The
// plain 16550 has a code of its own, 0x40, but is refused the FIFO just like the 8250 and the
// 16450.
TEST_F(OpenTest, ProbeReportsEachUartTypeAndOnlyA16550AHasAFifo) {
    struct Case {
        pc::UartType type;
        int code;
    } cases[] = {{pc::UartType::i8250, 0x20},
                 {pc::UartType::i16450, 0x10},
                 {pc::UartType::i16550, 0x40},
                 {pc::UartType::i16550a, 0x80}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        pc::MachineConfig config = virtual_config();
        // The configuration counts ports from 0, so entry 0 is COM1. The type has to be set before
        // boot() builds the machine from it.
        config.ports[0].type = c.type;
        boot(config);
        auto& far = peer(1);
        open(1);
        EXPECT_EQ(vq_get_type(1), c.code);
        // Each type carries data both ways (the 8250 without the re-arm).
        far.inject("hello");
        ASSERT_EQ(vq_puts(1, reinterpret_cast<const std::uint8_t*>("world"), 5), 5);
        // Waits for both directions together, as the five bytes each way travel at the same time.
        ASSERT_TRUE(run_until([&] { return vq_icnt(1) == 5 && far.sent().size() == 5; }));
        EXPECT_EQ(far.sent_string(), "world");
        std::uint8_t got[5] = {};
        EXPECT_EQ(vq_gets(1, got, 5), 5);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 5), "hello");
        EXPECT_EQ(_vq_error, 0);
        // Bit 0: the 8250 is never re-armed at the end of an interrupt.
        EXPECT_EQ(block(1)->uart & 0x01, c.code == 0x20 ? 1 : 0);
        // The probe leaves a FIFO that was off switched off.
        EXPECT_FALSE(machine->uart(1)->fifo_enabled());
        if (c.code == 0x80) {
            EXPECT_EQ(vq_fifo_on(1), 0);
            EXPECT_EQ(_vq_error, 0);
            EXPECT_TRUE(machine->uart(1)->fifo_enabled());
            // On a 16550A the top two bits of the interrupt identification register, offset 2,
            // read as ones while the FIFO is enabled, so this confirms the switch from the
            // program's side of the hardware.
            EXPECT_EQ(reg(1, 2) & 0xC0, 0xC0);
            EXPECT_EQ(vq_fifo_off(1), 0);
            EXPECT_FALSE(machine->uart(1)->fifo_enabled());
        } else {
            // Both FIFO calls must refuse, switching off included, even though the FIFO is already
            // off.
            EXPECT_EQ(vq_fifo_on(1), -1);
            EXPECT_EQ(_vq_error, VQ_ENOFIFO);
            EXPECT_EQ(vq_fifo_off(1), -1);
            EXPECT_EQ(_vq_error, VQ_ENOFIFO);
        }
        EXPECT_EQ(vq_close(1, 1), 0);
    }
}

TEST_F(OpenTest, NoUartAtTheAddressFailsWith100AndLeavesTheVector) {
    pc::MachineConfig config = virtual_config();
    config.ports[0].type = pc::UartType::none;
    boot(config);
    const Snapshot before = snapshot();
    // The arguments are all valid here, so the failure comes from finding no UART. The caller sees
    // the same code as for a bad argument, and the snapshot shows that neither vector nor memory
    // was kept.
    EXPECT_EQ(vq_open(1, 9600, 0, 3, 0, 1024, 512, 1), -1);
    EXPECT_EQ(_vq_error, VQ_EBADARG);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(OpenTest, OperationsOnAClosedPortFailWith2) {
    boot();
    std::uint8_t b = 0, s = 0;
    std::uint8_t buf[4] = {};
    // The calls run while the table is being initialised, before the loop starts. Only their
    // results survive to be compared; the error code is overwritten from call to call, which is
    // why it is checked separately further down.
    struct Case {
        const char* name;
        int result;
    } cases[] = {
        {"vq_get_type", vq_get_type(1)},
        {"vq_fifo_on", vq_fifo_on(1)},
        {"vq_fifo_off", vq_fifo_off(1)},
        {"vq_setup", vq_setup(1, 9600, 0, 3, 0)},
        {"vq_close", vq_close(1, 0)},
        {"vq_get", vq_get(1)},
        {"vq_getstat", vq_getstat(1, &b, &s)},
        {"vq_peek", vq_peek(1)},
        {"vq_put", vq_put(1, 'x')},
        {"vq_gets", vq_gets(1, buf, 4)},
        {"vq_getw", vq_getw(1)},
        {"vq_icnt", vq_icnt(1)},
        {"vq_ocnt", vq_ocnt(1)},
        {"vq_xoff", vq_xoff(1, 1)},
        {"vq_gotxoff", vq_gotxoff(1)},
        {"vq_putxoff", vq_putxoff(1)},
        {"vq_setxon", vq_setxon(1, 1)},
        {"vq_setxoff", vq_setxoff(1, 1)},
        {"vq_puthwstop", vq_puthwstop(1)},
        {"vq_gothwstop", vq_gothwstop(1)},
        {"vq_sbrk", vq_sbrk(1)},
        {"vq_gotbrk", vq_gotbrk(1)},
        {"vq_tflush", vq_tflush(1)},
        {"vq_rflush", vq_rflush(1)},
        {"vq_flshtrue", vq_flshtrue(1, 'x')},
        {"vq_nflush", vq_nflush(1, 4)},
        {"vq_get port 9", vq_get(9)},
        {"vq_get port 0", vq_get(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, -1);
    }
    _vq_error = 0;
    // The modem status is a byte, so its failure value is 0xFF and not -1. The block write below
    // differs too: it returns how many bytes it queued, which is 0 on a closed port. For both, the
    // caller needs the error code to tell failure from a genuine result.
    EXPECT_EQ(vq_mstat(1), 0xFF);
    EXPECT_EQ(_vq_error, VQ_ENOTOPEN);
    _vq_error = 0;
    EXPECT_EQ(vq_puts(1, buf, 4), 0);
    EXPECT_EQ(_vq_error, VQ_ENOTOPEN);
    _vq_error = 0;
    EXPECT_EQ(vq_nflush(1, 4), -1);
    EXPECT_EQ(_vq_error, VQ_ENOTOPEN);
}

TEST_F(OpenTest, NumbersBeyondFourNeverReachAnOpenPort) {
    boot();
    auto& far = peer(1);
    open(1);
    far.inject('x');
    advance_ms(1);
    // 17, 33 and -15 all have 1 in their low four bits, so a port number cut down to those bits
    // would land on the open COM1. The whole number must be checked before it is used as an index.
    for (int port : {17, 33, 0, -15}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(vq_icnt(port), -1);
        EXPECT_EQ(_vq_error, VQ_ENOTOPEN);
        EXPECT_EQ(vq_close(port, 1), -1);
        EXPECT_EQ(_vq_error, VQ_ENOTOPEN);
    }
    // The byte received before the loop is still there, so none of the refused calls closed or
    // emptied COM1.
    EXPECT_EQ(vq_get(1), 'x');
}

TEST_F(OpenTest, SetupProgramsDivisorAndLineAndRefusesBadCodes) {
    boot();
    auto& far = peer(1);
    open(1, 2400);
    struct Rate {
        std::int32_t baud;
        std::uint16_t divisor;
    } rates[] = {{2400, 48}, {115200, 1}, {9600, 12}, {300, 384}, {50, 2304}, {2, 57600}};
    // The divisor is 115200 / rate: 9600 gives 12 and 300 gives 384. A rate of 2 gives 57600,
    // which still fits the 16-bit divisor, while a rate of 1 would need 115200 and is among the
    // refusals below.
    for (const auto& r : rates) {
        SCOPED_TRACE(r.baud);
        EXPECT_EQ(vq_setup(1, r.baud, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1), 0);
        EXPECT_EQ(machine->uart(1)->divisor(), r.divisor);
    }
    struct Line {
        std::uint8_t parity, data, stop;
        pc::Parity want_parity;
        std::uint8_t want_bits, want_stop;
    } lines[] = {{VQ_PARITY_EVEN, VQ_DATA7, VQ_STOP1, pc::Parity::even, 7, 1},
                 {VQ_PARITY_ODD, VQ_DATA5, VQ_STOP2, pc::Parity::odd, 5, 2},
                 {VQ_PARITY_MARK, VQ_DATA6, VQ_STOP1, pc::Parity::mark, 6, 1},
                 {VQ_PARITY_SPACE, VQ_DATA8, VQ_STOP2, pc::Parity::space, 8, 2},
                 {VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1, pc::Parity::none, 8, 1}};
    // The last row must stay 8N1 at 9600: it leaves the divisor at 12 and the line register at
    // 0x03, the state that the refusals below are compared with.
    for (const auto& l : lines) {
        EXPECT_EQ(vq_setup(1, 9600, l.parity, l.data, l.stop), 0);
        // The parity, data and stop codes are already bits of the line control register, so
        // combining them with OR gives the register's value. Register 3 is read back to check the
        // raw bits, and the UART's decoded parameters to check their meaning.
        EXPECT_EQ(reg(1, 3), l.parity | l.data | l.stop);
        const pc::LineParams params = machine->uart(1)->params();
        EXPECT_EQ(params.parity, l.want_parity);
        EXPECT_EQ(params.data_bits, l.want_bits);
        EXPECT_EQ(params.stop_bits, l.want_stop);
    }
    (void)far;
    // Refusals leave the UART as it was: 9600 8N1.
    struct Bad {
        std::int32_t baud;
        std::uint8_t parity, data, stop;
        std::int16_t error;
    } bad[] = {{9600, 0x10, 3, 0, VQ_EPARITY}, {9600, 0x01, 3, 0, VQ_EPARITY},
               {9600, 0, 4, 0, VQ_EDATABITS},  {9600, 0, 3, 1, VQ_ESTOPBITS},
               {0, 0, 3, 0, VQ_EBADARG},       {-9600, 0, 3, 0, VQ_EBADARG},
               {230400, 0, 3, 0, VQ_EBADARG},  {1, 0, 3, 0, VQ_EBADARG}}; // 1: divisor 115200
    // Each bad row must be refused before anything is written. A half-done set-up would show as a
    // changed divisor or line register.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.error);
        EXPECT_EQ(vq_setup(1, b.baud, b.parity, b.data, b.stop), -1);
        EXPECT_EQ(_vq_error, b.error);
        EXPECT_EQ(machine->uart(1)->divisor(), 12);
        EXPECT_EQ(reg(1, 3), 0x03);
    }
}

// A card with a faster crystal: the divisor comes from the port's own clock, the UART runs at
// the rate asked for, and a rate above the clock is refused. Each port has its own clock.
TEST_F(OpenTest, DivisorComesFromThePortsClock) {
    pc::MachineConfig config = virtual_config();
    // COM1 and COM2 get different clocks and COM3 keeps the configuration's own, so a clock shared
    // between ports would give wrong divisors in the rows below.
    config.ports[0].baud_base = 921600;
    config.ports[1].baud_base = 1000000;
    boot(config);
    auto& far1 = peer(1);
    peer(2);
    peer(3);
    open(1, 921600);
    EXPECT_EQ(machine->uart(1)->divisor(), 1);
    EXPECT_EQ(far1.params().baud, 921600u);
    open(2, 2400);
    open(3, 2400);
    // The division drops the remainder and does not round to the nearest divisor. For COM2,
    // 1000000 / 57600 = 17.36 gives 17, and the real rate is 1000000 / 17 = 58823. For COM1,
    // 500000 gives 1.84, cut to 1, so the line runs at 921600.
    struct Rate {
        int com;
        std::int32_t baud;
        std::uint16_t divisor;
        std::int32_t real; // what vq_baudrate reports: clock / divisor
    } rates[] = {
        {1, 921600, 1, 921600}, {1, 460800, 2, 460800}, {1, 115200, 8, 115200},
        {1, 2400, 384, 2400},   {1, 500000, 1, 921600}, {2, 1000000, 1, 1000000},
        {2, 115200, 8, 125000}, {2, 57600, 17, 58823},  {2, 300, 3333, 300},
        {3, 115200, 1, 115200}, {3, 2400, 48, 2400},    {1, 15, 61440, 15},
    };
    for (const auto& r : rates) {
        SCOPED_TRACE(testing::Message() << "COM" << r.com << " " << r.baud);
        EXPECT_EQ(vq_baudrate(r.com, r.baud), r.real);
        EXPECT_EQ(vq_setup(r.com, r.baud, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1), 0);
        EXPECT_EQ(machine->uart(r.com)->divisor(), r.divisor);
        EXPECT_EQ(machine->uart(r.com)->params().baud, static_cast<std::uint32_t>(r.real));
    }
    // A rate one above the clock is already refused, since its divisor would come out as 0. At the
    // other end COM1 accepts 15, with divisor 61440, but 14 would need 65828, more than 65535.
    struct Refused {
        int com;
        std::int32_t baud;
    } refused[] = {{1, 921601}, {1, 1000000}, {2, 1000001}, {3, 230400},
                   {3, 921600}, {1, 0},       {1, 14}}; // 921600 / 14 does not fit 16 bits
    for (const auto& r : refused) {
        SCOPED_TRACE(testing::Message() << "COM" << r.com << " " << r.baud);
        // Kept for each row, because the query and the set-up must both fail without touching the
        // divisor in use.
        const std::uint16_t before = machine->uart(r.com)->divisor();
        EXPECT_EQ(vq_baudrate(r.com, r.baud), -1);
        EXPECT_EQ(_vq_error, VQ_EBADARG);
        EXPECT_EQ(vq_setup(r.com, r.baud, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1), -1);
        EXPECT_EQ(_vq_error, VQ_EBADARG);
        EXPECT_EQ(machine->uart(r.com)->divisor(), before);
    }
    EXPECT_EQ(vq_baudrate(4, 2400), -1);
    EXPECT_EQ(_vq_error, VQ_ENOTOPEN);
}

TEST_F(OpenTest, OpenFailingInSetupRestoresEverything) {
    boot();
    peer(1);
    const Snapshot before = snapshot();
    // 7 is not a valid data-bits code, as 8 data bits are coded 3. The port and ring sizes are
    // fine, so the open is turned down with the set-up's own error and must still give back all it
    // took.
    EXPECT_EQ(vq_open(1, 9600, VQ_PARITY_NONE, 7, VQ_STOP1, 1024, 512, 1), -1);
    EXPECT_EQ(_vq_error, VQ_EDATABITS);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(block(1), nullptr);
}

TEST_F(OpenTest, OpenSetsModemLinesAndCloseDropsThemOnlyOnHangUp) {
    // The last row opens without modem control: the lines are never raised, so they are off after
    // a close that does not hang up.
    struct Case {
        int modemctl, hangup;
        bool lines_after;
    } cases[] = {{1, 0, true}, {1, 1, false}, {0, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.modemctl) + std::to_string(c.hangup));
        boot();
        auto& far = peer(1);
        open(1, 9600, 1024, 512, c.modemctl);
        EXPECT_EQ(far.dtr(), c.modemctl != 0);
        EXPECT_EQ(far.rts(), c.modemctl != 0);
        // 0x0B is DTR (0x01), RTS (0x02) and OUT2 (0x08). OUT2 is set even without modem control,
        // because on a PC it connects the UART's interrupt output to the interrupt controller.
        EXPECT_EQ(block(1)->mcr, c.modemctl ? 0x0B : 0x08);
        EXPECT_EQ(vq_close(1, c.hangup), 0);
        advance_ms(1);
        EXPECT_EQ(far.dtr(), c.lines_after);
        EXPECT_EQ(far.rts(), c.lines_after);
        EXPECT_EQ(reg(1, 4) & 0x08, 0); // OUT2 off: the interrupt line is disconnected
    }
}

TEST_F(OpenTest, SecondOpenOfAnOpenPortIsRefused) {
    boot();
    peer(1);
    const interrupt_handler bios = getvect(COM1_VECTOR);
    open(1);
    // Kept to show that the refused open does not replace the block. If it installed itself again
    // it would save the driver's own handler as the old vector, and the close below could no
    // longer bring back the BIOS one.
    PORTBLK* first = block(1);
    EXPECT_EQ(vq_open(1, 9600, 0, 3, 0, 1024, 512, 1), -1);
    EXPECT_EQ(_vq_error, VQ_EBADARG);
    EXPECT_EQ(block(1), first);
    EXPECT_EQ(first->oldvect, bios);
    EXPECT_EQ(vq_close(1, 1), 0);
    EXPECT_EQ(getvect(COM1_VECTOR), bios);
}

TEST_F(OpenTest, CloseAllClosesEveryPortWithHangUp) {
    boot();
    auto& a = peer(1);
    auto& b = peer(2);
    const Snapshot before = snapshot();
    open(1);
    open(2);
    // Any nonzero value serves here: it shows that closing all ports sets the error code to 0 and
    // does not merely leave it alone.
    _vq_error = 55;
    _vq_closeall();
    EXPECT_EQ(_vq_error, 0);
    EXPECT_EQ(block(1), nullptr);
    EXPECT_EQ(block(2), nullptr);
    advance_ms(1);
    EXPECT_FALSE(a.dtr());
    EXPECT_FALSE(b.rts());
    EXPECT_EQ(snapshot(), before);
}

// The exit hook takes no arguments, so it reaches the machine through this pointer, set before the
// program ends.
pc::Machine* exiting_machine = nullptr;
// Registered before the port is opened, so it runs after the driver's exit hook.
void report_port_state_at_exit() {
    // Register 4 is the modem control register. Zero means DTR, RTS and OUT2 are all off, so the
    // port was closed with hang-up and its interrupt output disconnected. The exit code carries
    // the answer, 7 for closed and 8 for not, since the process is ending and can report nothing
    // else.
    const bool closed = ports[0] == nullptr && exiting_machine->uart(1)->peek(4) == 0x00;
    std::_Exit(closed ? 7 : 8);
}

TEST_F(OpenTest, ProgramEndClosesOpenPortsWithHangUp) {
    // In this style the child process runs the test binary afresh up to the EXPECT_EXIT statement,
    // so it does not depend on threads that a plain fork would not copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            boot();
            peer(1);
            exiting_machine = machine.get();
            dos_atexit(report_port_state_at_exit);
            open(1);
            dos_exit(0);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST_F(OpenTest, PortsSharingALineCloseInAnyOrder) {
    // COM1 and COM3 share IRQ4: the later open chains to the earlier, and either close order
    // (_vq_closeall goes 1 to 4) restores the vector and keeps the survivor working.
    for (int first_close : {1, 3}) {
        SCOPED_TRACE(first_close);
        boot();
        peer(1);
        auto& far3 = peer(3);
        const Snapshot before = snapshot();
        open(1);
        open(3);
        // The vector holds the handler of the port opened last, and that port's block remembers
        // the earlier one. Closing COM1 first therefore takes out the far end of the chain: COM3
        // must not later put COM1's handler back, which the final snapshot would show.
        EXPECT_EQ(getvect(COM1_VECTOR), &_comm_int3);
        EXPECT_EQ(block(3)->oldvect, &_comm_int1);
        const int survivor = first_close == 1 ? 3 : 1;
        EXPECT_EQ(vq_close(first_close, 1), 0);
        EXPECT_EQ(inportb(0x21) & 0x10, 0); // still unmasked for the survivor
        // With COM1 gone, COM3 still has to receive through the shared vector.
        if (survivor == 3) {
            far3.inject("ok");
            advance_ms(10);
            EXPECT_EQ(vq_icnt(3), 2);
        }
        // Only the last close on the line may mask IRQ4 and restore the original vector, so the
        // full comparison comes after it.
        EXPECT_EQ(vq_close(survivor, 1), 0);
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(OpenTest, Ps2ProfileMovesCom3AndCom4ToIrq3) {
    pc::MachineConfig config = virtual_config();
    config.profile = pc::Profile::ps2_model_fc_sub4;
    boot(config);
    peer(3);
    open(3);
    EXPECT_EQ(block(3)->base, 0x3220);
    // Vectors for IRQ0 to IRQ7 start at 8, so IRQ3 is 0x0B, and its bit in the mask register is 1
    // << 3 = 0x08.
    EXPECT_EQ(block(3)->vector, 0x0B);
    EXPECT_EQ(block(3)->irqmask, 0x08);
    // The port table counts from 0 while block() takes the port number, so entry 3 is COM4.
    // Opening COM3 has adjusted COM4's entry as well.
    EXPECT_EQ(portint[3].base, 0x3228);
    EXPECT_EQ(portint[3].vector, 0x0B);
    EXPECT_EQ(getvect(0x0B), &_comm_int3);
}

TEST_F(OpenTest, AtProfileKeepsTheStandardTable) {
    boot();
    peer(3);
    open(3);
    EXPECT_EQ(block(3)->base, 0x3E8);
    // The standard assignment for COM3 is IRQ4: vector 8 + 4 = 0x0C and mask bit 1 << 4 = 0x10.
    EXPECT_EQ(block(3)->vector, 0x0C);
    EXPECT_EQ(block(3)->irqmask, 0x10);
}

TEST_F(OpenTest, PortchgBeforeTheFirstOpenIsNotOverwrittenByTheMachineCheck) {
    pc::MachineConfig config = virtual_config();
    config.profile = pc::Profile::ps2_model_fc_sub4;
    boot(config);
    // COM3 pointed at the UART the machine has at 0x3228 (its COM4).
    _vq_error = 9;
    // The zeros leave the mask and vector alone, so COM3 keeps the IRQ3 setting that the machine
    // check gave it.
    EXPECT_EQ(vq_portchg(3, 0x3228, 0, 0), 0);
    EXPECT_EQ(_vq_error, 0);
    EXPECT_EQ(portint[3].base, 0x3228); // the check did run, before the change
    peer(4);
    // If the check ran again at this first open, it would put COM3 back to 0x3220 and undo the
    // change made above.
    open(3);
    ASSERT_NE(block(3), nullptr);
    EXPECT_EQ(block(3)->base, 0x3228);
    EXPECT_EQ(block(3)->vector, 0x0B);
}

TEST_F(OpenTest, PortchgStoresOnlyNonZeroFieldsAndChecksTheRange) {
    boot();
    EXPECT_EQ(vq_portchg(8, 0x1234, 0, 0), 0);
    EXPECT_EQ(portint[7].base, 0x1234);
    EXPECT_EQ(portint[7].mask, 0x08);
    EXPECT_EQ(portint[7].vector, 0x0B);
    // A zero base keeps 0x2F8. Only the low byte of the vector is stored, so 0x10D ends up as
    // 0x0D.
    EXPECT_EQ(vq_portchg(2, 0, 0x20, 0x10D), 0);
    EXPECT_EQ(portint[1].base, 0x2F8);
    EXPECT_EQ(portint[1].mask, 0x20);
    EXPECT_EQ(portint[1].vector, 0x0D);
    for (int bad : {0, 9}) {
        EXPECT_EQ(vq_portchg(bad, 0x100, 1, 1), -1);
        EXPECT_EQ(_vq_error, VQ_EBADARG);
    }
    // Entries 5 to 8 can be changed but not opened.
    EXPECT_EQ(vq_open(8, 9600, 0, 3, 0, 1024, 512, 1), -1);
    EXPECT_EQ(_vq_error, VQ_EBADARG);
}

TEST_F(OpenTest, InterruptWithNothingPendingGoesToThePreviousHandler) {
    boot();
    auto& far = peer(1);
    // Installed before the open, so that this is the handler the driver saves, passes interrupts
    // on to and restores at close.
    setvect(COM1_VECTOR, counting_isr);
    open(1);
    advance_ms(1);
    isr_calls = 0;
    // Another device on IRQ4 raises the line while the UART has nothing pending.
    machine->set_irq_level(4, 20, true);
    advance_ms(1);
    machine->set_irq_level(4, 20, false);
    // Exactly one call: the driver finds nothing pending in its UART and hands the interrupt on
    // once.
    EXPECT_EQ(isr_calls, 1);
    // Its handler acknowledged it, so IRQ4 is not left in service: the port still receives.
    far.inject('s');
    advance_ms(1);
    EXPECT_EQ(vq_get(1), 's');
    EXPECT_EQ(vq_close(1, 1), 0);
    EXPECT_EQ(getvect(COM1_VECTOR), counting_isr);
}

TEST_F(OpenTest, Port3PassesEveryInterruptOn) {
    boot();
    auto& far = peer(3);
    setvect(COM1_VECTOR, counting_isr);
    open(3);
    advance_ms(1);
    isr_calls = 0;
    far.inject('A');
    advance_ms(1);
    EXPECT_EQ(vq_get(3), 'A');
    // The received byte was COM3's own, yet the earlier handler ran too: port 3 passes on even the
    // interrupts it has served.
    EXPECT_GE(isr_calls, 1);
}

// What a program sent just before closing (a ZMODEM "OO") reaches the line: vq_fifo_off and
// vq_close wait until the ring, the FIFO and the shift register are empty, and only then drop
// the lines.
TEST_F(OpenTest, CloseAndFifoOffLetQueuedBytesLeave) {
    struct Case {
        const char* name;
        bool fifo;
        bool fifo_off_first;
    } cases[] = {{"no FIFO", false, false},
                 {"FIFO on, closed with it on", true, false},
                 {"FIFO switched off, then closed", true, true}};
    std::vector<std::uint8_t> data(300);
    // Multiplying by 7 runs through all 256 byte values before repeating, so a lost or swapped
    // byte shows up in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boot();
        auto& far = peer(1);
        open(1, 9600);
        if (c.fifo) {
            ASSERT_EQ(vq_fifo_on(1), 0);
        }
        bool dtr_with_last_byte = false;
        // Runs for each byte the peer receives and overwrites the flag, so what remains is the
        // state of DTR when the last byte arrived.
        far.on_byte = [&](pc::TestPeer& f, std::uint8_t) { dtr_with_last_byte = f.dtr(); };
        ASSERT_EQ(vq_puts(1, data.data(), 300), 300);
        if (c.fifo_off_first) {
            EXPECT_EQ(vq_fifo_off(1), 0);
        }
        EXPECT_EQ(vq_close(1, 1), 0);
        // Compared with no time advanced after the close, so all 300 bytes must have left before
        // vq_close returned.
        EXPECT_EQ(far.sent_bytes(), data);
        EXPECT_TRUE(dtr_with_last_byte);
        EXPECT_FALSE(far.dtr());
    }
}

// The wait is bounded: a long ring on a slow line is given about five seconds, and the rest
// is discarded (output held by flow control: flow_test.cpp).
TEST_F(OpenTest, CloseGivesUpOnARingTheLineCannotCarryInTime) {
    boot();
    auto& far = peer(1);
    // At 300 bit/s with ten bits to a character, 500 bytes need nearly 17 seconds, far more than
    // the close allows. About 150 can leave in five seconds, which fits the loose limits of 100
    // and 500 below.
    open(1, 300);
    std::vector<std::uint8_t> data(500, 'x');
    ASSERT_EQ(vq_puts(1, data.data(), 500), 500);
    // The wait is measured on the machine's clock, the one its UART and line run by.
    const std::uint64_t start = machine->now_ns();
    EXPECT_EQ(vq_close(1, 1), 0);
    const double waited_s = static_cast<double>(machine->now_ns() - start) / 1e9;
    EXPECT_GE(waited_s, 4.9);
    EXPECT_LE(waited_s, 5.2);
    EXPECT_GT(far.sent().size(), 100u); // 30 bytes a second
    EXPECT_LT(far.sent().size(), 500u);
    EXPECT_EQ(ports[0], nullptr);
}

} // namespace
