// The virtual null-modem cable: bytes, modem lines and break across, far ends coming and going.
#include "lines_util.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <csignal>

#include <cstring>

using namespace linetest;
using pc::lines::HostLine;
using pc::lines::open_cable;

namespace {

struct CableTest : ::testing::Test {
    TempDir dir;
    std::string error;

    std::unique_ptr<HostLine> open(const std::string& name = "COM1") {
        auto line = open_cable(name, dir.path, error);
        EXPECT_TRUE(line) << error;
        return line;
    }

    // Both ends open: serves them until the listener has taken the connection.
    static void plug(HostLine& x, HostLine& y) {
        pump({&x, &y}, [&] { return x.far_connected() && y.far_connected(); });
        ASSERT_TRUE(x.far_connected() && y.far_connected());
    }
};

TEST_F(CableTest, CarriesEveryByteValueBothWays) {
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a && b);
    plug(*a, *b);
    std::string payload;
    for (int round = 0; round < 64; ++round) payload += all_bytes(); // includes the escape byte
    send(*a, payload);
    send(*b, payload + "back");
    std::string at_a, at_b;
    pump({a.get(), b.get()}, [&] {
        take(*a, at_a);
        take(*b, at_b);
        return at_a.size() >= payload.size() + 4 && at_b.size() >= payload.size();
    });
    EXPECT_EQ(at_b, payload);
    EXPECT_EQ(at_a, payload + "back");
}

TEST_F(CableTest, OutputsBecomeFarInputs) {
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a && b);
    plug(*a, *b);
    Recorder at_b;
    b->attach(&at_b);
    struct Case {
        bool dtr, rts;
        pc::ModemInputs far; // cts, dsr, ri, dcd
    } cases[] = {
        {true, false, {false, true, false, true}},
        {false, true, {true, false, false, false}},
        {true, true, {true, true, false, true}},
        {false, false, {false, false, false, false}},
    };
    for (const Case& c : cases) {
        a->set_outputs(c.dtr, c.rts);
        pump({a.get(), b.get()}, [&] { return b->inputs() == c.far; });
        EXPECT_EQ(b->inputs(), c.far) << "dtr " << c.dtr << " rts " << c.rts;
    }
    EXPECT_GE(at_b.modem_changed, 3);
}

TEST_F(CableTest, BreakArrivesInOrderWithTheData) {
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a && b);
    plug(*a, *b);
    send(*a, "ab");
    a->set_break(true);
    a->set_break(false);
    send(*a, "c");
    std::vector<pc::RxChar> got;
    pump({a.get(), b.get()}, [&] {
        while (auto c = b->receive()) got.push_back(*c);
        return got.size() >= 4;
    });
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].data, 'a');
    EXPECT_EQ(got[1].data, 'b');
    EXPECT_EQ(got[2].data, 0);
    EXPECT_EQ(got[2].flags, pc::RX_BREAK | pc::RX_FRAMING);
    EXPECT_EQ(got[3].data, 'c');
    EXPECT_EQ(got[3].flags, 0);
}

// Whichever end goes away, the other reports the far lines dropped and a later run can join.
TEST_F(CableTest, FarEndEndingDropsLinesAndANewOneCanJoin) {
    for (bool listener_leaves : {false, true}) {
        auto first = open("c" + std::to_string(listener_leaves));
        auto second = open("c" + std::to_string(listener_leaves));
        ASSERT_TRUE(first && second);
        plug(*first, *second);
        HostLine* stays = listener_leaves ? second.get() : first.get();
        std::unique_ptr<HostLine>& leaves = listener_leaves ? first : second;
        Recorder rec;
        stays->attach(&rec);
        leaves->set_outputs(true, true);
        pump({first.get(), second.get()}, [&] { return stays->inputs().dcd; });
        ASSERT_TRUE(stays->inputs().dcd && stays->inputs().cts);

        leaves.reset();
        pump({stays}, [&] { return !stays->inputs().dcd; });
        EXPECT_EQ(stays->inputs(), pc::ModemInputs{}) << "listener leaves " << listener_leaves;
        EXPECT_EQ(rec.closed, 0); // a cable end waits for the next program

        auto next = open("c" + std::to_string(listener_leaves));
        ASSERT_TRUE(next) << error;
        plug(*stays, *next);
        next->set_outputs(true, false);
        send(*next, "again");
        std::string got;
        pump({stays, next.get()}, [&] {
            take(*stays, got);
            return got == "again" && stays->inputs().dsr;
        });
        EXPECT_EQ(got, "again");
        EXPECT_TRUE(stays->inputs().dsr);
    }
}

// The far end in another process, which then crashes: its lock dies with it, the socket file it
// leaves is stale, and this end takes over so that a new program can join.
TEST_F(CableTest, FarProcessCrashingDropsLinesAndLeavesTheCableUsable) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Child: the listening end; echoes everything, DTR and RTS on.
        ::close(ready[0]);
        std::string err;
        auto far = open_cable("crash", dir.path, err);
        if (!far) ::_exit(2);
        far->set_outputs(true, true);
        char one = 1;
        if (::write(ready[1], &one, 1) != 1) ::_exit(3);
        std::string got;
        pump(
            {far.get()},
            [&] {
                take(*far, got);
                send(*far, got);
                got.clear();
                return false;
            },
            60000);
        ::_exit(0);
    }
    ::close(ready[1]);
    char one = 0;
    ASSERT_EQ(::read(ready[0], &one, 1), 1);
    ::close(ready[0]);
    auto near = open("crash");
    ASSERT_TRUE(near);
    send(*near, "ping\xff");
    std::string echo;
    pump({near.get()}, [&] {
        take(*near, echo);
        return echo.size() >= 5 && near->inputs().dcd;
    });
    EXPECT_EQ(echo, "ping\xff");
    EXPECT_EQ(near->inputs(), (pc::ModemInputs{true, true, false, true}));

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    pump({near.get()}, [&] { return !near->inputs().dcd; });
    EXPECT_EQ(near->inputs(), pc::ModemInputs{});

    auto next = open("crash");
    ASSERT_TRUE(next) << error;
    plug(*near, *next);
    send(*next, "new");
    std::string got;
    pump({near.get(), next.get()}, [&] {
        take(*near, got);
        return got.size() >= 3;
    });
    EXPECT_EQ(got, "new");
}

TEST_F(CableTest, ThirdProgramIsRefused) {
    auto a = open("busy");
    auto b = open("busy");
    ASSERT_TRUE(a && b);
    plug(*a, *b);
    auto c = open_cable("busy", dir.path, error);
    EXPECT_FALSE(c);
    EXPECT_EQ(error, "cable busy is busy");
}

TEST_F(CableTest, StaleSocketOfACrashedProgramIsReplaced) {
    // What a crashed listener leaves: a socket file nobody listens on.
    std::string path = dir.path + "/stale.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    auto a = open("stale");
    auto b = open("stale");
    ASSERT_TRUE(a && b);
    plug(*a, *b);
    send(*b, "alive");
    std::string got;
    pump({a.get(), b.get()}, [&] {
        take(*a, got);
        return got.size() >= 5;
    });
    EXPECT_EQ(got, "alive");
}

TEST_F(CableTest, RefusesNamesThatLeaveTheDirectory) {
    for (const char* name : {"", "a/b", "..", "x..y", "/etc/passwd"}) {
        EXPECT_FALSE(open_cable(name, dir.path, error)) << name;
        EXPECT_NE(error.find("bad cable name"), std::string::npos) << name;
    }
}

TEST_F(CableTest, RuntimeDirectoryIsPrivate) {
    std::string saved = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    bool had = std::getenv("XDG_RUNTIME_DIR") != nullptr;
    ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
    std::string directory = pc::lines::cable_directory(error);
    EXPECT_EQ(directory, dir.path + "/vqcomm") << error;
    struct stat st {};
    ASSERT_EQ(::lstat(directory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Someone else's symlink in its place is refused.
    ::rmdir(directory.c_str());
    ASSERT_EQ(::symlink("/tmp", directory.c_str()), 0);
    EXPECT_EQ(pc::lines::cable_directory(error), "");
    EXPECT_NE(error.find("not a private directory"), std::string::npos) << error;
    if (had) {
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

TEST_F(CableTest, FullOutputQueueCountsAsFullUntilItDrains) {
    auto a = open("q");
    auto b = open("q");
    ASSERT_TRUE(a && b);
    plug(*a, *b);
    Recorder rec;
    a->attach(&rec);
    std::size_t sent = 0;
    // Without serving the far end, the socket buffer fills and then the queue does.
    while (a->can_transmit() && sent < 64 * 1024 * 1024) {
        a->transmit(static_cast<std::uint8_t>(sent));
        ++sent;
    }
    ASSERT_FALSE(a->can_transmit());
    std::size_t received = 0;
    pump({a.get(), b.get()}, [&] {
        while (b->receive()) ++received;
        return rec.tx_ready > 0 && a->can_transmit();
    });
    EXPECT_GE(rec.tx_ready, 1);
    EXPECT_TRUE(a->can_transmit());
    pump({a.get(), b.get()}, [&] {
        while (b->receive()) ++received;
        return received == sent;
    });
    EXPECT_EQ(received, sent);
}

// A far end that takes nothing: the line holds what the UART sends up to its limit (the UART
// never waits for the host), then drops and counts; what it held arrives intact and in order.
TEST_F(CableTest, FarEndTakingNothingHasBytesHeldToTheLimitThenCounted) {
    auto a = open("h");
    auto b = open("h");
    ASSERT_TRUE(a && b);
    plug(*a, *b);
    std::size_t sent = 0;
    // 251 values, none the cable's escape byte: one wire byte each.
    while (a->tx_queued() < pc::lines::TX_HOLD_LIMIT)
        a->transmit(static_cast<std::uint8_t>(sent++ % 251));
    EXPECT_FALSE(a->can_transmit());
    EXPECT_EQ(a->tx_dropped(), 0u);
    for (int i = 0; i < 10; ++i) a->transmit(0xEE);
    EXPECT_EQ(a->tx_dropped(), 10u);
    std::size_t received = 0;
    bool in_order = true;
    pump({a.get(), b.get()}, [&] {
        while (auto c = b->receive()) in_order = in_order && c->data == received++ % 251;
        return received >= sent;
    });
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(in_order);
}

} // namespace
