// Host lines wired into a machine by make_line: two UARTs of one machine on the two ends of a
// cable, programmed through their registers (real clock: the bytes cross a real socket).
#include "lines.h"
#include "lines_util.h"
#include "uart.h"

#include <gtest/gtest.h>

using namespace linetest;
namespace ub = uart_bits;
namespace reg = uart_reg;

namespace {

constexpr std::uint16_t COM1 = 0x3F8, COM2 = 0x2F8;
constexpr std::uint64_t GUARD_NS = 10'000'000'000; // only keeps a fault from hanging the suite

// Opens both ends of one cable on COM1 and COM2 of a single machine, so a test drives one UART's
// registers and watches the other's while run_until serves the sockets between them. Both
// make_line calls must use the same name, since that is what joins the ends.
struct CableMachine : ::testing::Test {
    std::unique_ptr<pc::Machine> machine;
    std::string name = "m" + std::to_string(::getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();

    TempDir runtime;
    std::string saved_runtime;

    void SetUp() override {
        // Cable sockets in a directory of this test's own.
        if (const char* r = std::getenv("XDG_RUNTIME_DIR")) saved_runtime = r;
        ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
        pc::MachineConfig config;
        config.clock = pc::ClockKind::real;
        for (auto& port : config.ports) port.pacing = pc::Pacing::fast;
        machine = std::make_unique<pc::Machine>(config);
        for (int com : {1, 2}) {
            std::string error;
            auto line = pc::make_line(*machine, com, "cable:" + name, error);
            ASSERT_TRUE(line) << error;
            machine->attach_line(com, std::move(line));
        }
        for (std::uint16_t base : {COM1, COM2}) {
            // DLAB maps the divisor latch over the data and interrupt enable registers. The later
            // LCR write of 0x03 clears it again, without which the tests' data reads and writes
            // would hit the divisor.
            machine->io_write(base + reg::LCR, ub::LCR_DLAB);
            machine->io_write(base + reg::DLL, 1); // 115200 bit/s
            machine->io_write(base + reg::DLM, 0);
            machine->io_write(base + reg::LCR, 0x03); // 8 data bits, no parity, 1 stop bit
            machine->io_write(base + reg::FCR, ub::FCR_ENABLE_FIFO);
        }
    }
    void TearDown() override {
        // The machine goes first, while the runtime directory still exists: members are destroyed
        // in reverse order, so left alone it would outlive `runtime`.
        machine.reset();
        if (saved_runtime.empty()) {
            ::unsetenv("XDG_RUNTIME_DIR");
        } else {
            ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
        }
    }

    std::uint8_t in(std::uint16_t port) { return machine->io_read(port); }
    void out(std::uint16_t port, std::uint8_t v) { machine->io_write(port, v); }
    bool wait_for(const std::function<bool()>& done) { return machine->run_until(done, GUARD_NS); }
};

TEST_F(CableMachine, BytesCrossFromOneUartToTheOther) {
    std::string payload = all_bytes();
    std::string got;
    std::size_t sent = 0;
    ASSERT_TRUE(wait_for([&] {
        // With the FIFO enabled, THRE means the transmit FIFO is empty, so 16 bytes fit without
        // another check; the 256-byte payload takes 16 such bursts.
        while (sent < payload.size() && (in(COM1 + reg::LSR) & ub::LSR_THRE)) {
            for (int i = 0; i < 16 && sent < payload.size(); ++i)
                out(COM1 + reg::THR, static_cast<std::uint8_t>(payload[sent++]));
        }
        while (in(COM2 + reg::LSR) & ub::LSR_DR) got.push_back(static_cast<char>(in(COM2)));
        return got.size() >= payload.size();
    }));
    EXPECT_EQ(got, payload);
}

TEST_F(CableMachine, ModemControlBecomesFarModemStatus) {
    struct Case {
        std::uint8_t mcr, msr; // COM1's outputs, COM2's inputs (CTS, DSR, DCD)
    } cases[] = {
        {ub::MCR_DTR | ub::MCR_RTS, ub::MSR_CTS | ub::MSR_DSR | ub::MSR_DCD},
        {ub::MCR_DTR, ub::MSR_DSR | ub::MSR_DCD},
        {ub::MCR_RTS, ub::MSR_CTS},
        {0, 0},
    };
    // Each case expects a status different from the one before (0xB0, 0xA0, 0x10, 0), so a
    // leftover state cannot satisfy the wait.
    for (const Case& c : cases) {
        out(COM1 + reg::MCR, c.mcr);
        // The mask drops the low four delta bits, which record changes and not levels.
        bool seen = wait_for([&] { return (in(COM2 + reg::MSR) & 0xF0) == c.msr; });
        EXPECT_TRUE(seen) << "MCR " << int(c.mcr);
    }
}

TEST_F(CableMachine, BreakReachesTheFarLineStatus) {
    out(COM1 + reg::LCR, 0x03 | ub::LCR_SBC);
    std::uint8_t lsr = 0;
    ASSERT_TRUE(wait_for([&] {
        // Reading LSR clears the break bit, so the value is kept for the checks after the wait.
        lsr = in(COM2 + reg::LSR);
        return (lsr & ub::LSR_BI) != 0;
    }));
    EXPECT_TRUE(lsr & ub::LSR_DR);
    // A break also queues one zero character, which is why DR is set with it.
    EXPECT_EQ(in(COM2 + reg::RBR), 0);
    out(COM1 + reg::LCR, 0x03);
}

} // namespace
