// config.cpp - the machine configuration from the environment (see README for the settings).
//
//   VQ_UART1..VQ_UART4  8250 | 16450 | 16550 | 16550a | none   (default 16550a)
//   VQ_PACE             timed | fast, all ports                 (default timed)
//   VQ_PACE1..VQ_PACE4  timed | fast, one port (wins over VQ_PACE)
//   VQ_BAUDBASE         UART clock as the rate at divisor 1     (default 115200)
//   VQ_BAUDBASE1..4     the same, one port (wins over VQ_BAUDBASE)
//   VQ_MACHINE          at | ps2                                (default at)
//   VQ_DATA             bytes of the DOS data area              (default 64000)
//   VQ_COM1..VQ_COM4    line spec of the port                   (default cable:COMn)
//   VQ_TRACE            trace file of every port's line         (default none)
//   VQ_TRACE1..VQ_TRACE4  trace file of one port (wins over VQ_TRACE; empty: no trace)
//   VQ_ZRESUME          on | off: ZMODEM senders offer crash recovery (default on)
//   VQ_ZPAUSE           seconds of each ZMODEM pause, 0 to 60   (default 1)
#include "machine.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace pc {

namespace {

void report(const std::string& name, const char* value, const char* reason) {
    std::fprintf(stderr, "%s=%s: %s\n", name.c_str(), value, reason);
}

bool equals(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

void read_pacing(const std::string& name, Pacing& pacing) {
    const char* v = std::getenv(name.c_str());
    if (!v) return;
    if (equals(v, "timed"))
        pacing = Pacing::timed;
    else if (equals(v, "fast"))
        pacing = Pacing::fast;
    else
        report(name, v, "expected timed or fast; using the default");
}

// The fastest clock of a PC serial card is far below this; the lowest is the PC's own.
constexpr unsigned long BAUD_BASE_MIN = 115200, BAUD_BASE_MAX = 16000000;

void read_baud_base(const std::string& name, std::uint32_t& baud_base) {
    const char* v = std::getenv(name.c_str());
    if (!v) return;
    char* end = nullptr;
    errno = 0;
    const unsigned long rate = std::strtoul(v, &end, 10);
    if (errno != 0 || end == v || *end != '\0' || !std::isdigit(static_cast<unsigned char>(*v)) ||
        rate < BAUD_BASE_MIN || rate > BAUD_BASE_MAX) {
        const std::string reason =
            "expected the rate at divisor 1 in bit/s, " + std::to_string(BAUD_BASE_MIN) + " to " +
            std::to_string(BAUD_BASE_MAX) + "; using " + std::to_string(baud_base);
        report(name, v, reason.c_str());
        return;
    }
    baud_base = static_cast<std::uint32_t>(rate);
}

// The longest ZMODEM pause VQ_ZPAUSE may ask for, in seconds.
constexpr long ZPAUSE_MAX_SECONDS = 60;

} // namespace

MachineConfig config_from_environment() {
    MachineConfig config;

    Pacing all = Pacing::timed;
    read_pacing("VQ_PACE", all);
    std::uint32_t all_baud_base = 115200;
    read_baud_base("VQ_BAUDBASE", all_baud_base);
    const char* trace_all = std::getenv("VQ_TRACE");

    for (int com = 1; com <= 4; ++com) {
        PortConfig& port = config.ports[static_cast<std::size_t>(com - 1)];
        const std::string n = std::to_string(com);

        const std::string uart_name = "VQ_UART" + n;
        if (const char* v = std::getenv(uart_name.c_str())) {
            if (equals(v, "8250"))
                port.type = UartType::i8250;
            else if (equals(v, "16450") || equals(v, "8250a"))
                port.type = UartType::i16450;
            else if (equals(v, "16550"))
                port.type = UartType::i16550;
            else if (equals(v, "16550a"))
                port.type = UartType::i16550a;
            else if (equals(v, "none"))
                port.type = UartType::none;
            else
                report(uart_name, v, "expected 8250, 16450, 16550, 16550a or none; using 16550a");
        }

        port.pacing = all;
        read_pacing("VQ_PACE" + n, port.pacing);
        port.baud_base = all_baud_base;
        read_baud_base("VQ_BAUDBASE" + n, port.baud_base);

        const std::string line_name = "VQ_COM" + n;
        if (const char* v = std::getenv(line_name.c_str())) port.line_spec = v;

        // The file is opened with the line, where a path that cannot be written is reported.
        const std::string trace_name = "VQ_TRACE" + n;
        if (const char* v = std::getenv(trace_name.c_str())) {
            port.trace_path = v;
            port.trace_setting = trace_name;
        } else if (trace_all) {
            port.trace_path = trace_all;
            port.trace_setting = "VQ_TRACE";
        }
    }

    if (const char* v = std::getenv("VQ_MACHINE")) {
        if (equals(v, "at"))
            config.profile = Profile::at;
        else if (equals(v, "ps2"))
            config.profile = Profile::ps2_model_fc_sub4;
        else
            report("VQ_MACHINE", v, "expected at or ps2; using at");
    }

    if (const char* v = std::getenv("VQ_DATA")) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long bytes = std::strtoull(v, &end, 10);
        if (errno != 0 || end == v || *end != '\0' || bytes == 0 || bytes > 0xFFFFFFFFULL ||
            std::strchr(v, '-')) {
            report("VQ_DATA", v, "expected a positive number of bytes; using 64000");
        } else {
            config.data_area_bytes = static_cast<std::uint32_t>(bytes);
        }
    }

    if (const char* v = std::getenv("VQ_ZRESUME")) {
        if (equals(v, "on"))
            config.zmodem_resume = true;
        else if (equals(v, "off"))
            config.zmodem_resume = false;
        else
            report("VQ_ZRESUME", v, "expected on or off; using on");
    }

    if (const char* v = std::getenv("VQ_ZPAUSE")) {
        char* end = nullptr;
        const long seconds = std::strtol(v, &end, 10);
        if (end == v || *end != '\0' || seconds < 0 || seconds > ZPAUSE_MAX_SECONDS) {
            const std::string reason = "expected whole seconds from 0 to " +
                                       std::to_string(ZPAUSE_MAX_SECONDS) + "; using " +
                                       std::to_string(config.zmodem_pause_seconds);
            report("VQ_ZPAUSE", v, reason.c_str());
        } else {
            config.zmodem_pause_seconds = static_cast<unsigned>(seconds);
        }
    }
    return config;
}

} // namespace pc
