// lines.h - host line backends and the parser of the line settings that select them.
//
//   cable:NAME        virtual null-modem cable between two programs (Unix socket, runtime dir)
//   /dev/...          a host tty through termios
//   pty               a new pseudo-terminal; its path is printed on stderr
//   exec:COMMAND      COMMAND on a raw pty as its stdin/stdout; its exit pulls the cable
//   tcp:HOST:PORT     raw TCP client;   listen:[ADDR:]PORT  raw TCP server (loopback default)
//   telnet:HOST:PORT  telnet client, binary mode, IAC doubling
//   rfc2217:HOST:PORT telnet COM-PORT-OPTION client (line settings, DTR/RTS, break, modem lines)
//   noise:SPEC,LINE   deterministic faults on LINE from a seed
//
//
// A trace line (trace_line) wraps any of them and records what crosses it (VQ_TRACE, trace.h).
//
// noise grammar: "noise:" SETTING ("," SETTING)* "," LINE, where each SETTING is key=value and
// the settings end at the first item that does not start with a lower-case key and '=' (so LINE
// may itself hold commas: noise:seed=3,flip=1e-4,exec:sz -b a,b). Keys:
//   seed=N        generator seed (decimal or 0x hex; default 1): the same seed, the same faults
//   flip=P        probability per byte that one bit of it is inverted
//   drop=P        probability per byte that it is lost
//   dup=P         probability per byte that it arrives twice
//   burst=P       probability per byte that a run of random bytes follows it
//   burstlen=N    length of such a run (1..4096, default 8)
//   cut=N         the line goes dead after N bytes, like a pulled cable (0, default: never)
//   dir=both|rx|tx  which direction suffers (rx: toward this program; default both)
// P is a number from 0 to 1 (1e-4 is one byte in ten thousand). Bytes are counted only in the
// directions that suffer. When the line ends it prints one line on stderr with what it did:
//   "noise: 3 flips, 1 drop, 0 duplicates, 0 bursts in 123456 bytes".
#pragma once

#include "line.h"
#include "machine.h"

#include <memory>
#include <string>

namespace pc {

class TraceFile;

// Builds the line for `spec` and registers its descriptors with `machine`. On failure returns
// nullptr and sets `error` to one line naming the cause (the caller names the setting).
std::unique_ptr<Line> make_line(Machine& machine, const std::string& spec, std::string& error);

// The same for the line of COMn (1..4): messages that name what was created start with "COMn:"
// ("COM1: pty /dev/pts/4", "COM2: listen:127.0.0.1:40123" for listen:0).
std::unique_ptr<Line> make_line(Machine& machine, int com, const std::string& spec,
                                std::string& error);

// Wraps `line`, the line of COMn, so that everything crossing it is recorded in `trace`. On the
// real clock the trace is written out from the machine's poll set while it waits.
std::unique_ptr<Line> trace_line(Machine& machine, int com, std::unique_ptr<Line> line,
                                 std::shared_ptr<TraceFile> trace);

} // namespace pc
