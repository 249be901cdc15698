// hostkbd.cpp - decoding the host terminal's bytes into PC keys, and pressing them.

#include "hostkbd.h"

#include "bios.h"
#include "dos.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <termios.h>
#include <unistd.h>

namespace pc {

namespace {

// ---- PC key codes ----
namespace key {
inline constexpr std::uint16_t ESC = 0x011B;
inline constexpr std::uint16_t BACKSPACE = 0x0E08;
inline constexpr std::uint16_t TAB = 0x0F09;
inline constexpr std::uint16_t SHIFT_TAB = 0x0F00;
inline constexpr std::uint16_t ENTER = 0x1C0D;
inline constexpr std::uint16_t CTRL_ENTER = 0x1C0A;
inline constexpr std::uint16_t CTRL_AT = 0x0300;
inline constexpr std::uint16_t UP = 0x4800;
inline constexpr std::uint16_t DOWN = 0x5000;
inline constexpr std::uint16_t LEFT = 0x4B00;
inline constexpr std::uint16_t RIGHT = 0x4D00;
inline constexpr std::uint16_t HOME = 0x4700;
inline constexpr std::uint16_t END = 0x4F00;
inline constexpr std::uint16_t PGUP = 0x4900;
inline constexpr std::uint16_t PGDN = 0x5100;
inline constexpr std::uint16_t INS = 0x5200;
inline constexpr std::uint16_t DEL = 0x5300;
inline constexpr std::uint16_t CTRL_UP = 0x8D00;
inline constexpr std::uint16_t CTRL_DOWN = 0x9100;
inline constexpr std::uint16_t CTRL_LEFT = 0x7300;
inline constexpr std::uint16_t CTRL_RIGHT = 0x7400;
inline constexpr std::uint16_t CTRL_HOME = 0x7700;
inline constexpr std::uint16_t CTRL_END = 0x7500;
inline constexpr std::uint16_t CTRL_PGUP = 0x8400;
inline constexpr std::uint16_t CTRL_PGDN = 0x7600;
inline constexpr std::uint16_t CTRL_INS = 0x9200;
inline constexpr std::uint16_t CTRL_DEL = 0x9300;
inline constexpr std::uint8_t SCAN_F1 = 0x3B;       // F1..F10: 3B..44
inline constexpr std::uint8_t SCAN_SHIFT_F1 = 0x54; // 54..5D
inline constexpr std::uint8_t SCAN_CTRL_F1 = 0x5E;  // 5E..67
inline constexpr std::uint8_t SCAN_ALT_F1 = 0x68;   // 68..71
inline constexpr std::uint8_t SCAN_F11 = 0x85;      // F11, F12: 85, 86 (shift 87, 88; ctrl
                                                    // 89, 8A; alt 8B, 8C)
inline constexpr std::uint8_t SCAN_ALT_1 = 0x78;    // Alt-1..Alt-9, Alt-0: 78..81
inline constexpr std::uint8_t SCAN_ALT_MINUS = 0x82;
inline constexpr std::uint8_t SCAN_ALT_EQUALS = 0x83;
} // namespace key

constexpr std::uint16_t two_code(std::uint8_t scan) {
    return static_cast<std::uint16_t>(scan << 8);
}

// Scan codes of the US keyboard for ASCII 0x20..0x7E (shifted characters share their key's).
constexpr std::array<std::uint8_t, 95> printable_scan = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28, 0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29};

std::uint8_t scan_of(char c) {
    const auto b = static_cast<std::uint8_t>(c);
    return b >= 0x20 && b <= 0x7E ? printable_scan[b - 0x20] : 0;
}

HostKey code(std::uint16_t c) {
    return HostKey{c, false};
}

// A byte typed on its own.
HostKey plain_key(std::uint8_t b) {
    switch (b) {
    case 0x00:
        return code(key::CTRL_AT);
    case 0x08:
    case 0x7F:
        return code(key::BACKSPACE);
    case 0x09:
        return code(key::TAB);
    case 0x0A:
        return code(key::CTRL_ENTER);
    case 0x0D:
        return code(key::ENTER);
    case 0x1B:
        return code(key::ESC);
    case 0x1C:
        return HostKey{0, true}; // Ctrl-\ is this keyboard's Ctrl-Break
    case 0x1D:
        return code(0x1B1D); // Ctrl-]
    case 0x1E:
        return code(0x071E); // Ctrl-^
    case 0x1F:
        return code(0x0C1F); // Ctrl-_
    default:
        break;
    }
    if (b < 0x20) // Ctrl-letter: the letter's key with the control code (Ctrl-C 0x2E03)
        return code(static_cast<std::uint16_t>(scan_of(static_cast<char>('a' + b - 1)) << 8 | b));
    if (b < 0x7F) return code(static_cast<std::uint16_t>(scan_of(static_cast<char>(b)) << 8 | b));
    return code(b); // bytes above ASCII arrive as characters without a key, like Alt-keypad entry
}

// Code page 437 above 0x7F, as Unicode code points.
constexpr std::array<std::uint16_t, 128> cp437_high = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// The code page 437 byte for a code point above ASCII, or 0 when the page has none.
std::uint8_t cp437_byte(std::uint32_t code_point) {
    for (std::size_t i = 0; i < cp437_high.size(); ++i)
        if (cp437_high[i] == code_point) return static_cast<std::uint8_t>(0x80 + i);
    return 0;
}

// Continuation bytes a UTF-8 lead byte announces (0: not a lead byte of a valid character).
int utf8_continuations(std::uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return 1;
    if (b >= 0xE0 && b <= 0xEF) return 2;
    if (b >= 0xF0 && b <= 0xF4) return 3;
    return 0;
}

// ESC then `b`: the Alt combination, if the PC keyboard has one for that key.
bool alt_key(std::uint8_t b, HostKey& out) {
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
        (b != 0 && std::strchr("[];'`\\,./", b) != nullptr)) {
        out = code(two_code(scan_of(static_cast<char>(b))));
        return true;
    }
    if (b >= '1' && b <= '9') {
        out = code(two_code(static_cast<std::uint8_t>(key::SCAN_ALT_1 + (b - '1'))));
        return true;
    }
    if (b == '0' || b == '-' || b == '=') {
        out = code(two_code(b == '0'   ? key::SCAN_ALT_1 + 9
                            : b == '-' ? key::SCAN_ALT_MINUS
                                       : key::SCAN_ALT_EQUALS));
        return true;
    }
    return false;
}

enum class Modifier : std::uint8_t { none, shift, ctrl, alt };

// The xterm modifier parameter (1 + shift 1, alt 2, ctrl 4), strongest PC modifier first.
Modifier modifier_of(int parameter) {
    if (parameter < 2) return Modifier::none;
    const int bits = parameter - 1;
    if (bits & 2) return Modifier::alt;
    if (bits & 4) return Modifier::ctrl;
    return (bits & 1) ? Modifier::shift : Modifier::none;
}

// F1..F12 with a modifier.
HostKey function_key(int number, Modifier mod) {
    if (number >= 11) {
        const int offset = number - 11;
        const int row = mod == Modifier::shift  ? 2
                        : mod == Modifier::ctrl ? 4
                        : mod == Modifier::alt  ? 6
                                                : 0;
        return code(two_code(static_cast<std::uint8_t>(key::SCAN_F11 + row + offset)));
    }
    const std::uint8_t base = mod == Modifier::shift  ? key::SCAN_SHIFT_F1
                              : mod == Modifier::ctrl ? key::SCAN_CTRL_F1
                              : mod == Modifier::alt  ? key::SCAN_ALT_F1
                                                      : key::SCAN_F1;
    return code(two_code(static_cast<std::uint8_t>(base + number - 1)));
}

// Cursor and editing keys by name, plain or with Ctrl (the PC has codes for both).
struct edit_key {
    std::uint16_t plain;
    std::uint16_t ctrl;
};
inline constexpr edit_key EK_UP{key::UP, key::CTRL_UP};
inline constexpr edit_key EK_DOWN{key::DOWN, key::CTRL_DOWN};
inline constexpr edit_key EK_LEFT{key::LEFT, key::CTRL_LEFT};
inline constexpr edit_key EK_RIGHT{key::RIGHT, key::CTRL_RIGHT};
inline constexpr edit_key EK_HOME{key::HOME, key::CTRL_HOME};
inline constexpr edit_key EK_END{key::END, key::CTRL_END};
inline constexpr edit_key EK_PGUP{key::PGUP, key::CTRL_PGUP};
inline constexpr edit_key EK_PGDN{key::PGDN, key::CTRL_PGDN};
inline constexpr edit_key EK_INS{key::INS, key::CTRL_INS};
inline constexpr edit_key EK_DEL{key::DEL, key::CTRL_DEL};

HostKey editing(edit_key k, Modifier mod) {
    return code(mod == Modifier::ctrl ? k.ctrl : k.plain);
}

// Numbers of a CSI parameter string "a;b".
void parse_params(const std::string& params, int& first, int& second) {
    first = 0;
    second = 0;
    int* target = &first;
    for (char c : params) {
        if (c == ';') {
            if (target == &second) break;
            target = &second;
        } else if (c >= '0' && c <= '9') {
            if (*target < 1000) *target = *target * 10 + (c - '0');
        }
    }
}

// Longest escape sequence parameter string worth keeping.
inline constexpr std::size_t MAX_PARAMS = 16;

} // namespace

// ---- KeyDecoder ----

void KeyDecoder::feed(std::uint8_t b, std::vector<HostKey>& out) {
    switch (state_) {
    case State::ground:
        if (b == 0x1B) {
            state_ = State::escape;
        } else if (const int more = utf8_continuations(b); more > 0) {
            state_ = State::utf8;
            utf8_bytes_.assign(1, static_cast<char>(b));
            utf8_missing_ = more;
            utf8_code_ = b & (0x3Fu >> more);
        } else {
            out.push_back(plain_key(b));
        }
        return;
    case State::utf8:
        if ((b & 0xC0) != 0x80) { // not UTF-8 after all: the bytes count as they are
            raw_utf8_bytes(out);
            feed(b, out);
            return;
        }
        utf8_bytes_.push_back(static_cast<char>(b));
        utf8_code_ = utf8_code_ << 6 | (b & 0x3Fu);
        if (--utf8_missing_ > 0) return;
        state_ = State::ground;
        if (const std::uint8_t c = cp437_byte(utf8_code_); c != 0) out.push_back(code(c));
        return;
    case State::escape: {
        state_ = State::ground;
        if (b == '[') {
            state_ = State::csi;
            params_.clear();
            return;
        }
        if (b == 'O') {
            state_ = State::ss3;
            return;
        }
        if (b == 0x1B) { // the first ESC was a key of its own; the second may start something
            out.push_back(code(key::ESC));
            state_ = State::escape;
            return;
        }
        HostKey alt;
        if (alt_key(b, alt)) {
            out.push_back(alt);
            return;
        }
        out.push_back(code(key::ESC));
        feed(b, out);
        return;
    }
    case State::csi:
        if (b == '[' && params_.empty()) { // Linux console: ESC [ [ A..E are F1..F5
            state_ = State::csi_linux;
            return;
        }
        if (b >= 0x30 && b <= 0x3F) {
            if (params_.size() < MAX_PARAMS) params_.push_back(static_cast<char>(b));
            return;
        }
        if (b >= 0x20 && b <= 0x2F) return; // intermediate bytes: none of ours use them
        state_ = State::ground;
        if (b >= 0x40 && b <= 0x7E) {
            finish_csi(b, out);
            return;
        }
        feed(b, out); // a control byte abandons the sequence and counts on its own
        return;
    case State::ss3:
        state_ = State::ground;
        switch (b) {
        case 'A':
            out.push_back(code(key::UP));
            return;
        case 'B':
            out.push_back(code(key::DOWN));
            return;
        case 'C':
            out.push_back(code(key::RIGHT));
            return;
        case 'D':
            out.push_back(code(key::LEFT));
            return;
        case 'H':
            out.push_back(code(key::HOME));
            return;
        case 'F':
            out.push_back(code(key::END));
            return;
        case 'P':
        case 'Q':
        case 'R':
        case 'S':
            out.push_back(function_key(b - 'P' + 1, Modifier::none));
            return;
        case 'M':
            out.push_back(code(key::ENTER));
            return; // keypad Enter
        default:
            break;
        }
        // Keypad in application mode: ESC O p..y are the digits, j..o the operators.
        if (b >= 'j' && b <= 'y') {
            static constexpr char keypad[] = "*+,-./0123456789";
            out.push_back(plain_key(static_cast<std::uint8_t>(keypad[b - 'j'])));
            return;
        }
        if (b < 0x20 || b == 0x7F) feed(b, out);
        return;
    case State::csi_linux:
        state_ = State::ground;
        if (b >= 'A' && b <= 'E')
            out.push_back(function_key(b - 'A' + 1, Modifier::none));
        else if (b < 0x20 || b == 0x7F)
            feed(b, out);
        return;
    }
}

void KeyDecoder::finish_csi(std::uint8_t final_byte, std::vector<HostKey>& out) {
    int first = 0;
    int second = 0;
    parse_params(params_, first, second);
    // "ESC [ 1 ; 5 A": the modifier is the second number; "ESC [ 5 ; 5 ~" likewise.
    const Modifier mod = modifier_of(second);
    switch (final_byte) {
    case 'A':
        out.push_back(editing(EK_UP, mod));
        return;
    case 'B':
        out.push_back(editing(EK_DOWN, mod));
        return;
    case 'C':
        out.push_back(editing(EK_RIGHT, mod));
        return;
    case 'D':
        out.push_back(editing(EK_LEFT, mod));
        return;
    case 'H':
        out.push_back(editing(EK_HOME, mod));
        return;
    case 'F':
        out.push_back(editing(EK_END, mod));
        return;
    case 'Z':
        out.push_back(code(key::SHIFT_TAB));
        return;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
        out.push_back(function_key(final_byte - 'P' + 1, mod));
        return;
    case '~':
        break;
    default:
        return; // a sequence this keyboard has no key for
    }
    switch (first) {
    case 1:
    case 7:
        out.push_back(editing(EK_HOME, mod));
        return;
    case 2:
        out.push_back(editing(EK_INS, mod));
        return;
    case 3:
        out.push_back(editing(EK_DEL, mod));
        return;
    case 4:
    case 8:
        out.push_back(editing(EK_END, mod));
        return;
    case 5:
        out.push_back(editing(EK_PGUP, mod));
        return;
    case 6:
        out.push_back(editing(EK_PGDN, mod));
        return;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
        out.push_back(function_key(first - 10, mod));
        return;
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
        out.push_back(function_key(first - 11, mod));
        return;
    case 23:
    case 24:
        out.push_back(function_key(first - 12, mod));
        return;
    default:
        return;
    }
}

void KeyDecoder::raw_utf8_bytes(std::vector<HostKey>& out) {
    for (char c : utf8_bytes_) out.push_back(plain_key(static_cast<std::uint8_t>(c)));
    utf8_bytes_.clear();
    state_ = State::ground;
}

void KeyDecoder::timeout(std::vector<HostKey>& out) {
    switch (state_) {
    case State::utf8:
        raw_utf8_bytes(out);
        break;
    case State::escape:
        out.push_back(code(key::ESC));
        break;
    // Alt-[ and Alt-O send the first bytes of a sequence: nothing followed, so they were typed.
    case State::csi:
        if (params_.empty()) out.push_back(code(two_code(scan_of('['))));
        break;
    case State::ss3:
        out.push_back(code(two_code(scan_of('O'))));
        break;
    case State::csi_linux:
    case State::ground:
        break;
    }
    state_ = State::ground;
    params_.clear();
}

// ---- HostKeyboard ----

namespace {
// Decoded keys kept before the descriptor is read again: a pipe waits in the kernel instead.
inline constexpr std::size_t QUEUE_LIMIT = 64;
inline constexpr std::size_t READ_CHUNK = 64;
} // namespace

struct HostKeyboard::State {
    State(Machine& m, int descriptor) : machine(m), fd(descriptor) {}

    Machine& machine;
    int fd;
    KeyDecoder decoder;
    std::deque<HostKey> queue;
    EventId feed_event = 0;
    EventId escape_event = 0;
    bool at_end = false;

    // Free slots of the BIOS buffer (one slot always stays empty), read as the hardware sees
    // it, without a bus cycle.
    int bios_free_slots() const {
        const auto word = [this](std::uint16_t off) {
            const std::uint32_t a = (std::uint32_t{bda::SEG} << 4) + off;
            return static_cast<std::uint16_t>(machine.mem_read(a) | machine.mem_read(a + 1) << 8);
        };
        std::uint16_t start = word(bda::KBD_START_PTR);
        std::uint16_t end = word(bda::KBD_END_PTR);
        if (start == 0 || end <= start) {
            start = bda::KBD_BUFFER;
            end = bda::KBD_BUFFER_END;
        }
        const int slots = (end - start) / 2;
        const int used = ((word(bda::KBD_TAIL) - word(bda::KBD_HEAD)) / 2 % slots + slots) % slots;
        return slots - 1 - used;
    }

    // Presses the next key when the BIOS can store it and the CPU will take the interrupt at
    // once; otherwise the poll hook tries again at the next poll point.
    void kick() {
        if (feed_event != 0 || queue.empty()) return;
        if (!machine.interrupt_flag() || bios_free_slots() <= 0) return;
        feed_event = machine.schedule(machine.now_ns(), [this] { feed(); });
    }

    void feed() {
        feed_event = 0;
        if (queue.empty() || !machine.interrupt_flag() || bios_free_slots() <= 0) return;
        const HostKey k = queue.front();
        queue.pop_front();
        if (k.ctrl_break)
            machine.ctrl_break_event();
        else
            machine.key_event(k.code);
        kick();
    }

    void decoded(std::vector<HostKey>& keys) {
        for (const HostKey& k : keys) queue.push_back(k);
        keys.clear();
        kick();
    }

    void escape_timeout() {
        escape_event = 0;
        std::vector<HostKey> keys;
        decoder.timeout(keys);
        decoded(keys);
    }

    void read_input() {
        std::array<std::uint8_t, READ_CHUNK> bytes{};
        const ssize_t n = ::read(fd, bytes.data(), bytes.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
        std::vector<HostKey> keys;
        if (escape_event != 0) {
            machine.cancel(escape_event);
            escape_event = 0;
        }
        if (n <= 0) { // end of input (or a descriptor that fails): no more keys
            at_end = true;
            decoder.timeout(keys);
            decoded(keys);
            return;
        }
        for (ssize_t i = 0; i < n; ++i) decoder.feed(bytes[static_cast<std::size_t>(i)], keys);
        if (decoder.pending())
            escape_event =
                machine.schedule(machine.now_ns() + ESCAPE_DELAY_NS, [this] { escape_timeout(); });
        decoded(keys);
    }
};

HostKeyboard::HostKeyboard(Machine& machine, int fd)
    : state_(std::make_shared<State>(machine, fd)) {
    machine.add_host_source(this);
    std::weak_ptr<State> weak = state_;
    machine.add_poll_hook([weak] {
        if (auto s = weak.lock()) s->kick();
    });
}

HostKeyboard::~HostKeyboard() {
    Machine& m = state_->machine;
    m.remove_host_source(this);
    if (state_->feed_event != 0) m.cancel(state_->feed_event);
    if (state_->escape_event != 0) m.cancel(state_->escape_event);
}

bool HostKeyboard::at_end() const {
    return state_->at_end;
}

std::size_t HostKeyboard::keys_waiting() const {
    return state_->queue.size();
}

void HostKeyboard::prepare_poll(std::vector<pollfd>& fds) {
    if (state_->at_end || state_->queue.size() >= QUEUE_LIMIT) return;
    fds.push_back(pollfd{state_->fd, POLLIN, 0});
}

void HostKeyboard::handle_poll(std::span<const pollfd> fds) {
    if (fds.empty() || (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return;
    state_->read_input();
}

// ---- the program's keyboard on standard input ----

namespace {
termios saved_termios{};
volatile bool terminal_changed = false;
bool restore_registered = false;
HostKeyboard* program_keyboard = nullptr;

void restore_for_exit() {
    restore_host_terminal();
}

// Raw-ish input for the run: every key byte arrives at once and unchanged; output is untouched,
// so lines printed by the utilities look as usual.
void enter_raw_input() {
    termios t{};
    if (::tcgetattr(STDIN_FILENO, &t) != 0) return;
    saved_termios = t;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (!restore_registered) {
        restore_registered = true;
        dos_atrestore(restore_for_exit);
    }
    int rc;
    do rc = ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) terminal_changed = true;
}
} // namespace

HostKeyboard* program_host_keyboard() {
    return program_keyboard;
}

void restore_host_terminal() {
    if (!terminal_changed) return;
    terminal_changed = false;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
}

void attach_host_keyboard(Machine& machine) {
    if (::isatty(STDIN_FILENO)) {
        // A background job must leave the terminal alone: both tcsetattr and read would stop it.
        // (A terminal that is not the controlling one has no foreground group and is safe.)
        const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
        if (foreground >= 0 && foreground != ::getpgrp()) return;
        if (!terminal_changed) enter_raw_input();
    } else if (errno == EBADF) {
        return; // no standard input at all
    }
    // Never destroyed: the program machine may go in any order at exit. A later program machine
    // (after destroy_program_machine) gets a keyboard of its own.
    program_keyboard = new HostKeyboard(machine, STDIN_FILENO);
}

} // namespace pc
