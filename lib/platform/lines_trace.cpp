// lines_trace.cpp - the trace line: passes everything through to the line it wraps and records
// what crossed it in a TraceFile (trace.h).
//
// It sits between the UART and the outermost line (outside noise:), so it sees exactly the
// UART's serial side: each byte sent as the UART hands it on (its last stop bit out), each byte
// received as the UART's receiver takes it (timed pacing lands it up to a character time
// later), the break and modem outputs, the line parameters, the modem inputs as
// the line reports them or the UART reads them, received errors and breaks, the overruns the
// UART itself detects, and the far end going away.
#include "lines_host.h"
#include "trace.h"

#include <cstdio>

namespace pc::lines {

namespace {

const char* on_off(bool on) {
    return on ? " on" : " off";
}

char parity_letter(Parity parity) {
    switch (parity) {
    case Parity::odd:
        return 'O';
    case Parity::even:
        return 'E';
    case Parity::mark:
        return 'M';
    case Parity::space:
        return 'S';
    case Parity::none:
        break;
    }
    return 'N';
}

class TraceLine final : public Line, public LineClient, public HostSource {
  public:
    TraceLine(std::shared_ptr<TraceFile> trace, int com, std::unique_ptr<Line> inner,
              std::shared_ptr<LineHost> host, bool flush_from_poll)
        : trace_(std::move(trace)), com_(com), inner_(std::move(inner)), host_(std::move(host)) {
        inner_->attach(this);
        record("open " + inner_->describe());
        if (flush_from_poll) {
            host_->add_source(this);
            polled_ = true;
        }
    }

    ~TraceLine() override {
        if (polled_) host_->remove_source(this);
        record("close");
        inner_->attach(nullptr);
    }

    // ---- Line, toward the UART ----
    void attach(LineClient* client) override { client_ = client; }
    bool can_transmit() const override { return inner_->can_transmit(); }
    void transmit(std::uint8_t byte) override {
        trace_->byte(host_->now_ns(), com_, TraceDirection::tx, byte & data_mask_, max_step_ns_,
                     paced_);
        inner_->transmit(byte);
    }
    void set_params(const LineParams& params) override {
        if (!params_known_ || params != params_) {
            params_known_ = true;
            params_ = params;
            const unsigned bits = 1U + params.data_bits +
                                  (params.parity == Parity::none ? 0U : 1U) + params.stop_bits;
            const std::uint64_t baud = params.baud ? params.baud : 1;
            // Bytes back to back are one character time apart; twice that leaves room for the
            // rounding of `baud`.
            max_step_ns_ = 2 * bits * 1'000'000'000ULL / baud;
            data_mask_ = static_cast<std::uint8_t>(0xFFU >> (8 - params.data_bits));
            char text[64];
            std::snprintf(text, sizeof text, "speed %u %u%c%u", static_cast<unsigned>(params.baud),
                          static_cast<unsigned>(params.data_bits), parity_letter(params.parity),
                          static_cast<unsigned>(params.stop_bits));
            record(text);
        }
        inner_->set_params(params);
    }
    void set_paced(bool paced) override {
        paced_ = paced;
        inner_->set_paced(paced);
    }
    void set_break(bool on) override {
        if (on != break_) {
            break_ = on;
            record(std::string("tx break") + on_off(on));
        }
        inner_->set_break(on);
    }
    void set_outputs(bool dtr, bool rts) override {
        if (dtr != dtr_) record(std::string("dtr") + on_off(dtr));
        if (rts != rts_) record(std::string("rts") + on_off(rts));
        dtr_ = dtr;
        rts_ = rts;
        inner_->set_outputs(dtr, rts);
    }
    void set_out2(bool on) override { inner_->set_out2(on); }
    void rx_overrun() override {
        record("rx overrun");
        inner_->rx_overrun();
    }
    std::optional<RxChar> receive() override {
        std::optional<RxChar> c = inner_->receive();
        if (!c) return c;
        const std::uint64_t now = host_->now_ns();
        if (c->flags & RX_OVERRUN) trace_->event(now, com_, "rx overrun");
        if (c->flags & RX_BREAK) {
            trace_->event(now, com_, "rx break");
        } else if (c->flags & (RX_PARITY | RX_FRAMING)) {
            const bool parity = c->flags & RX_PARITY, framing = c->flags & RX_FRAMING;
            char text[48];
            std::snprintf(text, sizeof text, "rx error %s %02x",
                          parity && framing ? "parity+framing"
                          : parity          ? "parity"
                                            : "framing",
                          c->data & data_mask_);
            trace_->event(now, com_, text);
        } else {
            trace_->byte(now, com_, TraceDirection::rx, c->data & data_mask_, max_step_ns_, paced_);
        }
        return c;
    }
    bool rx_more() const override { return inner_->rx_more(); }
    bool arrives_whole() const override { return inner_->arrives_whole(); }
    ModemInputs inputs() const override {
        const ModemInputs in = inner_->inputs();
        if (in != inputs_) note_inputs(in);
        return in;
    }
    std::string describe() const override { return inner_->describe(); }

    // ---- LineClient, from the wrapped line ----
    void line_rx_ready() override {
        if (client_) client_->line_rx_ready();
    }
    void line_tx_ready() override {
        if (client_) client_->line_tx_ready();
    }
    void line_modem_changed() override {
        inputs();
        if (client_) client_->line_modem_changed();
    }
    void line_closed() override {
        record("end");
        inputs();
        if (client_) client_->line_closed();
    }

    // ---- HostSource: the periodic flush (real clock) ----
    void prepare_poll(std::vector<pollfd>& fds) override { trace_->prepare_poll(fds); }
    void handle_poll(std::span<const pollfd> fds) override { trace_->handle_poll(fds); }

  private:
    void record(const std::string& text) const { trace_->event(host_->now_ns(), com_, text); }

    // Inputs start as all off: the first look at them records the lines that are on.
    void note_inputs(const ModemInputs& in) const {
        if (in.cts != inputs_.cts) record(std::string("cts") + on_off(in.cts));
        if (in.dsr != inputs_.dsr) record(std::string("dsr") + on_off(in.dsr));
        if (in.ri != inputs_.ri) record(std::string("ri") + on_off(in.ri));
        if (in.dcd != inputs_.dcd) record(std::string("dcd") + on_off(in.dcd));
        inputs_ = in;
    }

    std::shared_ptr<TraceFile> trace_;
    int com_;
    std::unique_ptr<Line> inner_;
    std::shared_ptr<LineHost> host_;
    LineClient* client_ = nullptr;
    bool polled_ = false;
    bool paced_ = true; // timed pacing: bytes keep the wire's spacing
    LineParams params_{};
    bool params_known_ = false;
    std::uint64_t max_step_ns_ = 0;
    std::uint8_t data_mask_ = 0xFF;
    bool break_ = false;
    bool dtr_ = false, rts_ = false;
    mutable ModemInputs inputs_{};
};

} // namespace

std::unique_ptr<Line> wrap_trace(std::shared_ptr<TraceFile> trace, int com,
                                 std::unique_ptr<Line> inner, std::shared_ptr<LineHost> host,
                                 bool flush_from_poll) {
    return std::make_unique<TraceLine>(std::move(trace), com, std::move(inner), std::move(host),
                                       flush_from_poll);
}

} // namespace pc::lines
