// testpeer.cpp - the scripted test peer and the in-process null modem.
#include "testpeer.h"

#include "uart.h"

#include <memory>

namespace pc {

TestPeer::TestPeer(Machine& machine, std::string name)
    : machine_(machine), name_(std::move(name)) {}

TestPeer::~TestPeer() = default;

std::vector<std::uint8_t> TestPeer::sent_bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(sent_.size());
    for (const Sent& s : sent_) out.push_back(s.byte);
    return out;
}

std::string TestPeer::sent_string() const {
    std::string out;
    out.reserve(sent_.size());
    for (const Sent& s : sent_) out.push_back(static_cast<char>(s.byte));
    return out;
}

// The character is queued before the client is told, since the client may call receive() from
// inside line_rx_ready(). With no client attached it stays in rx_.
void TestPeer::inject(std::uint8_t byte, std::uint8_t flags) {
    rx_.push_back(RxChar{byte, flags});
    if (client_) client_->line_rx_ready();
}

void TestPeer::inject(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) rx_.push_back(RxChar{b, 0});
    if (client_ && !bytes.empty()) client_->line_rx_ready();
}

void TestPeer::inject(std::string_view text) {
    for (char c : text) rx_.push_back(RxChar{static_cast<std::uint8_t>(c), 0});
    if (client_ && !text.empty()) client_->line_rx_ready();
}

void TestPeer::inject_break() {
    inject(0, RX_BREAK | RX_FRAMING);
}

// Stores the new levels before notifying, because inputs() hands out inputs_. Setting what is
// already set is silent. The four single-line setters come through here with a modified copy, so
// the other lines keep their level.
void TestPeer::set_inputs(const ModemInputs& inputs) {
    if (inputs == inputs_) return;
    inputs_ = inputs;
    if (client_) client_->line_modem_changed();
}

void TestPeer::set_cts(bool on) {
    ModemInputs in = inputs_;
    in.cts = on;
    set_inputs(in);
}

void TestPeer::set_dsr(bool on) {
    ModemInputs in = inputs_;
    in.dsr = on;
    set_inputs(in);
}

void TestPeer::set_ri(bool on) {
    ModemInputs in = inputs_;
    in.ri = on;
    set_inputs(in);
}

void TestPeer::set_dcd(bool on) {
    ModemInputs in = inputs_;
    in.dcd = on;
    set_inputs(in);
}

void TestPeer::set_accepting(bool accepting) {
    const bool was = accepting_;
    accepting_ = accepting;
    if (!accepting || was) return;
    // The held bytes move to a local vector because on_byte may call set_accepting(false) while
    // they go out; transmit() then puts the rest back into held_, in order. With A, B and C held
    // and a stop in the hook for A, B and C wait again.
    std::vector<std::uint8_t> held;
    held.swap(held_);
    for (std::uint8_t byte : held) transmit(byte);
    if (client_) client_->line_tx_ready();
}

void TestPeer::close() {
    // The modem inputs are reset first, so a client that reads inputs() while handling
    // line_closed() sees the final state; line_modem_changed() is not called for this.
    inputs_ = ModemInputs{};
    if (client_) client_->line_closed();
}

void TestPeer::transmit(std::uint8_t byte) {
    if (!accepting_) {
        held_.push_back(byte);
        return;
    }
    // Recorded before the hook runs, so a responder finds its trigger byte already in sent().
    sent_.push_back(Sent{machine_.now_ns(), byte});
    if (on_byte) on_byte(*this, byte);
}

void TestPeer::set_params(const LineParams& params) {
    params_ = params;
    ++params_changes_;
}

void TestPeer::set_break(bool on) {
    // Repeats are dropped, so breaks_ alternates between on and off, starting with on.
    if (on == break_) return;
    break_ = on;
    breaks_.push_back(BreakChange{machine_.now_ns(), on});
}

void TestPeer::set_outputs(bool dtr, bool rts) {
    dtr_ = dtr;
    rts_ = rts;
    // A snapshot: a later set_out2() changes out2_ alone, so this shows whether OUT2 was already
    // up when DTR and RTS were set.
    out2_with_outputs_ = out2_;
}

std::optional<RxChar> TestPeer::receive() {
    if (rx_.empty()) return std::nullopt;
    const RxChar c = rx_.front();
    rx_.pop_front();
    taken_.push_back(Taken{machine_.now_ns(), c});
    return c;
}

TestPeer& attach_test_peer(Machine& machine, int com) {
    auto peer = std::make_unique<TestPeer>(machine, "testpeer:COM" + std::to_string(com));
    TestPeer& ref = *peer;
    machine.attach_line(com, std::move(peer));
    return ref;
}

// ---- null modem ----------------------------------------------------------------------------

namespace {

class NullModemEnd final : public Line {
  public:
    NullModemEnd(std::string name, std::size_t limit) : name_(std::move(name)), limit_(limit) {}
    // The ends may go in either order. The survivor, with other_ null, discards what it is given
    // to send, still reports can_transmit() and shows no modem inputs.
    ~NullModemEnd() override {
        if (other_) other_->other_ = nullptr;
    }

    void link(NullModemEnd* other) { other_ = other; }

    void attach(LineClient* client) override { client_ = client; }
    // Fullness is measured on the far end's rx_, where sent characters land. transmit() does not
    // check the limit itself, so the sender has to ask here first.
    bool can_transmit() const override { return !other_ || other_->rx_.size() < limit_; }
    void transmit(std::uint8_t byte) override {
        if (!other_) return;
        other_->rx_.push_back(RxChar{byte, 0});
        other_->notify_rx();
    }
    void set_params(const LineParams&) override {}
    void set_break(bool on) override {
        if (!on || !other_) return;
        // The far receiver sees the break as one all-zero character with a framing error.
        other_->rx_.push_back(RxChar{0, RX_BREAK | RX_FRAMING});
        other_->notify_rx();
    }
    void set_outputs(bool dtr, bool rts) override {
        dtr_ = dtr;
        rts_ = rts;
        if (other_ && other_->client_) other_->client_->line_modem_changed();
    }
    std::optional<RxChar> receive() override {
        if (rx_.empty()) return std::nullopt;
        const RxChar c = rx_.front();
        // Judged before the pop, while the queue still counts as full: with a limit of 64, going
        // from 64 to 63 wakes the far sender, going from 63 to 62 does not.
        const bool was_full = rx_.size() >= limit_;
        rx_.pop_front();
        if (was_full && other_ && other_->client_) other_->client_->line_tx_ready();
        return c;
    }
    bool rx_more() const override { return !rx_.empty(); }
    ModemInputs inputs() const override {
        ModemInputs in{};
        if (other_) {
            in.cts = other_->rts_;
            in.dsr = other_->dtr_;
            in.dcd = other_->dtr_;
        }
        return in;
    }
    std::string describe() const override { return name_; }

  private:
    void notify_rx() {
        if (client_) client_->line_rx_ready();
    }

    std::string name_;
    std::size_t limit_;
    NullModemEnd* other_ = nullptr;
    LineClient* client_ = nullptr;
    std::deque<RxChar> rx_;
    bool dtr_ = false;
    bool rts_ = false;
};

} // namespace

void connect_null_modem(Machine& machine, int com_a, int com_b, std::size_t queue_limit) {
    auto a = std::make_unique<NullModemEnd>("nullmodem:COM" + std::to_string(com_a), queue_limit);
    auto b = std::make_unique<NullModemEnd>("nullmodem:COM" + std::to_string(com_b), queue_limit);
    // Linked before either is attached, so the ends already see each other if attaching makes the
    // machine query them. The raw pointers survive the moves below.
    a->link(b.get());
    b->link(a.get());
    machine.attach_line(com_a, std::move(a));
    machine.attach_line(com_b, std::move(b));
}

} // namespace pc
