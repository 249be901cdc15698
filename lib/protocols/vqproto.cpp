// vqproto.cpp - the protocol control block, the status and abort callbacks, the one-character
// wait shared by every protocol, DOS date conversion and the file-information block.
#include "vqproto.h"

#include "dos.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

STATFUNC vqp_status = dummystatus;
ABORTFUNC vqp_abort = dummyabort;

void dummystatus(std::int16_t, std::int32_t, void*) {}
std::int16_t dummyabort() {
    return 0;
}

PROTO* vqp_alloc(std::uint16_t port) {
    if (ports[(port - 1) & 15] == nullptr) return nullptr;
    auto* p = static_cast<PROTO*>(dos_malloc(sizeof(PROTO)));
    if (p == nullptr) return nullptr;
    auto* buff = static_cast<std::uint8_t*>(dos_malloc(VQP_BUFFSIZE));
    if (buff == nullptr) {
        dos_free(p);
        return nullptr;
    }
    std::memset(p, 0, sizeof(PROTO));
    std::memset(buff, 0, VQP_BUFFSIZE);
    p->port = port;
    p->init = 1;
    p->timeout = 1;
    p->buff = buff;
    p->handle = -1;
    p->crcmode = 1;
    return p;
}

void vqp_free(PROTO* p) {
    if (p == nullptr) return;
    dos_free(p->buff);
    dos_free(p);
}

int vqp_setproto(PROTO* p, std::uint8_t code, std::int16_t crc) {
    switch (code) {
    case VQP_XMODEM:
    case VQP_XMODEM1K:
        p->protocol = code;
        p->crcmode = crc != 0 ? 1 : 0;
        p->handshake[0] = crc != 0 ? 'C' : NAK;
        p->init = 1;
        p->rec = 1;
        p->errors = 0;
        return 0;
    case VQP_YMODEM:
    case VQP_WXMODEM:
        p->rec = 1;
        p->sentblks = 0;
        p->ackblks = 0;
        [[fallthrough]];
    case VQP_ZMODEM:
        p->errors = 0;
        p->handshake[0] = 'C';
        p->crcmode = 1;
        p->protocol = code;
        p->init = 1;
        return 0;
    default:
        return -1;
    }
}

namespace {
// The timer comes first, also before the first poll; a waiting character is taken only after
// the abort and signal tests of the same pass. A pass that found nothing gives the CPU away.
// A timer just set cannot have run out (a second is 18 ticks): when a character is already
// waiting, the first pass tests no timer, which spares a stream's every character the two
// readings of the tick count. `set` starts the timer; `time_first` asks for it before the first
// pass (a timer that may already have run out, or no time at all).
template <typename SetTimer>
int wait_char(std::uint16_t port, std::uint8_t sigmask, bool time_first, SetTimer set) {
    TIMER timer;
    bool timer_set = time_first || vq_icnt(port) <= 0;
    if (timer_set) set(timer);
    for (;;) {
        if (timer_set && check_timer(timer)) {
            _vq_error = VQ_ETIMEOUT;
            return -1;
        }
        if (vqp_abort() != 0) {
            _vq_error = VQ_EABORT;
            return -1;
        }
        if (sigmask != 0 && (sigmask & vq_mstat(port)) == 0) {
            _vq_error = VQ_ESIGNAL;
            return -1;
        }
        const int c = vq_get(port);
        if (c >= 0) {
            _vq_error = VQ_OK;
            return c;
        }
        if (!timer_set) { // the abort callback took it
            set(timer);
            timer_set = true;
        }
        idle();
    }
}
} // namespace

int pwait(std::uint16_t port, std::int16_t seconds, std::uint8_t sigmask) {
    return wait_char(port, sigmask, seconds <= 0,
                     [seconds](TIMER& timer) { newtimer_s(&timer, seconds); });
}

int _pwait_ticks(std::uint16_t port, std::int32_t ticks, std::uint8_t sigmask) {
    return wait_char(port, sigmask, ticks <= 0, [ticks](TIMER& timer) { newtimer(&timer, ticks); });
}

int _pwait_timer(std::uint16_t port, const TIMER& deadline, std::uint8_t sigmask) {
    return wait_char(port, sigmask, true, [&deadline](TIMER& timer) { timer = deadline; });
}

// A whole 1K block at 300 bit/s leaves in about 35 seconds; 60 seconds covers that and still
// ends a transfer whose transmitter is held for good by flow control.
int vqp_drain(PROTO* p) {
    return vqp_drain_to(p, 0);
}

int vqp_drain_to(PROTO* p, int left) {
    TIMER timer;
    newtimer_s(&timer, 60);
    for (;;) {
        if (vq_ocnt(p->port) <= left) return 0; // drained, or the port is gone
        if (check_timer(timer)) {
            _vq_error = VQ_ETIMEOUT;
            return -1;
        }
        if (vqp_abort() != 0) {
            _vq_error = VQ_EABORT;
            return -1;
        }
        // A long block still going out need not wake the wait for each character.
        if (vq_ocnt(p->port) - left >= IDLE_OUTPUT_CHARS)
            idle_for_output();
        else
            idle();
    }
}

void vqp_cancel(PROTO* p) {
    for (int i = 0; i < 3; ++i) vq_put(p->port, CAN);
    p->init = 1;
}

void vqp_cancel_rx(PROTO* p) {
    vqp_cancel(p);
    vq_purge(p->port);
}

namespace {
// A line that takes nothing for this long holds its bytes for good (flow control): they are
// dropped so that the cancel can still end.
constexpr std::int16_t CANCEL_STALL_SECONDS = 2;
// Before the CANs, the line is let go quiet this long (five ticks, about 0.27 s) after the
// ring has emptied: the UART's FIFO still sends, the receiver answers the block, and lrzsz's
// receivers empty their input right behind each answer they write.
constexpr std::int32_t CANCEL_QUIET_TICKS = 5;
constexpr std::int16_t CANCEL_ANSWER_SECONDS = 1;
constexpr int CANCEL_BURST = 8;
constexpr int CANCEL_BURSTS = 3;

// Waits, without polling the abort key (the user has already asked to stop), until the
// transmit ring is empty, as long as the line keeps taking bytes.
void wait_sent(std::uint16_t port) {
    TIMER stall;
    newtimer_s(&stall, CANCEL_STALL_SECONDS);
    for (int left = vq_ocnt(port); left > 0; left = vq_ocnt(port)) {
        idle();
        const int now = vq_ocnt(port);
        if (now < left) newtimer_s(&stall, CANCEL_STALL_SECONDS);
        if (check_timer(stall)) {
            vq_tflush(port);
            return;
        }
    }
}

// Takes what the receiver sends until it has been quiet for CANCEL_QUIET_TICKS, or `seconds`
// have passed. Returns the last byte taken, -1 when none came.
int settle(std::uint16_t port, std::int16_t seconds) {
    TIMER limit, quiet;
    newtimer_s(&limit, seconds);
    newtimer(&quiet, CANCEL_QUIET_TICKS);
    int last = -1;
    while (!check_timer(limit) && !check_timer(quiet)) {
        const int c = vq_get(port);
        if (c < 0) {
            idle();
            continue;
        }
        last = c;
        newtimer(&quiet, CANCEL_QUIET_TICKS);
    }
    return last;
}

// True when the receiver says anything within CANCEL_ANSWER_SECONDS, other than a CAN of its
// own (which means it has stopped too).
bool still_talking(std::uint16_t port) {
    TIMER limit;
    newtimer_s(&limit, CANCEL_ANSWER_SECONDS);
    while (!check_timer(limit)) {
        const int c = vq_get(port);
        if (c == CAN) return false;
        if (c >= 0) return true;
        idle();
    }
    return false;
}
} // namespace

void vqp_cancel_tx(PROTO* p) {
    const std::uint16_t port = p->port;
    // CANs queued behind a block are read as part of it (and then dropped with the input the
    // receiver empties after answering): first the block leaves and is answered.
    wait_sent(port);
    settle(port, CANCEL_ANSWER_SECONDS);
    for (int burst = 0; burst < CANCEL_BURSTS; ++burst) {
        for (int i = 0; i < CANCEL_BURST; ++i) vq_put(port, CAN);
        wait_sent(port);
        // A receiver that goes on asking or answering has not seen them.
        if (!still_talking(port)) break;
        settle(port, CANCEL_ANSWER_SECONDS);
    }
    vq_purge(port);
    p->init = 1;
}

// ---- names from the line ----

int vq_safe_name(const char* received, char* out, std::size_t size) {
    if (received == nullptr || out == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    const char* base = received;
    for (const char* s = received; *s != '\0'; ++s)
        if (*s == '/' || *s == '\\') base = s + 1;
    const std::size_t n = std::strlen(base);
    if (n == 0 || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) {
        errno = EINVAL;
        return -1;
    }
    if (n + 1 > size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(out, base, n + 1);
    return static_cast<int>(n);
}

// ---- the files of the batch in progress ----

namespace {
std::vector<dos_fileid_t> batch_files;
} // namespace

void vq_batch_start() {
    batch_files.clear();
}

void vq_batch_remember(int handle) {
    dos_fileid_t id{};
    if (dos_fileid(handle, &id) == 0) batch_files.push_back(id);
}

int vq_batch_has(int handle) {
    dos_fileid_t id{};
    if (dos_fileid(handle, &id) != 0) return 0;
    return std::find(batch_files.begin(), batch_files.end(), id) != batch_files.end() ? 1 : 0;
}

// ---- dates ----

namespace {
constexpr std::uint32_t SECS_PER_DAY = 86400;
const std::uint32_t year_seconds[2] = {365 * SECS_PER_DAY, 366 * SECS_PER_DAY};
// February is rewritten for the year being converted before each month loop.
std::uint32_t month_seconds[12] = {31 * SECS_PER_DAY, 28 * SECS_PER_DAY, 31 * SECS_PER_DAY,
                                   30 * SECS_PER_DAY, 31 * SECS_PER_DAY, 30 * SECS_PER_DAY,
                                   31 * SECS_PER_DAY, 31 * SECS_PER_DAY, 30 * SECS_PER_DAY,
                                   31 * SECS_PER_DAY, 30 * SECS_PER_DAY, 31 * SECS_PER_DAY};

void set_february(int year) {
    month_seconds[1] = (isleap(year) != 0 ? 29 : 28) * SECS_PER_DAY;
}
} // namespace

int isleap(int year) {
    return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 1 : 0;
}

void secstodate(std::uint32_t secs, std::int16_t baseyear, DOSSTAMP* stamp) {
    int year = baseyear;
    while (secs >= year_seconds[isleap(year)]) {
        secs -= year_seconds[isleap(year)];
        ++year;
    }
    set_february(year);
    unsigned month = 1;
    while (month < 12 && secs >= month_seconds[month - 1]) {
        secs -= month_seconds[month - 1];
        ++month;
    }
    const std::uint32_t day = secs / SECS_PER_DAY + 1;
    secs %= SECS_PER_DAY;
    const std::uint32_t hours = secs / 3600;
    secs %= 3600;
    const std::uint32_t minutes = secs / 60;
    const std::uint32_t seconds = secs % 60;
    // The year field has 7 bits: years before 1980 wrap (1970 is stored as 118).
    const auto yearfield = static_cast<std::uint32_t>(year - 1980) & 0x7F;
    stamp->date = static_cast<std::uint16_t>((yearfield << 9) | (month << 5) | day);
    stamp->time = static_cast<std::uint16_t>((hours << 11) | (minutes << 5) | (seconds / 2));
}

std::uint32_t datetosecs(const DOSSTAMP* stamp, std::uint16_t baseyear) {
    const int year = (stamp->date >> 9) + 1980;
    const unsigned month = (stamp->date >> 5) & 0x0F;
    const std::uint32_t day = stamp->date & 0x1F;
    const std::uint32_t hours = stamp->time >> 11;
    const std::uint32_t minutes = (stamp->time >> 5) & 0x3F;
    const std::uint32_t seconds = (stamp->time & 0x1F) * 2u;
    std::uint32_t sum = 0;
    for (int y = baseyear; y < year; ++y) sum += year_seconds[isleap(y)];
    set_february(year);
    for (unsigned m = 1; m < month && m <= 12; ++m) sum += month_seconds[m - 1];
    // 32-bit throughout: hours from 19 on overflow a 16-bit product.
    sum += (day - 1) * SECS_PER_DAY + hours * 3600 + minutes * 60 + seconds;
    return sum;
}

// ---- the file-information block ----

namespace {
// The longest block interpretblock reads: a 1K block.
constexpr std::size_t MAX_INFO_READ = 1024;
} // namespace

std::int16_t vq_build_yzheader(int fd, const char* fname, std::uint8_t* buf) {
    std::memset(buf, 0, VQ_INFOBLOCK_SIZE);
    // The name as it is stored, case and all: lower-casing it would make A.DAT and a.dat one
    // file at the receiver. The length comes from the open file itself.
    const char* name = fname;
    for (const char* s = fname; *s != '\0'; ++s)
        if (*s == '/' || *s == '\\') name = s + 1;
    const std::size_t namelen = std::strlen(name);
    const std::int32_t size = dos_filelength(fd);
    if (namelen > VQ_NAME_MAX || size < 0) return -1;
    std::memcpy(buf, name, namelen);
    buf[namelen] = 0;
    std::size_t pos = namelen + 1;
    // Seconds since 1970 UTC, what the receivers on the other side expect.
    DOSSTAMP stamp{};
    std::int64_t secs = 0;
    if (dos_getftime(fd, &stamp.time, &stamp.date) == 0)
        secs = dos_dostounix(stamp.time, stamp.date);
    if (secs < 0) secs = 0;
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%ld %lo ", static_cast<long>(size),
                                static_cast<unsigned long>(static_cast<std::uint32_t>(secs)));
    std::memcpy(buf + pos, text, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    buf[pos] = 0;
    return static_cast<std::int16_t>(pos + 1); // the end NUL
}

namespace {
// Cuts the run of digits below `limit_digit` at `pos`, as the reader of the block does: a NUL
// goes where the run ends, and the read position moves past it. Values saturate.
std::uint32_t take_number(std::uint8_t* block, std::size_t& pos, char limit_digit, unsigned base,
                          std::uint32_t saturate) {
    std::uint64_t value = 0;
    std::size_t end = pos;
    while (end < MAX_INFO_READ && block[end] >= '0' && block[end] <= limit_digit) {
        value = value * base + (block[end] - '0');
        if (value > saturate) value = saturate;
        ++end;
    }
    if (end >= MAX_INFO_READ) {
        pos = MAX_INFO_READ;
        return static_cast<std::uint32_t>(value);
    }
    block[end] = 0;
    pos = end + 1;
    return static_cast<std::uint32_t>(value);
}
} // namespace

void interpretblock(std::uint8_t* block, FILEINFO* fi) {
    std::memset(fi, 0, sizeof(FILEINFO));
    std::size_t len = 0;
    while (len < MAX_INFO_READ && block[len] != 0) ++len;
    std::size_t base = 0;
    for (std::size_t i = 0; i < len; ++i)
        if (block[i] == '/' || block[i] == '\\') base = i + 1;
    std::size_t n = len - base;
    if (n > VQ_NAME_MAX) {
        n = VQ_NAME_MAX;
        fi->namelong = 1;
    }
    std::memcpy(fi->name, block + base, n);
    fi->name[n] = '\0';
    std::size_t pos = len + 1;
    std::uint32_t secs = 0;
    if (pos < MAX_INFO_READ) {
        fi->length = static_cast<std::int32_t>(take_number(block, pos, '9', 10, 0x7FFFFFFF));
        if (pos < MAX_INFO_READ) secs = take_number(block, pos, '7', 8, 0xFFFFFFFF);
    }
    // The block carries UTC; the stamp is local time, clamped to what a DOS date holds.
    dos_unixtodos(secs, &fi->stamp.time, &fi->stamp.date);
}
