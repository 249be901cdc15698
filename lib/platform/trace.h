// trace.h - the line trace file: what crossed the serial side of the UARTs, as text.
//
// A TraceFile collects the records of one or more ports (the trace line of lines.h feeds it)
// and writes them in large pieces. The format, one record a line (docs/TRACE.md):
//
//   # vqtrace 1 ...                                   comments start with '#'
//   TIME PORT tx|rx N HH HH ... |ASCII| [+STEP|~SPAN]  N bytes (1..16) in one direction
//   TIME PORT EVENT ...                                a line event (open, speed, dtr on, ...)
//
// TIME is machine time in seconds with nine decimals; a byte run's TIME is that of its first
// byte. With +STEP byte k of the run (from 0) crossed at exactly TIME + k * STEP nanoseconds;
// with ~SPAN the bytes came unevenly, the last at TIME + SPAN. Bytes join a run while they keep
// the port and direction and come at most `max_step_ns` apart; with `even` (timed pacing, where
// the spacing is the wire's) only while the spacing stays the same, so every time is exact.
//
// Nothing is written per byte: records gather in memory and go out when a good piece waits,
// when the owner flushes (the trace line does so from the machine's poll set at most every
// FLUSH_INTERVAL_NS of host time, also while the machine waits), at the end of the file, and at
// every program end through the DOS restore functions (dos_abort included).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pc {

enum class TraceDirection : std::uint8_t { tx, rx };

class TraceFile {
  public:
    static constexpr std::size_t RUN_BYTES = 16;
    static constexpr std::size_t FLUSH_BYTES = 64 * 1024;
    static constexpr std::uint64_t FLUSH_INTERVAL_NS = 100'000'000;

    // Creates or empties `path`; a file already open as another port's trace (the same file,
    // by device and inode) is shared, and a regular file another program holds as its trace
    // (an advisory lock) is refused. `setting` ("VQ_TRACE1") names it in messages. On failure
    // returns nullptr with `error` set to the reason.
    static std::shared_ptr<TraceFile> open(const std::string& setting, const std::string& path,
                                           std::string& error);
    // Writes what every open trace file holds (the program is ending).
    static void flush_all();

    TraceFile(std::string setting, std::string path, int fd);
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // A byte that crossed the line of COMn (0: a line of no port).
    void byte(std::uint64_t time_ns, int com, TraceDirection direction, std::uint8_t value,
              std::uint64_t max_step_ns, bool even);
    // A line event: `text` is the record after the port ("speed 9600 8N1", "dcd off").
    void event(std::uint64_t time_ns, int com, std::string_view text);
    // Writes everything recorded so far.
    void flush();

    // Periodic flushing from a poll set: before the poll, writes when the last write is
    // FLUSH_INTERVAL_NS old, else adds a timer that wakes the poll by then; after it, writes
    // when the timer fired. Only for the real clock (the timer follows host time).
    void prepare_poll(std::vector<pollfd>& fds);
    void handle_poll(std::span<const pollfd> fds);

    const std::string& path() const { return path_; }

  private:
    struct Run {
        bool active = false;
        int com = 0;
        TraceDirection direction = TraceDirection::tx;
        std::uint64_t start_ns = 0;
        std::uint64_t step_ns = 0;
        std::uint64_t last_ns = 0;
        bool uneven = false;
        std::size_t count = 0;
        std::array<std::uint8_t, RUN_BYTES> bytes{};
    };

    void begin_record(std::uint64_t time_ns, int com);
    void end_run();
    bool dirty() const { return run_.active || !buffer_.empty(); }
    void write_out();
    void fail(int error_number);

    std::string setting_;
    std::string path_;
    int fd_ = -1;
    bool pipe_ = false; // a pipe or socket: a reader that went away must not raise SIGPIPE
    bool failed_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::string buffer_;
    Run run_;
    std::uint64_t last_write_ns_ = 0; // host monotonic time of the last write
    int timer_fd_ = -1;
    std::uint64_t timer_at_ns_ = 0; // when the armed timer fires (0: not armed)
};

} // namespace pc
