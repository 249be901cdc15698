// VQ_TRACE in a program machine: a path that cannot be written is reported naming the setting
// and leaves the port without a UART; the trace reaches the file at every kind of program end
// and, on the real clock, while the program waits. Each case runs in a child process, which
// builds its own program machine from the environment.
#include "../common/trace_reader.h"
#include "dos.h"
#include "machine.h"
#include "pc.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

constexpr std::uint16_t COM1_THR = 0x3F8, COM1_LSR = 0x3FD;
constexpr std::uint8_t LSR_TEMT = 0x40;

std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("vqtraceboot-" + std::to_string(::getpid()) + "-" + name))
        .string();
}

// In the child: COM1 on a cable nobody answers, traced to `path`; one byte sent.
void send_one_traced_byte(const std::string& path, const std::string& cable) {
    ::setenv("VQ_COM1", ("cable:" + cable).c_str(), 1);
    ::setenv("VQ_TRACE1", path.c_str(), 1);
    outportb(COM1_THR, 'Z');
    while (!(inportb(COM1_LSR) & LSR_TEMT)) idle();
}

bool sent_the_byte(const tracetest::Trace& t) {
    return t.bytes(tracetest::Record::Kind::tx) == std::vector<std::uint8_t>{'Z'};
}

using TraceBootDeathTest = ::testing::Test;

TEST_F(TraceBootDeathTest, APathThatCannotBeWrittenIsReportedAndThePortHasNoUart) {
    EXPECT_EXIT(
        {
            ::setenv("VQ_TRACE1", "/nonexistent-vq-dir/t.trace", 1);
            ::setenv("VQ_COM1", "cable:vqtraceboot-unused", 1);
            // An empty bus reads 0xFF; a UART's LSR would show the transmitter empty instead.
            dos_exit(inportb(COM1_LSR) == 0xFF ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "^VQ_TRACE1=/nonexistent-vq-dir/t.trace: No such file or directory\n$");
}

enum class End { dos_exit, return_from_main, signal, abort };

struct EndCase {
    End end;
    const char* name;
    int status;
    bool closed; // the line was closed (the machine went down): a "close" record
};

class TraceEndDeathTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(TraceEndDeathTest, TheTraceIsInTheFileAfterTheProgramEnds) {
    const EndCase c = GetParam();
    const std::string path = temp_path(c.name);
    const std::string cable = "vqtraceboot-" + std::to_string(::getpid()) + "-" + c.name;
    EXPECT_EXIT(
        {
            send_one_traced_byte(path, cable);
            switch (c.end) {
            case End::dos_exit:
                dos_exit(5);
            case End::return_from_main:
                std::exit(5); // what a return from main does
            case End::signal:
                ::kill(::getpid(), SIGTERM);
                for (;;) idle();
            case End::abort:
                dos_abort();
            }
        },
        ::testing::ExitedWithCode(c.status), "");
    const tracetest::Trace t = tracetest::read_trace(path);
    EXPECT_TRUE(sent_the_byte(t)) << c.name;
    ASSERT_FALSE(t.records.empty()) << c.name;
    EXPECT_EQ(t.records.front().text, "open cable:" + cable) << c.name;
    EXPECT_EQ(t.records.back().text == "close", c.closed)
        << c.name << ": " << t.records.back().text;
    std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Ends, TraceEndDeathTest,
                         ::testing::Values(EndCase{End::dos_exit, "dos_exit", 5, true},
                                           EndCase{End::return_from_main, "return", 5, true},
                                           EndCase{End::signal, "sigterm", 128 + SIGTERM, true},
                                           EndCase{End::abort, "abort", 3, false}),
                         [](const ::testing::TestParamInfo<EndCase>& param) {
                             return std::string(param.param.name);
                         });

// The machine waits for host events; the trace still reaches the file within a fraction of a
// second (a user watching it, a program that hangs). Real time, as the behaviour is about it.
TEST_F(TraceBootDeathTest, TheTraceIsWrittenWhileTheProgramWaits) {
    const std::string path = temp_path("waits");
    const std::string cable = "vqtraceboot-" + std::to_string(::getpid()) + "-waits";
    EXPECT_EXIT(
        {
            send_one_traced_byte(path, cable);
            pc::Machine& m = pc::Machine::current();
            const std::uint64_t until = m.now_ns() + 2 * 1'000'000'000ULL;
            bool seen = false;
            while (!seen && m.now_ns() < until) {
                idle();
                seen = sent_the_byte(tracetest::read_trace(path));
            }
            std::_Exit(seen ? 0 : 1); // no exit functions: nothing flushes on the way out
        },
        ::testing::ExitedWithCode(0), "");
    std::filesystem::remove(path);
}

} // namespace
