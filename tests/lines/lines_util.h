// lines_util.h - helpers for driving host lines without a machine.
#pragma once

#include "lines_host.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

namespace linetest {

// Records the notifications a line gives.
struct Recorder : pc::LineClient {
    int rx_ready = 0, tx_ready = 0, modem_changed = 0, closed = 0;
    void line_rx_ready() override { ++rx_ready; }
    void line_tx_ready() override { ++tx_ready; }
    void line_modem_changed() override { ++modem_changed; }
    void line_closed() override { ++closed; }
};

// Serves the sources' descriptors until `done()`. The wall-clock guard only keeps a broken
// backend from hanging the suite; it is never what a test checks. Each poll waits up to
// `wait_ms` for a descriptor.
inline bool pump(std::initializer_list<pc::HostSource*> sources, const std::function<bool()>& done,
                 int guard_ms = 10000, int wait_ms = 20) {
    auto start = std::chrono::steady_clock::now();
    std::vector<pollfd> fds;
    std::vector<std::size_t> starts;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(guard_ms))
            return done();
        fds.clear();
        starts.clear();
        for (pc::HostSource* s : sources) {
            starts.push_back(fds.size());
            s->prepare_poll(fds);
        }
        ::poll(fds.data(), fds.size(), wait_ms);
        std::size_t i = 0;
        for (pc::HostSource* s : sources) {
            std::size_t begin = starts[i];
            std::size_t end = i + 1 < starts.size() ? starts[i + 1] : fds.size();
            s->handle_poll(std::span<const pollfd>(fds.data() + begin, end - begin));
            ++i;
        }
    }
}

// Records what lines register; timers are kept for the test to fire.
struct FakeHost : pc::lines::LineHost {
    std::vector<pc::HostSource*> sources;
    std::uint64_t now = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> timers;
    void add_source(pc::HostSource* s) override { sources.push_back(s); }
    void remove_source(pc::HostSource* s) override { std::erase(sources, s); }
    std::uint64_t now_ns() const override { return now; }
    pc::EventId schedule(std::uint64_t at, std::function<void()> f) override {
        timers.emplace_back(at, std::move(f));
        return timers.size();
    }
    void cancel(pc::EventId id) override { timers[id - 1].second = nullptr; }
    // Runs each timer set so far, whatever its time (those they set wait for the next call).
    void fire_timers() {
        const std::size_t count = timers.size();
        for (std::size_t i = 0; i < count; ++i) {
            std::function<void()> f = std::move(timers[i].second);
            timers[i].second = nullptr;
            if (f) f();
        }
    }
    // Runs the earliest timer, moving `now` to its time; false when none is set.
    bool run_next_timer() {
        auto next = timers.end();
        for (auto t = timers.begin(); t != timers.end(); ++t)
            if (t->second && (next == timers.end() || t->first < next->first)) next = t;
        if (next == timers.end()) return false;
        now = std::max(now, next->first);
        std::function<void()> f = std::move(next->second);
        next->second = nullptr;
        f();
        return true;
    }
};

// Takes everything the line has received (data only, flags dropped).
inline void take(pc::Line& line, std::string& into) {
    while (auto c = line.receive()) into.push_back(static_cast<char>(c->data));
}

inline void send(pc::Line& line, const std::string& bytes) {
    for (char c : bytes) line.transmit(static_cast<std::uint8_t>(c));
}

inline std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
}

// A private temporary directory, removed with its contents at the end.
struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/vqlines-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() {
        std::string command = "rm -rf '" + path + "'";
        int rc = std::system(command.c_str());
        (void)rc;
    }
};

// An in-memory line: what the test injects is received, what is sent is recorded.
struct FakeLine : pc::Line {
    pc::LineClient* client = nullptr;
    std::deque<pc::RxChar> incoming;
    std::string sent;
    pc::ModemInputs modem{true, true, false, true};
    bool break_on = false;
    void attach(pc::LineClient* c) override { client = c; }
    bool can_transmit() const override { return true; }
    void transmit(std::uint8_t b) override { sent.push_back(static_cast<char>(b)); }
    void set_params(const pc::LineParams&) override {}
    void set_break(bool on) override { break_on = on; }
    void set_outputs(bool, bool) override {}
    std::optional<pc::RxChar> receive() override {
        if (incoming.empty()) return std::nullopt;
        auto c = incoming.front();
        incoming.pop_front();
        return c;
    }
    pc::ModemInputs inputs() const override { return modem; }
    std::string describe() const override { return "fake"; }
    void inject(const std::string& bytes) {
        for (char c : bytes) incoming.push_back(pc::RxChar{static_cast<std::uint8_t>(c), 0});
        if (client) client->line_rx_ready();
    }
};

} // namespace linetest
