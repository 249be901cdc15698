// proto_bench - Google Benchmark figures for the hot paths of the transfer protocols: the CRC
// table routines, the XMODEM block check, ZMODEM escape coding and decoding and the subpacket
// reader, and the UART model with the interrupt kernel per byte at fast pacing. The machine
// runs on the virtual clock, so the figures are host CPU per byte of the emulated PC's work.
//
//   proto_bench [--benchmark_filter=REGEX] [--benchmark_format=json] ...
#include "machine.h"
#include "testpeer.h"
#include "vqcomm.h"
#include "vqproto.h"
#include "vqzmodem.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(gen());
    return v;
}

// COM1 on the virtual clock with a test peer, the port open with large rings, a PROTO.
struct Rig {
    std::unique_ptr<pc::Machine> machine;
    pc::TestPeer* peer = nullptr;
    PROTO* p = nullptr;
    Rig() {
        pc::MachineConfig config;
        config.clock = pc::ClockKind::virtual_clock;
        config.ports[0].pacing = pc::Pacing::fast;
        config.ports[1].pacing = pc::Pacing::fast;
        machine = std::make_unique<pc::Machine>(config);
        peer = &pc::attach_test_peer(*machine, 1);
        _vq_reset_for_tests();
        if (vq_open(1, 115200, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1, 16384, 16384, 1) != 1)
            std::abort();
        vq_fifo_on(1);
        p = vqp_alloc(1);
        if (p == nullptr) std::abort();
        vqp_status = dummystatus;
        vqp_abort = dummyabort;
        vqz_reset_for_tests();
        vqzinit(p, 115200);
    }
    ~Rig() {
        vqz_reset_for_tests();
        vqp_free(p);
        vq_close(1, 0);
        _vq_reset_for_tests();
        machine.reset();
    }
};

void set_bytes(benchmark::State& state, std::size_t per_iteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(per_iteration));
}

void BM_docrc(benchmark::State& state) {
    const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(docrc(data.data(), static_cast<std::uint16_t>(data.size()), 0));
    }
    set_bytes(state, data.size());
}
BENCHMARK(BM_docrc)->Arg(128)->Arg(1024);

void BM_docrc32(benchmark::State& state) {
    const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            docrc32(data.data(), static_cast<std::uint16_t>(data.size()), 0xFFFFFFFFu));
    }
    set_bytes(state, data.size());
}
BENCHMARK(BM_docrc32)->Arg(128)->Arg(1024);

// updcrc per byte, in CRC mode and in checksum mode.
void BM_updcrc(benchmark::State& state) {
    const auto data = random_bytes(1024);
    PROTO proto{};
    proto.crcmode = static_cast<std::int16_t>(state.range(0));
    for (auto _ : state) {
        for (std::uint8_t c : data) updcrc(&proto, c);
        benchmark::DoNotOptimize(proto.crc16);
        benchmark::DoNotOptimize(proto.checksum);
    }
    set_bytes(state, data.size());
}
BENCHMARK(BM_updcrc)->Arg(0)->Arg(1);

// The XMODEM block check as the engine computes it: clear, the data through updcrc, two zero
// bytes.
void BM_xmodem_block_check(benchmark::State& state) {
    const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
    PROTO proto{};
    proto.crcmode = 1;
    for (auto _ : state) {
        proto.crc16 = 0;
        proto.checksum = 0;
        for (std::uint8_t c : data) updcrc(&proto, c);
        updcrc(&proto, 0);
        updcrc(&proto, 0);
        benchmark::DoNotOptimize(proto.crc16);
    }
    set_bytes(state, data.size());
}
BENCHMARK(BM_xmodem_block_check)->Arg(128)->Arg(1024);

// zsendbytes: escape coding of 1024 bytes into the transmit ring, drained by the kernel into
// a test peer. Arg 0: random data; arg 1: every byte needs an escape.
void BM_zsendbytes(benchmark::State& state) {
    Rig rig;
    auto data = random_bytes(1024);
    if (state.range(0) == 1)
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = (i & 1) ? 0x18 : 0x91;
    for (auto _ : state) {
        zsendbytes(rig.p, data.data(), static_cast<std::uint16_t>(data.size()));
        vqp_drain(rig.p);
        rig.peer->clear_sent();
    }
    set_bytes(state, data.size());
}
BENCHMARK(BM_zsendbytes)->Arg(0)->Arg(1);

// Escape coding of `data` as the ZMODEM framing layer puts it on the wire.
std::vector<std::uint8_t> escaped(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out;
    for (std::uint8_t c : data) {
        const std::uint8_t low = c & 0x7F;
        if (low == 0x10 || low == 0x11 || low == 0x13 || low == 0x18) {
            out.push_back(ZDLE);
            out.push_back(static_cast<std::uint8_t>(c ^ 0x40));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// zgetzdl: decoding 1024 escaped bytes arriving through the UART and the receive ring.
void BM_zgetzdl(benchmark::State& state) {
    Rig rig;
    const auto data = random_bytes(1024);
    const auto wire = escaped(data);
    for (auto _ : state) {
        rig.peer->inject(wire);
        for (std::size_t i = 0; i < data.size(); ++i) benchmark::DoNotOptimize(zgetzdl(rig.p));
    }
    set_bytes(state, data.size());
}
BENCHMARK(BM_zgetzdl);

// receiveda32 / receiveda16: one 1024-byte subpacket (ZCRCG) per iteration.
void BM_receivedata(benchmark::State& state) {
    Rig rig;
    const bool c32 = state.range(0) == 32;
    const auto data = random_bytes(1024);
    std::vector<std::uint8_t> covered = data;
    covered.push_back(ZCRCG);
    std::vector<std::uint8_t> check;
    if (c32) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (std::uint8_t c : covered) crc = UPDC32(c, crc);
        crc = ~crc;
        for (int i = 0; i < 4; ++i) check.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    } else {
        std::uint16_t crc = 0; // CRC-16/XMODEM, bit by bit
        for (std::uint8_t c : covered) {
            crc = static_cast<std::uint16_t>(crc ^ (c << 8));
            for (int i = 0; i < 8; ++i)
                crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        check = {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    }
    auto wire = escaped(data);
    wire.push_back(ZDLE);
    wire.push_back(ZCRCG);
    const auto tail = escaped(check);
    wire.insert(wire.end(), tail.begin(), tail.end());
    std::vector<std::uint8_t> buf(ZMAXSPLEN + 5);
    int result = 0;
    for (auto _ : state) {
        rig.peer->inject(wire);
        result = c32 ? receiveda32(rig.p, buf.data(), ZMAXSPLEN)
                     : receiveda16(rig.p, buf.data(), ZMAXSPLEN);
        if (result != GOTCRCG) {
            state.SkipWithError("subpacket not accepted");
            break;
        }
    }
    set_bytes(state, data.size());
}
BENCHMARK(BM_receivedata)->Arg(16)->Arg(32);

// The UART model and the interrupt kernel per byte: COM1 sends 1024 bytes with vq_put to COM2,
// which reads them with vq_get, over the in-process null modem, FIFOs on, fast pacing.
void BM_uart_kernel(benchmark::State& state) {
    pc::MachineConfig config;
    config.clock = pc::ClockKind::virtual_clock;
    config.ports[0].pacing = pc::Pacing::fast;
    config.ports[1].pacing = pc::Pacing::fast;
    pc::Machine machine(config);
    pc::connect_null_modem(machine, 1, 2);
    _vq_reset_for_tests();
    if (vq_open(1, 115200, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1, 4096, 4096, 1) != 1 ||
        vq_open(2, 115200, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1, 4096, 4096, 1) != 2)
        std::abort();
    if (state.range(0) != 0) {
        vq_fifo_on(1);
        vq_fifo_on(2);
    }
    const auto data = random_bytes(1024);
    for (auto _ : state) {
        std::size_t sent = 0, received = 0;
        while (received < data.size()) {
            bool progress = false;
            while (sent < data.size() && vq_put(1, data[sent]) == 0) {
                ++sent;
                progress = true;
            }
            while (vq_get(2) >= 0) {
                ++received;
                progress = true;
            }
            if (!progress) machine.idle();
        }
    }
    set_bytes(state, data.size());
    vq_close(1, 0);
    vq_close(2, 0);
    _vq_reset_for_tests();
}
BENCHMARK(BM_uart_kernel)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
