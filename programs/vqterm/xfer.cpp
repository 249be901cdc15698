// xfer.cpp - the SEND A FILE and RECEIVE A FILE dialogs, one flow per protocol, the status
// callbacks that show the protocols' progress, the abort poll, and the ERROR and INFORMATION
// pop-ups.

#include "vqterm.h"

#include "console.h"
#include "dos.h"
#include "kbcap.h"
#include "vqcomm.h"
#include "vqflist.h"
#include "vqproto.h"
#include "vqzmodem.h"

#include <cstdio>
#include <cstring>

char* filelist[FILELIST_MAX + 1];
char strbuf[80];

namespace {

inline constexpr int DIALOG_LEFT = 16, DIALOG_TOP = 7, DIALOG_RIGHT = 62, DIALOG_BOTTOM = 12;
inline constexpr int WORK_LEFT = 17, WORK_TOP = 8, WORK_RIGHT = 60, WORK_BOTTOM = 10;
// The pop-up saves the box (columns 16..61, lines 7..11), not the whole window.
inline constexpr int SAVE_RIGHT = 61, SAVE_BOTTOM = 11;
inline constexpr unsigned SAVE_AREA_BYTES = 500;

inline constexpr unsigned FNAME_MAX = 11; // characters at the File Name prompt
inline constexpr unsigned PNAME_MAX = 79; // characters at the Storage Path prompt
inline constexpr unsigned WX_RECORD = 128;

void open_dialog(const char* title) {
    window(DIALOG_LEFT, DIALOG_TOP, DIALOG_RIGHT, DIALOG_BOTTOM);
    textcolor(pccolor::WHITE);
    textbackground(pccolor::BLACK);
    frame(title);
    window(WORK_LEFT, WORK_TOP, WORK_RIGHT, WORK_BOTTOM);
}

void restore_screen_state(const text_info& ti) {
    window(ti.winleft, ti.wintop, ti.winright, ti.winbottom);
    textattr(ti.attribute);
    gotoxy(ti.curx, ti.cury);
}

void popup(const char* title, int foreground, int background, const char* text) {
    auto* save = static_cast<std::uint8_t*>(dos_malloc(SAVE_AREA_BYTES));
    if (save != nullptr) gettext(DIALOG_LEFT, DIALOG_TOP, SAVE_RIGHT, SAVE_BOTTOM, save);
    text_info ti{};
    gettextinfo(&ti);
    window(DIALOG_LEFT, DIALOG_TOP, DIALOG_RIGHT, DIALOG_BOTTOM);
    textcolor(foreground);
    textbackground(background);
    frame(title);
    window(WORK_LEFT, WORK_TOP, WORK_RIGHT, WORK_BOTTOM);
    // The message goes to line 3; one of two lines ("first\nsecond") starts on line 2.
    const char* second = std::strchr(text, '\n');
    if (second != nullptr) {
        gotoxy(2, 2);
        for (const char* c = text; c < second; ++c) wputc(*c);
        text = second + 1;
    }
    gotoxy(2, 3);
    wputs(text);
    if (kb_getch() == 0) kb_getch(); // one key, a two-code key read whole
    window(ti.winleft, ti.wintop, ti.winright, ti.winbottom);
    textattr(ti.attribute);
    if (save != nullptr) {
        puttext(DIALOG_LEFT, DIALOG_TOP, SAVE_RIGHT, SAVE_BOTTOM, save);
        dos_free(save);
    }
    gotoxy(ti.curx, ti.cury);
}

void progress_line(const char* text) {
    gotoxy(1, 2);
    clreol();
    gotoxy(2, 2);
    wputs(text);
}

// Line switching around a transfer: 8 data bits, no parity, speed and stop bits unchanged.
bool switch_line() {
    if (vq_setup(port, pbaud, VQ_PARITY_NONE, VQ_DATA8, static_cast<std::uint8_t>(pstop)) == -1) {
        wperror("Unable to switch line mode");
        return false;
    }
    return true;
}

void restore_line() {
    vq_setup(port, pbaud, static_cast<std::uint8_t>(pparity), static_cast<std::uint8_t>(pbits),
             static_cast<std::uint8_t>(pstop));
}

// The frame every flow shares after its prompt: the Ctrl-C test (when asked for), the blank
// test and the trim. Returns false when the flow ends here.
bool accept_prompt(char* text, bool ctlc_test) {
    if (ctlc_test && ctlc_hit == 1) {
        ctlc_hit = 0;
        return false;
    }
    if (strblank(text)) return false;
    strbtrim(text);
    return true;
}

} // namespace

void release_filelist() {
    for (char*& entry : filelist) {
        if (entry == nullptr) continue;
        dos_free(entry);
        entry = nullptr;
    }
}

namespace {

// The name of entry `index` of filelist, or nullptr when the list has no such entry.
const char* filelist_entry(std::int32_t index) {
    if (index < 0 || index > FILELIST_MAX) return nullptr;
    for (std::int32_t i = 0; i < index; ++i)
        if (filelist[i] == nullptr || filelist[i][0] == '\0') return nullptr;
    return filelist[index];
}

} // namespace

void printable_name(const char* name, char* out, unsigned size) {
    if (size == 0) return;
    unsigned n = 0;
    for (; name != nullptr && *name != '\0' && n + 1 < size; ++name, ++n) {
        auto c = static_cast<unsigned char>(*name);
        out[n] = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    out[n] = '\0';
}

int strblank(const char* text) {
    for (; *text != '\0'; ++text)
        if (*text != ' ') return 0;
    return 1;
}

char* strbtrim(char* text) {
    std::size_t start = 0;
    while (text[start] == ' ') ++start;
    std::size_t end = std::strlen(text);
    while (end > start && text[end - 1] == ' ') --end;
    std::memmove(text, text + start, end - start);
    text[end - start] = '\0';
    return text;
}

void wputs(const char* text) {
    cputs(text);
}
void wputc(int c) {
    putch(c);
}

void frame(const char* title) {
    clrscr();
    text_info ti{};
    gettextinfo(&ti);
    int w = ti.winright - ti.winleft;
    int h = ti.winbottom - ti.wintop;
    gotoxy(1, 1);
    putch(0xDA);
    gotoxy(w, 1);
    putch(0xBF);
    gotoxy(1, h);
    putch(0xC0);
    gotoxy(w, h);
    putch(0xD9);
    for (int x = 2; x <= w - 1; ++x) {
        gotoxy(x, 1);
        putch(0xC4);
        gotoxy(x, h);
        putch(0xC4);
    }
    for (int y = 2; y <= h - 1; ++y) {
        gotoxy(1, y);
        putch(0xB3);
        gotoxy(w, y);
        putch(0xB3);
    }
    if (title != nullptr && title[0] != '\0') {
        gotoxy(3, 1);
        cputs(title);
    }
}

void wperror(const char* text) {
    popup("ERROR", pccolor::WHITE, pccolor::RED, text);
}
void wpinfo(const char* text) {
    popup("INFORMATION", pccolor::BLACK, pccolor::CYAN, text);
}

namespace {
// An Esc stays in force until the dialog ends. The protocols also poll inside their character
// waits, where an abort only shows as a missing character and the next poll must see it again;
// the Esc itself has been read by then, so it is remembered here.
bool abort_requested = false;
} // namespace

void kb_abort_reset() {
    abort_requested = false;
}

std::int16_t kb_abort() {
    if (abort_requested) return 1;
    if (!kb_hit()) return 0;
    const int key = kb_getch();
    if (key == 0) {
        // A function, cursor or Alt key: its second code is there already. The key is dropped
        // and the transfer goes on (waiting here for another key stalled it).
        kb_getch();
        return 0;
    }
    if (key != ESC) return 0;
    abort_requested = true;
    return 1;
}

namespace {
// The columns of a pop-up's message line, from column 2 to the box.
inline constexpr std::size_t MESSAGE_COLUMNS = 43;

// What a transfer came to, gathered from its status reports, for the pop-up after it: the bytes
// of the files it completed, or the first failure it reported.
struct Outcome {
    std::int32_t bytes = 0;      // files completed
    std::int32_t file_bytes = 0; // the file in progress: blocks, or the ZMODEM position
    std::int32_t announced = -1; // YMODEM receive: the length block 0 gave the file
    char failure[sizeof Buffer] = "";
    char last_event[sizeof Buffer] = ""; // the last text of the event line
    Direction direction = Direction::send;
    // The first file the batch list left out, as the two lines of a pop-up ("Not sent: NAME",
    // "(reason)"), and whether the list holds no file at all. (Room for a "..." that the
    // compiler cannot tell is only there when the name is cut.)
    char left_out[2 * MESSAGE_COLUMNS + 8] = "";
    bool nothing_listed = false;
};
Outcome outcome;

// The text just formatted into Buffer, without its line end.
void copy_text(char* out) {
    std::snprintf(out, sizeof Buffer, "%s", Buffer);
    for (std::size_t n = std::strlen(out); n > 0 && (out[n - 1] == '\r' || out[n - 1] == '\n');)
        out[--n] = '\0';
}

void note_failure() {
    if (outcome.failure[0] == '\0') copy_text(outcome.failure);
}

// The length of a file, 0 when it cannot be read.
std::int32_t file_length(const char* name) {
    const int fd = dos_open(name, DOS_RDONLY);
    if (fd < 0) return 0;
    const std::int32_t length = dos_filelength(fd);
    dos_close(fd);
    return length < 0 ? 0 : length;
}

// An XMODEM-family report (Buffer holds its text).
void note_xm(std::int16_t mcode, std::int32_t intval, const void* ptr) {
    switch (mcode) {
    case VQS_BLOCK:
        outcome.file_bytes += intval;
        break;
    case VQS_NEWFILE:
        outcome.announced = ptr != nullptr ? static_cast<const FILEINFO*>(ptr)->length : -1;
        outcome.file_bytes = 0;
        break;
    case VQS_EOTACK: // a file is complete
        outcome.bytes += outcome.announced > 0 ? outcome.announced : outcome.file_bytes;
        outcome.file_bytes = 0;
        outcome.announced = -1;
        break;
    default:
        if (vqs_failed(mcode)) note_failure();
        break;
    }
}

// A ZMODEM report (Buffer holds its text). Whether the batch ended well is zbatchok's.
void note_yz(std::int16_t mcode, std::int32_t intval) {
    switch (mcode) {
    case ZMSG_RECEIVED:
    case ZMSG_SENT:
        outcome.file_bytes = intval;
        return;
    case ZMSG_RECVFILE:
    case ZMSG_SENDFILE: // the previous file is complete
        outcome.bytes += outcome.file_bytes;
        outcome.file_bytes = 0;
        break;
    case ZMSG_CARRIER:
    case ZMSG_CANCELLED:
    case ZMSG_OPENERR:
    case ZMSG_CREATERR:
    case ZMSG_DISKERR:
    case ZMSG_INITTIMEOUT:
    case ZMSG_SEEKERR:
    case ZMSG_NOOPEN:
        note_failure();
        break;
    default: // the others may be recovered from
        break;
    }
    copy_text(outcome.last_event);
}
} // namespace

void outcome_reset(Direction direction) {
    outcome = Outcome{};
    outcome.direction = direction;
}

namespace {

// A file the batch list leaves out, for the outcome: its path on the first line (the end of
// it when it is too long) and the reason on the second.
void note_left_out(const char* path, int reason) {
    if (outcome.left_out[0] != '\0') return;
    static constexpr char what[] = "Not sent: ";
    constexpr std::size_t room = MESSAGE_COLUMNS - (sizeof what - 1);
    const std::size_t length = std::strlen(path);
    const bool cut = length > room;
    char shown[room + 1];
    printable_name(cut ? path + length - (room - 3) : path, shown, sizeof shown);
    std::snprintf(outcome.left_out, sizeof outcome.left_out, "%s%s%s\n(%.*s)", what,
                  cut ? "..." : "", shown, static_cast<int>(MESSAGE_COLUMNS - 2),
                  vq_reason_text(reason));
}

} // namespace

// Fills filelist with the files the pattern names (the library's rules: each file once, by the
// path that named or matched it, at most 32), then the ending empty name. The files left out
// are noted for the outcome.
bool build_filelist(const char* pattern) {
    release_filelist();
    int count = 0;
    // YMODEM's block 0 holds 128 bytes; a ZMODEM subpacket holds every name the host keeps.
    const std::size_t block_max = protocol == VQP_YMODEM ? VQ_YMODEM_BLOCK0 : VQ_INFOBLOCK_MAX;
    if (!vq_filelist_add(filelist, &count, pattern, block_max, note_left_out) ||
        !vq_filelist_end(filelist, count)) {
        release_filelist();
        return false;
    }
    outcome.nothing_listed = count == 0;
    return true;
}

void show_outcome(char* const* batch) {
    // A file whose every block was acknowledged, but not the end (the answer lost as the
    // receiver ended), or whose batch has just ended well.
    if (protocol != VQP_ZMODEM || zbatchok != 0)
        outcome.bytes += outcome.announced > 0 ? outcome.announced : outcome.file_bytes;
    if (batch != nullptr) { // all of it sent: its files' lengths, without the blocks' padding
        outcome.bytes = 0;
        for (int i = 0; i < FILELIST_MAX && batch[i] != nullptr && batch[i][0] != '\0'; ++i)
            outcome.bytes += file_length(batch[i]);
    }
    if (protocol == VQP_ZMODEM) {
        if (zbatchok == 0 && outcome.failure[0] == '\0')
            std::snprintf(outcome.failure, sizeof outcome.failure, "%s",
                          outcome.last_event[0] != '\0' ? outcome.last_event
                                                        : "Fatal transmission error");
    }
    // A file left out is the batch's failure, unless sending the others failed as well; with
    // nothing to send at all, that failure only follows from it.
    const char* failure = outcome.failure;
    if (outcome.left_out[0] != '\0' && (failure[0] == '\0' || outcome.nothing_listed))
        failure = outcome.left_out;
    if (abort_requested) { // Esc: whatever the protocol made of it
        wperror("Transfer Cancelled");
    } else if (failure[0] != '\0') {
        wperror(failure);
    } else {
        std::snprintf(Buffer, sizeof Buffer, "%ld Bytes Transferred",
                      static_cast<long>(outcome.bytes));
        wpinfo(Buffer);
    }
}

void xm_status(std::int16_t mcode, std::int32_t intval, void* ptr) {
    char name[34];
    long value = intval;
    gotoxy(2, mcode == VQS_BLOCK ? 2 : 3);
    clreol();
    switch (mcode) {
    case VQS_RXWAIT:
        std::snprintf(Buffer, sizeof Buffer, "Waiting for Start of Header");
        break;
    case VQS_RXBLOCK:
        std::snprintf(Buffer, sizeof Buffer, "Waiting for BLOCK");
        break;
    case VQS_TXACK:
        std::snprintf(Buffer, sizeof Buffer, "Waiting for ACK");
        break;
    case VQS_YNAMEWAIT:
        std::snprintf(Buffer, sizeof Buffer, "Waiting for FILENAME");
        break;
    case VQS_DISKERR:
        std::snprintf(Buffer, sizeof Buffer, "Disk error occurred at %ld", value);
        break;
    case VQS_NEWFILE:
        printable_name(ptr != nullptr ? static_cast<FILEINFO*>(ptr)->name : "", name, sizeof name);
        std::snprintf(Buffer, sizeof Buffer, "Receiving file %16.16s\r\n", name);
        break;
    case VQS_NOFILE:
        // A receiver reports no file index: the file it was to write could not be created,
        // or the name it was offered cannot be kept.
        if (outcome.direction == Direction::receive)
            std::snprintf(Buffer, sizeof Buffer, "%s\r\n", zmsg_text(ZMSG_CREATERR)->text);
        else
            std::snprintf(Buffer, sizeof Buffer, "Unable to open file %ld\r\n", value);
        break;
    case VQS_CANCELLED:
        std::snprintf(Buffer, sizeof Buffer, "Transfer Cancelled");
        break;
    case VQS_DUPLICATE:
        std::snprintf(Buffer, sizeof Buffer, "Duplicate Block %ld", value);
        break;
    case VQS_FATAL:
        std::snprintf(Buffer, sizeof Buffer, "Fatal Error block %ld", value);
        break;
    case VQS_RETRIES:
        std::snprintf(Buffer, sizeof Buffer, "Too Many Retries block %ld", value);
        break;
    case VQS_BLOCK:
        std::snprintf(Buffer, sizeof Buffer, "%ld Bytes Transferred", value);
        break;
    default:
        std::snprintf(Buffer, sizeof Buffer, "Unknown Message Code: %d", mcode);
        break;
    }
    wputs(Buffer);
    note_xm(mcode, intval, ptr);
}

void yz_status(std::int16_t mcode, std::int32_t intval, void* ptr) {
    char name[68]; // what fits in Buffer after "Sending file "
    long value = intval;
    gotoxy(2, mcode == ZMSG_RECEIVED || mcode == ZMSG_SENT ? 2 : 3);
    clreol();
    const ZMSGTEXT* m = zmsg_text(mcode);
    if (m == nullptr) {
        std::snprintf(Buffer, sizeof Buffer, "Unknown Message Code: %d", mcode);
    } else if (mcode == ZMSG_RECVFILE) {
        printable_name(ptr != nullptr ? static_cast<FILEINFO*>(ptr)->name : "", name, sizeof name);
        std::snprintf(Buffer, sizeof Buffer, m->text, name);
    } else if (mcode == ZMSG_SENDFILE) {
        printable_name(filelist_entry(intval), name, sizeof name);
        std::snprintf(Buffer, sizeof Buffer, m->text, name);
    } else {
        std::snprintf(Buffer, sizeof Buffer, m->text, value);
    }
    wputs(Buffer);
    note_yz(mcode, intval);
}

void getfname(char* fname) {
    char text[FNAME_MAX + 1];
    clrscr();
    wputs("File Name: ");
    cgetline(text, sizeof text);
    wputs("\r\n");
    std::strcpy(fname, text);
}

void getpname(char* fname) {
    char text[PNAME_MAX + 1];
    clrscr();
    wputs("Storage Path: ");
    cgetline(text, sizeof text);
    wputs("\r\n");
    std::strcpy(fname, text);
}

namespace {
// The XMODEM and 1K XMODEM flows: one name, then the transfer on an 8N1 line.
void xmodem_flow(void (*transfer)(PROTO*, const char*)) {
    char fname[81];
    getfname(fname);
    if (!accept_prompt(fname, false)) return;
    if (!switch_line()) return;
    transfer(p, fname);
    restore_line();
    show_outcome();
}
} // namespace

void xupload() {
    xmodem_flow(vqxm_send);
}

void xdnload() {
    xmodem_flow(vqxm_recv);
}

void wupload() {
    char fname[81];
    ctlc_hit = 0;
    getfname(fname);
    if (!accept_prompt(fname, true)) return;
    int handle = dos_open(fname, DOS_RDONLY);
    if (handle == -1) {
        wperror("Unable to open the file");
        return;
    }
    if (!switch_line()) {
        dos_close(handle);
        return;
    }
    vq_xoff(port, 1);
    std::int16_t nrec = 0;
    std::int16_t result = 0;
    do {
        std::memset(p->buff, CPMEOF, WX_RECORD);
        nrec = dos_read(handle, p->buff, WX_RECORD) > 0 ? 0 : -1;
        result = vqpwxsnd(p, &nrec);
        switch (result) {
        case VQR_SUCCESS:
            if (nrec == -1) {
                wpinfo("End of Transmission");
            } else {
                std::snprintf(Buffer, sizeof Buffer, "Sent record: %d", p->rec);
                progress_line(Buffer);
            }
            break;
        case VQR_GOBACK:
            // The receiver asked for the records from number nrec on again.
            dos_lseek(handle,
                      static_cast<std::int32_t>(nrec) * static_cast<std::int32_t>(WX_RECORD),
                      DOS_SEEK_SET);
            break;
        case VQR_CAN:
            wpinfo("Cancel Received");
            break;
        case VQR_RETRIES:
            std::snprintf(strbuf, sizeof strbuf, "Too Many tries...Rec %d", p->rec);
            wperror(strbuf);
            break;
        default:
            wperror("Fatal transmission error");
            break;
        }
    } while (result == VQR_GOBACK || (result == VQR_SUCCESS && nrec != -1));
    vq_xoff(port, 0);
    restore_line();
    dos_close(handle);
}

void wdnload() {
    char fname[81];
    ctlc_hit = 0;
    getfname(fname);
    if (!accept_prompt(fname, true)) return;
    int handle = dos_creat(fname);
    if (handle == -1) {
        wperror("Unable to open the file");
        return;
    }
    if (!switch_line()) {
        dos_close(handle);
        return;
    }
    for (bool more = true; more;) {
        std::int16_t result = vqpwxrec(p);
        switch (result) {
        case VQR_SUCCESS:
            if (dos_write(handle, p->buff, WX_RECORD) != static_cast<int>(WX_RECORD)) {
                // A full disk must not end as a received file: as the XMODEM receiver does,
                // report the disk error and stop the sender.
                vqp_status(VQS_DISKERR, p->rec - 1, p);
                vqp_cancel_rx(p);
                p->handshake[0] = CAN;
                std::snprintf(strbuf, sizeof strbuf, "Disk error...Rec %d", p->rec - 1);
                wperror(strbuf);
                more = false;
                break;
            }
            std::snprintf(Buffer, sizeof Buffer, "Received record: %d", p->rec - 1);
            progress_line(Buffer);
            break;
        case VQR_DUPLICATE:
            progress_line("Duplicate record seq");
            break;
        case VQR_EOT:
            wpinfo("Normal Termination");
            more = false;
            break;
        case VQR_CAN:
            wpinfo("Cancelled by host");
            more = false;
            break;
        case VQR_TIMEOUT:
            wperror("SOH timeout");
            more = false;
            break;
        case VQR_RETRIES:
            std::snprintf(strbuf, sizeof strbuf, "Too Many tries...Rec %d", p->rec - 1);
            wperror(strbuf);
            more = false;
            break;
        default:
            wperror("Fatal transmission error");
            more = false;
            break;
        }
    }
    restore_line();
    dos_close(handle);
}

void yzupload() {
    char fname[81];
    ctlc_hit = 0;
    getfname(fname);
    if (!accept_prompt(fname, true)) return;
    if (!build_filelist(fname)) return;
    if (!switch_line()) {
        release_filelist();
        return;
    }
    if (protocol == VQP_YMODEM)
        vqym_send(p, filelist);
    else
        vqzm_send(p, pbaud, filelist);
    restore_line();
    show_outcome(protocol == VQP_YMODEM ? filelist : nullptr);
    release_filelist();
}

void yzdnload() {
    char path[81];
    ctlc_hit = 0;
    getpname(path);
    if (!accept_prompt(path, true)) return;
    // The path names a directory whether or not it ends in a separator: the protocols put it
    // in front of the received names as it is ("in" made "insrc.dat", "." a hidden file).
    const std::size_t n = std::strlen(path);
    if (path[n - 1] != '/' && path[n - 1] != '\\') std::strcpy(path + n, "/");
    if (!switch_line()) return;
    if (protocol == VQP_YMODEM)
        vqym_recv(p, path);
    else
        vqzm_recv(p, pbaud, path);
    restore_line();
    show_outcome();
}

namespace {

int dialog(const char* title, bool sending) {
    text_info ti{};
    gettextinfo(&ti);
    open_dialog(title);
    kb_abort_reset();
    outcome_reset(sending ? Direction::send : Direction::receive);
    vqp_setproto(p, static_cast<std::uint8_t>(protocol), 1);
    switch (protocol) {
    case VQP_XMODEM:
    case VQP_XMODEM1K:
        vqp_status = xm_status;
        sending ? xupload() : xdnload();
        break;
    case VQP_YMODEM:
        vqp_status = xm_status;
        sending ? yzupload() : yzdnload();
        break;
    case VQP_WXMODEM:
        vqp_status = xm_status;
        sending ? wupload() : wdnload();
        break;
    case VQP_ZMODEM:
        vqp_status = yz_status;
        sending ? yzupload() : yzdnload();
        break;
    default:
        break;
    }
    kb_abort_reset();
    restore_screen_state(ti);
    return 0;
}

} // namespace

int send() {
    return dialog("SEND A FILE", true);
}
int recv() {
    return dialog("RECEIVE A FILE", false);
}
