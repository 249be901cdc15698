// testpeer.h - in-process lines for tests: a scripted test peer and a null modem.
//
// TestPeer is the far end of one COM port, driven from the test: it records every byte the UART
// sends with its machine time, injects received characters (with parity/framing errors, breaks),
// sets the modem inputs CTS/DSR/RI/DCD, and can call a hook on every byte it receives so a test
// can write a responder. It can also pretend to be a full host link (can_transmit false), which
// holds what the UART sends until it accepts again.
//
// connect_null_modem() wires two COM ports of one machine to each other: TX to RX, RTS to CTS,
// DTR to DSR and DCD, break to break. Each side's UART keeps its own pacing.
#pragma once

#include "line.h"
#include "machine.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pc {

class TestPeer final : public Line {
  public:
    struct Sent {
        std::uint64_t time_ns; // machine time the byte's last stop bit left the UART
        std::uint8_t byte;
    };
    struct Taken {
        std::uint64_t time_ns; // machine time the UART's receiver took the character
        RxChar c;
    };
    struct BreakChange {
        std::uint64_t time_ns;
        bool on;
    };

    explicit TestPeer(Machine& machine, std::string name = "testpeer");
    ~TestPeer() override;

    // ---- what the UART sent ----
    const std::vector<Sent>& sent() const { return sent_; }
    std::vector<std::uint8_t> sent_bytes() const;
    std::string sent_string() const;
    void clear_sent() { sent_.clear(); }
    const std::vector<BreakChange>& breaks() const { return breaks_; }
    bool break_on() const { return break_; }
    // Received characters the UART lost to overruns.
    int overruns() const { return overruns_; }
    bool dtr() const { return dtr_; }
    bool rts() const { return rts_; }
    // OUT2 as the line knew it when DTR and RTS changed last.
    bool out2_with_outputs() const { return out2_with_outputs_; }
    const LineParams& params() const { return params_; }
    int params_changes() const { return params_changes_; }

    // Called for every byte the UART sends, after it is recorded (responders).
    std::function<void(TestPeer& peer, std::uint8_t byte)> on_byte;

    // ---- what the UART will receive ----
    void inject(std::uint8_t byte, std::uint8_t flags = 0);
    void inject(std::span<const std::uint8_t> bytes);
    void inject(std::string_view text);
    void inject_break(); // a 0 with RX_BREAK | RX_FRAMING
    std::size_t pending_rx() const { return rx_.size(); }
    // Every injected character the UART has taken, in order.
    const std::vector<Taken>& taken() const { return taken_; }

    void set_inputs(const ModemInputs& inputs);
    void set_cts(bool on);
    void set_dsr(bool on);
    void set_ri(bool on);
    void set_dcd(bool on);

    // A full host link: while false the bytes the UART sends wait in the line, as behind a
    // modem's CTS; once it accepts again they are recorded, in order, at that time.
    void set_accepting(bool accepting);
    std::size_t held() const { return held_.size(); }
    // The far end goes away for good.
    void close();

    // ---- Line ----
    void attach(LineClient* client) override { client_ = client; }
    bool can_transmit() const override { return accepting_; }
    void transmit(std::uint8_t byte) override;
    void set_params(const LineParams& params) override;
    void set_break(bool on) override;
    void set_outputs(bool dtr, bool rts) override;
    void set_out2(bool on) override { out2_ = on; }
    void rx_overrun() override { ++overruns_; }
    std::optional<RxChar> receive() override;
    bool rx_more() const override { return !rx_.empty(); }
    ModemInputs inputs() const override { return inputs_; }
    std::string describe() const override { return name_; }

  private:
    Machine& machine_;
    std::string name_;
    LineClient* client_ = nullptr;
    std::vector<Sent> sent_;
    std::vector<std::uint8_t> held_;
    std::vector<BreakChange> breaks_;
    std::vector<Taken> taken_;
    std::deque<RxChar> rx_;
    ModemInputs inputs_{};
    LineParams params_{};
    int params_changes_ = 0;
    int overruns_ = 0;
    bool break_ = false;
    bool dtr_ = false;
    bool rts_ = false;
    bool out2_ = false;
    bool out2_with_outputs_ = false;
    bool accepting_ = true;
};

// Attaches a new TestPeer to COMn (the machine owns it) and returns it.
TestPeer& attach_test_peer(Machine& machine, int com);

// Wires COMa and COMb of `machine` together with an in-process null-modem cable.
// `queue_limit` is how many characters may be in flight one way before the line counts as full
// (a fast-paced sender then goes at its programmed rate).
void connect_null_modem(Machine& machine, int com_a, int com_b, std::size_t queue_limit = 64);

} // namespace pc
