// vqxfer.cpp - a test program that runs one file-transfer entry point over a COM port:
//
//     vqxfer [-p port] [-b baud] [-f h|s|n] [-k] [-d] <command> args...
//
// The port is opened as the utilities open theirs (8N1, DTR and RTS up, FIFO on for a 16550A).
// -k makes the XMODEM receivers ask for checksum blocks; -d watches DCD during the waits, so a
// peer that has gone (an exec: line whose program ended) ends the waits at once.
// Every status code is printed on stderr as "status <code> <value>". Exit status 0 when the
// transfer reported success, 1 when it did not, 2 for a usage or port error.
//
// A sender's success is the absence of a failure report: a peer program that exits right after
// acknowledging the end may lose that last ACK on its pty, and the end handshake's result is
// not part of the outcome. Receivers must also have acknowledged the sender's end.
#include "xfer_registry.h"

#include "dos.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

xfer_options xfer_opts;

namespace {
std::vector<xfer_status> statuses;

void print_status(std::int16_t mcode, std::int32_t intval, void*) {
    statuses.push_back({mcode, intval});
    std::fprintf(stderr, "status %d %ld\n", mcode, static_cast<long>(intval));
}

// The XMODEM-family codes that mean a transfer did not complete.
bool any_xmodem_failure() {
    for (const auto& s : statuses)
        if (vqs_failed(s.code)) return true;
    return false;
}

int usage() {
    std::fprintf(stderr,
                 "usage: vqxfer [-p port] [-b baud] [-f h|s|n] [-k] [-d] <command> args...\n"
                 "commands:");
    for (const auto& c : xfer_commands()) std::fprintf(stderr, " %s", c.name);
    std::fprintf(stderr, "\n");
    return 2;
}

int xmodem_send(PROTO* p, int argc, char** argv, std::uint8_t protocol) {
    if (argc != 2) return usage();
    vqp_setproto(p, protocol, 1);
    vqxm_send(p, argv[1]);
    return any_xmodem_failure() ? 1 : 0;
}

int xmodem_recv(PROTO* p, int argc, char** argv, std::uint8_t protocol) {
    if (argc != 2) return usage();
    vqp_setproto(p, protocol, xfer_opts.checksum ? 0 : 1);
    vqxm_recv(p, argv[1]);
    return (!any_xmodem_failure() && xfer_count(VQS_EOTACK) == 1) ? 0 : 1;
}

int xsend(PROTO* p, int argc, char** argv) {
    return xmodem_send(p, argc, argv, VQP_XMODEM);
}
int x1ksend(PROTO* p, int argc, char** argv) {
    return xmodem_send(p, argc, argv, VQP_XMODEM1K);
}
int xrecv(PROTO* p, int argc, char** argv) {
    return xmodem_recv(p, argc, argv, VQP_XMODEM);
}
int x1krecv(PROTO* p, int argc, char** argv) {
    return xmodem_recv(p, argc, argv, VQP_XMODEM1K);
}

int ysend(PROTO* p, int argc, char** argv) {
    static char empty[] = "";
    std::vector<char*> files(argv + 1, argv + argc);
    files.push_back(empty);
    vqp_setproto(p, VQP_YMODEM, 1);
    vqym_send(p, files.data());
    return (!any_xmodem_failure() && xfer_count(VQS_EOTACK) == argc - 1) ? 0 : 1;
}

int yrecv(PROTO* p, int argc, char** argv) {
    if (argc > 2) return usage();
    std::string path = argc == 2 ? argv[1] : "";
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
    vqp_setproto(p, VQP_YMODEM, 1);
    vqym_recv(p, path.c_str());
    return any_xmodem_failure() ? 1 : 0;
}

XFER_COMMAND(xsend, xsend);
XFER_COMMAND(x1ksend, x1ksend);
XFER_COMMAND(xrecv, xrecv);
XFER_COMMAND(x1krecv, x1krecv);
XFER_COMMAND(ysend, ysend);
XFER_COMMAND(yrecv, yrecv);

// Lets the last bytes (a final ACK) leave the UART before the port closes.
void settle(PROTO* p) {
    vqp_drain(p);
    TIMER timer;
    newtimer(&timer, 3);
    while (!check_timer(timer)) idle();
}
} // namespace

const std::vector<xfer_status>& xfer_statuses() {
    return statuses;
}

int xfer_count(std::int16_t code) {
    int n = 0;
    for (const auto& s : statuses) n += s.code == code ? 1 : 0;
    return n;
}

std::vector<xfer_command>& xfer_commands() {
    static std::vector<xfer_command> table;
    return table;
}

int main(int argc, char** argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char opt = argv[i][1];
        const bool takes_value = opt == 'p' || opt == 'b' || opt == 'f';
        const char* value = nullptr;
        if (takes_value) {
            if (argv[i][2] != '\0')
                value = argv[i] + 2;
            else if (i + 1 < argc)
                value = argv[++i];
            else
                return usage();
        }
        switch (opt) {
        case 'p':
            xfer_opts.port = std::atoi(value);
            break;
        case 'b':
            xfer_opts.baud = static_cast<std::int32_t>(std::atol(value));
            break;
        case 'f':
            xfer_opts.flow = value[0];
            break;
        case 'k':
            xfer_opts.checksum = true;
            break;
        case 'd':
            xfer_opts.watch_dcd = true;
            break;
        default:
            return usage();
        }
    }
    if (i >= argc || xfer_opts.port < 1 || xfer_opts.port > 4) return usage();
    const xfer_command* command = nullptr;
    for (const auto& c : xfer_commands())
        if (std::strcmp(c.name, argv[i]) == 0) command = &c;
    if (command == nullptr) return usage();

    const int port = xfer_opts.port;
    if (vq_open(port, xfer_opts.baud, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1, 24000, 2048, 1) < 0) {
        std::fprintf(stderr, "vqxfer: cannot open COM%d, _vq_error = %d\n", port, _vq_error);
        dos_exit(2);
    }
    const bool fifo = vq_get_type(port) == VQ_UART_16550A;
    if (fifo) vq_fifo_on(port);
    if (xfer_opts.flow == 'h') vq_sethwflow(port, 0x0A);
    if (xfer_opts.flow == 's') vq_xoff(port, 1);
    PROTO* p = vqp_alloc(static_cast<std::uint16_t>(port));
    if (p == nullptr) {
        std::fprintf(stderr, "vqxfer: no memory for the protocol block\n");
        dos_exit(2);
    }
    vqp_status = print_status;
    if (xfer_opts.watch_dcd) p->sigtowatch = 0x80;
    const int status = command->function(p, argc - i, argv + i);
    settle(p);
    if (fifo) vq_fifo_off(port);
    vq_close(port, 1);
    vqp_free(p);
    dos_exit(status);
}
