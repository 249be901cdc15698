// Terminal mode against a scripted caller on COM1: echo rules, parity masking, escape
// sequences, the unfinished sequence, Ctrl-C / Ctrl-Break, and the modem status line.

#include "vqtest.h"

namespace {

using namespace vqtest;

class Terminal : public Pc {
  protected:
    void SetUp() override {
        Pc::SetUp();
        init_kbcap();
        open_port();
        window(1, 1, 80, 24);
    }

    // Runs terminal mode: the caller's bytes arrive, the keys are typed, then Alt-X.
    void run(const std::string& from_line, const std::vector<std::uint16_t>& typed = {}) {
        // A test without caller bytes skips this step, so only the keys act on the terminal.
        if (!from_line.empty()) receive(from_line);
        std::vector<std::uint16_t> all = typed;
        // Alt-X ends terminal mode, so it has to be the last key; without it terminal() would not
        // return.
        all.push_back(K_ALT_X);
        // The 200 ms give a short text from the caller time to arrive before the first key. Tests
        // that schedule callbacks within a run place them before this moment, while the terminal
        // is still active.
        type(all, 200 * MS);
        terminal();
    }
};

// The lists of typed keys leave out Alt-X, which run() adds. The wanted cursor position counts
// from 1 and is the one left after Alt-X.
struct EchoCase {
    const char* name;
    int host, half;
    std::string from_line;
    std::vector<std::uint16_t> typed;
    std::string want_sent;
    std::string want_row1;
    int want_x, want_y;
};

class EchoRules : public Terminal, public ::testing::WithParamInterface<EchoCase> {};

// The modes are set directly, without the menu, before the terminal starts. Entering it clears the
// window, so row 1 and the cursor reflect this case alone.
TEST_P(EchoRules, SentAndShownAsTheModeSays) {
    const EchoCase& c = GetParam();
    hostm = static_cast<std::int16_t>(c.host);
    halfd = static_cast<std::int16_t>(c.half);
    run(c.from_line, c.typed);
    EXPECT_EQ(peer->sent_string(), c.want_sent);
    EXPECT_EQ(rtrim(row_text(1)), c.want_row1);
    EXPECT_EQ(wherex(), c.want_x);
    EXPECT_EQ(wherey(), c.want_y);
}

// A typed LF tells the modes apart: host mode sends it twice, half-duplex once, yet on both
// screens the cursor ends two lines down in column 1. Ctrl-C and Ctrl-Break are taken out of the
// key buffer by the capture and still reach the caller as one byte 0x03. In half-duplex that byte
// is also shown, filling one cell and moving the cursor to column 2.
INSTANTIATE_TEST_SUITE_P(
    Table, EchoRules,
    ::testing::Values(
        EchoCase{"plain_rx_shown_not_echoed", 0, 0, "ab", {}, "", "ab", 3, 1},
        EchoCase{"plain_keys_sent_not_shown", 0, 0, "", {key('x'), key('y')}, "xy", "", 1, 1},
        EchoCase{"keys_sent_untranslated", 0, 0, "", {K_ENTER, K_BS, K_ESC}, "\r\b\x1b", "", 1, 1},
        EchoCase{"host_rx_echoed", 1, 0, "a", {}, "a", "a", 2, 1},
        // A received LF: LF LF back to the caller; the screen gets LF, CR, LF.
        EchoCase{"host_rx_lf", 1, 0, "ab\n", {}, "ab\n\n", "ab", 1, 3},
        EchoCase{"host_keys_shown", 1, 0, "", {key('x')}, "x", "x", 2, 1},
        EchoCase{"host_key_lf", 1, 0, "", {key('x'), K_CTRL_J}, "x\n\n", "x", 1, 3},
        EchoCase{"half_keys_sent_and_shown", 0, 1, "", {key('x')}, "x", "x", 2, 1},
        EchoCase{"half_key_lf_not_doubled", 0, 1, "", {K_CTRL_J}, "\n", "", 1, 3},
        EchoCase{"half_rx_not_echoed", 0, 1, "a", {}, "", "a", 2, 1},
        EchoCase{"ctrl_c_sends_etx", 0, 0, "", {K_CTRL_C}, "\x03", "", 1, 1},
        EchoCase{"ctrl_break_sends_etx", 0, 0, "", {K_CTRL_BREAK}, "\x03", "", 1, 1},
        EchoCase{"ctrl_c_echoed_as_glyph", 0, 1, "", {K_CTRL_C}, "\x03", "\x03", 2, 1},
        EchoCase{"two_code_keys_send_nothing", 0, 1, "", {K_F1, K_UP, K_LEFT}, "", "", 1, 1}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(Terminal, KeysWithBit7AreSentWithItCleared) {
    // The low byte of the key word is the character: 0xE9 with bit 7 cleared is 0x69.
    run("", {0x10E9});
    EXPECT_EQ(peer->sent_bytes(), std::vector<std::uint8_t>{0x69});
}

struct ParityCase {
    std::uint16_t pparity_code;
    std::uint8_t shown;
};

class ParityMask : public Terminal, public ::testing::WithParamInterface<ParityCase> {};

TEST_P(ParityMask, Bit7IsClearedOnlyWhenTheLineUsesParity) {
    // Sets just the variable the terminal consults, after the port was opened, so the byte
    // handling is tested without choosing a parity through the menu.
    pparity = GetParam().pparity_code;
    // 0xE9 is shown as 0x69 when masked. The TAB has bit 7 clear and looks the same in each case,
    // and the two cells leave the cursor in column 3.
    run(std::string("\xE9\x09", 2));
    EXPECT_EQ(console_at(1, 1).ch, GetParam().shown);
    EXPECT_EQ(console_at(2, 1).ch, 0x09); // TAB is a glyph and moves one column
    EXPECT_EQ(wherex(), 3);
}

INSTANTIATE_TEST_SUITE_P(Table, ParityMask,
                         ::testing::Values(ParityCase{0x00, 0xE9}, ParityCase{0x18, 0x69},
                                           ParityCase{0x08, 0x69}),
                         [](const auto& tp) {
                             // The code is written in decimal, so 0x18 gives the name
                             // parity_code_24.
                             return "parity_code_" + std::to_string(tp.param.pparity_code);
                         });

// ESC Y with a position: the line byte then the column byte, each counted from a space as 1.
std::string at(int x, int y) {
    return std::string("\x1bY") + static_cast<char>(y + 31) + static_cast<char>(x + 31);
}

struct CursorCase {
    const char* name;
    std::string bytes;
    int want_x, want_y;
};

class CursorMoves : public Terminal, public ::testing::WithParamInterface<CursorCase> {};

// Most cases first place the cursor with at(), so that a move, a wrap or an ignored sequence shows
// up as a difference from a known position.
TEST_P(CursorMoves, EscapeSequencesMoveTheCursorWithTheirWrapRules) {
    run(GetParam().bytes);
    EXPECT_EQ(wherex(), GetParam().want_x);
    EXPECT_EQ(wherey(), GetParam().want_y);
    EXPECT_EQ(rtrim(row_text(1)) + rtrim(row_text(24)), ""); // nothing of a sequence is shown
}

INSTANTIATE_TEST_SUITE_P(
    Table, CursorMoves,
    ::testing::Values(CursorCase{"y_space_space_home", at(9, 9) + "\x1bY  ", 1, 1},
                      CursorCase{"y_7o_bottom_right", "\x1bY7o", 80, 24},
                      CursorCase{"y_line_0x7f_ignored", at(5, 6) + "\x1bY\x7f ", 5, 6},
                      CursorCase{"y_column_past_edge_ignored", at(5, 6) + "\x1bY p", 5, 6},
                      CursorCase{"y_bit7_masked", std::string("\x1bY\xA0\xA0", 4), 1, 1},
                      CursorCase{"up",
                                 at(5, 6) + "\x1b"
                                            "A",
                                 5, 5},
                      CursorCase{"up_from_line_1_to_24",
                                 at(5, 1) + "\x1b"
                                            "A",
                                 5, 24},
                      CursorCase{"down",
                                 at(5, 6) + "\x1b"
                                            "B",
                                 5, 7},
                      CursorCase{"down_from_24_to_1",
                                 at(5, 24) + "\x1b"
                                             "B",
                                 5, 1},
                      CursorCase{"right",
                                 at(5, 6) + "\x1b"
                                            "C",
                                 6, 6},
                      CursorCase{"right_from_80_next_line",
                                 at(80, 6) + "\x1b"
                                             "C",
                                 1, 7},
                      CursorCase{"right_from_bottom_right_home",
                                 at(80, 24) + "\x1b"
                                              "C",
                                 1, 1},
                      CursorCase{"left",
                                 at(5, 6) + "\x1b"
                                            "D",
                                 4, 6},
                      CursorCase{"left_from_1_previous_line",
                                 at(1, 6) + "\x1b"
                                            "D",
                                 80, 5},
                      CursorCase{"left_from_home_bottom_right",
                                 "\x1b"
                                 "D",
                                 80, 24},
                      CursorCase{"home",
                                 at(40, 12) + "\x1b"
                                              "H",
                                 1, 1},
                      CursorCase{"unknown_consumed",
                                 at(40, 12) + "\x1b"
                                              "Z",
                                 40, 12},
                      CursorCase{"esc_with_bit7_starts_sequence",
                                 at(40, 12) + "\x9b"
                                              "H",
                                 1, 1},
                      CursorCase{"letter_with_bit7_after_esc", at(40, 12) + "\x1b\xC8", 1, 1}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(Terminal, ClearToEndOfScreenKeepsTheTextLeftOfTheCursor) {
    std::string bytes;
    // Gives each row its own letter, 'j' for row 9 up to 'y' for row 24, so a row that moved is
    // recognised. Filling row 24 to column 80 must not scroll the window, or row 9 would hold the
    // letters of row 10.
    for (int y : {9, 10, 11, 24}) bytes += at(1, y) + std::string(80, static_cast<char>('a' + y));
    bytes += at(41, 10) + "\x1bJ";
    run(bytes);
    EXPECT_EQ(row_text(9), std::string(80, 'a' + 9));
    // The cell under the cursor is cleared too: columns 1 to 40 stay and 41 to 80 become blank.
    EXPECT_EQ(row_text(10), std::string(40, 'a' + 10) + std::string(40, ' '));
    EXPECT_EQ(rtrim(row_text(11)), "");
    EXPECT_EQ(rtrim(row_text(24)), "");
    EXPECT_EQ(wherex(), 41);
    EXPECT_EQ(wherey(), 10);
}

TEST_F(Terminal, ClearToEndOfLineAndClearWindow) {
    // The cursor is put back on column 6, the blank after "hello", so ESC K removes " world". The
    // four letters of "next" then leave the cursor in column 5.
    run(at(1, 3) + "hello world" + at(6, 3) + "\x1bK" + at(1, 4) + "next");
    EXPECT_EQ(rtrim(row_text(3)), "hello");
    EXPECT_EQ(rtrim(row_text(4)), "next");
    EXPECT_EQ(wherex(), 5);

    // The small j differs from the capital J: it clears the whole window, including the rows above
    // the cursor, and sends the cursor home from 30, 20.
    run(at(1, 3) + "text" + at(30, 20) + "\x1bj");
    EXPECT_EQ(rtrim(row_text(3)), "");
    EXPECT_EQ(wherex(), 1);
    EXPECT_EQ(wherey(), 1);
}

TEST_F(Terminal, AnUnfinishedSequenceDoesNotKeepAltXFromWorking) {
    // The three tails stop at each point where the terminal still expects a byte: the letter, the
    // line byte and the column byte.
    for (const char* tail : {"\x1b", "\x1bY", "\x1bY#"}) {
        // The peer collects what it is sent across runs, so without this the second pass would see
        // "qq".
        peer->clear_sent();
        // The caller stops mid-sequence; the user types a key, then Alt-X.
        run(tail, {key('q')});
        EXPECT_EQ(peer->sent_string(), "q") << "after " << tail + 1;
    }
    // A sequence completed later still acts as a whole.
    run(at(10, 10));
    // The loop's last run ended with a column byte still owed. The new sequence must not lose its
    // first byte to that, or the cursor would not reach 10, 10.
    EXPECT_EQ(wherex(), 10);
    EXPECT_EQ(wherey(), 10);
}

TEST_F(Terminal, StatusLineShowsTheModemSignalsAndFollowsAChange) {
    // The four signals are CTS, DSR, RI and DCD in this order; RI is off, so its place on the
    // status line stays blank.
    peer->set_inputs(pc::ModemInputs{true, true, false, true});
    machine->advance(1 * MS);
    vq_mstat(port); // no change pending on entry: the line is drawn all the same
    // DCD drops at 100 ms, between the snapshots at 50 and 150 ms, and all three come before
    // Alt-X. The callbacks run in order of time, not of scheduling, so seen[0] is the state before
    // the drop.
    machine->schedule(machine->now_ns() + 100 * MS, [this] { peer->set_dcd(false); });
    std::vector<std::string> seen;
    machine->schedule(machine->now_ns() + 50 * MS, [&seen] { seen.push_back(row_text(25)); });
    machine->schedule(machine->now_ns() + 150 * MS, [&seen] { seen.push_back(row_text(25)); });
    run("");
    // Stops the test here if a snapshot did not run, since the next lines index both elements.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(rtrim(seen[0]), "  CTS   DSR   DCD");
    EXPECT_EQ(rtrim(seen[1]), "  CTS   DSR");
    EXPECT_EQ(rtrim(row_text(25)), "  CTS   DSR"); // left on screen after Alt-X
    EXPECT_EQ(console_at(1, 25).attr, 0x70);       // black on light grey
    // Column 80 is checked as well as column 1, because the bar has to be painted across the full
    // width and not just under the text.
    EXPECT_EQ(console_at(80, 25).attr, 0x70);
    EXPECT_EQ(console_at(1, 24).attr, 0x07); // the terminal area keeps its attribute
}

TEST_F(Terminal, StatusLineIsNotRedrawnWithoutAChange) {
    peer->set_inputs(pc::ModemInputs{true, false, true, false});
    machine->advance(1 * MS);
    std::string first;
    // Scribble on line 25 after entry; without a modem change nothing redraws it.
    machine->schedule(machine->now_ns() + 50 * MS, [&first] {
        // The first drawing is copied before it is overwritten, so one callback serves both
        // checks.
        first = row_text(25);
        window(1, 25, 80, 25);
        cputs("scribble");
        // The terminal is still running and writes inside the current window, so its 24-line area
        // must be put back before the callback returns.
        window(1, 1, 80, 24);
    });
    run("");
    EXPECT_EQ(rtrim(first), "  CTS" + std::string(15, ' ') + "RI"); // columns 3 and 21
    EXPECT_EQ(row_text(25, 1, 8), "scribble");
}

TEST_F(Terminal, EntryClearsTheWindowAndAPendingCtrlC) {
    cputs("old text");
    // Stands for a Ctrl-C counted before the terminal was entered. If entry did not clear it, it
    // would go out as 0x03 and the sent string would not be empty.
    ctlc_hit = 1;
    run("");
    EXPECT_EQ(rtrim(row_text(1)), "");
    EXPECT_EQ(peer->sent_string(), "");
}

} // namespace
