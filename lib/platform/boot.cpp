// boot.cpp - completes the machine a program runs on.
//
// Machine::current() builds the program machine from the environment on the real clock at the
// first platform call and hands it here before it serves that call: the termination signals are
// watched, standard input becomes the keyboard, and each COM port gets its host line when the
// program first touches the port's registers. A line that cannot be made is reported on standard
// error as one line naming the setting ("VQ_COM1=/dev/ttyS9: No such file or directory"); the
// port then has no UART, and the program fails as a DOS program does on a missing COM port.
// A trace file (VQ_TRACE, VQ_TRACEn) opens with the line, and one that cannot is reported and
// fails the port the same way.

#include "dos.h"
#include "hostkbd.h"
#include "lines.h"
#include "machine.h"
#include "trace.h"

#include <string>

namespace pc {

// The machine core carries a weak, empty default of boot_program_machine; referring to this
// object from the DOS services keeps this unit linked into every program that uses them.
extern const int dos_boot_unit;
const int dos_boot_unit = 1;

void boot_program_machine(Machine& machine) {
    dos_watch_signals(machine);
    attach_host_keyboard(machine);
    machine.set_line_factory([&machine](int com) -> std::unique_ptr<Line> {
        const PortConfig& port = machine.config().ports[static_cast<std::size_t>(com - 1)];
        std::string error;
        // Opened first, so that a trace that cannot be written starts no line (an exec: program).
        std::shared_ptr<TraceFile> trace;
        if (!port.trace_path.empty()) {
            trace = TraceFile::open(port.trace_setting, port.trace_path, error);
            if (!trace) {
                const std::string message =
                    port.trace_setting + "=" + port.trace_path + ": " + error + "\n";
                dos_stderr_write(message.data(), message.size());
                return nullptr;
            }
        }
        const std::string setting = "VQ_COM" + std::to_string(com);
        const std::string& configured = port.line_spec;
        const std::string spec =
            configured.empty() ? "cable:COM" + std::to_string(com) : configured;
        std::unique_ptr<Line> line = make_line(machine, com, spec, error);
        if (!line) {
            // Some backends start their reason with the line setting itself; it is said once.
            if (error.compare(0, spec.size() + 2, spec + ": ") == 0)
                error.erase(0, spec.size() + 2);
            if (error.empty()) error = "cannot be opened";
            const std::string message = setting + "=" + spec + ": " + error + "\n";
            dos_stderr_write(message.data(), message.size());
            return nullptr;
        }
        if (trace) line = trace_line(machine, com, std::move(line), std::move(trace));
        return line;
    });
}

} // namespace pc
