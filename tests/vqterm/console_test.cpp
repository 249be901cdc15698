// The cell screen model: output rules, windows, scrolling, clearing, save and restore.

#include "console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives the cell screen through its output, window and colour calls, then checks characters,
// attributes, cursor and bell count. The screen is state shared by all the tests, so the fixtures
// reset it before each one. gotoxy, wherex and wherey count from 1 at the window's corner, while
// console_at, and row_text built on it, count from 1 at the screen's corner, both ends of a range
// included. A window is therefore set before the cursor is placed in it, and expected cells are
// converted to screen positions.
std::string row_text(int y, int from = 1, int to = CONSOLE_WIDTH) {
    std::string s;
    for (int x = from; x <= to; ++x) s += static_cast<char>(console_at(x, y).ch);
    return s;
}

// The reset has to restore the full window, the attribute and line advance: tests that never call
// set_line_advance count on it being on.
class Console : public ::testing::Test {
  protected:
    void SetUp() override { console_reset(); }
    void TearDown() override { console_reset(); }
};

TEST_F(Console, FreshScreenIsLightGreyOnBlackAndStartAttributeComesFromIt) {
    text_info ti{};
    gettextinfo(&ti);
    EXPECT_EQ(ti.attribute, 0x07);
    EXPECT_EQ(ti.normattr, 0x07);
    EXPECT_EQ(ti.winleft, 1);
    EXPECT_EQ(ti.wintop, 1);
    EXPECT_EQ(ti.winright, 80);
    EXPECT_EQ(ti.winbottom, 25);
    EXPECT_EQ(ti.curx, 1);
    EXPECT_EQ(ti.cury, 1);
    EXPECT_EQ(console_at(80, 25).ch, ' ');
    EXPECT_EQ(console_at(80, 25).attr, 0x07);
}

// Start and end positions are relative to the window. want_bells is an absolute count, so it holds
// only if the reset also clears the bell counter.
struct OutputCase {
    const char* name;
    int start_x, start_y;
    std::vector<std::uint8_t> bytes;
    int want_x, want_y;
    unsigned long want_bells;
};

class OutputRules : public ::testing::TestWithParam<OutputCase> {
  protected:
    void SetUp() override { console_reset(); }
};

// Window columns 11..20, lines 3..6 (10 x 4); line advance off as the terminal program runs.
TEST_P(OutputRules, CursorMovesAsTheRulesSay) {
    const OutputCase& c = GetParam();
    window(11, 3, 20, 6);
    set_line_advance(false);
    gotoxy(c.start_x, c.start_y);
    for (std::uint8_t b : c.bytes) putch(b);
    EXPECT_EQ(wherex(), c.want_x);
    EXPECT_EQ(wherey(), c.want_y);
    EXPECT_EQ(console_bell_count(), c.want_bells);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutputRules,
    ::testing::Values(OutputCase{"bel_stays", 4, 2, {0x07}, 4, 2, 1},
                      OutputCase{"bs_left", 4, 2, {0x08}, 3, 2, 0},
                      OutputCase{"bs_first_column_stays", 1, 2, {0x08}, 1, 2, 0},
                      OutputCase{"lf_same_column", 4, 2, {0x0A}, 4, 3, 0},
                      OutputCase{"lf_last_line_stays", 4, 4, {0x0A}, 4, 4, 0},
                      OutputCase{"cr_first_column", 7, 3, {0x0D}, 1, 3, 0},
                      OutputCase{"tab_is_a_glyph", 4, 2, {0x09}, 5, 2, 0},
                      OutputCase{"nul_is_a_glyph", 4, 2, {0x00}, 5, 2, 0},
                      OutputCase{"esc_is_a_glyph", 4, 2, {0x1B}, 5, 2, 0},
                      OutputCase{"last_column_back_to_first_same_line", 10, 2, {'x'}, 1, 2, 0},
                      OutputCase{"bottom_right_no_scroll", 10, 4, {'x'}, 1, 4, 0},
                      OutputCase{"crlf", 5, 1, {0x0D, 0x0A}, 1, 2, 0}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(Console, GlyphsAreWrittenWithTheCurrentAttributeWhateverTheirValue) {
    textattr(0x1E);
    // The list leaves out 0x07, 0x08, 0x0A and 0x0D, which ring or move the cursor instead of
    // filling a cell.
    for (int b : {0x00, 0x03, 0x09, 0x1B, 0x7F, 0xB3, 0xFF}) putch(b);
    const int want[] = {0x00, 0x03, 0x09, 0x1B, 0x7F, 0xB3, 0xFF};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(console_at(1 + i, 1).ch, want[i]);
        EXPECT_EQ(console_at(1 + i, 1).attr, 0x1E);
    }
    EXPECT_EQ(console_bell_count(), 0u);
}

TEST_F(Console, LongLineWithoutLineAdvanceOverwritesItsOwnStart) {
    set_line_advance(false);
    window(1, 1, 80, 24);
    std::string text(80, 'a');
    text += "bcd";
    cputs(text.c_str());
    // The 80 a's fill the line and bring the cursor back to column 1, so "bcd" replaces the first
    // three and column 4 still holds an 'a'.
    EXPECT_EQ(row_text(1, 1, 4), "bcda");
    EXPECT_EQ(row_text(2, 1, 3), "   ");
    EXPECT_EQ(wherex(), 4);
    EXPECT_EQ(wherey(), 1);
}

TEST_F(Console, LineAdvanceOnMovesToTheNextLineAndScrollsAtTheBottom) {
    window(1, 1, 5, 2);
    cputs("12345");
    // The advance happens as soon as the last column is written, not when the next character
    // arrives. For that reason "67890" scrolls the window at its fifth character.
    EXPECT_EQ(wherex(), 1);
    EXPECT_EQ(wherey(), 2);
    cputs("67890");
    EXPECT_EQ(wherey(), 2); // scrolled
    EXPECT_EQ(row_text(1, 1, 5), "67890");
    EXPECT_EQ(row_text(2, 1, 5), "     ");
}

TEST_F(Console, LineFeedAtTheBottomScrollsOnlyTheWindowAndClearsItsLastLine) {
    // Marker text outside the window must not move.
    cputs("outside top");
    gotoxy(1, 10);
    cputs("outside below");
    gotoxy(70, 5);
    cputs("right");
    window(1, 5, 20, 7);
    set_line_advance(false);
    cputs("one\r\ntwo\r\nthree");
    // Changed just before the scroll, so that the attribute of the new line can be told from that
    // of the text already there.
    textattr(0x4F);
    putch('\n');
    EXPECT_EQ(row_text(5, 1, 5), "two  ");
    EXPECT_EQ(row_text(6, 1, 5), "three");
    EXPECT_EQ(row_text(7, 1, 20), std::string(20, ' '));
    EXPECT_EQ(console_at(1, 7).attr, 0x4F); // new line in the current attribute
    EXPECT_EQ(console_at(20, 7).attr, 0x4F);
    EXPECT_EQ(wherex(), 6);
    EXPECT_EQ(wherey(), 3);
    EXPECT_EQ(row_text(1, 1, 11), "outside top");
    EXPECT_EQ(row_text(10, 1, 13), "outside below");
    EXPECT_EQ(row_text(5, 70, 74), "right");
}

struct Rect {
    int left, top, right, bottom;
};

TEST_F(Console, ImpossibleWindowsAreIgnoredAndTheCursorStays) {
    window(10, 5, 30, 15);
    gotoxy(3, 4);
    // The first four each cross one edge of the screen by one; the last two have left beyond right
    // and top beyond bottom. The cursor is checked as well, since an accepted window would move it
    // to 1, 1.
    for (Rect bad : {Rect{0, 1, 80, 25}, Rect{1, 0, 80, 25}, Rect{1, 1, 81, 25}, Rect{1, 1, 80, 26},
                     Rect{20, 5, 19, 6}, Rect{5, 9, 6, 8}}) {
        window(bad.left, bad.top, bad.right, bad.bottom);
        text_info ti{};
        gettextinfo(&ti);
        EXPECT_EQ(ti.winleft, 10);
        EXPECT_EQ(ti.wintop, 5);
        EXPECT_EQ(ti.winright, 30);
        EXPECT_EQ(ti.winbottom, 15);
        EXPECT_EQ(wherex(), 3);
        EXPECT_EQ(wherey(), 4);
    }
    window(2, 2, 2, 2); // one cell is a window
    EXPECT_EQ(wherex(), 1);
    EXPECT_EQ(wherey(), 1);
    EXPECT_EQ(console_cursor_screen_x(), 2);
}

TEST_F(Console, GotoOutsideTheWindowIsIgnored) {
    window(10, 5, 30, 15); // 21 x 11
    // The far corner is still inside: 10 + 21 - 1 = 30 and 5 + 11 - 1 = 15. Each pair below misses
    // one bound by a single step.
    gotoxy(21, 11);
    EXPECT_EQ(console_cursor_screen_x(), 30);
    EXPECT_EQ(console_cursor_screen_y(), 15);
    for (auto [x, y] : {std::pair{0, 1}, {1, 0}, {22, 1}, {1, 12}}) {
        gotoxy(x, y);
        EXPECT_EQ(wherex(), 21);
        EXPECT_EQ(wherey(), 11);
    }
}

TEST_F(Console, ClearingFillsOnlyTheWindowWithTheCurrentAttribute) {
    for (int y = 1; y <= 25; ++y) {
        gotoxy(1, y);
        cputs(std::string(79, '#').c_str());
    }
    window(16, 7, 62, 12);
    textattr(0x4F);
    gotoxy(5, 3);
    clrscr();
    EXPECT_EQ(wherex(), 1);
    EXPECT_EQ(wherey(), 1);
    EXPECT_EQ(console_at(16, 7).ch, ' ');
    EXPECT_EQ(console_at(16, 7).attr, 0x4F);
    EXPECT_EQ(console_at(62, 12).attr, 0x4F);
    // These four cells touch the window on its left, right, upper and lower sides.
    EXPECT_EQ(console_at(15, 7).ch, '#');
    EXPECT_EQ(console_at(63, 12).ch, '#');
    EXPECT_EQ(console_at(16, 6).ch, '#');
    EXPECT_EQ(console_at(16, 13).ch, '#');
}

TEST_F(Console, ClearToEndOfLineStopsAtTheWindowEdgeAndKeepsTheCursor) {
    cputs(std::string(79, '#').c_str());
    window(11, 1, 20, 3);
    gotoxy(4, 1);
    textattr(0x70);
    clreol();
    // Window column 4 is screen column 14, so columns 14 to 20 are cleared: 13 marks stay before
    // them and 5 of those after them are compared.
    EXPECT_EQ(row_text(1, 1, 25), std::string(13, '#') + std::string(7, ' ') + std::string(5, '#'));
    EXPECT_EQ(console_at(14, 1).attr, 0x70);
    EXPECT_EQ(console_at(13, 1).attr, 0x07);
    EXPECT_EQ(wherex(), 4);
    EXPECT_EQ(wherey(), 1);
}

TEST_F(Console, SavedCellsComeBackAsTheyWere) {
    textattr(0x1F);
    gotoxy(16, 7);
    cputs("under the box");
    std::vector<std::uint8_t> save(46 * 5 * 2);
    ASSERT_EQ(gettext(16, 7, 61, 11, save.data()), 1);
    EXPECT_EQ(save[0], 'u');
    EXPECT_EQ(save[1], 0x1F);
    // One column wider and one line taller than the saved rectangle, so column 62 shows that
    // puttext writes nothing beyond it.
    window(16, 7, 62, 12);
    textattr(0x4F);
    clrscr();
    cputs("popup");
    window(1, 1, 80, 25);
    ASSERT_EQ(puttext(16, 7, 61, 11, save.data()), 1);
    EXPECT_EQ(row_text(7, 16, 28), "under the box");
    EXPECT_EQ(console_at(16, 7).attr, 0x1F);
    EXPECT_EQ(console_at(62, 7).attr, 0x4F); // outside the saved rectangle
    EXPECT_EQ(gettext(0, 1, 5, 5, save.data()), 0);
    EXPECT_EQ(puttext(1, 20, 5, 26, save.data()), 0);
}

TEST_F(Console, ColourCallsComposeTheAttribute) {
    textattr(0x00);
    textcolor(pccolor::WHITE);
    EXPECT_EQ(wherex(), 1);
    text_info ti{};
    gettextinfo(&ti);
    EXPECT_EQ(ti.attribute, 0x0F);
    textbackground(pccolor::RED);
    gettextinfo(&ti);
    // The background sits in the upper four bits and the text colour in the lower four. Red turns
    // 0x0F into 0x4F, black text then gives 0x40 and cyan 0x30, each call leaving the other half
    // alone.
    EXPECT_EQ(ti.attribute, 0x4F);
    textcolor(pccolor::BLACK);
    gettextinfo(&ti);
    EXPECT_EQ(ti.attribute, 0x40);
    textbackground(pccolor::CYAN);
    gettextinfo(&ti);
    EXPECT_EQ(ti.attribute, 0x30);
}

TEST_F(Console, FormattedOutputGoesThroughTheSameRules) {
    set_line_advance(false);
    int n = cprintf("C - change Comm parameters (now %ld,%c,%d,%d)\r\n", 2400L, 'N', 8, 1);
    // 43 visible characters plus the carriage return and line feed, which count although they fill
    // no cell.
    EXPECT_EQ(n, 45);
    EXPECT_EQ(row_text(1, 1, 43), "C - change Comm parameters (now 2400,N,8,1)");
    EXPECT_EQ(wherex(), 1);
    EXPECT_EQ(wherey(), 2);
}

} // namespace
