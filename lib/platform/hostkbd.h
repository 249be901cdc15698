// hostkbd.h - the host terminal as the PC keyboard.
//
// KeyDecoder turns the bytes a terminal sends into PC key codes (scan << 8 | character):
// printable ASCII and control characters with their scan codes, cursor and editing keys and
// F1..F12 from the usual escape sequences (char 0, so they read as two-code keys), Alt-letter as
// ESC followed by the letter, and a lone ESC once no byte follows within ESCAPE_DELAY_NS.
// Ctrl-Break has no byte of its own on a terminal: it is typed as Ctrl-\ (0x1C). A UTF-8
// character that code page 437 has arrives as that byte (char only, as Alt-keypad entry gives
// it); other characters are dropped, and bytes that are not UTF-8 arrive as they are.
//
// HostKeyboard reads a descriptor (standard input for programs, a pipe in tests) whenever it is
// readable, decodes it, and presses the keys on the machine's keyboard controller (IRQ 1) one at
// a time while the BIOS buffer has room, so that piped input is not dropped by a full buffer.
// End of input means no more keys. The machine must outlive the keyboard.
#pragma once

#include "machine.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pc {

// How long an ESC waits for the rest of an escape sequence or an Alt letter (machine time).
inline constexpr std::uint64_t ESCAPE_DELAY_NS = 30'000'000;

struct HostKey {
    std::uint16_t code = 0;  // scan << 8 | character
    bool ctrl_break = false; // Ctrl-Break rather than a key code
    bool operator==(const HostKey&) const = default;
};

class KeyDecoder {
  public:
    // One byte from the terminal; completed keys are appended to `out`.
    void feed(std::uint8_t byte, std::vector<HostKey>& out);
    // The escape delay passed without another byte: completes or drops what is pending.
    void timeout(std::vector<HostKey>& out);
    // True while an ESC or an unfinished escape sequence waits for more bytes.
    bool pending() const { return state_ != State::ground; }

  private:
    enum class State : std::uint8_t { ground, escape, csi, ss3, csi_linux, utf8 };
    void raw_utf8_bytes(std::vector<HostKey>& out);
    void finish_csi(std::uint8_t final_byte, std::vector<HostKey>& out);
    State state_ = State::ground;
    std::string params_;
    std::string utf8_bytes_; // the bytes of an unfinished UTF-8 character
    int utf8_missing_ = 0;   // continuation bytes still to come
    std::uint32_t utf8_code_ = 0;
};

class HostKeyboard final : public HostSource {
  public:
    // Reads keys from `fd` (not owned, not closed) for `machine`.
    HostKeyboard(Machine& machine, int fd);
    ~HostKeyboard();
    HostKeyboard(const HostKeyboard&) = delete;
    HostKeyboard& operator=(const HostKeyboard&) = delete;

    bool at_end() const;              // the descriptor reached end of input
    std::size_t keys_waiting() const; // decoded, not yet pressed

    void prepare_poll(std::vector<pollfd>& fds) override;
    void handle_poll(std::span<const pollfd> fds) override;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// The program machine's keyboard: standard input. A terminal in the foreground is put in raw
// input mode for the run (ICANON, ECHO, ISIG, IEXTEN, IXON, ICRNL off; output settings kept) and
// put back at every end; a terminal of a background job is not read at all (reading would stop
// the program); anything else is read as typed keys.
void attach_host_keyboard(Machine& machine);
// The keyboard attach_host_keyboard made last, or null.
HostKeyboard* program_host_keyboard();
// Puts standard input's terminal settings back if they were changed. Only async-signal-safe
// calls, so crash handlers may use it too.
void restore_host_terminal();

} // namespace pc
