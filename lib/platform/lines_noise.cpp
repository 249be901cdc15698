// lines_noise.cpp - deterministic faults on another line.
//
// Each direction has its own generator (splitmix64 from the seed), and received bytes are
// corrupted as the UART takes them, so the faults depend only on the seed and the byte order of
// each direction, never on host timing.
#include "lines_host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <unistd.h>

namespace pc::lines {

namespace {

// Wraps a serial line and damages the bytes crossing it: bits flip, bytes vanish or double, random
// bursts appear, and the line can go dead after a set count. parse_noise splits the text into
// settings and the wrapped line's spec, and wrap_noise builds a NoiseLine from them. That object
// is the Line the UART talks to and also the client of the inner line, so calls pass down through
// it and notifications up. Bytes of a noisy direction go through corrupt(), whose draws come from
// that direction's generator; both directions share the byte count and the dead state.
class SplitMix64 {
  public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

  private:
    std::uint64_t state_;
};

// A probability as a threshold on a 64-bit draw; 0 never draws.
struct Chance {
    std::uint64_t threshold = 0;
    bool always = false;
    explicit Chance(double p) {
        if (p >= 1.0) {
            always = true;
        } else if (p > 0.0) {
            threshold = static_cast<std::uint64_t>(p * 18446744073709551616.0);
        }
    }
    bool active() const { return always || threshold > 0; }
    bool hit(SplitMix64& rng) const {
        if (!active()) return false;
        return always || rng.next() < threshold;
    }
};

class NoiseLine final : public Line, public LineClient {
  public:
    NoiseLine(const NoiseSettings& settings, std::unique_ptr<Line> inner, std::string spec,
              std::shared_ptr<LineHost> host)
        : settings_(settings), inner_(std::move(inner)), spec_(std::move(spec)),
          host_(std::move(host)), rx_rng_(settings.seed * 2 + 1), tx_rng_(settings.seed * 2 + 2),
          flip_(settings.flip), drop_(settings.drop), dup_(settings.dup), burst_(settings.burst) {
        inner_->attach(this);
    }

    ~NoiseLine() override {
        // The scheduled event captures this, so it must not outlive the object.
        if (pending_event_ && host_) host_->cancel(*pending_event_);
        inner_->attach(nullptr);
        std::string message = noise_summary(counts_) + "\n";
        ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
        (void)ignored;
    }

    const NoiseCounts& counts() const { return counts_; }

    // ---- Line, toward the UART ----
    void attach(LineClient* client) override { client_ = client; }
    // A dead line still claims room, so the UART goes on sending and transmit() discards the bytes
    // instead of the sender stalling.
    bool can_transmit() const override { return dead_ || inner_->can_transmit(); }
    void transmit(std::uint8_t byte) override {
        if (dead_) return;
        if (!noisy_tx()) {
            inner_->transmit(byte);
            return;
        }
        out_.clear();
        corrupt(RxChar{byte, 0}, tx_rng_, out_);
        // No check of dead_ here: the byte that triggers the cut still goes out, with whatever
        // corrupt() made of it.
        for (const RxChar& c : out_) inner_->transmit(c.data);
    }
    void set_params(const LineParams& params) override { inner_->set_params(params); }
    void set_paced(bool paced) override { inner_->set_paced(paced); }
    void set_break(bool on) override {
        if (!dead_) inner_->set_break(on);
    }
    void set_outputs(bool dtr, bool rts) override { inner_->set_outputs(dtr, rts); }
    void set_out2(bool on) override { inner_->set_out2(on); }
    void rx_overrun() override { inner_->rx_overrun(); }
    std::optional<RxChar> receive() override {
        // What passed before a cut is still delivered; nothing after it.
        while (pending_.empty()) {
            if (dead_) return std::nullopt;
            auto c = inner_->receive();
            if (!c) return std::nullopt;
            if (!noisy_rx()) return c;
            out_.clear();
            corrupt(*c, rx_rng_, out_);
            pending_.insert(pending_.end(), out_.begin(), out_.end());
        }
        RxChar c = pending_.front();
        pending_.pop_front();
        return c;
    }
    bool rx_more() const override { return !dead_ && (!pending_.empty() || inner_->rx_more()); }
    bool arrives_whole() const override { return inner_->arrives_whole(); }
    ModemInputs inputs() const override { return dead_ ? ModemInputs{} : inner_->inputs(); }
    std::string describe() const override { return spec_; }

    // ---- LineClient, from the wrapped line ----
    void line_rx_ready() override {
        if (dead_) {
            while (inner_->receive()) {
            } // a dead line hears nothing
            return;
        }
        if (client_) client_->line_rx_ready();
    }
    void line_tx_ready() override {
        // Passed on even when dead, in step with can_transmit(). The two notifications below are
        // held back then, because cut() itself reports the loss to the UART.
        if (client_) client_->line_tx_ready();
    }
    void line_modem_changed() override {
        if (client_ && !dead_) client_->line_modem_changed();
    }
    void line_closed() override {
        if (client_ && !dead_) client_->line_closed();
    }

  private:
    bool noisy_rx() const { return settings_.dir != NoiseDirection::tx; }
    bool noisy_tx() const { return settings_.dir != NoiseDirection::rx; }

    // The order of the draws (drop, flip, duplicate, burst) is part of what a seed means:
    // reordering them or adding one changes the faults that existing seeds give. A dropped byte
    // returns early, so it can't be flipped, doubled or followed by a burst.
    void corrupt(RxChar c, SplitMix64& rng, std::vector<RxChar>& out) {
        if (dead_) return;
        ++counts_.bytes;
        // Dropped bytes count too, and 0 means no cut. With cut=1 the first byte counted is the
        // last to pass, and it still meets the faults below.
        if (settings_.cut > 0 && counts_.bytes >= settings_.cut) cut(); // this byte is the last
        if (drop_.hit(rng)) {
            ++counts_.drops;
            return;
        }
        if (flip_.hit(rng)) {
            // Flips exactly one bit: a draw leaving 5 turns 0x41 into 0x61. A duplicate made below
            // repeats the flipped value.
            c.data = static_cast<std::uint8_t>(c.data ^ (1u << (rng.next() % 8)));
            ++counts_.flips;
        }
        out.push_back(c);
        if (dup_.hit(rng)) {
            out.push_back(c);
            ++counts_.dups;
        }
        if (burst_.hit(rng)) {
            for (std::uint32_t i = 0; i < settings_.burstlen; ++i)
                out.push_back(RxChar{static_cast<std::uint8_t>(rng.next() >> 56), 0});
            ++counts_.bursts;
        }
    }

    // The line goes dead like a pulled cable. The UART is told from an event when there is a
    // machine, not from inside its own transmit or receive call.
    void cut() {
        if (dead_) return;
        // Set before anyone is told, so a UART that reads inputs() from the notification already
        // sees the dead line's default inputs.
        dead_ = true;
        counts_.cut = true;
        auto tell = [this] {
            // The event has fired; clearing its id keeps the destructor from cancelling it.
            pending_event_.reset();
            if (!client_) return;
            client_->line_modem_changed();
            client_->line_closed();
        };
        if (host_) {
            pending_event_ = host_->schedule(host_->now_ns(), tell);
        } else {
            tell();
        }
    }

    NoiseSettings settings_;
    std::unique_ptr<Line> inner_;
    std::string spec_;
    std::shared_ptr<LineHost> host_;
    LineClient* client_ = nullptr;
    // Seeded with 2s+1 and 2s+2, so the two directions of one seed, and neighbouring seeds, start
    // from different states.
    SplitMix64 rx_rng_, tx_rng_;
    Chance flip_, drop_, dup_, burst_;
    NoiseCounts counts_;
    bool dead_ = false;
    std::deque<RxChar> pending_;
    std::vector<RxChar> out_;
    std::optional<EventId> pending_event_;
};

// Base 0 accepts 0x10 as 16 and 010 as 8. A leading minus is refused because strtoull would wrap
// -1 to 2^64-1. value is left alone on failure.
bool parse_number(const std::string& text, std::uint64_t& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || text[0] == '-') return false;
    value = v;
    return true;
}

bool parse_probability(const std::string& text, double& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // Written as a negated range test so that "nan", which strtod accepts, fails too.
    if (errno != 0 || *end != '\0' || !(v >= 0.0 && v <= 1.0)) return false;
    value = v;
    return true;
}

// Lowercase letters followed by '='. A spec such as tty:/dev/ttyS0 stops at the colon, which is
// how parse_noise finds where the settings end.
bool is_setting(const std::string& item) {
    std::size_t i = 0;
    while (i < item.size() && item[i] >= 'a' && item[i] <= 'z') ++i;
    return i > 0 && i < item.size() && item[i] == '=';
}

} // namespace

// For seed=7,flip=0.01,tty:/dev/ttyS0 two settings are taken and the rest becomes line_spec,
// including any commas in it. A repeated key keeps its last value. On failure settings may be
// partly filled.
bool parse_noise(const std::string& text, NoiseSettings& settings, std::string& line_spec,
                 std::string& error) {
    settings = NoiseSettings{};
    std::size_t pos = 0;
    for (;;) {
        std::size_t comma = text.find(',', pos);
        std::string item =
            text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!is_setting(item)) break;
        std::string key = item.substr(0, item.find('='));
        std::string value = item.substr(key.size() + 1);
        std::uint64_t number = 0;
        bool ok = true;
        if (key == "seed") {
            ok = parse_number(value, settings.seed);
        } else if (key == "flip") {
            ok = parse_probability(value, settings.flip);
        } else if (key == "drop") {
            ok = parse_probability(value, settings.drop);
        } else if (key == "dup") {
            ok = parse_probability(value, settings.dup);
        } else if (key == "burst") {
            ok = parse_probability(value, settings.burst);
        } else if (key == "burstlen") {
            ok = parse_number(value, number) && number >= 1 && number <= 4096;
            settings.burstlen = static_cast<std::uint32_t>(number);
        } else if (key == "cut") {
            ok = parse_number(value, settings.cut);
        } else if (key == "dir") {
            if (value == "both") {
                settings.dir = NoiseDirection::both;
            } else if (value == "rx") {
                settings.dir = NoiseDirection::rx;
            } else if (value == "tx") {
                settings.dir = NoiseDirection::tx;
            } else {
                ok = false;
            }
        } else {
            error = "noise: unknown setting \"" + key + "\"";
            return false;
        }
        if (!ok) {
            error = "noise: bad value in \"" + item + "\"";
            return false;
        }
        if (comma == std::string::npos) {
            // The text ended with a setting, so line_spec comes out empty and is reported below.
            pos = text.size();
            break;
        }
        pos = comma + 1;
    }
    line_spec = text.substr(pos);
    if (line_spec.empty()) {
        error = "noise: no line to wrap (noise:SETTINGS,LINE)";
        return false;
    }
    return true;
}

// Gives, for example, "noise: 1 flip, 0 drops, 2 duplicates, 0 bursts in 900 bytes, then cut".
std::string noise_summary(const NoiseCounts& counts) {
    auto count = [](std::uint64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string text = "noise: " + count(counts.flips, "flip", "flips") + ", " +
                       count(counts.drops, "drop", "drops") + ", " +
                       count(counts.dups, "duplicate", "duplicates") + ", " +
                       count(counts.bursts, "burst", "bursts") + " in " +
                       count(counts.bytes, "byte", "bytes");
    if (counts.cut) text += ", then cut";
    return text;
}

std::unique_ptr<Line> wrap_noise(const NoiseSettings& settings, std::unique_ptr<Line> inner,
                                 const std::string& spec, std::shared_ptr<LineHost> host) {
    return std::make_unique<NoiseLine>(settings, std::move(inner), spec, std::move(host));
}

// Looks only at the line given: for another type, even one wrapping a noise line, the counts are
// default ones.
NoiseCounts noise_counts(const Line& line) {
    if (auto* noise = dynamic_cast<const NoiseLine*>(&line)) return noise->counts();
    return {};
}

} // namespace pc::lines
