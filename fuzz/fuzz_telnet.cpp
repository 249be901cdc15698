// fuzz_telnet - the telnet decoder of the telnet: and rfc2217: lines (negotiation, sub-
// negotiation, COM-PORT-OPTION notifications). The first byte picks the session kind and the
// chunk size, so state carried across reads is exercised too.
#include "lines_host.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    pc::lines::telnet::Session session((data[0] & 1) != 0);
    const std::size_t chunk = 1 + (data[0] >> 1);
    std::vector<pc::RxChar> received;
    std::vector<std::uint8_t> reply;
    session.start(reply);
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    while (!rest.empty()) {
        const std::size_t n = rest.size() < chunk ? rest.size() : chunk;
        session.receive(rest.first(n), received, reply);
        rest = rest.subspan(n);
        std::uint8_t state = 0;
        (void)session.take_modem_state(state);
    }
    // Data never grows: every received character came from at least one input byte.
    if (received.size() > size) __builtin_trap();
    std::vector<std::uint8_t> out;
    for (const auto& c : received) session.encode(c.data, out);
    return 0;
}
