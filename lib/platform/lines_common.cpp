// lines_common.cpp - queues and descriptor I/O shared by the host line backends.
#include "lines_host.h"

#include <cerrno>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace pc::lines {

// The derived class is already gone here, and with it tx_fd(), so a backend that wants its last
// bytes delivered must call drain_at_end from its own destructor, while its descriptor is still
// open.
HostLine::~HostLine() {
    if (host_) host_->remove_source(this);
    if (tx_dropped_ > 0) {
        const std::string message =
            spec_ + ": " + std::to_string(tx_dropped_) +
            " bytes sent were lost: the far end took nothing for too long\n";
        ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
        (void)ignored;
    }
}

void HostLine::bind(std::shared_ptr<LineHost> host) {
    // Sharing ownership keeps the host alive until the destructor has taken this line out of its
    // poll set.
    host_ = std::move(host);
    host_->add_source(this);
}

void HostLine::transmit(std::uint8_t byte) {
    // Tested before encoding, so a byte is dropped whole and cannot leave half an escape sequence
    // in the queue. The count is therefore in UART bytes, not wire bytes.
    if (tx_queued() >= TX_HOLD_LIMIT && tx_fd() >= 0) {
        ++tx_dropped_;
        return;
    }
    encode_tx(byte);
    int fd = tx_fd();
    if (fd < 0) { // nothing plugged in: the byte goes nowhere
        tx_.clear();
        tx_head_ = 0;
        return;
    }
    // The same threshold turns can_transmit() false, so a client told to stop is owed a
    // line_tx_ready(), which flush_tx or discard_tx gives. Set before the early write below, which
    // may already make room.
    if (tx_queued() >= TX_QUEUE_LIMIT) tx_full_ = true;
    // Write early once a good chunk waits, so a fast sender does not wait for the next poll.
    // Not while the descriptor is full: the poll set says when it takes more.
    if (tx_queued() >= READ_CHUNK / 4 && !tx_blocked_) flush_tx(fd);
}

// For bytes already in wire form. Neither queue limit is checked here, so a caller with unbounded
// input must check the size itself.
void HostLine::queue_raw(std::span<const std::uint8_t> bytes) {
    tx_.insert(tx_.end(), bytes.begin(), bytes.end());
}

void HostLine::push_rx_bytes(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) rx_.push_back(RxChar{b, 0});
}

std::optional<RxChar> HostLine::receive() {
    if (rx_head_ == rx_.size()) return std::nullopt;
    RxChar c = rx_[rx_head_++];
    if (rx_head_ == rx_.size()) {
        rx_.clear();
        rx_head_ = 0;
    } else if (rx_head_ >= 64 * 1024 && rx_head_ * 2 >= rx_.size()) {
        // Taken characters stay in front of rx_head_ until they make up at least half of the
        // buffer, so each move costs no more than what was already handed out. With 100000 stored,
        // the cut comes after 65536 and moves 34464.
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(rx_head_));
        rx_head_ = 0;
    }
    return c;
}

void HostLine::rx_done() {
    if (rx_buffered() > 0 && client_) client_->line_rx_ready();
}

void HostLine::set_inputs(ModemInputs now) {
    if (now == inputs_) return;
    // Stored before the call, so a client that reads inputs() from the notification sees the new
    // state.
    inputs_ = now;
    if (client_) client_->line_modem_changed();
}

void HostLine::notify_closed() {
    if (client_) client_->line_closed();
}

void HostLine::discard_tx() {
    tx_.clear();
    tx_head_ = 0;
    // The notification owed for a full queue is given here too; otherwise a sender that stopped
    // would wait for a flush that never comes.
    if (tx_full_) {
        tx_full_ = false;
        if (client_) client_->line_tx_ready();
    }
}

HostLine::IoResult HostLine::flush_tx(int fd) {
    IoResult result = IoResult::ok;
    tx_blocked_ = false;
    while (tx_queued() > 0) {
        const std::uint8_t* data = tx_.data() + tx_head_;
        std::size_t count = tx_queued();
        ssize_t n = use_send_ ? ::send(fd, data, count, MSG_NOSIGNAL) : ::write(fd, data, count);
        if (n > 0) {
            // A partial write only moves the head; the loop then offers the rest until the
            // descriptor refuses or the queue is empty.
            tx_head_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            result = IoResult::again;
            tx_blocked_ = true;
        } else {
            result = IoResult::closed;
        }
        break;
    }
    if (tx_head_ == tx_.size()) {
        tx_.clear();
        tx_head_ = 0;
    } else if (tx_head_ >= TX_QUEUE_LIMIT) {
        tx_.erase(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(tx_head_));
        tx_head_ = 0;
    }
    // Done last, with the queue already compacted and the flag cleared, because the client may
    // call transmit() from inside the notification and fill the queue again.
    if (tx_full_ && tx_queued() < TX_QUEUE_LIMIT) {
        tx_full_ = false;
        if (client_) client_->line_tx_ready();
    }
    return result;
}

HostLine::IoResult
HostLine::read_available(int fd, std::size_t budget,
                         const std::function<void(std::span<const std::uint8_t>)>& sink) {
    std::uint8_t buffer[READ_CHUNK];
    while (budget > 0) {
        const std::size_t asked = budget < sizeof buffer ? budget : sizeof buffer;
        ssize_t n = ::read(fd, buffer, asked);
        if (n > 0) {
            sink(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
            std::size_t got = static_cast<std::size_t>(n);
            // A short read counts as drained, which saves a further read just to see EAGAIN. An
            // end of file right behind the data shows at the next call.
            if (got < asked) return IoResult::ok; // drained for now
            budget = got >= budget ? 0 : budget - got;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return IoResult::again;
        return IoResult::closed; // end of file, EIO of a pty whose far side closed, reset
    }
    return IoResult::ok;
}

std::uint64_t host_clock_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL +
           static_cast<std::uint64_t>(now.tv_nsec);
}

void HostLine::drain_at_end(int fd, std::uint64_t by_ns) {
    // A program's last bytes (ZMODEM's "OO", a final ACK) are often still queued when it ends.
    constexpr int STEP_MS = 50;
    client_ = nullptr; // no notifications from a line being destroyed
    if (by_ns == 0) by_ns = host_clock_ns() + DRAIN_LIMIT_NS;
    while (tx_queued() > 0) {
        // Waiting helps only after `again`: ok means the queue is empty, closed that nobody will
        // take the rest. The clock is checked after the write, so even a deadline already past
        // gets one attempt.
        if (flush_tx(fd) != IoResult::again || host_clock_ns() >= by_ns) break;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, STEP_MS);
    }
}

// "[::1]:23" gives "::1" and "23"; the brackets are stripped. An empty host or port fails, though
// the outputs may have been changed by then.
bool split_host_port(const std::string& text, std::string& host, std::string& port) {
    if (!text.empty() && text[0] == '[') {
        auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon splits, so an unbracketed "::1:23" still yields "::1" and "23".
        auto colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    return !host.empty() && !port.empty();
}

} // namespace pc::lines
