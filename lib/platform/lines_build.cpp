// lines_build.cpp - the parser of line settings: which backend a setting names.
#include "lines_host.h"

namespace pc::lines {

namespace {

// Turns a line setting into a line by matching its prefix and handing the rest to the matching
// opener. build_line peels off a noise wrapper first and calls itself for the setting inside,
// while open_host_line handles the plain backends. Failure is a null pointer with the cause in the
// error string, and network ports are checked here before a socket opener is called.
bool starts_with(const std::string& text, const char* prefix, std::string& rest) {
    std::string p(prefix);
    if (text.compare(0, p.size(), p) != 0) return false;
    rest = text.substr(p.size());
    return true;
}

// A port is a decimal number 1 to 65535 (a server may also take 0: any free port). The host's
// resolver would take 99999 as 34463, and names of services nobody documented.
bool valid_port(const std::string& port, bool any_allowed, std::string& error) {
    unsigned long value = 0;
    // Five digits at most keep the value at 99999 or below, so the sum cannot overflow. Once a bad
    // character clears the flag it stays cleared and adding stops: "80x" fails although 80 was
    // read.
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) {
        if (c < '0' || c > '9') digits = false;
        if (digits) value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (digits && value <= 65535 && (value != 0 || any_allowed)) return true;
    error = "bad port \"" + port + "\" (" + (any_allowed ? "0 for any free one, or " : "") +
            "1 to 65535)";
    return false;
}

std::unique_ptr<HostLine> open_host_line(const std::string& label, const std::string& spec,
                                         std::string& error) {
    std::string rest, host, port;
    if (starts_with(spec, "cable:", rest)) {
        std::string directory = cable_directory(error);
        if (directory.empty()) return nullptr;
        return open_cable(rest, directory, error);
    }
    // Compared whole, not as a prefix, so "pty:x" falls through to the unknown line message.
    if (spec == "pty") return open_pty(label, error);
    if (starts_with(spec, "exec:", rest)) return open_exec(rest, error, label);
    for (auto [prefix, kind] :
         {std::pair{"tcp:", NetKind::tcp}, std::pair{"telnet:", NetKind::telnet},
          std::pair{"rfc2217:", NetKind::rfc2217}}) {
        if (!starts_with(spec, prefix, rest)) continue;
        if (!split_host_port(rest, host, port)) {
            error = std::string("expected ") + prefix + "HOST:PORT";
            return nullptr;
        }
        if (!valid_port(port, false, error)) return nullptr;
        return open_tcp(kind, host, port, spec, error);
    }
    if (starts_with(spec, "listen:", rest)) {
        if (rest.find(':') == std::string::npos) {
            host = "127.0.0.1"; // loopback unless an address is named
            port = rest;
        } else if (!split_host_port(rest, host, port)) {
            error = "expected listen:[ADDR:]PORT";
            return nullptr;
        }
        // Caught before valid_port so that a bare "listen:" reports the expected form rather than
        // a bad port "".
        if (port.empty()) {
            error = "expected listen:[ADDR:]PORT";
            return nullptr;
        }
        if (!valid_port(port, true, error)) return nullptr;
        return open_listen(host, port, label, error);
    }
    if (!spec.empty() && spec[0] == '/') return open_tty(spec, error);
    if (spec.empty()) {
        error = "empty line setting";
    } else {
        error = "unknown line \"" + spec +
                "\" (cable:NAME, /dev/TTY, pty, exec:COMMAND, tcp:HOST:PORT, listen:[ADDR:]PORT, "
                "telnet:HOST:PORT, rfc2217:HOST:PORT, noise:SETTINGS,LINE)";
    }
    return nullptr;
}

} // namespace

std::unique_ptr<Line> build_line(const std::shared_ptr<LineHost>& host, const std::string& label,
                                 const std::string& spec, std::string& error) {
    error.clear();
    std::string rest;
    if (starts_with(spec, "noise:", rest)) {
        NoiseSettings settings;
        std::string inner_spec;
        if (!parse_noise(rest, settings, inner_spec, error)) return nullptr;
        // The inner setting goes through the whole parser again, so it may itself start with
        // "noise:". Its error text passes up unchanged.
        auto inner = build_line(host, label, inner_spec, error);
        if (!inner) return nullptr;
        return wrap_noise(settings, std::move(inner), spec, host);
    }
    auto line = open_host_line(label, spec, error);
    // Binding comes only after a successful open; with a null host the line is returned unbound.
    if (line && host) line->bind(host);
    return line;
}

} // namespace pc::lines
