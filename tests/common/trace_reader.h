// trace_reader.h - reads a line trace (VQ_TRACE, docs/TRACE.md) back for tests: every record
// with its time, port, direction, bytes and the time of each byte where the trace gives it.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tracetest {

struct Record {
    enum class Kind { tx, rx, event } kind = Kind::event;
    std::uint64_t time_ns = 0;
    std::string port;                // "COM1"
    std::vector<std::uint8_t> bytes; // tx, rx
    // Per byte: its time, or 0 where an uneven run (~SPAN) does not say it.
    std::vector<std::uint64_t> times;
    std::string text; // the event ("speed 9600 8N1"), or the whole line of a run
};

inline std::uint64_t parse_time(const std::string& text) {
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos || text.size() != dot + 10) return ~0ULL;
    return std::stoull(text.substr(0, dot)) * 1'000'000'000ULL + std::stoull(text.substr(dot + 1));
}

// Parses one record line; false for a line that is not in the documented form.
inline bool parse_record(const std::string& line, Record& r) {
    std::istringstream in(line);
    std::string time, port, what;
    if (!(in >> time >> port >> what)) return false;
    r = Record{};
    r.time_ns = parse_time(time);
    if (r.time_ns == ~0ULL) return false;
    r.port = port;
    if (what == "tx" || what == "rx") {
        std::string count_text;
        in >> count_text;
        if (!count_text.empty() && std::isdigit(static_cast<unsigned char>(count_text[0]))) {
            r.kind = what == "tx" ? Record::Kind::tx : Record::Kind::rx;
            const int count = std::stoi(count_text);
            if (count < 1 || count > 16) return false;
            for (int i = 0; i < count; ++i) {
                std::string hex;
                if (!(in >> hex) || hex.size() != 2) return false;
                r.bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
            }
            // The printable form is between the bars; the step or span follows the last one.
            const std::size_t open = line.find('|');
            const std::size_t close = line.rfind('|');
            if (open == std::string::npos || close != open + 1 + r.bytes.size()) return false;
            std::string tail = line.substr(close + 1);
            tail.erase(0, tail.find_first_not_of(' '));
            r.times.assign(r.bytes.size(), 0);
            r.times[0] = r.time_ns;
            if (!tail.empty() && tail[0] == '+') {
                const std::uint64_t step = std::stoull(tail.substr(1));
                for (std::size_t i = 0; i < r.times.size(); ++i) r.times[i] = r.time_ns + i * step;
            } else if (!tail.empty() && tail[0] == '~') {
                r.times.back() = r.time_ns + std::stoull(tail.substr(1));
            } else if (!tail.empty() || r.bytes.size() != 1) {
                return false;
            }
            r.text = line;
            return true;
        }
        r.text = what + " " + count_text;
    } else {
        r.text = what;
    }
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (!rest.empty()) r.text += (r.text.empty() ? "" : " ") + rest;
    r.kind = Record::Kind::event;
    return true;
}

struct Trace {
    std::vector<Record> records;
    std::vector<std::string> bad_lines; // neither a comment nor a record
    std::size_t comments = 0;

    std::vector<std::uint8_t> bytes(Record::Kind kind, const std::string& port = "COM1") const {
        std::vector<std::uint8_t> out;
        for (const Record& r : records)
            if (r.kind == kind && r.port == port)
                out.insert(out.end(), r.bytes.begin(), r.bytes.end());
        return out;
    }
    std::vector<std::uint64_t> times(Record::Kind kind, const std::string& port = "COM1") const {
        std::vector<std::uint64_t> out;
        for (const Record& r : records)
            if (r.kind == kind && r.port == port)
                out.insert(out.end(), r.times.begin(), r.times.end());
        return out;
    }
    std::vector<std::string> events(const std::string& port = "COM1") const {
        std::vector<std::string> out;
        for (const Record& r : records)
            if (r.kind == Record::Kind::event && r.port == port) out.push_back(r.text);
        return out;
    }
    int count(const std::string& event, const std::string& port = "COM1") const {
        int n = 0;
        for (const std::string& e : events(port)) n += e == event;
        return n;
    }
};

inline Trace read_trace(const std::string& path) {
    Trace t;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') {
            ++t.comments;
            continue;
        }
        Record r;
        if (parse_record(line, r))
            t.records.push_back(r);
        else
            t.bad_lines.push_back(line);
    }
    return t;
}

} // namespace tracetest
