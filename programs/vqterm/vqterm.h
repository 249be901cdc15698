// vqterm.h - the terminal program's settings and units.
//
// vqterm.cpp: start-up, main menu, communication parameters, protocol choice, shutdown.
// terminal.cpp: terminal mode, the screen control sequences and the modem status line.
// xfer.cpp: the send and receive dialogs, transfer flows, status windows and pop-ups.
// kbcap.cpp: the Ctrl-C / Ctrl-Break capture.
#pragma once

#include "vqflist.h"
#include "vqproto.h"

#include <cstdint>

// ---- settings: the displayed group (baud..stop) and the programmed group (pbaud..pstop) ----
extern std::uint16_t port;
extern std::int32_t baud;
extern char parity;
extern std::int16_t data;
extern std::int16_t stop;
extern std::int32_t pbaud;
extern std::uint16_t pparity;
extern std::uint16_t pbits;
extern std::uint16_t pstop;
extern std::uint16_t protocol;
extern std::int16_t hostm;
extern std::int16_t halfd;
extern PROTO* p;
extern char Buffer[81];
extern std::uint8_t startattr; // the attribute found at the cursor at start, blink cleared

// Puts every setting back to its initial value (tests).
void vqterm_reset_settings();

// ---- vqterm.cpp ----
int vqterm_main(int argc, char** argv);
void main_menu();
void draw_main_menu();
int chgcomm();
int selproto();
int menu_key(); // one key; two-code keys are read whole and ignored
// The abnormal end after a failed start-up: capture removed, port closed, status 3.
[[noreturn]] void vqterm_abnormal_end(bool port_open);

// ---- terminal.cpp ----
void terminal();
// Handles the bytes after a received ESC. Returns 1 when Alt-X was typed while the sequence
// was awaited (terminal mode then ends), else 0.
int procesc();
void show_modem(std::uint8_t mdmstat);
void setcursorpos();
void moveleft();
void moveright();
void moveup();
void movedn();
void clreos();

// ---- xfer.cpp ----
int send();
int recv();
void getfname(char* fname);
void getpname(char* fname);
void xupload();
void xdnload();
void wupload();
void wdnload();
void yzupload();
void yzdnload();
// 1 after an Esc (it then stays 1 until kb_abort_reset, which every dialog calls before and
// after its transfer), else 0; every key it reads is consumed.
std::int16_t kb_abort();
void kb_abort_reset();
// The outcome of a dialog's transfer, gathered by the status callbacks from the reset (every
// dialog makes one before its flow, saying which way the files go): show_outcome waits for a
// key on the INFORMATION pop-up "%ld Bytes Transferred" (the files completed), or on the ERROR
// pop-up with the first failure the transfer reported ("Transfer Cancelled" after Esc) or the
// first file the batch list left out. With `batch`, a YMODEM batch sent, the bytes are its
// files' lengths (the blocks carry padding).
enum class Direction { send, receive };
void outcome_reset(Direction direction = Direction::send);
void show_outcome(char* const* batch = nullptr);
void xm_status(std::int16_t mcode, std::int32_t intval, void* ptr);
void yz_status(std::int16_t mcode, std::int32_t intval, void* ptr);
void wperror(const char* text);
void wpinfo(const char* text);
void frame(const char* title);
int strblank(const char* text);
char* strbtrim(char* text);
void wputs(const char* text);
void wputc(int c);
// Copies a name that came from the line for display: control characters become '?'.
void printable_name(const char* name, char* out, unsigned size);

// The batch list: the paths of up to 32 files that `pattern` names (vqflist.h), then an empty
// name; the files left out become the outcome's failure. False (and nothing held) when a copy
// could not be made. release_filelist frees every entry.
bool build_filelist(const char* pattern);
void release_filelist();

inline constexpr int FILELIST_MAX = VQ_FILELIST_MAX;
extern char* filelist[FILELIST_MAX + 1];
extern char strbuf[80];
