// vqterm.cpp - the terminal program: start-up, main menu, line settings, protocol choice.

#include "vqterm.h"

#include "console.h"
#include "dos.h"
#include "kbcap.h"
#include "vqcomm.h"
#include "vqproto.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Starts the terminal program, runs its menus and shuts it down again. vqterm_main sets up the
// keyboard capture and screen, opens the port and allocates the protocol block, in that order,
// then stays in main_menu until Q. The menus communicate through the globals below, which terminal
// mode and the transfer dialogs also read. Line settings exist twice, as shown to the user and as
// given to the driver, and chgcomm changes both together.
std::uint16_t port = 1;
std::int32_t baud = 2400;
char parity = 'N';
std::int16_t data = 8;
std::int16_t stop = 1;
std::int32_t pbaud = 2400;
std::uint16_t pparity = VQ_PARITY_NONE;
std::uint16_t pbits = VQ_DATA8;
std::uint16_t pstop = VQ_STOP1;
std::uint16_t protocol = VQP_XMODEM;
std::int16_t hostm = 0;
std::int16_t halfd = 0;
PROTO* p = nullptr;
// Shared scratch text of 80 characters and a terminator. The menus and the transfer status
// callbacks all format into it, so its contents last only until the next snprintf.
char Buffer[81];
std::uint8_t startattr = 0x07;

namespace {

inline constexpr std::uint16_t RX_RING = 2048;
inline constexpr std::uint16_t TX_RING = 8192;

// Both texts carry their own line end, and select_text also carries its digit. That digit must
// equal the entry's index plus 1, because selproto indexes the table by the key typed.
struct ProtocolEntry {
    std::uint16_t code;
    const char* menu_text;
    const char* select_text;
};
// In selproto order: key 3 selects code 8, key 4 selects code 4.
constexpr ProtocolEntry protocols[] = {
    {VQP_XMODEM, "XModem\r\n", "1 - XMODEM\r\n"},
    {VQP_XMODEM1K, "1K XModem\r\n", "2 - 1K XMODEM\r\n"},
    {VQP_WXMODEM, "Windowed XModem\r\n", "3 - Windowed XMODEM\r\n"},
    {VQP_YMODEM, "YModem\r\n", "4 - YMODEM\r\n"},
    {VQP_ZMODEM, "ZModem\r\n", "5 - ZMODEM\r\n"},
};

// Picked by key minus '1', so '3' gives speeds[2], 2400. chgcomm prints three rows of three and
// accepts '1' to '9', so a change of length must be made there too.
constexpr std::int32_t speeds[9] = {600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

struct ParityEntry {
    char letter;
    std::uint16_t code;
};
// The order must match the numbered parity prompt in chgcomm: '2' picks index 1, EVEN.
constexpr ParityEntry parities[5] = {{'N', VQ_PARITY_NONE},
                                     {'E', VQ_PARITY_EVEN},
                                     {'O', VQ_PARITY_ODD},
                                     {'M', VQ_PARITY_MARK},
                                     {'S', VQ_PARITY_SPACE}};

const char* protocol_menu_text(std::uint16_t code) {
    for (const ProtocolEntry& e : protocols)
        if (e.code == code) return e.menu_text;
    // An unlisted code still ends the line, so the Send entry that follows starts on its own row.
    return "\r\n";
}

int upper(int key) {
    return key >= 'a' && key <= 'z' ? key - 'a' + 'A' : key;
}

void put_buffer() {
    cputs(Buffer);
}

// The rate the port runs at for a speed of the menu: its UART's clock over a whole divisor
// (the speed itself on a PC's 115200 clock; 125000 for 115200 on a 1 MHz card).
std::int32_t real_speed(std::int32_t speed) {
    const std::int32_t real = vq_baudrate(port, speed);
    return real > 0 ? real : speed;
}

} // namespace

// Assigns the variables only: it neither reprograms an open port nor frees the block p points to.
void vqterm_reset_settings() {
    port = 1;
    baud = 2400;
    parity = 'N';
    data = 8;
    stop = 1;
    pbaud = 2400;
    pparity = VQ_PARITY_NONE;
    pbits = VQ_DATA8;
    pstop = VQ_STOP1;
    protocol = VQP_XMODEM;
    hostm = 0;
    halfd = 0;
    p = nullptr;
    Buffer[0] = '\0';
    startattr = 0x07;
}

int menu_key() {
    for (;;) {
        int key = kb_getch();
        // A zero announces a two-code key, whose second code must be read here as well. Left in
        // the queue it would pass for a letter: the Up arrow's scan code 0x48 is 'H' and would
        // toggle host mode.
        if (key != 0) return key;
        kb_getch(); // the scan code of a function, cursor or Alt key: ignored
    }
}

void draw_main_menu() {
    textattr(startattr);
    clrscr();
    cputs("-- MAIN MENU --\r\n");
    cputs("T - enter Terminal mode\r\n");
    cputs("    Alt-X leaves terminal mode\r\n");
    std::snprintf(Buffer, sizeof Buffer, "H - toggle Host mode (now %s)\r\n", hostm ? "ON" : "OFF");
    put_buffer();
    std::snprintf(Buffer, sizeof Buffer, "G - toGgle half-duplex mode (now %s)\r\n",
                  halfd ? "ON" : "OFF");
    put_buffer();
    std::snprintf(Buffer, sizeof Buffer, "C - change Comm parameters (now %ld,%c,%d,%d)\r\n",
                  static_cast<long>(baud), parity, data, stop);
    put_buffer();
    cputs("P - Select protocol, currently ");
    cputs(protocol_menu_text(protocol));
    cputs("S - Send a file\r\n");
    cputs("R - Receive a file\r\n");
    cputs("Q - Quit\r\n\r\n");
}

// The menu is redrawn before each key, which wipes what a sub-screen left and shows the settings
// as they now are.
void main_menu() {
    for (;;) {
        draw_main_menu();
        switch (upper(menu_key())) {
        case 'T':
            terminal();
            break;
        case 'H':
            // Host mode and half-duplex exclude each other: switching one on clears the other,
            // while switching one off leaves both off.
            if (hostm) {
                hostm = 0;
            } else {
                hostm = 1;
                halfd = 0;
            }
            break;
        case 'G':
            if (halfd) {
                halfd = 0;
            } else {
                halfd = 1;
                hostm = 0;
            }
            break;
        case 'C':
            chgcomm();
            break;
        case 'P':
            selproto();
            break;
        case 'S':
            send();
            break;
        case 'R':
            recv();
            break;
        case 'Q':
            return;
        default:
            break;
        }
    }
}

// Edits local copies, so A can return with nothing changed. The h copies are what is shown, the s
// copies what the driver gets; each choice must update its pair together, and only Q stores them.
int chgcomm() {
    std::int32_t hbaud = baud, sbaud = pbaud;
    char hparity = parity;
    std::uint16_t sparity = pparity, sbits = pbits, sstop = pstop;
    std::int16_t hdata = data, hstop = stop;
    for (;;) {
        textattr(startattr);
        clrscr();
        cputs("-- COMM PARAMETERS --\r\n");
        std::snprintf(Buffer, sizeof Buffer, "  (Presently %ld,%c,%d,%d)\r\n",
                      static_cast<long>(hbaud), hparity, hdata, hstop);
        put_buffer();
        cputs("B - change Baud Rate\r\n");
        cputs("P - change Parity\r\n");
        cputs("D - change Data bits\r\n");
        cputs("S - change Stop bits\r\n\r\n");
        cputs("A - Abandon Changes\r\n");
        cputs("Q - Quit to Main Menu\r\n\r\n");
        int key = upper(menu_key());
        int choice = 0;
        switch (key) {
        case 'A':
            return 0;
        case 'Q':
            pbaud = sbaud;
            pparity = sparity;
            pbits = sbits;
            pstop = sstop;
            baud = hbaud;
            parity = hparity;
            data = hdata;
            stop = hstop;
            // Programs the nominal pbaud, not the displayed baud, which may be the UART's real
            // rate, such as 125000 for 115200.
            vq_setup(port, pbaud, static_cast<std::uint8_t>(pparity),
                     static_cast<std::uint8_t>(pbits), static_cast<std::uint8_t>(pstop));
            return 0;
        case 'B':
            for (int row = 0; row < 3; ++row) {
                const int i = 3 * row;
                // Row 1 has i = 3 and lists keys 4 to 6, which are 4800, 9600 and 19200 where the
                // clock divides evenly.
                std::snprintf(Buffer, sizeof Buffer, "%d - %ld, %d - %ld, %d - %ld\r\n", i + 1,
                              static_cast<long>(real_speed(speeds[i])), i + 2,
                              static_cast<long>(real_speed(speeds[i + 1])), i + 3,
                              static_cast<long>(real_speed(speeds[i + 2])));
                put_buffer();
            }
            choice = menu_key();
            if (choice >= '1' && choice <= '9') {
                sbaud = speeds[choice - '1'];
                hbaud = real_speed(sbaud);
            }
            break;
        case 'P':
            cputs("1 - NONE, 2 - EVEN, 3 - ODD, 4 - MARK, 5 - SPACE\r\n");
            choice = menu_key();
            if (choice >= '1' && choice <= '5') {
                hparity = parities[choice - '1'].letter;
                sparity = parities[choice - '1'].code;
            }
            break;
        case 'D':
            cputs("Number of Data Bits (5, 6, 7, 8)\r\n");
            choice = menu_key();
            if (choice >= '5' && choice <= '8') {
                hdata = static_cast<std::int16_t>(choice - '0');
                // The driver's code counts up from 0 for 5 bits, so '7' stores 7 for display and 2
                // for the driver.
                sbits = static_cast<std::uint16_t>(choice - '5');
            }
            break;
        case 'S':
            cputs("Number of Stop Bits (1, 2)\r\n");
            choice = menu_key();
            if (choice == '1') {
                hstop = 1;
                sstop = VQ_STOP1;
            } else if (choice == '2') {
                hstop = 2;
                sstop = VQ_STOP2;
            }
            break;
        default:
            break;
        }
    }
}

int selproto() {
    textattr(startattr);
    clrscr();
    cputs("-- SELECT PROTOCOL --\r\n");
    for (const ProtocolEntry& e : protocols) cputs(e.select_text);
    int key = menu_key();
    // Other keys keep the current protocol. The choice is only stored here; the next send or
    // receive dialog applies it through vqp_setproto.
    if (key >= '1' && key <= '5') protocol = protocols[key - '1'].code;
    return 0;
}

// Never returns, so vqterm_main can go on after its checks without testing again. The flag keeps
// vq_close away from a port that failed to open.
void vqterm_abnormal_end(bool port_open) {
    if (port_open) vq_close(port, 0);
    clear_kb_int();
    console_host_close();
    dos_abort();
}

int vqterm_main(int argc, char** argv) {
    init_kbcap();
    vqz_read_pause_setting();
    if (argc > 1) {
        // The standard conversion: leading digits count, anything after them is ignored, no
        // digits reads as 0 (and an out-of-range number is no port either).
        long value = std::strtol(argv[1], nullptr, 10);
        if (value < 1 || value > 4) {
            std::fputs("Invalid Port Specified\n\n", stdout);
            std::fflush(stdout);
            dos_exit(4);
        }
        port = static_cast<std::uint16_t>(value);
    }
    text_info ti{};
    gettextinfo(&ti);
    // Taken before the first clrscr, since every menu screen is drawn in this colour.
    startattr = static_cast<std::uint8_t>(ti.attribute & ~pccolor::BLINK);
    console_host_open();
    set_line_advance(false);
    window(1, 1, 80, 25);
    textattr(startattr);
    clrscr();
    // The whole screen was cleared first; from here text scrolls in 24 rows, leaving row 25 to the
    // modem status line.
    window(1, 1, 80, 24);

    // These literals repeat the initial values of pbaud, pparity, pbits and pstop. Change them
    // together, or the menu would show settings the port does not have.
    if (vq_open(port, 2400, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1, RX_RING, TX_RING, 0) == -1) {
        wperror("Can't open port");
        vqterm_abnormal_end(false);
    }
    p = vqp_alloc(port);
    if (p == nullptr) {
        wperror("Cant make proto control block");
        vqterm_abnormal_end(true);
    }
    // Lets a running transfer poll the keyboard for Esc.
    vqp_abort = kb_abort;
    baud = real_speed(pbaud);
    if (vq_get_type(port) == VQ_UART_16550A) vq_fifo_on(port);

    main_menu();

    if (vq_get_type(port) == VQ_UART_16550A) vq_fifo_off(port);
    vq_close(port, 0);
    vqp_free(p);
    p = nullptr;
    // Row 25 lies outside the working window, so the full screen must be selected for clrscr to
    // remove the status line too.
    window(1, 1, 80, 25);
    clrscr();
    dos_exit(0);
}
