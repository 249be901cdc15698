// lines.h - host line backends and the spec parser that selects them.
//
//   cable:NAME        virtual null-modem cable between two programs (Unix socket, runtime dir)
//   /dev/...          a host tty through termios
//   pty               a new pseudo-terminal; its path is printed on stderr
//   exec:COMMAND      COMMAND on a raw pty as its stdin/stdout; its exit pulls the cable
//   tcp:HOST:PORT     raw TCP client;   listen:[ADDR:]PORT  raw TCP server (loopback default)
//   telnet:HOST:PORT  telnet client, binary mode, IAC doubling
//   rfc2217:HOST:PORT telnet COM-PORT-OPTION client (line settings, DTR/RTS, break, modem lines)
//   noise:SPEC,LINE   deterministic faults on LINE from a seed
#pragma once

#include "line.h"
#include "machine.h"

#include <memory>
#include <string>

namespace pc {

// Builds the line for `spec` and registers its descriptors with `machine`. On failure returns
// nullptr and sets `error` to one line naming the cause (the caller names the setting).
std::unique_ptr<Line> make_line(Machine& machine, const std::string& spec, std::string& error);

} // namespace pc
