// fuzz_rig.h - one fresh emulated PC per fuzz input: virtual clock, fast pacing, COM1 wired to
// a test peer that has the whole input queued for the UART, the port open and a PROTO ready.
// Everything the library keeps between calls is put back when the rig goes away, so inputs
// do not influence each other and a crash reproduces from its input alone.
#pragma once

#include "machine.h"
#include "testpeer.h"
#include "vqcomm.h"
#include "vqproto.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace fuzzrig {

// Longer inputs add nothing the reader has not seen and slow every pass down.
inline constexpr std::size_t INPUT_LIMIT = 8192;

// Machine time one input may take. The XMODEM receiver waits without end after an EOT or a CAN
// followed by silence (only the abort callback stops it), so every run ends by "the user
// pressing abort" once this much virtual time has passed.
inline constexpr std::uint64_t BUDGET_NS = 120'000'000'000ULL;
inline std::uint64_t deadline_ns = 0;
inline std::int16_t out_of_time() {
    return pc::Machine::current().now_ns() > deadline_ns ? 1 : 0;
}

class Rig {
  public:
    explicit Rig(std::span<const std::uint8_t> line_input) {
        pc::MachineConfig config;
        config.clock = pc::ClockKind::virtual_clock;
        config.ports[0].pacing = pc::Pacing::fast;
        config.start_ticks = 0;
        machine_ = std::make_unique<pc::Machine>(config);
        peer_ = &pc::attach_test_peer(*machine_, 1);
        _vq_reset_for_tests();
        if (vq_open(1, 115200, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1, 16384, 2048, 1) != 1)
            std::abort();
        p_ = vqp_alloc(1);
        if (p_ == nullptr) std::abort();
        vqp_status = dummystatus;
        deadline_ns = machine_->now_ns() + BUDGET_NS;
        vqp_abort = out_of_time;
        peer_->inject(line_input);
    }
    ~Rig() {
        vqp_abort = dummyabort;
        vqp_free(p_);
        vq_close(1, 0);
        _vq_reset_for_tests();
        machine_.reset();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    PROTO* proto() { return p_; }
    pc::TestPeer& peer() { return *peer_; }

  private:
    std::unique_ptr<pc::Machine> machine_;
    pc::TestPeer* peer_ = nullptr;
    PROTO* p_ = nullptr;
};

} // namespace fuzzrig
