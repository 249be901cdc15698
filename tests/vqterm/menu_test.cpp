// Main menu, communication parameters and protocol choice, with scripted keys.

#include "vqtest.h"

#include "uart.h"

namespace {

using namespace vqtest;

// Runs the real main menu from start to finish with keys typed ahead and checks three results: the
// text on the screen, the settings variables and the line as the peer sees it. The fixture
// installs the keyboard capture, opens the port and sets a 24-line window before each test.
// Because main_menu() returns only after its Q, the keys and any mid-menu snapshot must be
// scheduled before it is called. Snapshots hang on last_key_at, which moves with each type(), so a
// snapshot is scheduled before the next keys are typed.
class Menu : public Pc {
  protected:
    void SetUp() override {
        Pc::SetUp();
        init_kbcap();
        open_port();
        window(1, 1, 80, 24);
    }

    // Types the keys and then Q, and runs the main menu until it returns.
    void run(std::vector<std::uint16_t> typed) {
        // This Q leaves the main menu. A script that ends inside the parameter menu needs a Q of
        // its own first, or this one would only close that menu and main_menu() would go on
        // waiting.
        typed.push_back(key('Q'));
        type(typed);
        main_menu();
    }

    // Rows are counted from 1 on the screen but from 0 in the result, so row 11 is element 10.
    // Blank rows come back as empty strings, which keeps the size at n.
    std::vector<std::string> screen_rows(int n) {
        std::vector<std::string> out;
        for (int y = 1; y <= n; ++y) out.push_back(rtrim(row_text(y)));
        return out;
    }
};

TEST_F(Menu, StartsWithTheInitialSettings) {
    run({});
    std::vector<std::string> want = {"-- MAIN MENU --",
                                     "T - enter Terminal mode",
                                     "    Alt-X leaves terminal mode",
                                     "H - toggle Host mode (now OFF)",
                                     "G - toGgle half-duplex mode (now OFF)",
                                     "C - change Comm parameters (now 2400,N,8,1)",
                                     "P - Select protocol, currently XModem",
                                     "S - Send a file",
                                     "R - Receive a file",
                                     "Q - Quit",
                                     "",
                                     ""};
    EXPECT_EQ(screen_rows(12), want);
    // The cursor rests at the start of row 12, below the one blank row that follows the Quit line.
    EXPECT_EQ(wherex(), 1);
    EXPECT_EQ(wherey(), 12);
}

struct ToggleCase {
    const char* name;
    std::string typed;
    int want_host, want_half;
};

class Toggles : public Menu, public ::testing::WithParamInterface<ToggleCase> {};

// Switching one mode on switches the other off. For "HG", H sets hostm to 1, then G sets halfd to
// 1 and hostm back to 0. For "hgg" the second g clears halfd again, leaving both at 0.
TEST_P(Toggles, HostAndHalfDuplexAreNeverBothOn) {
    run(keys(GetParam().typed));
    EXPECT_EQ(hostm, GetParam().want_host);
    EXPECT_EQ(halfd, GetParam().want_half);
    // The row is compared untrimmed over 30 columns: 26 for the label and 4 for the state. "ON) "
    // is padded to the length of "OFF)", so a character left behind by the longer word would fail
    // the test.
    EXPECT_EQ(row_text(4, 1, 30),
              std::string("H - toggle Host mode (now ") + (GetParam().want_host ? "ON) " : "OFF)"));
    EXPECT_EQ(rtrim(row_text(5)), std::string("G - toGgle half-duplex mode (now ") +
                                      (GetParam().want_half ? "ON)" : "OFF)"));
}

INSTANTIATE_TEST_SUITE_P(Table, Toggles,
                         ::testing::Values(ToggleCase{"h_on", "H", 1, 0},
                                           ToggleCase{"h_twice_off", "HH", 0, 0},
                                           ToggleCase{"g_takes_over_from_h", "HG", 0, 1},
                                           ToggleCase{"h_takes_over_from_g", "GH", 1, 0},
                                           ToggleCase{"lower_case", "hgg", 0, 0},
                                           ToggleCase{"other_keys_nothing", "xZ1 ", 0, 0}),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(Menu, TwoCodeKeysAreIgnoredWithoutARedraw) {
    bool checked = false;
    unsigned long before = 0;
    // F1, Up and Alt-X at the menu: the second code must not be taken as a menu letter
    // (Alt-X's scan code 0x2D is '-', F1's 0x3B is ';', and 0x48 would be 'H').
    type({K_F1, K_UP, K_ALT_X});
    // The reference count has to be taken once the menu is drawn and before the first key arrives;
    // otherwise the first drawing itself would count as a change.
    machine->schedule(machine->now_ns() + 40 * MS, [&] { before = console_generation(); });
    machine->schedule(last_key_at + 10 * MS, [&] {
        // The comparison sits in a scheduled callback, which would pass silently if it never ran.
        // The flag, tested after main_menu() returns, proves that it did.
        checked = true;
        EXPECT_EQ(console_generation(), before);
    });
    // The q comes 40 ms after the comparison, so nothing it causes can disturb the count. The
    // delay is relative to the present time, hence the subtraction of now_ns() from the absolute
    // last_key_at.
    type({key('q')}, last_key_at - machine->now_ns() + 50 * MS);
    main_menu();
    EXPECT_TRUE(checked);
    // A second code of 0x48 from the Up key, taken as the letter H, would have left hostm at 1.
    EXPECT_EQ(hostm, 0);
}

TEST_F(Menu, CtrlCAtTheMenuDoesNothingVisible) {
    type({K_CTRL_C, K_CTRL_BREAK});
    unsigned long before = 0;
    bool checked = false;
    machine->schedule(machine->now_ns() + 40 * MS, [&] { before = console_generation(); });
    // An unchanged count means the menu did not write to the console after either key, not even to
    // repaint the same text.
    machine->schedule(last_key_at + 10 * MS, [&] {
        checked = true;
        EXPECT_EQ(console_generation(), before);
    });
    type({key('Q')}, last_key_at - machine->now_ns() + 50 * MS);
    main_menu();
    EXPECT_TRUE(checked);
}

TEST_F(Menu, SpeedChangeAbandonedThenKept) {
    std::string presently;
    type(keys("CB9"));
    // Taken 5 ms after the 9 and 5 ms before the A, while the parameter menu already shows the new
    // speed but has not yet kept or dropped it.
    machine->schedule(last_key_at + 5 * MS, [&] { presently = rtrim(row_text(2)); });
    type(keys("A"), last_key_at - machine->now_ns() + 10 * MS);
    type({key('Q')}, last_key_at - machine->now_ns() + 10 * MS);
    main_menu();
    EXPECT_EQ(presently, "  (Presently 115200,N,8,1)");
    EXPECT_EQ(rtrim(row_text(6)), "C - change Comm parameters (now 2400,N,8,1)");
    // Abandoning must undo the choice everywhere: in the main menu's text, in pbaud and on the
    // line, where the peer still sees 2400.
    EXPECT_EQ(pbaud, 2400);
    EXPECT_EQ(peer->params().baud, 2400u);

    // The same choice again, this time left with Q, which keeps it. The script's Q closes the
    // parameter menu and the one added by run() closes the main menu.
    run(keys("CB9Q"));
    EXPECT_EQ(rtrim(row_text(6)), "C - change Comm parameters (now 115200,N,8,1)");
    EXPECT_EQ(pbaud, 115200);
    EXPECT_EQ(baud, 115200);
    EXPECT_EQ(peer->params().baud, 115200u); // the line really was reprogrammed
}

// On a card with a 1 MHz clock (the rate at divisor 1) the menu keeps its speeds and shows
// each as the line really runs: the clock over a whole divisor.
class FastCardMenu : public Menu {
  protected:
    // Element 0 describes the port that the test later reads as uart(1). With this clock most menu
    // speeds have no exact divisor, so the nominal and the real speed differ.
    void configure(pc::MachineConfig& config) override { config.ports[0].baud_base = 1000000; }
};

TEST_F(FastCardMenu, SpeedsAreShownAsTheLineRuns) {
    std::vector<std::string> speeds;
    type(keys("CB"));
    machine->schedule(last_key_at + 5 * MS, [&] { speeds = screen_rows(13); });
    type(keys("9Q"), last_key_at - machine->now_ns() + 10 * MS);
    type({key('Q')}, last_key_at - machine->now_ns() + 10 * MS);
    main_menu();
    ASSERT_EQ(speeds.size(), 13u);
    // Both divisions drop the remainder. For 2400, 1000000 / 2400 gives divisor 416, and 1000000 /
    // 416 gives 2403. For 115200 the divisor is 8, not the nearer 9, and the speed shown is
    // 125000.
    EXPECT_EQ(speeds[10], "1 - 600, 2 - 1200, 3 - 2403");
    EXPECT_EQ(speeds[11], "4 - 4807, 5 - 9615, 6 - 19230");
    EXPECT_EQ(speeds[12], "7 - 38461, 8 - 58823, 9 - 125000");
    EXPECT_EQ(rtrim(row_text(6)), "C - change Comm parameters (now 125000,N,8,1)");
    // The two variables part here: baud holds the speed the line really runs at, while pbaud keeps
    // the nominal speed chosen in the menu.
    EXPECT_EQ(baud, 125000);
    EXPECT_EQ(pbaud, 115200);
    EXPECT_EQ(machine->uart(1)->divisor(), 8);
    EXPECT_EQ(peer->params().baud, 125000u);
}

TEST_F(Menu, ParameterMenuTextAndSubMenus) {
    std::vector<std::string> menu, speeds, parities, databits, stopbits;
    // Schedules a copy of the screen 5 ms after the last key typed so far, halfway to the next
    // group of keys. The callback runs later, inside main_menu(), so the target vector is held by
    // reference and must outlive that call, while the row count is copied.
    auto snap = [this](std::vector<std::string>& into, int rows) {
        machine->schedule(last_key_at + 5 * MS, [&into, rows, this] { into = screen_rows(rows); });
    };
    type(keys("C"));
    snap(menu, 10);
    type(keys("B"), last_key_at - machine->now_ns() + 10 * MS);
    snap(speeds, 13);
    // Each group answers the open prompt and then opens the next one: x is no valid speed and ends
    // that prompt, then P asks for the parity. Likewise 2D picks even parity and 7S picks seven
    // data bits.
    type(keys("xP"), last_key_at - machine->now_ns() + 10 * MS);
    snap(parities, 11);
    type(keys("2D"), last_key_at - machine->now_ns() + 10 * MS);
    snap(databits, 11);
    type(keys("7S"), last_key_at - machine->now_ns() + 10 * MS);
    snap(stopbits, 11);
    type(keys("2QQ"), last_key_at - machine->now_ns() + 10 * MS);
    main_menu();

    std::vector<std::string> want_menu = {"-- COMM PARAMETERS --",
                                          "  (Presently 2400,N,8,1)",
                                          "B - change Baud Rate",
                                          "P - change Parity",
                                          "D - change Data bits",
                                          "S - change Stop bits",
                                          "",
                                          "A - Abandon Changes",
                                          "Q - Quit to Main Menu",
                                          ""};
    EXPECT_EQ(menu, want_menu);
    EXPECT_EQ(speeds[10], "1 - 600, 2 - 1200, 3 - 2400");
    EXPECT_EQ(speeds[11], "4 - 4800, 5 - 9600, 6 - 19200");
    EXPECT_EQ(speeds[12], "7 - 38400, 8 - 57600, 9 - 115200");
    EXPECT_EQ(parities[1], "  (Presently 2400,N,8,1)"); // x left the speed alone
    EXPECT_EQ(parities[10], "1 - NONE, 2 - EVEN, 3 - ODD, 4 - MARK, 5 - SPACE");
    // Each snapshot shows the choice made just before it: E appears once parity was answered, and
    // 7 appears in the stop bits snapshot below.
    EXPECT_EQ(databits[1], "  (Presently 2400,E,8,1)");
    EXPECT_EQ(databits[10], "Number of Data Bits (5, 6, 7, 8)");
    EXPECT_EQ(stopbits[1], "  (Presently 2400,E,7,1)");
    EXPECT_EQ(stopbits[10], "Number of Stop Bits (1, 2)");

    EXPECT_EQ(rtrim(row_text(6)), "C - change Comm parameters (now 2400,E,7,2)");
    // The three codes use separate bits, as in the line control register of an 8250-type UART:
    // 0x18 for even parity, 2 for seven data bits and 4 for two stop bits.
    EXPECT_EQ(pparity, 0x18);
    EXPECT_EQ(pbits, 2);
    EXPECT_EQ(pstop, 4);
    // The peer's view shows that the settings reached the line and not just the variables. The
    // order is speed, data bits, parity, stop bits.
    EXPECT_EQ(peer->params(), (pc::LineParams{2400, 7, pc::Parity::even, 2}));
}

struct ParityChoice {
    char key;
    char letter;
    std::uint16_t code;
    pc::Parity line;
};

class ParityChoices : public Menu, public ::testing::WithParamInterface<ParityChoice> {};

TEST_P(ParityChoices, EachKeyGivesItsLetterAndCode) {
    // C opens the parameter menu, P the parity prompt, the key answers it and Q keeps the result;
    // run() adds the Q for the main menu.
    run(keys(std::string("CP") + GetParam().key + "Q"));
    EXPECT_EQ(parity, GetParam().letter);
    EXPECT_EQ(pparity, GetParam().code);
    EXPECT_EQ(peer->params().parity, GetParam().line);
}

// Key 6 lies outside the offered 1 to 5, so the initial setting stays: N, code 0 and no parity on
// the line.
INSTANTIATE_TEST_SUITE_P(Table, ParityChoices,
                         ::testing::Values(ParityChoice{'1', 'N', 0x00, pc::Parity::none},
                                           ParityChoice{'2', 'E', 0x18, pc::Parity::even},
                                           ParityChoice{'3', 'O', 0x08, pc::Parity::odd},
                                           ParityChoice{'4', 'M', 0x28, pc::Parity::mark},
                                           ParityChoice{'5', 'S', 0x38, pc::Parity::space},
                                           ParityChoice{'6', 'N', 0x00, pc::Parity::none}),
                         [](const auto& tp) {
                             // Test names must be unique. Keys 1 and 6 both end with the letter N,
                             // so the key is part of the name, as in key_1_N and key_6_N.
                             return std::string("key_") + tp.param.key + "_" + tp.param.letter;
                         });

// The keys are full key words, not characters, because ESC and F1 take part as well. The codes do
// not follow the menu order: key 3 gives 8 and key 4 gives 4.
struct ProtocolChoice {
    std::vector<std::uint16_t> typed;
    std::uint16_t code;
    const char* shown;
};

class ProtocolChoices : public Menu, public ::testing::WithParamInterface<ProtocolChoice> {};

TEST_P(ProtocolChoices, OneKeySelectsOrLeavesTheProtocol) {
    run(GetParam().typed);
    EXPECT_EQ(protocol, GetParam().code);
    EXPECT_EQ(rtrim(row_text(7)),
              std::string("P - Select protocol, currently ") + GetParam().shown);
}

// The ESC case first selects ZModem, so that keeping the current protocol can be told apart from
// falling back to the initial XModem.
INSTANTIATE_TEST_SUITE_P(
    Table, ProtocolChoices,
    ::testing::Values(ProtocolChoice{{key('p'), key('1')}, 1, "XModem"},
                      ProtocolChoice{{key('P'), key('2')}, 2, "1K XModem"},
                      ProtocolChoice{{key('P'), key('3')}, 8, "Windowed XModem"},
                      ProtocolChoice{{key('P'), key('4')}, 4, "YModem"},
                      ProtocolChoice{{key('P'), key('5')}, 16, "ZModem"},
                      ProtocolChoice{{key('P'), key('5'), key('P'), K_ESC}, 16, "ZModem"},
                      // Exactly one key is read; a two-code key before it is ignored.
                      ProtocolChoice{{key('P'), K_F1, key('3')}, 8, "Windowed XModem"}),
    [](const auto& tp) {
        // The keys typed after P: letters and digits as they are, ESC and F1 by name.
        std::string name = "p";
        // Starts at 1 because each script begins with P. Names may hold only letters, digits and
        // underscores, so ESC and F1 need words; the results look like p_1, p_5_P_esc and p_f1_3.
        for (std::size_t i = 1; i < tp.param.typed.size(); ++i) {
            const std::uint16_t code = tp.param.typed[i];
            name += '_';
            if (code == K_ESC)
                name += "esc";
            else if (code == K_F1)
                name += "f1";
            else
                name += static_cast<char>(code & 0xFF);
        }
        return name;
    });

TEST_F(Menu, ProtocolMenuText) {
    std::vector<std::string> seen;
    type(keys("P"));
    // The protocol menu is gone once a key answers it, so its text is copied 5 ms before the ESC
    // arrives.
    machine->schedule(last_key_at + 5 * MS, [&] { seen = screen_rows(7); });
    type({K_ESC, key('Q')}, last_key_at - machine->now_ns() + 10 * MS);
    main_menu();
    std::vector<std::string> want = {"-- SELECT PROTOCOL --",
                                     "1 - XMODEM",
                                     "2 - 1K XMODEM",
                                     "3 - Windowed XMODEM",
                                     "4 - YMODEM",
                                     "5 - ZMODEM",
                                     ""};
    EXPECT_EQ(seen, want);
}

} // namespace
