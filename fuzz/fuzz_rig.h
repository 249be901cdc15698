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
// pressing abort" once this much virtual time has passed, or once the line has had nothing
// more to give for QUIET_NS: one time-out and its retry are still taken, but not the whole
// round of retries, which would spend most of each run ticking the clock.
inline constexpr std::uint64_t BUDGET_NS = 120'000'000'000ULL;
inline constexpr std::uint64_t QUIET_NS = 25'000'000'000ULL;
inline std::uint64_t deadline_ns = 0;
inline std::uint64_t drained_ns = 0; // when the peer had sent its last byte (0: not yet)
inline pc::TestPeer* input_peer = nullptr;
inline std::int16_t out_of_time() {
    const std::uint64_t now = pc::Machine::current().now_ns();
    if (now > deadline_ns) return 1;
    if (input_peer->pending_rx() != 0) return 0;
    if (drained_ns == 0) drained_ns = now;
    return now - drained_ns > QUIET_NS ? 1 : 0;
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
        drained_ns = 0;
        input_peer = peer_;
        vqp_abort = out_of_time;
        peer_->inject(line_input);
    }
    ~Rig() {
        vqp_abort = dummyabort;
        input_peer = nullptr;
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
