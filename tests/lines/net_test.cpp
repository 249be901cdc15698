// TCP lines: raw client and server, telnet coding, the COM port option against scripted servers.
#include "lines_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>

using namespace linetest;
using pc::lines::HostLine;
using pc::lines::NetKind;
namespace tn = pc::lines::telnet;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list) b.push_back(static_cast<std::uint8_t>(v));
    return b;
}

std::string text(const std::vector<pc::RxChar>& chars) {
    std::string s;
    for (const auto& c : chars) s.push_back(static_cast<char>(c.data));
    return s;
}

// A scripted server on a free loopback port: the test reads what the line sent and answers.
struct ScriptedServer {
    int listen_fd = -1, fd = -1;
    std::string port;
    ScriptedServer() {
        listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_fd, 1);
        socklen_t length = sizeof address;
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = std::to_string(ntohs(address.sin_port));
    }
    ~ScriptedServer() {
        if (fd >= 0) ::close(fd);
        ::close(listen_fd);
    }
    void accept_line() {
        fd = ::accept(listen_fd, nullptr, nullptr);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    void say(const Bytes& b) { ASSERT_EQ(::write(fd, b.data(), b.size()), ssize_t(b.size())); }
    // Everything the line sent until `count` bytes are there.
    Bytes hear(HostLine& line, std::size_t count) {
        Bytes got;
        pump({&line}, [&] {
            std::uint8_t buffer[4096];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
                got.insert(got.end(), buffer, buffer + n);
            return got.size() >= count;
        });
        return got;
    }
};

// The client's opening offer, then its answer to each server move.
TEST(TelnetSessionTest, NegotiatesBinaryAndRefusesTheRest) {
    tn::Session s(false);
    Bytes reply;
    s.start(reply);
    EXPECT_EQ(reply, bytes({255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3}));
    struct Case {
        Bytes from_server;
        Bytes answer;
    } cases[] = {
        {{255, 253, 0}, {}},              // DO BINARY answers our WILL: no answer again
        {{255, 251, 0}, {}},              // WILL BINARY answers our DO
        {{255, 251, 1}, {255, 254, 1}},   // WILL ECHO: DONT (a serial line has no echo)
        {{255, 253, 24}, {255, 252, 24}}, // DO TERMINAL-TYPE: WONT
        {{255, 251, 1}, {}},              // asked again: refused once is enough
        {{255, 253, 24}, {}},             // the same for DO
        {{255, 252, 0}, {255, 254, 0}},   // WONT BINARY after it was on: acknowledged
        {{255, 252, 0}, {}},              // and not again
    };
    std::vector<pc::RxChar> data;
    for (const Case& c : cases) {
        reply.clear();
        s.receive(c.from_server, data, reply);
        EXPECT_EQ(reply, c.answer) << int(c.from_server[1]) << " " << int(c.from_server[2]);
    }
    EXPECT_TRUE(data.empty());
}

// A server repeating a request that was refused gets one answer, however often it asks: each
// answer would otherwise wait in the output queue of a server that need not read it.
TEST(TelnetSessionTest, EachRefusalIsSentOnce) {
    tn::Session s(false);
    Bytes flood;
    for (int i = 0; i < 10000; ++i)
        for (int b : {255, 251, 99, 255, 253, 99}) flood.push_back(static_cast<std::uint8_t>(b));
    Bytes reply;
    std::vector<pc::RxChar> data;
    s.receive(flood, data, reply);
    EXPECT_EQ(reply, bytes({255, 254, 99, 255, 252, 99}));
    EXPECT_TRUE(data.empty());
}

TEST(TelnetSessionTest, DataCodingInTextAndBinaryMode) {
    struct Case {
        bool binary;
        Bytes wire;
        std::string data;
    } cases[] = {
        {false,
         {'a', 255, 255, 'b'},
         "a\xff"
         "b"},
        {false, {'a', 13, 0, 'b'}, "a\rb"}, // CR NUL is a bare CR
        {false, {'a', 13, 10}, "a\r\n"},
        {false, {13, 255, 241, 0}, std::string("\r\0", 2)}, // a command between CR and NUL
        {true, {'a', 13, 0}, std::string("a\r\0", 3)},      // binary: NUL is data
        {true, {255, 255, 255, 255}, "\xff\xff"},
        {true, {'x', 255, 250, 44, 7, 255, 255, 255, 240, 'y'}, "xy"}, // subnegotiation skipped
    };
    for (const Case& c : cases) {
        tn::Session s(false);
        Bytes reply;
        std::vector<pc::RxChar> data;
        if (c.binary) s.receive(bytes({255, 251, 0}), data, reply);
        // Split at every point: the decoder keeps its state across reads.
        for (std::size_t cut = 0; cut <= c.wire.size(); ++cut) {
            tn::Session t = s;
            std::vector<pc::RxChar> got;
            t.receive(std::span(c.wire).first(cut), got, reply);
            t.receive(std::span(c.wire).subspan(cut), got, reply);
            EXPECT_EQ(text(got), c.data) << "binary " << c.binary << " cut " << cut;
        }
    }
}

TEST(TelnetSessionTest, EncodingDoublesIacAndPadsCrUntilBinary) {
    tn::Session s(false);
    Bytes out, reply;
    for (std::uint8_t b : bytes({'a', 255, 13})) s.encode(b, out);
    EXPECT_EQ(out, bytes({'a', 255, 255, 13, 0}));
    std::vector<pc::RxChar> data;
    Bytes offer;
    s.start(offer);
    s.receive(bytes({255, 253, 0}), data, reply); // DO BINARY: we send binary now
    out.clear();
    for (std::uint8_t b : bytes({13, 0, 255})) s.encode(b, out);
    EXPECT_EQ(out, bytes({13, 0, 255, 255}));
}

TEST(TelnetSessionTest, ModemStateNotification) {
    tn::Session s(true);
    Bytes reply, offer;
    std::vector<pc::RxChar> data;
    s.start(offer);
    EXPECT_EQ(Bytes(offer.end() - 3, offer.end()), bytes({255, 251, 44}));
    EXPECT_FALSE(s.com_port_agreed());
    s.receive(bytes({255, 253, 44}), data, reply);
    EXPECT_TRUE(s.com_port_agreed());
    EXPECT_TRUE(reply.empty());
    // NOTIFY-MODEMSTATE 0xFF arrives IAC-doubled inside the subnegotiation.
    s.receive(bytes({255, 250, 44, 107, 255, 255, 255, 240}), data, reply);
    std::uint8_t state = 0;
    ASSERT_TRUE(s.take_modem_state(state));
    EXPECT_EQ(state, 0xFF);
    EXPECT_FALSE(s.take_modem_state(state));
    EXPECT_TRUE(data.empty());
}

TEST(TcpTest, ListenerAndClientCarryBytesAndCarrier) {
    std::string error;
    ::testing::internal::CaptureStderr();
    auto server = pc::lines::open_listen("127.0.0.1", "0", "COM3", error);
    std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(server) << error;
    std::string spec = server->describe();
    EXPECT_EQ(said, "COM3: " + spec + "\n");
    std::string port = spec.substr(spec.rfind(':') + 1);
    ASSERT_NE(port, "0");
    EXPECT_EQ(server->inputs(), pc::ModemInputs{}); // nobody called yet: no carrier

    Recorder at_server, at_client;
    server->attach(&at_server);
    for (int call = 0; call < 2; ++call) {
        auto client = pc::lines::open_tcp(NetKind::tcp, "127.0.0.1", port, "tcp:x", error);
        ASSERT_TRUE(client) << error;
        client->attach(&at_client);
        pump({server.get(), client.get()}, [&] { return server->far_connected(); });
        EXPECT_TRUE(server->inputs().dcd);
        std::string payload = all_bytes() + std::to_string(call);
        send(*client, payload);
        send(*server, payload);
        std::string at_s, at_c;
        pump({server.get(), client.get()}, [&] {
            take(*server, at_s);
            take(*client, at_c);
            return at_s.size() >= payload.size() && at_c.size() >= payload.size();
        });
        EXPECT_EQ(at_s, payload); // raw: no byte is special
        EXPECT_EQ(at_c, payload);
        client.reset();
        pump({server.get()}, [&] { return !server->inputs().dcd; });
        EXPECT_EQ(server->inputs(), pc::ModemInputs{});
    }
    EXPECT_EQ(at_server.closed, 0); // a server waits for the next caller

    // The client's far end going away is for good.
    auto client = pc::lines::open_tcp(NetKind::tcp, "127.0.0.1", port, "tcp:x", error);
    ASSERT_TRUE(client) << error;
    client->attach(&at_client);
    pump({server.get(), client.get()}, [&] { return server->far_connected(); });
    server.reset();
    pump({client.get()}, [&] { return at_client.closed > 0; });
    EXPECT_EQ(at_client.closed, 1);
    EXPECT_EQ(client->inputs(), pc::ModemInputs{});
}

TEST(TcpTest, RefusedConnectionIsAClearError) {
    ScriptedServer unused; // a port that was free a moment ago
    std::string port = unused.port;
    ::close(unused.listen_fd);
    unused.listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::string error;
    EXPECT_FALSE(pc::lines::open_tcp(NetKind::tcp, "127.0.0.1", port, "tcp:x", error));
    EXPECT_EQ(error, "127.0.0.1:" + port + ": Connection refused");
}

TEST(TelnetTest, EscapesOnTheWireAgainstAScriptedServer) {
    ScriptedServer server;
    std::string error;
    auto line = pc::lines::open_tcp(NetKind::telnet, "127.0.0.1", server.port, "telnet:x", error);
    ASSERT_TRUE(line) << error;
    server.accept_line();
    EXPECT_EQ(server.hear(*line, 12), bytes({255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3}));

    send(*line, "\xff\r");
    EXPECT_EQ(server.hear(*line, 4), bytes({255, 255, 13, 0})); // server has not said DO BINARY
    server.say(bytes({255, 253, 0, 255, 251, 0, 'o', 255, 255, 'k', 13, 0}));
    std::string got;
    pump({line.get()}, [&] {
        take(*line, got);
        return got.size() >= 5;
    });
    EXPECT_EQ(got, std::string("o\xffk\r\0", 5)); // binary now: the NUL is data
    send(*line, "\xff\r");
    EXPECT_EQ(server.hear(*line, 3), bytes({255, 255, 13}));
    line->set_break(true);
    EXPECT_EQ(server.hear(*line, 2), bytes({255, 243}));
}

// A server that reads nothing while it turns BINARY on and off (every request answered, as the
// protocol wants) cannot make the client queue answers without end: past what a line holds for
// its far end the connection is closed, and the user is told why.
TEST(TelnetTest, ServerThatNeverReadsButNegotiatesIsCutOff) {
    ScriptedServer server;
    int small = 4096;
    ::setsockopt(server.listen_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string error;
    auto line = pc::lines::open_tcp(NetKind::telnet, "127.0.0.1", server.port, "telnet:x", error);
    ASSERT_TRUE(line) << error;
    Recorder rec;
    line->attach(&rec);
    server.accept_line();
    Bytes chunk;
    while (chunk.size() < 60000)
        for (int b : {255, 251, 0, 255, 252, 0}) chunk.push_back(static_cast<std::uint8_t>(b));
    std::size_t most_queued = 0;
    ::testing::internal::CaptureStderr();
    pump(
        {line.get()},
        [&] {
            ssize_t ignored = ::write(server.fd, chunk.data(), chunk.size());
            (void)ignored;
            most_queued = std::max(most_queued, line->tx_queued());
            return rec.closed > 0;
        },
        30000);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rec.closed, 1);
    EXPECT_LE(most_queued, pc::lines::TX_HOLD_LIMIT);
    EXPECT_EQ(said,
              "telnet:x: the server reads nothing and keeps negotiating; connection closed\n");
}

TEST(Rfc2217Test, LineSettingsControlsAndModemStateAgainstAScriptedServer) {
    ScriptedServer server;
    std::string error;
    auto line = pc::lines::open_tcp(NetKind::rfc2217, "127.0.0.1", server.port, "rfc2217:x", error);
    ASSERT_TRUE(line) << error;
    Recorder rec;
    line->attach(&rec);
    line->set_params(pc::LineParams{9600, 7, pc::Parity::even, 2});
    line->set_outputs(true, false);
    server.accept_line();
    Bytes offer = server.hear(*line, 15);
    EXPECT_EQ(Bytes(offer.end() - 3, offer.end()), bytes({255, 251, 44}));

    // Once the server agrees, the whole state goes out.
    server.say(bytes({255, 253, 44}));
    Bytes expected = bytes({255, 250, 44, 11, 255, 255, 255,  240,            // modem-state mask
                            255, 250, 44, 1,  0,   0,   0x25, 0x80, 255, 240, // 9600 baud
                            255, 250, 44, 2,  7,   255, 240,                  // 7 data bits
                            255, 250, 44, 3,  3,   255, 240,                  // even parity
                            255, 250, 44, 4,  2,   255, 240,                  // 2 stop bits
                            255, 250, 44, 5,  8,   255, 240,                  // DTR on
                            255, 250, 44, 5,  12,  255, 240});                // RTS off
    EXPECT_EQ(server.hear(*line, expected.size()), expected);

    struct Step {
        std::function<void()> act;
        Bytes wire;
    } steps[] = {
        {[&] { line->set_outputs(false, false); }, bytes({255, 250, 44, 5, 9, 255, 240})},
        {[&] { line->set_outputs(false, true); }, bytes({255, 250, 44, 5, 11, 255, 240})},
        {[&] { line->set_break(true); }, bytes({255, 250, 44, 5, 5, 255, 240})},
        {[&] { line->set_break(false); }, bytes({255, 250, 44, 5, 6, 255, 240})},
        {[&] {
             line->set_params(pc::LineParams{115200, 8, pc::Parity::mark, 1});
         },
         bytes({255, 250, 44,  1,  0, 1, 0xC2, 0,   255, 240, 255, 250, 44, 2,   8,  255,
                240, 255, 250, 44, 3, 4, 255,  240, 255, 250, 44,  4,   1,  255, 240})},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(server.hear(*line, step.wire.size()), step.wire);
    }

    server.say(bytes({255, 250, 44, 107, 0xB0, 255, 240})); // DCD, DSR, CTS
    pump({line.get()}, [&] { return line->inputs() == pc::ModemInputs{true, true, false, true}; });
    EXPECT_EQ(line->inputs(), (pc::ModemInputs{true, true, false, true}));
    server.say(bytes({255, 250, 44, 107, 0x40, 255, 240})); // RI only
    pump({line.get()}, [&] { return line->inputs().ri; });
    EXPECT_EQ(line->inputs(), (pc::ModemInputs{false, false, true, false}));
    EXPECT_EQ(rec.modem_changed, 1); // connected with CTS, DSR, DCD on: only the RI change counts
}

// A real COM-port server in front of a pty: settings reach the device, bytes cross both ways.
TEST(Rfc2217Test, AgainstSer2netInFrontOfAPty) {
    const char* program = "/usr/sbin/ser2net";
    if (::access(program, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed";
    int master = -1, slave = -1;
    char device[128];
    ASSERT_EQ(::openpty(&master, &slave, device, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    std::string port;
    {
        ScriptedServer free_port; // a port that is free now
        port = free_port.port;
    }
    TempDir dir;
    std::string config = dir.path + "/ser2net.yaml";
    FILE* f = std::fopen(config.c_str(), "w");
    ASSERT_TRUE(f);
    std::fprintf(f,
                 "connection: &line\n"
                 "  accepter: telnet(rfc2217),tcp,127.0.0.1,%s\n"
                 "  connector: serialdev,%s,9600n81,local\n",
                 port.c_str(), device);
    std::fclose(f);
    std::string pidfile = dir.path + "/pid";
    const char* argv[] = {program, "-n", "-c", config.c_str(), "-P", pidfile.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t server = 0;
    ASSERT_EQ(::posix_spawn(&server, program, &actions, nullptr, const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);

    // ser2net takes a moment to listen: retry the connection until it answers.
    std::unique_ptr<HostLine> line;
    std::string error;
    for (int attempt = 0; attempt < 500 && !line; ++attempt) {
        line = pc::lines::open_tcp(NetKind::rfc2217, "127.0.0.1", port, "rfc2217:x", error);
        if (!line) ::poll(nullptr, 0, 20);
    }
    ASSERT_TRUE(line) << error;

    line->set_params(pc::LineParams{4800, 8, pc::Parity::odd, 2});
    termios t{};
    pump({line.get()}, [&] {
        ::tcgetattr(slave, &t);
        return ::cfgetospeed(&t) == B4800 && (t.c_cflag & CSTOPB) && (t.c_cflag & PARODD);
    });
    EXPECT_EQ(::cfgetospeed(&t), B4800);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_cflag & PARODD);

    std::string out = "to device \xff\r\n\x11\x13";
    send(*line, out);
    std::string at_device;
    pump({line.get()}, [&] {
        char buffer[256];
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0) at_device.append(buffer, n);
        return at_device.size() >= out.size();
    });
    EXPECT_EQ(at_device, out);
    const char back_bytes[] = "from device \xff\r\0\x7f";
    std::string back(back_bytes, sizeof back_bytes - 1);
    ASSERT_EQ(::write(master, back.data(), back.size()), ssize_t(back.size()));
    std::string at_line;
    pump({line.get()}, [&] {
        take(*line, at_line);
        return at_line.size() >= back.size();
    });
    EXPECT_EQ(at_line, back);

    line.reset();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    ::close(master);
    ::close(slave);
}

} // namespace
