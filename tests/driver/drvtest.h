// drvtest.h - an emulated PC on the virtual clock for the port driver's tests, with helpers to
// wire ports to test peers or to each other and to let machine time pass.
#pragma once

#include "dos.h"
#include "machine.h"
#include "testpeer.h"
#include "uart.h"
#include "vqcomm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>

inline constexpr std::uint16_t BASE[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
inline constexpr std::uint8_t COM1_VECTOR = 0x0C;
inline constexpr std::uint8_t COM2_VECTOR = 0x0B;

// Every port a 16550A on timed pacing; nothing wired yet.
inline pc::MachineConfig virtual_config() {
    pc::MachineConfig config;
    config.clock = pc::ClockKind::virtual_clock;
    return config;
}

class DriverTest : public ::testing::Test {
  protected:
    void SetUp() override { _vq_reset_for_tests(); }
    void TearDown() override {
        _vq_closeall();
        _vq_reset_for_tests();
        machine.reset();
    }

    // A fresh machine; ports left open on the previous one are closed first.
    pc::Machine& boot(const pc::MachineConfig& config = virtual_config()) {
        if (machine) _vq_closeall();
        _vq_reset_for_tests();
        machine.reset();
        machine = std::make_unique<pc::Machine>(config);
        return *machine;
    }
    pc::TestPeer& peer(int com) { return pc::attach_test_peer(*machine, com); }

    // Opens COMn 8N1 at `baud`, asserts success, and lets the receiver settle: a character
    // the UART model began to shift in at its power-on rate ends some milliseconds later.
    void open(int com, std::int32_t baud = 115200, std::uint16_t rx = 1024, std::uint16_t tx = 512,
              int modemctl = 1) {
        ASSERT_EQ(vq_open(com, baud, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1, rx, tx, modemctl), com);
        ASSERT_EQ(_vq_error, 0);
        advance_ms(10);
    }

    void advance_ms(std::uint64_t ms) { machine->advance(ms * 1'000'000); }
    bool run_until(const std::function<bool()>& done, std::uint64_t limit_ms = 2000) {
        return machine->run_until(done, limit_ms * 1'000'000);
    }

    std::uint8_t reg(int com, std::uint8_t offset) { return machine->uart(com)->peek(offset); }
    PORTBLK* block(int com) { return ports[com - 1]; }

    // The BIOS tick count at 0040:006C.
    void set_ticks(std::uint32_t ticks) {
        for (std::uint32_t i = 0; i < 4; ++i)
            machine->mem_write(0x46C + i, static_cast<std::uint8_t>(ticks >> (8 * i)));
    }
    std::uint32_t ticks() { return peekl(MK_FP(0x40, 0x6C)); }

    std::unique_ptr<pc::Machine> machine;
};
