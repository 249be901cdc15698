// Dialog pieces: frame, pop-ups, prompts and line input, the abort poll, the status callbacks'
// texts and positions, the batch list, strblank and strbtrim.

#include "vqtest.h"

#include "dos.h"
#include "vqzmodem.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace vqtest;

// Drives the dialog routines on the virtual-clock PC and reads their results off the console
// cells. Calls that wait for a key are prepared beforehand: a test schedules the keys and a
// snapshot, then makes the call, and the scheduled work runs while the call waits. Tests that need
// a dialog draw its box and select the three-line window inside it, so window line n is screen row
// 7 + n. Status reports, the batch list and the Esc state live on between calls, so outcome_reset
// comes before the reports and show_outcome after them.
class Xfer : public Pc {
  protected:
    // The base set-up resets the keyboard capture, so init_kbcap has to follow it.
    void SetUp() override {
        Pc::SetUp();
        init_kbcap();
        set_line_advance(false);
    }
    // The list is released here while the machine still exists, so a test that builds one may
    // leave it in place. This also runs after tests that built none or released theirs themselves.
    void TearDown() override {
        release_filelist();
        Pc::TearDown();
    }
    // The working window of a dialog.
    void dialog_window() {
        // The frame is one column and one line smaller than the current window: this window gives
        // a box over columns 16 to 61 and rows 7 to 11. The second window call then selects its
        // inside, 44 columns by 3 lines, without touching the border.
        window(16, 7, 62, 12);
        textattr(0x0F);
        frame("SEND A FILE");
        window(17, 8, 60, 10);
    }
};

// The two expectations for one input: strblank's result, and what strbtrim leaves of the text.
struct BlankCase {
    const char* text;
    int blank;
    const char* trimmed;
};

// A tab counts as text: it makes a string non-blank, and it stops the trimming. So " \tx\t " loses
// its outer spaces but keeps both tabs, and the space inside "ab c" stays as well.
TEST(StrFunctions, BlankAndTrimLookAtSpacesOnly) {
    for (BlankCase c : {BlankCase{"", 1, ""}, BlankCase{"   ", 1, ""}, BlankCase{"a", 0, "a"},
                        BlankCase{"  ab c ", 0, "ab c"}, BlankCase{"\t", 0, "\t"},
                        BlankCase{" \tx\t ", 0, "\tx\t"}, BlankCase{"x  ", 0, "x"}}) {
        EXPECT_EQ(strblank(c.text), c.blank) << '"' << c.text << '"';
        char buf[32];
        // strbtrim works in place, so it gets a writable copy instead of the literal. The next
        // check holds it to returning the buffer's own start, even when leading spaces were
        // removed.
        std::strcpy(buf, c.text);
        EXPECT_EQ(strbtrim(buf), buf);
        EXPECT_STREQ(buf, c.trimmed);
    }
}

// The '#' background shows which cells frame touches. The window spans 47 columns and 6 rows, the
// box 46 and 5; the window's last column and last row are blanked but get no border.
TEST_F(Xfer, FrameDrawsTheBoxOneSmallerThanTheWindow) {
    window(1, 1, 80, 25);
    for (int y = 1; y <= 25; ++y) {
        gotoxy(1, y);
        // The fixture turned line advance off, so 80 characters fill a row to its last column
        // without moving on to the next one, which on row 25 would scroll the screen.
        cputs(std::string(80, '#').c_str());
    }
    window(16, 7, 62, 12);
    textattr(0x4F);
    frame("ERROR");
    // Code page 437 line characters: 0xDA, 0xBF, 0xC0 and 0xD9 are the corners, 0xC4 the
    // horizontal and 0xB3 the vertical line.
    EXPECT_EQ(console_at(16, 7).ch, 0xDA);
    EXPECT_EQ(console_at(61, 7).ch, 0xBF);
    EXPECT_EQ(console_at(16, 11).ch, 0xC0);
    EXPECT_EQ(console_at(61, 11).ch, 0xD9);
    // The title starts two columns right of the corner, so its five letters take columns 18 to 22,
    // with the line going on at 17 and 23.
    EXPECT_EQ(row_text(7, 18, 22), "ERROR");
    EXPECT_EQ(console_at(17, 7).ch, 0xC4);
    EXPECT_EQ(console_at(23, 7).ch, 0xC4);
    EXPECT_EQ(console_at(60, 11).ch, 0xC4);
    for (int y = 8; y <= 10; ++y) {
        EXPECT_EQ(console_at(16, y).ch, 0xB3);
        EXPECT_EQ(console_at(61, y).ch, 0xB3);
        EXPECT_EQ(console_at(30, y).ch, ' ');
    }
    // Column 62 and line 12 are cleared in the window's colour but carry no box.
    EXPECT_EQ(console_at(62, 7).ch, ' ');
    EXPECT_EQ(console_at(62, 7).attr, 0x4F);
    EXPECT_EQ(console_at(40, 12).ch, ' ');
    EXPECT_EQ(console_at(40, 12).attr, 0x4F);
    EXPECT_EQ(console_at(15, 7).ch, '#');
    EXPECT_EQ(console_at(63, 12).ch, '#');
    EXPECT_EQ(console_at(40, 13).ch, '#');
}

// Each row is filled with its own letter, 'H' on row 7 for instance, so a row put back in the
// wrong place would show. Cursor, colour and window are set to distinct values first, because the
// pop-up has to restore those too.
TEST_F(Xfer, ErrorPopUpShowsItsMessageAndPutsTheCellsBack) {
    window(1, 1, 80, 24);
    textattr(0x1E);
    for (int y = 1; y <= 24; ++y) {
        gotoxy(1, y);
        cputs(std::string(80, static_cast<char>('A' + y)).c_str());
    }
    gotoxy(7, 5);
    std::string shown;
    int shown_attr = 0;
    type({K_F1}); // a two-code key is read whole
    // The snapshot is due at 30 ms and the key at 50 ms, so the cells are read while wperror is
    // still waiting. The lambda holds references to locals, which is sound because it runs before
    // wperror returns.
    machine->schedule(machine->now_ns() + 30 * MS, [&] {
        shown = rtrim(row_text(10, 17, 60));
        shown_attr = console_at(30, 9).attr;
    });
    wperror("Unable to open the file");
    EXPECT_EQ(shown, " Unable to open the file");
    EXPECT_EQ(shown_attr, 0x4F);
    for (int y = 7; y <= 11; ++y) {
        // The saved area is the box itself, 46 columns by 5 rows. The pop-up's window is one
        // column and one row larger, and that edge keeps the pop-up's colour 0x4F.
        EXPECT_EQ(row_text(y, 16, 61), std::string(46, static_cast<char>('A' + y)));
        EXPECT_EQ(console_at(16, y).attr, 0x1E);
    }
    EXPECT_EQ(console_at(62, 8).attr, 0x4F); // cleared but not saved: keeps the pop-up colour
    EXPECT_EQ(console_at(30, 12).attr, 0x4F);
    EXPECT_EQ(wherex(), 7);
    EXPECT_EQ(wherey(), 5);
    text_info ti{};
    gettextinfo(&ti);
    EXPECT_EQ(ti.attribute, 0x1E);
    EXPECT_EQ(ti.winbottom, 24);
    // F1 reaches the reader as two codes. Had the pop-up taken just the first, the second would
    // still be waiting here and would answer the next prompt.
    EXPECT_FALSE(kb_hit());
}

TEST_F(Xfer, InformationPopUpIsBlackOnCyan) {
    int attr = 0;
    std::string title;
    type({key(' ')});
    machine->schedule(machine->now_ns() + 30 * MS, [&] {
        attr = console_at(30, 9).attr;
        // The eleven letters of the title take columns 18 to 28. A snapshot one column wider would
        // take in a line character of the frame.
        title = row_text(7, 18, 28);
    });
    wpinfo("End of Transmission");
    EXPECT_EQ(attr, 0x30);
    EXPECT_EQ(title, "INFORMATION");
}

// The expected text serves twice: as the string getfname stores and as the echo left on the screen
// after the prompt.
struct LineInputCase {
    const char* name;
    std::vector<std::uint16_t> typed;
    const char* want;
};

class FileNamePrompt : public Xfer, public ::testing::WithParamInterface<LineInputCase> {};

// The prompt's 11 characters take columns 17 to 27, so the echo begins at column 28. Comparing the
// echo as well as the buffer catches an erased character that is gone from the name but still on
// the screen.
TEST_P(FileNamePrompt, ElevenCharactersWithBackspaceAndLeftArrow) {
    dialog_window();
    type(GetParam().typed);
    char fname[81];
    getfname(fname);
    EXPECT_STREQ(fname, GetParam().want);
    EXPECT_EQ(row_text(8, 17, 27), "File Name: ");
    EXPECT_EQ(rtrim(row_text(8, 28, 60)), GetParam().want);
    // wherey counts from the top of the current window, so 2 is screen row 9.
    EXPECT_EQ(wherey(), 2); // the "\r\n" after the input
}

// For rows built from key words, where keys() with its closing '\r' does not apply. Without the
// Enter the prompt would go on waiting until the watchdog ends the run.
std::vector<std::uint16_t> with_enter(std::vector<std::uint16_t> k) {
    k.push_back(K_ENTER);
    return k;
}

// Characters past the eleventh are dropped, not kept for later. In limit_then_erase_then_type
// twelve digits are typed and eleven stored, 12345678901; Backspace removes the eleventh and 'x'
// takes its place, giving 1234567890x. Esc and Tab are ordinary characters at this prompt and land
// in the name.
INSTANTIATE_TEST_SUITE_P(
    Table, FileNamePrompt,
    ::testing::Values(
        LineInputCase{"plain", keys("test.txt\r"), "test.txt"},
        LineInputCase{"twelfth_ignored", keys("abcdefghijklm\r"), "abcdefghijk"},
        LineInputCase{"backspace_empty_nothing", with_enter({K_BS, K_BS, key('a')}), "a"},
        LineInputCase{"backspace_erases", with_enter({key('a'), key('b'), K_BS, key('c')}), "ac"},
        LineInputCase{"left_arrow_erases", with_enter({key('a'), key('b'), K_LEFT}), "a"},
        LineInputCase{
            "limit_then_erase_then_type",
            with_enter({key('1'), key('2'), key('3'), key('4'), key('5'), key('6'), key('7'),
                        key('8'), key('9'), key('0'), key('1'), key('2'), K_BS, key('x')}),
            "1234567890x"},
        LineInputCase{"other_two_code_keys_ignored", with_enter({key('a'), K_F1, K_UP}), "a"},
        LineInputCase{"esc_and_tab_stored", with_enter({key('a'), K_ESC, 0x0F09}), "a\x1b\t"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// The 14 characters of "Storage Path: " and the 79 accepted ones make the 93 echoed; the last six
// of the 85 typed are dropped. With its terminator the path takes 80 of the buffer's 81 bytes.
TEST_F(Xfer, StoragePromptTakesSeventyNineCharacters) {
    dialog_window();
    std::string typed(85, 'p');
    type(keys(typed + "\r"), 50 * MS, 2 * MS);
    char path[81];
    getpname(path);
    EXPECT_EQ(std::string(path), std::string(79, 'p'));
    // The echo of 93 characters went round the 44-column line without a line advance.
    EXPECT_EQ(rtrim(row_text(9, 17, 60)), "");
}

// Ctrl-C does not cut the input short: the 'b' typed after it is still taken, and the flow ends
// once Enter completes the line. The Ctrl-C itself is neither stored nor echoed, so the line reads
// "ab".
TEST_F(Xfer, CtrlCAtThePromptEndsTheFlowWithoutATransfer) {
    dialog_window();
    p = nullptr; // a flow that went on would use the protocol block and fail loudly
    for (auto flow : {wupload, wdnload, yzupload, yzdnload}) {
        type({key('a'), K_CTRL_C, key('b'), K_ENTER});
        flow();
        // The flow has to clear the flag itself. Left set, it would carry over into the next flow
        // of this loop.
        EXPECT_EQ(ctlc_hit, 0);
        EXPECT_EQ(rtrim(row_text(8, 17, 60)),
                  flow == yzdnload ? "Storage Path: ab" : "File Name: ab");
    }
}

// Three spaces count as no name, in line with strblank. As the protocol block is null and no key
// is queued to close a pop-up, a flow has to return straight from its prompt to get through here.
TEST_F(Xfer, BlankNameEndsTheFlowSilently) {
    dialog_window();
    p = nullptr;
    for (auto flow : {xupload, xdnload, wupload, wdnload, yzupload, yzdnload}) {
        type(keys("   \r"));
        flow();
        EXPECT_EQ(rtrim(row_text(10, 17, 60)), ""); // no pop-up, no status line
    }
}

// Besides the poll's result, a row says whether a key is still waiting afterwards, which shows how
// much of the queue one poll consumed.
struct AbortCase {
    const char* name;
    std::vector<std::uint16_t> typed;
    int want;
    bool keys_left;
};

class AbortPoll : public Xfer, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(AbortPoll, OnlyEscStopsAndTheKeyIsConsumed) {
    type(GetParam().typed, 1 * MS, 1 * MS);
    // kb_abort looks at keys that have already arrived, so the clock is moved past the scheduled
    // ones first. Keys come 1 ms apart from 1 ms on, well inside the 20 ms.
    machine->advance(20 * MS);
    EXPECT_EQ(kb_abort(), GetParam().want);
    EXPECT_EQ(kb_hit() != 0, GetParam().keys_left);
}

// One poll handles one key. With 'a' and then Esc queued, the first poll takes the 'a' and returns
// 0, and the Esc waits for the next poll. F1 counts as one key although it is read as two codes.
INSTANTIATE_TEST_SUITE_P(
    Table, AbortPoll,
    ::testing::Values(AbortCase{"no_key", {}, 0, false}, AbortCase{"esc", {K_ESC}, 1, false},
                      AbortCase{"other_key_swallowed", {key('a')}, 0, false},
                      AbortCase{"one_key_per_poll", {key('a'), K_ESC}, 0, true},
                      // A two-code key is dropped whole; the next key waits for the next poll.
                      AbortCase{"f1_then_esc", {K_F1, K_ESC}, 0, true},
                      AbortCase{"up_alone", {K_UP}, 0, false},
                      AbortCase{"ctrl_c_never_stops", {K_CTRL_C}, 0, false}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(Xfer, AnEscStaysInForceUntilTheDialogResetsIt) {
    type({K_ESC}, 1 * MS);
    machine->advance(20 * MS);
    // This poll consumes the key, so the 1 from the second poll comes from remembered state and
    // not from the keyboard.
    EXPECT_EQ(kb_abort(), 1);
    EXPECT_EQ(kb_abort(), 1); // a poll inside a character wait took it; the next one sees it too
    kb_abort_reset();
    EXPECT_EQ(kb_abort(), 0);
}

// A cursor or function key during a transfer is dropped at once: the poll used to wait for
// another key, and the transfer with it.
TEST_F(Xfer, AbortPollDropsATwoCodeKeyWithoutWaiting) {
    type({K_F1}, 1 * MS);
    type({K_ESC}, 500 * MS);
    machine->advance(20 * MS);
    // The clock stands at 20 ms here: F1 has arrived and the Esc is due at 500 ms. A poll that
    // waited for another key would let the clock run on by about 480 ms, far over the 10 ms
    // allowed.
    const std::uint64_t before = machine->now_ns();
    EXPECT_EQ(kb_abort(), 0);
    EXPECT_LT(machine->now_ns() - before, 10 * MS);
    EXPECT_FALSE(kb_hit());
    // This moves the clock to at least 520 ms, past the Esc, which shows that dropping F1 did not
    // disturb the key after it.
    machine->advance(500 * MS);
    EXPECT_EQ(kb_abort(), 1);
}

// The pop-up after a transfer, from the status reports it made: each case reports in order,
// then show_outcome waits for a key on what the user must see.
struct Report {
    // What a code means depends on the callback that gets it: 14 is "Waiting for FILENAME" to
    // xm_status but a disk error to yz_status, and 13 is a wait for ACK to the one and a failed
    // file creation to the other.
    std::int16_t code;
    std::int32_t value;
    std::int32_t length = -1; // code 18: the announced length
};
// The title is compared as a prefix, the text in full without the blank that starts the line. The
// direction matters for code 19, which names a file index when sending but a file that was not
// created when receiving.
struct OutcomeCase {
    const char* name;
    std::uint16_t protocol;
    std::vector<Report> reports;
    int batchok; // ZMODEM's zbatchok at the end
    const char* title;
    const char* text;
    Direction direction = Direction::send;
};

class Outcome : public Xfer, public ::testing::WithParamInterface<OutcomeCase> {};

// Replays the reports through the callback of the case's protocol: yz_status serves ZMODEM alone,
// while YMODEM goes through xm_status with the XMODEM variants. The reset has to come first, since
// the totals and the first failure build up from the reports that follow.
TEST_P(Outcome, ShownUntilAKey) {
    const OutcomeCase& c = GetParam();
    dialog_window();
    protocol = c.protocol;
    outcome_reset(c.direction);
    FILEINFO fi{};
    std::strcpy(fi.name, "a.txt");
    for (const Report& r : c.reports) {
        // Set anew for each report, so an announced length does not linger in the reports after
        // it; those without a length pass -1.
        fi.length = r.length;
        (c.protocol == VQP_ZMODEM ? yz_status : xm_status)(r.code, r.value, &fi);
    }
    // Set after the reports, as the state ZMODEM ends with, and read by show_outcome.
    zbatchok = c.batchok;
    std::string title, text;
    bool stayed = false;
    machine->schedule(machine->now_ns() + 30 * MS, [&] {
        title = rtrim(row_text(7, 18, 40));
        text = rtrim(row_text(10, 17, 60));
    });
    // A second look shortly before the key at 1000 ms: the pop-up has to stay up until the key and
    // not vanish after a delay.
    machine->schedule(machine->now_ns() + 900 * MS,
                      [&] { stayed = rtrim(row_text(10, 17, 60)) == text; });
    type({key(' ')}, 1000 * MS);
    show_outcome();
    // The frame's line goes on right after the title, and rtrim strips spaces only, so the
    // snapshot ends in line characters. Just the title's own length is compared.
    EXPECT_EQ(title.substr(0, std::strlen(c.title)), c.title);
    EXPECT_EQ(text, std::string(" ") + c.text);
    EXPECT_TRUE(stayed);
    EXPECT_FALSE(kb_hit());
}

// XMODEM totals add up the blocks: 3 times 128 is 384. YMODEM counts announced lengths: 1024 + 4 *
// 128 is 1536 received, but 1500 is shown. ZMODEM reports positions, so the last one of each file
// counts: 1500 and 10 give 1510. A recorded failure wins over later ones, as in
// first_failure_kept, and even over a batch flagged as good, as in zmodem_refused_name. Timeouts
// and bad headers do not spoil a batch that recovered.
INSTANTIATE_TEST_SUITE_P(
    Table, Outcome,
    ::testing::Values(
        OutcomeCase{"xmodem_blocks",
                    VQP_XMODEM,
                    {{13, 0}, {83, 128}, {83, 128}, {13, 1}, {83, 128}, {4, 0}},
                    0,
                    "INFORMATION",
                    "384 Bytes Transferred"},
        OutcomeCase{"xmodem_end_unanswered",
                    VQP_XMODEM1K,
                    {{83, 1024}},
                    0,
                    "INFORMATION",
                    "1024 Bytes Transferred"},
        OutcomeCase{"no_such_file", VQP_XMODEM, {{19, 0}}, 0, "ERROR", "Unable to open file 0"},
        OutcomeCase{
            "cancelled", VQP_XMODEM, {{83, 128}, {24, 0}}, 0, "ERROR", "Transfer Cancelled"},
        OutcomeCase{"first_failure_kept",
                    VQP_XMODEM,
                    {{15, 9}, {70, 9}},
                    0,
                    "ERROR",
                    "Disk error occurred at 9"},
        OutcomeCase{
            "timeout", VQP_XMODEM, {{10, 0}, {84, 0}}, 0, "ERROR", "Unknown Message Code: 84"},
        // YMODEM receive: the announced lengths, not the padded blocks.
        OutcomeCase{"ymodem_lengths",
                    VQP_YMODEM,
                    {{14, 0},
                     {18, 0, 1500},
                     {83, 1024},
                     {83, 128},
                     {83, 128},
                     {83, 128},
                     {83, 128},
                     {4, 0},
                     {14, 0},
                     {18, 0, 0},
                     {4, 0},
                     {14, 0}},
                    0,
                    "INFORMATION",
                    "1500 Bytes Transferred"},
        // A receiver's code 19 is a file it could not create or a name it refused: its value
        // is no file index.
        OutcomeCase{"ymodem_second_file_refused",
                    VQP_YMODEM,
                    {{18, 0, 100}, {83, 128}, {4, 0}, {14, 0}, {19, 0}},
                    0,
                    "ERROR",
                    "Error trying to create file",
                    Direction::receive},
        OutcomeCase{"xmodem_receive_not_created",
                    VQP_XMODEM,
                    {{19, 0}},
                    0,
                    "ERROR",
                    "Error trying to create file",
                    Direction::receive},
        // ZMODEM: the last position of each file; a batch that did not end well is an error
        // even when nothing else was reported.
        OutcomeCase{"zmodem_batch",
                    VQP_ZMODEM,
                    {{18, 0}, {20, 1024}, {20, 2048}, {20, 1500}, {18, 0}, {20, 10}},
                    1,
                    "INFORMATION",
                    "1510 Bytes Transferred"},
        OutcomeCase{"zmodem_recovered",
                    VQP_ZMODEM,
                    {{10, 0}, {21, 0}, {22, 512}, {9, 0}, {22, 700}},
                    1,
                    "INFORMATION",
                    "700 Bytes Transferred"},
        OutcomeCase{"zmodem_refused_name",
                    VQP_ZMODEM,
                    {{13, 0}, {18, 0}, {20, 5}},
                    1,
                    "ERROR",
                    "Error trying to create file"},
        OutcomeCase{"zmodem_first_failure",
                    VQP_ZMODEM,
                    {{18, 0}, {14, 512}, {8, 0}},
                    0,
                    "ERROR",
                    "Disk error occurred at 512"},
        OutcomeCase{"zmodem_last_event", VQP_ZMODEM, {{10, 0}, {10, 0}}, 0, "ERROR", "TIMEOUT"},
        OutcomeCase{"zmodem_nothing_said", VQP_ZMODEM, {}, 0, "ERROR", "Fatal transmission error"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// An abort by the user also makes the protocol report a failure of its own. Code 70 alone would
// read "Fatal Error block 3"; the Esc still in force takes precedence over it.
TEST_F(Xfer, AnEscMakesTheOutcomeACancel) {
    dialog_window();
    protocol = VQP_XMODEM;
    outcome_reset();
    type({K_ESC}, 1 * MS);
    machine->advance(20 * MS);
    ASSERT_EQ(kb_abort(), 1);
    xm_status(70, 3, nullptr); // what the sender made of the abort
    std::string text;
    machine->schedule(machine->now_ns() + 30 * MS, [&] { text = rtrim(row_text(10, 17, 60)); });
    type({key(' ')}, 100 * MS);
    show_outcome();
    EXPECT_EQ(text, " Transfer Cancelled");
}

struct StatusCase {
    std::int16_t code;
    std::int32_t value;
    int line; // of the working window
    const char* text;
};

// Names within a suite have to be unique, so a table may list each code just once.
std::string status_case_name(const ::testing::TestParamInfo<StatusCase>& tp) {
    return "code_" + std::to_string(tp.param.code);
}

class XmStatus : public Xfer, public ::testing::WithParamInterface<StatusCase> {};

// Both lines start out with text longer than most messages. The full comparison shows that the old
// text was cleared from the written line, and the prefix check that the other line was left alone.
TEST_P(XmStatus, TextAndPosition) {
    dialog_window();
    gotoxy(2, 2);
    cputs("old progress line that is long");
    gotoxy(2, 3);
    cputs("old event line that is long");
    const StatusCase& c = GetParam();
    xm_status(c.code, c.value, nullptr);
    int y = 7 + c.line;
    EXPECT_EQ(rtrim(row_text(y, 17, 60)), std::string(" ") + c.text);
    EXPECT_EQ(rtrim(row_text(c.line == 2 ? 10 : 9, 17, 60)).substr(0, 5),
              " old "); // the other line
}

INSTANTIATE_TEST_SUITE_P(Table, XmStatus,
                         ::testing::Values(StatusCase{10, 0, 3, "Waiting for Start of Header"},
                                           StatusCase{11, 0, 3, "Waiting for BLOCK"},
                                           StatusCase{13, 0, 3, "Waiting for ACK"},
                                           StatusCase{14, 0, 3, "Waiting for FILENAME"},
                                           StatusCase{15, 4096, 3, "Disk error occurred at 4096"},
                                           StatusCase{24, 0, 3, "Transfer Cancelled"},
                                           StatusCase{68, 7, 3, "Duplicate Block 7"},
                                           StatusCase{70, 8, 3, "Fatal Error block 8"},
                                           StatusCase{82, 9, 3, "Too Many Retries block 9"},
                                           StatusCase{83, 123456, 2, "123456 Bytes Transferred"},
                                           StatusCase{4, 0, 3, "Unknown Message Code: 4"},
                                           StatusCase{12, 0, 3, "Unknown Message Code: 12"},
                                           StatusCase{84, 0, 3, "Unknown Message Code: 84"}),
                         status_case_name);

// The same check for yz_status, on a window without earlier text. The rows pass no FILEINFO, so
// code 18, which shows the file's name, has a test of its own.
class YzStatus : public Xfer, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(YzStatus, TextAndPosition) {
    dialog_window();
    const StatusCase& c = GetParam();
    yz_status(c.code, c.value, nullptr);
    EXPECT_EQ(rtrim(row_text(7 + c.line, 17, 60)), std::string(" ") + c.text);
}

// Received and sent positions, codes 20 and 22, go to the progress line. Several numbers also
// occur in the XmStatus table with another text, so the two tables cannot be merged.
INSTANTIATE_TEST_SUITE_P(Table, YzStatus,
                         ::testing::Values(StatusCase{6, 1024, 3, "Packet of length 1024 received"},
                                           StatusCase{7, 0, 3, "Loss of Carrier Detected"},
                                           StatusCase{8, 0, 3, "Transfer Cancelled"},
                                           StatusCase{9, 0, 3, "Bad header received"},
                                           StatusCase{10, 0, 3, "TIMEOUT"},
                                           StatusCase{11, 0, 3, "Error trying to open file"},
                                           StatusCase{12, 0, 3, "Attempting to restart transfer"},
                                           StatusCase{13, 0, 3, "Error trying to create file"},
                                           StatusCase{14, 99, 3, "Disk error occurred at 99"},
                                           StatusCase{15, 0, 3, "Positioning Error"},
                                           StatusCase{16, 0, 3, "Initialization Timeout"},
                                           StatusCase{17, 0, 3, "Seek Error"},
                                           StatusCase{19, 3, 3, "Unable to open file 3"},
                                           StatusCase{20, 2048, 2, "Received 2048"},
                                           StatusCase{22, 4096, 2, "Sent 4096"},
                                           StatusCase{23, 0, 3, "Unknown Message Code: 23"}),
                         status_case_name);

// The name is right-aligned in 16 columns and cut at 16. "a\x1b[2Jb.txt" has 10 characters, so 6
// spaces precede it, and its Esc is shown as '?'. "averyveryverylongname.txt" keeps its first 16
// characters.
TEST_F(Xfer, ReceivingFileShowsSixteenColumnsWithoutControlCharacters) {
    dialog_window();
    FILEINFO fi{};
    std::strcpy(fi.name, "a\x1b[2Jb.txt");
    yz_status(18, 0, &fi);
    EXPECT_EQ(rtrim(row_text(10, 17, 60)), " Receiving file " + std::string(6, ' ') + "a?[2Jb.txt");
    std::strcpy(fi.name, "averyveryverylongname.txt");
    yz_status(18, 0, &fi);
    EXPECT_EQ(rtrim(row_text(10, 17, 60)), " Receiving file averyveryverylon");

    // The XMODEM-family text ends in CR LF: on line 3 it scrolls the working window.
    std::strcpy(fi.name, "short.bin");
    xm_status(18, 0, &fi);
    EXPECT_EQ(rtrim(row_text(9, 17, 60)), " Receiving file " + std::string(7, ' ') + "short.bin");
    EXPECT_EQ(rtrim(row_text(10, 17, 60)), "");
}

// Gives each test a new, empty current directory, so relative patterns see just the files the test
// made.
class TempDir : public Xfer {
  protected:
    void SetUp() override {
        Xfer::SetUp();
        // mkdtemp replaces the X's in the array itself, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/vqterm_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        old = std::filesystem::current_path();
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        // The process leaves the directory before it is removed, so the current directory stays
        // valid for the tests that follow.
        std::filesystem::current_path(old);
        std::filesystem::remove_all(dir);
        Xfer::TearDown();
    }
    std::filesystem::path dir, old;
};

// 40 files match and 32 are listed, so the empty name that ends the list stands at index 32. The
// upper-case pattern finds the lower-case files, and other.dat stays out.
TEST_F(TempDir, BatchListHoldsAtMostThirtyTwoNamesAndEndsWithAnEmptyName) {
    for (int i = 0; i < 40; ++i) std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << i;
    std::ofstream(dir / "other.dat") << "x";
    ASSERT_TRUE(build_filelist("*.TXT"));
    int n = 0;
    while (filelist[n][0] != '\0') {
        EXPECT_EQ(std::string(filelist[n]).substr(0, 1), "f");
        ++n;
    }
    EXPECT_EQ(n, 32);

    // The sending line names the entry by its index.
    dialog_window();
    yz_status(21, 2, nullptr);
    EXPECT_EQ(rtrim(row_text(10, 17, 60)), std::string(" Sending file ") + filelist[2]);
    yz_status(21, 40, nullptr); // past the list: no name
    EXPECT_EQ(rtrim(row_text(10, 17, 60)), " Sending file");

    std::uint32_t before = dos_coreleft();
    release_filelist();
    EXPECT_GT(dos_coreleft(), before); // every copy, the empty name included, given back
    EXPECT_EQ(filelist[0], nullptr);

    // A pattern without a match still succeeds and gives a list of just the end mark. That differs
    // from a released list, whose first entry is null: a loop that looks for the empty name needs
    // a built list.
    ASSERT_TRUE(build_filelist("*.none"));
    EXPECT_STREQ(filelist[0], "");
    EXPECT_EQ(filelist[1], nullptr);
}

// The batch list holds the path that named or matched each file, so that the sender opens that
// file and offers its own name: a name with its directory, an absolute path, a pattern with a
// directory part, a name in the wrong case only when no file has it as typed.
struct ListCase {
    const char* name;
    std::string pattern; // "@" stands for the test's directory
    std::set<std::string> want;
};

class BatchPaths : public TempDir, public ::testing::WithParamInterface<ListCase> {};

// The results are compared as sets because the order of the list is not part of what is checked
// here.
TEST_P(BatchPaths, ListTheFilesByTheirPaths) {
    std::filesystem::create_directories(dir / "sub");
    // A.dat and a.dat are two files, so the test directory has to be on a file system that tells
    // upper from lower case.
    for (const char* name : {"sub/f.dat", "sub/G.dat", "f.dat", "G.dat", "A.dat", "a.dat", "b.dat"})
        std::ofstream(dir / name) << name;
    std::string pattern = GetParam().pattern;
    std::set<std::string> want;
    // Elements of a set are const, so the loop takes a copy in which '@' can be replaced. The
    // directory's name is not known until the test runs, which is why the table cannot hold it.
    for (std::string w : GetParam().want) {
        if (w[0] == '@') w.replace(0, 1, dir.string());
        want.insert(w);
    }
    if (pattern[0] == '@') pattern.replace(0, 1, dir.string());
    ASSERT_TRUE(build_filelist(pattern.c_str()));
    std::set<std::string> got;
    for (int n = 0; filelist[n][0] != '\0'; ++n) got.insert(filelist[n]);
    EXPECT_EQ(got, want);
}

// A plain name prefers the exact spelling: "A.dat" lists A.dat alone although a.dat exists, while
// "B.DAT" has no exact match and finds b.dat. A pattern ignores case from the start, so "?.dat"
// lists both A.dat and a.dat.
INSTANTIATE_TEST_SUITE_P(
    Table, BatchPaths,
    ::testing::Values(ListCase{"relative_path", "sub/f.dat", {"sub/f.dat"}},
                      ListCase{"absolute_path", "@/sub/f.dat", {"@/sub/f.dat"}},
                      ListCase{"pattern_with_directory", "sub/*.DAT", {"sub/f.dat", "sub/G.dat"}},
                      ListCase{"absolute_pattern", "@/sub/?.dat", {"@/sub/f.dat", "@/sub/G.dat"}},
                      ListCase{"case_kept_name_as_typed", "A.dat", {"A.dat"}},
                      ListCase{"other_case_when_none_as_typed", "B.DAT", {"b.dat"}},
                      ListCase{"other_case_in_a_directory", "sub/g.dat", {"sub/G.dat"}},
                      ListCase{"each_match_once_with_its_case",
                               "?.dat",
                               {"f.dat", "G.dat", "A.dat", "a.dat", "b.dat"}}),
    [](const auto& tp) { return std::string(tp.param.name); });

// A file the batch list leaves out is the outcome of the batch: its name on line 2 of the
// ERROR pop-up (the end of a long one), the reason on line 3; a failure of the transfer of the
// other files comes first.
struct LeftOutCase {
    const char* name;
    std::uint16_t protocol;
    const char* pattern;
    std::vector<Report> reports; // the transfer's, after the list was built
    const char* line2;
    const char* line3;
};

class LeftOut : public TempDir, public ::testing::WithParamInterface<LeftOutCase> {};

// The directory holds one file that can be sent, one whose name has 124 characters and a named
// pipe. What build_filelist leaves out is not in the list, so show_outcome knows of it from state
// kept between the two calls.
TEST_P(LeftOut, IsTheOutcome) {
    const LeftOutCase& c = GetParam();
    std::ofstream(dir / "ok.dat") << "ok";
    std::ofstream(dir / (std::string(100, 'n') + "-the-end-of-the-name.dat")) << "long";
    ASSERT_EQ(::mkfifo((dir / "pipe.dat").c_str(), 0644), 0);
    dialog_window();
    protocol = c.protocol;
    outcome_reset();
    ASSERT_TRUE(build_filelist(c.pattern));
    for (const Report& r : c.reports) xm_status(r.code, r.value, nullptr);
    std::string title, line2, line3;
    machine->schedule(machine->now_ns() + 30 * MS, [&] {
        title = rtrim(row_text(7, 18, 40));
        line2 = rtrim(row_text(9, 17, 60));
        line3 = rtrim(row_text(10, 17, 60));
    });
    type({key(' ')}, 100 * MS);
    show_outcome(filelist);
    EXPECT_EQ(title.substr(0, 5), "ERROR");
    EXPECT_EQ(line2, c.line2);
    EXPECT_EQ(line3, c.line3);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LeftOut,
    ::testing::Values(
        LeftOutCase{"no_such_file",
                    VQP_YMODEM,
                    "nosuch.dat",
                    {},
                    " Not sent: nosuch.dat",
                    " (No such file or directory)"},
        LeftOutCase{
            "no_match", VQP_ZMODEM, "*.none", {}, " Not sent: *.none", " (no file matches)"},
        LeftOutCase{"not_a_regular_file",
                    VQP_ZMODEM,
                    "pipe.dat",
                    {},
                    " Not sent: pipe.dat",
                    " (not a regular file)"},
        LeftOutCase{"too_long_for_block_0",
                    VQP_YMODEM,
                    "n*",
                    {},
                    " Not sent: ...nnnnnn-the-end-of-the-name.dat",
                    " (name too long for YMODEM's block 0)"},
        LeftOutCase{
            "transfer_failure_first", VQP_YMODEM, "*.dat", {{24, 0}}, "", " Transfer Cancelled"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(TempDir, BatchListGivesBackItsCopiesWhenMemoryRunsOut) {
    for (int i = 0; i < 5; ++i) std::ofstream(dir / ("g" + std::to_string(i))) << i;
    // The size is unsigned, so the allocation below subtracts 8 only when more than 8 bytes are
    // left; otherwise the difference would wrap round to a huge request.
    std::uint32_t left = dos_coreleft();
    // Leave room for a couple of names at most.
    void* hog = dos_malloc(left > 8 ? left - 8 : 1);
    ASSERT_NE(hog, nullptr);
    // Measured with the large block already taken, so the comparison after the failed build sees
    // nothing but build_filelist's own allocations.
    std::uint32_t before = dos_coreleft();
    EXPECT_FALSE(build_filelist("g*"));
    EXPECT_EQ(dos_coreleft(), before);
    EXPECT_EQ(filelist[0], nullptr);
    dos_free(hog);
}

// The blocks add up to 25 * 128 = 3200 bytes, padding included, while the files hold 3000 + 10 =
// 3010. No report carries a length here, so the sizes have to come from the files named in the
// list given to show_outcome.
TEST_F(TempDir, AYmodemBatchSentCountsItsFilesLengths) {
    std::ofstream(dir / "a.txt") << std::string(3000, 'a');
    std::ofstream(dir / "b.txt") << std::string(10, 'b');
    ASSERT_TRUE(build_filelist("*.txt"));
    dialog_window();
    protocol = VQP_YMODEM;
    outcome_reset();
    for (int i = 0; i < 24; ++i) xm_status(83, 128, nullptr); // 3072 in blocks
    xm_status(4, 0, nullptr);
    xm_status(83, 128, nullptr);
    xm_status(4, 0, nullptr);
    std::string text;
    machine->schedule(machine->now_ns() + 30 * MS, [&] { text = rtrim(row_text(10, 17, 60)); });
    type({key(' ')}, 100 * MS);
    show_outcome(filelist);
    EXPECT_EQ(text, " 3010 Bytes Transferred");
}

} // namespace
