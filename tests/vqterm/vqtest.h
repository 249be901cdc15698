// vqtest.h - a virtual-clock PC with a test peer on COM1 and a scripted keyboard, for the
// terminal program's units.
#pragma once

#include "console.h"
#include "dos.h"
#include "kbcap.h"
#include "machine.h"
#include "testpeer.h"
#include "vqcomm.h"
#include "vqterm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vqtest {

inline constexpr std::uint64_t MS = 1'000'000;

// PC key words (scan << 8 | character).
inline constexpr std::uint16_t K_ENTER = 0x1C0D, K_ESC = 0x011B, K_BS = 0x0E08, K_LEFT = 0x4B00,
                               K_F1 = 0x3B00, K_UP = 0x4800, K_ALT_X = 0x2D00, K_CTRL_C = 0x2E03,
                               K_CTRL_J = 0x240A;
inline constexpr std::uint16_t K_CTRL_BREAK = 0xFFFF; // marker: typed as a Ctrl-Break event

// A printable key: any non-zero scan code does; the programs look at the character.
inline std::uint16_t key(char c) {
    return static_cast<std::uint16_t>(0x1000 | static_cast<std::uint8_t>(c));
}

inline std::vector<std::uint16_t> keys(const std::string& text) {
    std::vector<std::uint16_t> out;
    for (char c : text) out.push_back(c == '\r' ? K_ENTER : key(c));
    return out;
}

inline std::string row_text(int y, int from = 1, int to = CONSOLE_WIDTH) {
    std::string s;
    for (int x = from; x <= to; ++x) s += static_cast<char>(console_at(x, y).ch);
    return s;
}

inline std::string rtrim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

class Pc : public ::testing::Test {
  protected:
    void SetUp() override {
        pc::MachineConfig cfg;
        cfg.clock = pc::ClockKind::virtual_clock;
        for (auto& pt : cfg.ports) pt.pacing = pc::Pacing::fast;
        configure(cfg);
        machine = std::make_unique<pc::Machine>(cfg);
        peer = &pc::attach_test_peer(*machine, 1);
        console_reset();
        set_line_advance(false);
        kb_reset();
        dos_memory_reset();
        kbcap_reset_for_tests();
        kb_abort_reset();
        vqterm_reset_settings();
        _vq_reset_for_tests();
        // A scripted run that loses its way must not spin for ever on the virtual clock.
        machine->schedule(machine->now_ns() + 3600'000 * MS, [] {
            std::fprintf(stderr, "vqterm test: watchdog fired (the program kept waiting)\n");
            std::abort();
        });
    }

    void TearDown() override {
        if (port_open) vq_close(port, 0);
        clear_kb_int();
        _vq_reset_for_tests();
        console_reset();
        peer = nullptr;
        machine.reset();
    }

    // A fixture's changes to the machine (a port's clock, say) before it is built.
    virtual void configure(pc::MachineConfig&) {}

    // Opens COM1 as vqterm does at start-up.
    void open_port() {
        ASSERT_NE(vq_open(port, 2400, 0, 3, 0, 2048, 8192, 0), -1);
        port_open = true;
    }

    // Types the keys one by one, `gap` apart, starting `start` from now.
    void type(const std::vector<std::uint16_t>& codes, std::uint64_t start = 50 * MS,
              std::uint64_t gap = 20 * MS) {
        std::uint64_t at = machine->now_ns() + start;
        for (std::uint16_t code : codes) {
            machine->schedule(at, [this, code] {
                if (code == K_CTRL_BREAK)
                    machine->ctrl_break_event();
                else
                    machine->key_event(code);
            });
            at += gap;
        }
        last_key_at = at;
    }

    // Bytes from the line, arriving `start` from now.
    void receive(const std::string& bytes, std::uint64_t start = 10 * MS) {
        machine->schedule(machine->now_ns() + start, [this, bytes] { peer->inject(bytes); });
    }

    std::unique_ptr<pc::Machine> machine;
    pc::TestPeer* peer = nullptr;
    bool port_open = false;
    std::uint64_t last_key_at = 0;
};

// A PC for the dialogs' transfer flows: COM1 open as vqterm opens it, the protocol block made,
// the abort poll installed as vqterm installs it, and a fresh temporary directory as the
// current directory.
class FlowPc : public Pc {
  protected:
    void SetUp() override {
        Pc::SetUp();
        init_kbcap();
        open_port();
        p = vqp_alloc(port);
        ASSERT_NE(p, nullptr);
        vqp_abort = kb_abort;
        char tmpl[] = "/tmp/vqterm_flow_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        old = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        window(1, 1, 80, 24);
    }
    void TearDown() override {
        std::filesystem::current_path(old);
        std::filesystem::remove_all(dir);
        if (p != nullptr) vqp_free(p);
        p = nullptr;
        vqp_abort = dummyabort;
        release_filelist();
        Pc::TearDown();
    }

    std::filesystem::path dir, old;
};

} // namespace vqtest
