// trace.cpp - the line trace file: record formatting, sharing between ports, buffered writes.
#include "trace.h"

#include "dos.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace pc {

namespace {

// The open trace files, for sharing one file between ports and for the flush at program end.
// Never destroyed, so that the restore functions that run at exit still find it.
std::vector<std::weak_ptr<TraceFile>>& open_files() {
    // Weak references, so the list does not keep a file open: it closes when the last port sharing
    // it lets go.
    static auto* files = new std::vector<std::weak_ptr<TraceFile>>;
    return *files;
}

bool flush_registered = false;

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Digits are produced lowest first into digits[] and appended in reverse; 24 places hold the 20
// digits of the largest 64-bit value. The width is a minimum: 42 with width 5 gets three fill
// characters, a longer number is not cut, and 0 still prints one digit.
void append_unsigned(std::string& out, std::uint64_t value, int width, char fill) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int i = n; i < width; ++i) out.push_back(fill);
    while (n > 0) out.push_back(digits[--n]);
}

std::string opening_comment() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", &local);
    return std::string("# vqtrace 1: TIME (machine seconds) PORT, then tx|rx N HH... |ASCII| "
                       "[+STEP|~SPAN ns] or an event (docs/TRACE.md)\n# opened ") +
           stamp + "\n";
}

// A write that a reader gone away answers with EPIPE, not with SIGPIPE (which would end the
// program): the signal is held for the call and a pending one taken back.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending before the call is not ours to take back, so the drain below is
    // skipped then.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    const ssize_t n = ::write(fd, data, size);
    const int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return n;
}

} // namespace

std::shared_ptr<TraceFile> TraceFile::open(const std::string& setting, const std::string& path,
                                           std::string& error) {
    struct stat st {};
    // Files are matched by device and inode, so two spellings of one path share a TraceFile. This
    // has to come before the flock() below: a second open() in this process would collide with its
    // own lock and be reported as another program's.
    if (::stat(path.c_str(), &st) == 0) {
        for (const std::weak_ptr<TraceFile>& weak : open_files()) {
            std::shared_ptr<TraceFile> file = weak.lock();
            if (file && file->device_ == st.st_dev && file->inode_ == st.st_ino) return file;
        }
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    // A file another program is tracing into is left alone: two traces in one file would cut
    // each other up (one VQ_TRACE exported for two programs). It is emptied only once held.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // The lock belongs to the open descriptor and lasts until that is closed; ftruncate() runs
        // only if the lock was obtained.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd, 0) != 0) {
            error = errno == EWOULDBLOCK ? "already the trace file of another program"
                                         : std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
    }
    auto file = std::make_shared<TraceFile>(setting, path, fd);
    auto& files = open_files();
    std::erase_if(files, [](const std::weak_ptr<TraceFile>& weak) { return weak.expired(); });
    files.push_back(file);
    if (!flush_registered) {
        flush_registered = true;
        dos_atrestore(&TraceFile::flush_all);
    }
    return file;
}

void TraceFile::flush_all() {
    for (const std::weak_ptr<TraceFile>& weak : open_files()) {
        if (std::shared_ptr<TraceFile> file = weak.lock()) file->flush();
    }
}

TraceFile::TraceFile(std::string setting, std::string path, int fd)
    : setting_(std::move(setting)), path_(std::move(path)), fd_(fd) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
        pipe_ = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    }
    buffer_.reserve(FLUSH_BYTES + 256);
    buffer_ += opening_comment();
    last_write_ns_ = monotonic_ns();
}

TraceFile::~TraceFile() {
    flush();
    if (timer_fd_ >= 0) ::close(timer_fd_);
    if (fd_ >= 0) ::close(fd_);
}

// Writes seconds and nanoseconds as two integers, so nothing is rounded: 1,000,000,005 ns gives
// 1.000000005, the seconds padded with spaces to five places and the fraction with zeros to nine.
void TraceFile::begin_record(std::uint64_t time_ns, int com) {
    append_unsigned(buffer_, time_ns / 1'000'000'000ULL, 5, ' ');
    buffer_.push_back('.');
    append_unsigned(buffer_, time_ns % 1'000'000'000ULL, 9, '0');
    if (com >= 1 && com <= 4) {
        buffer_ += " COM";
        buffer_.push_back(static_cast<char>('0' + com));
        buffer_.push_back(' ');
    } else {
        buffer_ += " line ";
    }
}

void TraceFile::byte(std::uint64_t time_ns, int com, TraceDirection direction, std::uint8_t value,
                     std::uint64_t max_step_ns, bool even) {
    Run& run = run_;
    // The time_ns >= last_ns test has to come before the subtraction: the times are unsigned, and
    // an earlier time would wrap to a huge step. A byte that fails here starts a new run.
    if (run.active && run.com == com && run.direction == direction && run.count < RUN_BYTES &&
        time_ns >= run.last_ns && time_ns - run.last_ns <= max_step_ns) {
        const std::uint64_t step = time_ns - run.last_ns;
        // The second byte sets the step that later ones are measured against. Take bytes at 0,
        // 100, 200 and 350 ns, all within max_step_ns: with even set, the one at 350 opens a new
        // run; otherwise it joins, and the run is uneven from then on.
        const bool same_step = run.count == 1 || (!run.uneven && step == run.step_ns);
        if (same_step || !even) {
            if (run.count == 1) run.step_ns = step;
            run.uneven = !same_step || run.uneven;
            run.last_ns = time_ns;
            run.bytes[run.count++] = value;
            return;
        }
    }
    end_run();
    run.active = true;
    run.com = com;
    run.direction = direction;
    run.start_ns = run.last_ns = time_ns;
    run.step_ns = 0;
    run.uneven = false;
    run.count = 1;
    run.bytes[0] = value;
}

void TraceFile::end_run() {
    Run& run = run_;
    if (!run.active) return;
    run.active = false;
    begin_record(run.start_ns, run.com);
    buffer_ += run.direction == TraceDirection::tx ? "tx " : "rx ";
    append_unsigned(buffer_, run.count, 2, ' ');
    // Goes over all RUN_BYTES places, blanks included, so the ASCII column starts at the same
    // offset in short and full records.
    for (std::size_t i = 0; i < RUN_BYTES; ++i) {
        buffer_.push_back(' ');
        if (i < run.count) {
            buffer_.push_back(HEX_DIGITS[run.bytes[i] >> 4]);
            buffer_.push_back(HEX_DIGITS[run.bytes[i] & 15]);
        } else {
            buffer_ += "  ";
        }
    }
    buffer_ += "  |";
    for (std::size_t i = 0; i < run.count; ++i) {
        const std::uint8_t c = run.bytes[i];
        buffer_.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
    }
    buffer_.push_back('|');
    // An uneven run has no single step, so it shows the span from first to last byte: times 0,
    // 100, 200, 350 give ~350, while 0, 100, 200 give +100. A lone byte gets neither.
    if (run.uneven) {
        buffer_ += " ~";
        append_unsigned(buffer_, run.last_ns - run.start_ns, 0, ' ');
    } else if (run.count > 1) {
        buffer_ += " +";
        append_unsigned(buffer_, run.step_ns, 0, ' ');
    }
    buffer_.push_back('\n');
    if (buffer_.size() >= FLUSH_BYTES) write_out();
}

void TraceFile::event(std::uint64_t time_ns, int com, std::string_view text) {
    // The open run holds earlier bytes that are not in buffer_ yet; closing it first keeps the
    // records in order of arrival.
    end_run();
    begin_record(time_ns, com);
    buffer_ += text;
    buffer_.push_back('\n');
    if (buffer_.size() >= FLUSH_BYTES) write_out();
}

void TraceFile::flush() {
    end_run();
    write_out();
}

void TraceFile::write_out() {
    last_write_ns_ = monotonic_ns();
    if (failed_ || fd_ < 0) {
        buffer_.clear();
        return;
    }
    const char* p = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0) {
        const ssize_t n = pipe_ ? write_without_sigpipe(fd_, p, left) : ::write(fd_, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd_, POLLOUT, 0}; // somebody made it non-blocking: wait for room
            ::poll(&pfd, 1, -1);
        } else {
            // A return of 0 sets no errno, so it is reported as a full disk.
            fail(n < 0 ? errno : ENOSPC);
            break;
        }
    }
    buffer_.clear();
}

// A trace that cannot be written is given up, said once; the transfer itself goes on.
void TraceFile::fail(int error_number) {
    // From here on write_out() discards what has been buffered, so buffer_ does not keep growing
    // while the ports go on tracing.
    failed_ = true;
    const std::string message =
        setting_ + "=" + path_ + ": " + std::strerror(error_number) + "; tracing stopped\n";
    dos_stderr_write(message.data(), message.size());
}

// Meant to run before a wait: it either writes at once because the interval has run out, or adds a
// timer to the poll set so that a quiet line still gets its records written in time.
void TraceFile::prepare_poll(std::vector<pollfd>& fds) {
    if (!dirty() || failed_) return;
    const std::uint64_t now = monotonic_ns();
    const std::uint64_t due = last_write_ns_ + FLUSH_INTERVAL_NS;
    if (now >= due) {
        flush();
        return;
    }
    // Created on first need and then kept. The clock must be the one monotonic_ns() reads, because
    // due is passed as an absolute time.
    if (timer_fd_ < 0) timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd_ < 0) {
        flush(); // no timer: write now rather than hold records while the machine waits
        return;
    }
    // Armed again only when the due time has moved, which saves a system call on passes with no
    // write in between.
    if (timer_at_ns_ != due) {
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(due / 1'000'000'000ULL);
        spec.it_value.tv_nsec = static_cast<long>(due % 1'000'000'000ULL);
        ::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
        timer_at_ns_ = due;
    }
    // Several ports may share this file; one entry serves them all.
    const bool listed =
        std::any_of(fds.begin(), fds.end(), [this](const pollfd& p) { return p.fd == timer_fd_; });
    if (!listed) fds.push_back(pollfd{timer_fd_, POLLIN, 0});
}

void TraceFile::handle_poll(std::span<const pollfd> fds) {
    for (const pollfd& p : fds) {
        // The timer_fd_ < 0 test matters because a poll list may carry entries with fd -1, which
        // would otherwise match a timer not yet created.
        if (p.fd != timer_fd_ || timer_fd_ < 0 || !(p.revents & POLLIN)) continue;
        std::uint64_t expirations = 0;
        // Reading clears the expiry; left unread, the descriptor would stay readable and the next
        // poll would return at once. It is non-blocking, so if another port's pass has already
        // read it, this returns without waiting.
        [[maybe_unused]] const ssize_t n = ::read(timer_fd_, &expirations, sizeof expirations);
        // The timer fires once, so forgetting its time makes prepare_poll() arm it again for the
        // next records.
        timer_at_ns_ = 0;
        flush();
    }
}

} // namespace pc
