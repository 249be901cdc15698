// The host keyboard on the virtual clock: bytes written to a pipe are decoded into PC key codes,
// pressed through the keyboard interrupt and stored by the BIOS; the keyboard services read them
// back, two-code keys as 0 and then the scan code. Ctrl-C and Ctrl-Break that no capture took
// away end the program in order.
#include "dos.h"
#include "hostkbd.h"
#include "machine_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using pc::HostKey;

// Feeds terminal bytes through a pipe into a HostKeyboard and compares the PC key words or
// characters that come out. type() only fills the pipe; machine time has to move, through run() or
// getch_or_none(), before the keys show up. Results are then taken straight from the BIOS ring in
// emulated memory or through the kb_ services. The Ctrl-C tests build their own machine in a child
// process, because the program is expected to end there. The last test drives the decoder alone,
// with no machine or clock.
constexpr std::uint64_t MS = 1'000'000;

struct HostKeyboardTest : ::testing::Test {
    std::unique_ptr<pc::Machine> machine;
    std::unique_ptr<pc::HostKeyboard> keyboard;
    int pipe_fds[2] = {-1, -1};

    void SetUp() override {
        kb_reset();
        machine = std::make_unique<pc::Machine>(pctest::virtual_config());
        ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        keyboard = std::make_unique<pc::HostKeyboard>(*machine, pipe_fds[0]);
    }
    // The keyboard was built on the machine and the pipe's read end, so it goes first, then the
    // machine, and the descriptors last.
    void TearDown() override {
        keyboard.reset();
        machine.reset();
        if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
        if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    }

    void type(const std::string& bytes) {
        ASSERT_EQ(::write(pipe_fds[1], bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    // With the only write end closed, the reader gets the bytes still in the pipe and then end of
    // file. The -1 keeps TearDown from closing the descriptor a second time.
    void end_input() {
        ::close(pipe_fds[1]);
        pipe_fds[1] = -1;
    }
    void run(std::uint64_t ns) { machine->advance(ns); }

    // The offset counts from segment 0x40, so 0x1A reads linear 0x41A and 0x41B, low byte first.
    std::uint16_t bios_word(std::uint16_t off) const {
        const std::uint32_t a = 0x400u + off;
        return static_cast<std::uint16_t>(machine->mem_read(a) | machine->mem_read(a + 1) << 8);
    }
    // Takes every key word out of the BIOS buffer, as the hardware holds them.
    std::vector<std::uint16_t> drain_bios() {
        std::vector<std::uint16_t> words;
        std::uint16_t head = bios_word(0x1A);
        const std::uint16_t tail = bios_word(0x1C);
        while (head != tail) {
            words.push_back(bios_word(head));
            head = static_cast<std::uint16_t>(head + 2);
            // The ring holds 16 words from 0x1E to 0x3D: after the word at 0x3C, head becomes 0x3E
            // and wraps to 0x1E.
            if (head >= 0x3E) head = 0x1E;
        }
        // Head equal to tail means empty. Without this store the next drain would return the same
        // words again.
        machine->mem_write(0x41A, static_cast<std::uint8_t>(tail));
        machine->mem_write(0x41B, static_cast<std::uint8_t>(tail >> 8));
        return words;
    }
    // kb_getch, but -1 instead of waiting for ever when no key comes within a second.
    int getch_or_none() {
        // Waiting on kb_hit first means kb_getch finds something ready; called on an empty buffer
        // it would block the test.
        if (!machine->run_until([] { return kb_hit() != 0; }, 1000 * MS)) return -1;
        return kb_getch();
    }
    // Types the bytes and lets more than the escape delay pass.
    std::vector<std::uint16_t> keys_for(const std::string& bytes) {
        type(bytes);
        run(100 * MS);
        return drain_bios();
    }
};

using Words = std::vector<std::uint16_t>;

// In a key word the high byte is the scan code and the low byte the character: 'a' is 0x1E61, scan
// 0x1E and character 0x61. Keys without a character have a zero low byte, such as 0x4800 for the
// up arrow. Bytes above ASCII come with scan code 0, as in 0x0082.
TEST_F(HostKeyboardTest, BytesAndSequencesBecomePcKeyCodes) {
    struct Case {
        const char* name;
        std::string bytes;
        Words words;
    };
    // Some strings are split in two because a hex escape swallows all hex digits after it: written
    // in one piece, the 'A' after \xc3 would become part of the escape.
    const std::vector<Case> cases = {
        {"letters", "aZ", {0x1E61, 0x2C5A}},
        {"digits and symbols",
         "1!0 -=/?",
         {0x0231, 0x0221, 0x0B30, 0x3920, 0x0C2D, 0x0D3D, 0x352F, 0x353F}},
        {"Enter", "\r", {0x1C0D}},
        {"Tab", "\t", {0x0F09}},
        {"Backspace as DEL", "\x7f", {0x0E08}},
        {"Backspace as BS", "\x08", {0x0E08}},
        {"Ctrl-C", "\x03", {0x2E03}},
        {"Ctrl-A and Ctrl-Z", "\x01\x1a", {0x1E01, 0x2C1A}},
        {"line feed is Ctrl-Enter", "\n", {0x1C0A}},
        {"byte that is not UTF-8", "\x82", {0x0082}},
        {"UTF-8 e acute", "\xc3\xa9", {0x0082}},
        {"UTF-8 light shade", "\xe2\x96\x91", {0x00B0}},
        {"UTF-8 without a code page 437 byte", "\xe2\x82\xacz", {0x2C7A}},
        {"broken UTF-8",
         "\xc3"
         "A",
         {0x00C3, 0x1E41}},
        {"unfinished UTF-8", "\xe2\x96", {0x00E2, 0x0096}},
        {"lone ESC", "\x1b", {0x011B}},
        {"ESC ESC", "\x1b\x1b", {0x011B, 0x011B}},
        {"Alt-X", "\x1bx", {0x2D00}},
        {"Alt-Q", "\x1bq", {0x1000}},
        {"Alt-shifted letter", "\x1bX", {0x2D00}},
        {"Alt-1, Alt-0",
         "\x1b"
         "1\x1b"
         "0",
         {0x7800, 0x8100}},
        {"ESC then a key without Alt form", "\x1b\r", {0x011B, 0x1C0D}},
        {"Alt-O typed alone", "\x1bO", {0x1800}},
        {"Alt-[ typed alone", "\x1b[", {0x1A00}},
        {"arrows CSI", "\x1b[A\x1b[B\x1b[C\x1b[D", {0x4800, 0x5000, 0x4D00, 0x4B00}},
        {"arrows SS3", "\x1bOA\x1bOB\x1bOC\x1bOD", {0x4800, 0x5000, 0x4D00, 0x4B00}},
        {"Home End",
         "\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~",
         {0x4700, 0x4F00, 0x4700, 0x4F00, 0x4700, 0x4F00}},
        {"PgUp PgDn Ins Del", "\x1b[5~\x1b[6~\x1b[2~\x1b[3~", {0x4900, 0x5100, 0x5200, 0x5300}},
        {"F1-F4 SS3", "\x1bOP\x1bOQ\x1bOR\x1bOS", {0x3B00, 0x3C00, 0x3D00, 0x3E00}},
        {"F1-F4 CSI", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~", {0x3B00, 0x3C00, 0x3D00, 0x3E00}},
        {"F5-F10",
         "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~",
         {0x3F00, 0x4000, 0x4100, 0x4200, 0x4300, 0x4400}},
        {"F1-F5 Linux console", "\x1b[[A\x1b[[E", {0x3B00, 0x3F00}},
        {"Ctrl-arrows", "\x1b[1;5C\x1b[1;5D", {0x7400, 0x7300}},
        {"Shift-F1, Alt-F10", "\x1b[1;2P\x1b[21;3~", {0x5400, 0x7100}},
        {"unknown sequence dropped", "\x1b[99~z", {0x2C7A}},
        {"sequence then key", "\x1b[Ax", {0x4800, 0x2D78}},
        {"Ctrl-Break as Ctrl-backslash", "\x1c", {0x0000}},
    };
    // All cases share one keyboard. The pause and drain in keys_for leave the decoder and the ring
    // empty for the next case, and the longest case, 8 words, fits the ring.
    for (const Case& c : cases) EXPECT_EQ(keys_for(c.bytes), c.words) << c.name;
}

TEST_F(HostKeyboardTest, CtrlBackslashIsCtrlBreakWithTheBiosFlag) {
    EXPECT_EQ(keys_for("\x1c"), Words{0x0000});
    // Bit 7 of the byte at 40:71 is the BIOS break flag, set besides the zero word in the buffer.
    EXPECT_NE(machine->mem_read(0x471) & 0x80, 0);
}

TEST_F(HostKeyboardTest, EscapeWaitsTheDelayForAnAltLetterAndNoLonger) {
    // ESC, then 'x' before the delay is over: one Alt-X.
    type("\x1b");
    run(pc::ESCAPE_DELAY_NS / 3);
    // The ESC is held back here: stored already, it could no longer merge with the 'x' into one
    // Alt-X.
    EXPECT_EQ(drain_bios(), Words{});
    type("x");
    run(pc::ESCAPE_DELAY_NS / 3);
    EXPECT_EQ(drain_bios(), Words{0x2D00});
    // A sequence split across reads completes when its rest comes within the delay.
    type("\x1b[1;");
    run(pc::ESCAPE_DELAY_NS / 3);
    type("5D");
    run(pc::ESCAPE_DELAY_NS / 3);
    EXPECT_EQ(drain_bios(), Words{0x7300});
    // ESC, then the delay passes: the ESC arrives alone and 'x' is a letter.
    type("\x1b");
    run(pc::ESCAPE_DELAY_NS + MS);
    EXPECT_EQ(drain_bios(), Words{0x011B});
    type("x");
    run(10 * MS);
    EXPECT_EQ(drain_bios(), Words{0x2D78});
}

TEST_F(HostKeyboardTest, TwoCodeKeysReadAsZeroThenTheScanCode) {
    type("\x1b[Az\x1bOP\x1bx");
    std::vector<int> got;
    // Four keys take seven reads: two each for the arrow, F1 and Alt-X, one for 'z'. After a 0 the
    // scan code is still owed, so kb_hit must report it or getch_or_none would return -1.
    for (int i = 0; i < 7; ++i) got.push_back(getch_or_none());
    EXPECT_EQ(got, (std::vector<int>{0, 0x48, 'z', 0, 0x3B, 0, 0x2D}));
    EXPECT_EQ(kb_hit(), 0);
}

TEST_F(HostKeyboardTest, KbHitAndKbReadSeeTheBiosBuffer) {
    EXPECT_EQ(kb_hit(), 0);
    type("q\x1b[D");
    run(100 * MS);
    EXPECT_NE(kb_hit(), 0);
    // kb_read hands over the whole word, so the left arrow takes one call here where kb_getch
    // needs two.
    EXPECT_EQ(kb_read(), 0x1071);
    EXPECT_EQ(kb_read(), 0x4B00);
    EXPECT_EQ(kb_hit(), 0);
}

TEST_F(HostKeyboardTest, PipedInputLongerThanTheBiosBufferLosesNothing) {
    std::string text;
    // A ring of 16 words holds 15 keys, as a full one must differ from an empty one. The other 65
    // of these 80 have to wait until reads make room.
    for (int i = 0; i < 80; ++i) text.push_back(static_cast<char>('a' + i % 26));
    type(text);
    end_input();
    std::string read_back;
    // A lost key gives -1, stored as byte 0xFF, so the comparison fails instead of the test
    // hanging.
    for (std::size_t i = 0; i < text.size(); ++i)
        read_back.push_back(static_cast<char>(getch_or_none()));
    EXPECT_EQ(read_back, text);
    run(100 * MS);
    EXPECT_TRUE(keyboard->at_end());
    EXPECT_EQ(kb_hit(), 0);
}

TEST_F(HostKeyboardTest, EndOfInputDeliversAPendingEscapeAndThenNoMoreKeys) {
    type("\x1b");
    end_input();
    // Once the input has ended no byte can turn the ESC into an Alt key or a sequence, so it is
    // delivered as a plain ESC.
    run(MS);
    EXPECT_EQ(drain_bios(), Words{0x011B});
    EXPECT_TRUE(keyboard->at_end());
    run(100 * MS);
    EXPECT_EQ(drain_bios(), Words{});
}

// ---- the DOS Ctrl-C check ----
void exit_hook() {
    // The death test matches stderr against ^hook$, so this text must appear exactly once and with
    // nothing around it.
    dos_stderr_write("hook", 4);
}

enum class Reader { getch, read, hit };
struct BreakCase {
    // Becomes part of the test's name, where GoogleTest takes only letters, digits and
    // underscores.
    const char* name;
    const char* bytes;
    Reader reader;
};

class KbBreakDeathTest : public ::testing::TestWithParam<BreakCase> {};

// The 'a' in front shows that the break acts when its own key is reached, not when it arrives. The
// reader called next must not return: if it did, "survived" would be written and the child would
// not exit with DOS_CTRL_C_STATUS.
TEST_P(KbBreakDeathTest, UncapturedCtrlCOrBreakEndsTheProgramWithExitFunctions) {
    const BreakCase c = GetParam();
    EXPECT_EXIT(
        {
            kb_reset();
            pc::Machine m(pctest::virtual_config());
            int fds[2];
            if (::pipe(fds) != 0) std::abort();
            pc::HostKeyboard kb(m, fds[0]);
            dos_atexit(exit_hook);
            const std::string bytes = std::string("a") + c.bytes;
            if (::write(fds[1], bytes.data(), bytes.size()) < 0) std::abort();
            m.advance(100 * MS);
            if (kb_getch() != 'a') std::abort(); // keys before it read normally
            switch (c.reader) {
            case Reader::getch:
                kb_getch();
                break;
            case Reader::read:
                kb_read();
                break;
            // kb_hit does not wait, so the loop moves the virtual clock 1 ms a turn; the way out
            // is the program's end inside kb_hit.
            case Reader::hit:
                while (!kb_hit()) m.advance(MS);
                break;
            }
            dos_stderr_write("survived", 8);
        },
        ::testing::ExitedWithCode(DOS_CTRL_C_STATUS), "^hook$");
}

INSTANTIATE_TEST_SUITE_P(Keys, KbBreakDeathTest,
                         ::testing::Values(BreakCase{"ctrl_c_getch", "\x03", Reader::getch},
                                           BreakCase{"ctrl_c_read", "\x03", Reader::read},
                                           BreakCase{"ctrl_c_hit", "\x03", Reader::hit},
                                           BreakCase{"ctrl_break_getch", "\x1c", Reader::getch},
                                           BreakCase{"ctrl_break_hit", "\x1c", Reader::hit}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// ---- the decoder on its own ----
TEST(KeyDecoder, PendingOnlyWhileASequenceIsOpen) {
    // Nothing measures the escape delay here, so the test calls timeout() itself.
    pc::KeyDecoder d;
    std::vector<HostKey> out;
    d.feed('a', out);
    EXPECT_FALSE(d.pending());
    d.feed(0x1B, out);
    EXPECT_TRUE(d.pending());
    d.feed('[', out);
    // The '1' decides the outcome: ESC [ alone would time out as Alt-[, but with a parameter begun
    // it is a broken sequence and yields no key.
    d.feed('1', out);
    EXPECT_TRUE(d.pending());
    d.timeout(out); // a half sequence is dropped, not typed
    EXPECT_FALSE(d.pending());
    EXPECT_EQ(out, (std::vector<HostKey>{{0x1E61, false}}));
}

} // namespace
