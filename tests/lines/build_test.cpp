// The parser of line settings: which backend a setting names, and one clear cause when it cannot be
// had.
#include "lines_util.h"

#include <gtest/gtest.h>
#include <pty.h>

using namespace linetest;

namespace {

// Each setting must make build_line return nothing and fill in error with the exact text, so
// rewording a message in the parser means changing this table too. The noise cases show that a
// failure of the wrapped line comes through unchanged: "noise:seed=1,serial:1" reports the unknown
// "serial:1", not the noise prefix.
TEST(BuildLineTest, BadSettingsNameTheirCause) {
    auto host = std::make_shared<FakeHost>();
    struct Case {
        std::string spec, error;
    } cases[] = {
        {"", "empty line setting"},
        {"serial:1", "unknown line \"serial:1\" (cable:NAME, /dev/TTY, pty, exec:COMMAND, "
                     "tcp:HOST:PORT, listen:[ADDR:]PORT, telnet:HOST:PORT, rfc2217:HOST:PORT, "
                     "noise:SETTINGS,LINE)"},
        {"cable:a/b", "bad cable name \"a/b\" (no '/' or '..')"},
        {"cable:..", "bad cable name \"..\" (no '/' or '..')"},
        {"tcp:localhost", "expected tcp:HOST:PORT"},
        {"telnet:", "expected telnet:HOST:PORT"},
        {"rfc2217::23", "expected rfc2217:HOST:PORT"},
        {"listen:", "expected listen:[ADDR:]PORT"},
        // Ports wrap modulo 65536 in the host's resolver: 99999 would listen on 34463.
        {"listen:99999", "bad port \"99999\" (0 for any free one, or 1 to 65535)"},
        {"listen:0.0.0.0:65536", "bad port \"65536\" (0 for any free one, or 1 to 65535)"},
        {"listen:-1", "bad port \"-1\" (0 for any free one, or 1 to 65535)"},
        {"listen:telnet", "bad port \"telnet\" (0 for any free one, or 1 to 65535)"},
        {"tcp:127.0.0.1:65559", "bad port \"65559\" (1 to 65535)"},
        {"telnet:127.0.0.1:0", "bad port \"0\" (1 to 65535)"},
        {"rfc2217:[::1]:1x", "bad port \"1x\" (1 to 65535)"},
        {"exec:", "exec: no command"},
        {"/dev/null", "/dev/null is not a tty"},
        {"/no/such/tty", "/no/such/tty: No such file or directory"},
        {"noise:seed=1", "noise: no line to wrap (noise:SETTINGS,LINE)"},
        {"noise:flip=3,pty", "noise: bad value in \"flip=3\""},
        {"noise:seed=1,serial:1", "unknown line \"serial:1\" (cable:NAME, /dev/TTY, pty, "
                                  "exec:COMMAND, tcp:HOST:PORT, listen:[ADDR:]PORT, "
                                  "telnet:HOST:PORT, rfc2217:HOST:PORT, noise:SETTINGS,LINE)"},
    };
    // A fresh error string per case keeps a message left by an earlier setting from satisfying a
    // later one.
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(pc::lines::build_line(host, "COM1", c.spec, error)) << c.spec;
        EXPECT_EQ(error, c.error) << c.spec;
    }
    // One host serves all the cases, so a single failed build that left its source registered
    // would show here.
    EXPECT_TRUE(host->sources.empty());
}

// The brackets let a host contain colons: "[::1]:23" splits into "::1" and "23", with the brackets
// removed, while "[::1]23" fails for want of a colon after the bracket.
TEST(BuildLineTest, HostAndPort) {
    struct Case {
        std::string text;
        bool ok;
        std::string host, port;
    } cases[] = {
        {"localhost:23", true, "localhost", "23"},
        {"127.0.0.1:2323", true, "127.0.0.1", "2323"},
        {"[::1]:23", true, "::1", "23"},
        {"[::1]23", false, "", ""},
        {"host:", false, "", ""},
        {":23", false, "", ""},
        {"nohost", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string host, port;
        EXPECT_EQ(pc::lines::split_host_port(c.text, host, port), c.ok) << c.text;
        // After a failure only the return value is checked; what host and port then hold is left
        // open.
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST(BuildLineTest, LinesJoinAndLeaveTheHost) {
    auto host = std::make_shared<FakeHost>();
    std::string error;
    ::testing::internal::CaptureStderr();
    auto listener = pc::lines::build_line(host, "COM2", "listen:0", error);
    auto noisy = pc::lines::build_line(host, "COM3", "noise:seed=3,exec:cat", error);
    // The capture ends before the first ASSERT, so an early return cannot leave stderr redirected
    // for later tests.
    std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(listener && noisy) << error;
    // Port 0 lets the system pick, so only the text before the port number can be compared.
    EXPECT_EQ(said.rfind("COM2: listen:127.0.0.1:", 0), 0u) << said;
    EXPECT_EQ(listener->describe(), said.substr(6, said.size() - 7));
    EXPECT_EQ(noisy->describe(), "noise:seed=3,exec:cat");
    EXPECT_EQ(host->sources.size(), 2u); // the noise wraps the exec line, which polls
    ::testing::internal::CaptureStderr();
    // Destroying a line must take its source off the host; the test's own pointer keeps the host
    // alive to be checked afterwards.
    noisy.reset();
    listener.reset();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(host->sources.empty());
}

// A host tty polls its modem lines from a machine event; one without any (a pty) sets none.
TEST(BuildLineTest, DeviceWithoutModemLinesSetsNoTimer) {
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    auto host = std::make_shared<FakeHost>();
    std::string error;
    auto line = pc::lines::build_line(host, "COM1", name, error);
    ASSERT_TRUE(line) << error;
    // The single source is the pty itself, which still has to be polled for data.
    EXPECT_EQ(host->sources.size(), 1u);
    // A pty has no modem lines: nothing to poll, and no wake-ups while idle.
    EXPECT_TRUE(host->timers.empty());
    // The line goes before the pty's two descriptors are closed, so it is torn down while its
    // terminal still exists.
    line.reset();
    ::close(master);
    ::close(slave);
}

} // namespace
