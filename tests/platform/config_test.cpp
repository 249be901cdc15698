// config_from_environment: every setting, and bad values reported with the default kept.
#include "machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace pc;

namespace {

// Clears on entry so that settings of the shell running the tests cannot leak in, and again on
// leaving scope, which also covers a test that returns early. Values found at the start are
// dropped, not put back.
struct EnvGuard {
    EnvGuard() { clear(); }
    ~EnvGuard() { clear(); }
    static void clear() {
        // A setting added to config_from_environment belongs in these lists too, or its value
        // would carry over from one test to the next.
        for (const char* n : {"VQ_PACE", "VQ_MACHINE", "VQ_DATA", "VQ_BAUDBASE", "VQ_TRACE",
                              "VQ_ZRESUME", "VQ_ZPAUSE"})
            unsetenv(n);
        for (int i = 1; i <= 4; ++i) {
            // Joined with the port number, as in VQ_UART1 to VQ_TRACE4. VQ_PACE, VQ_BAUDBASE and
            // VQ_TRACE stand in both lists because they also exist without a number, for all ports
            // at once.
            for (const char* p : {"VQ_UART", "VQ_PACE", "VQ_COM", "VQ_BAUDBASE", "VQ_TRACE"}) {
                unsetenv((std::string(p) + std::to_string(i)).c_str());
            }
        }
    }
};

TEST(Config, DefaultsWithNothingSet) {
    EnvGuard env;
    const MachineConfig c = config_from_environment();
    EXPECT_EQ(c.profile, Profile::at);
    EXPECT_EQ(c.data_area_bytes, 64000u);
    EXPECT_TRUE(c.zmodem_resume);
    EXPECT_EQ(c.zmodem_pause_seconds, 1u);
    for (const PortConfig& p : c.ports) {
        EXPECT_EQ(p.type, UartType::i16550a);
        EXPECT_EQ(p.pacing, Pacing::timed);
        EXPECT_EQ(p.baud_base, 115200u);
        EXPECT_TRUE(p.line_spec.empty());
        EXPECT_TRUE(p.trace_path.empty());
    }
}

TEST(Config, TraceFilesForAllPortsAndForOne) {
    EnvGuard env;
    setenv("VQ_TRACE", "all.trace", 1);
    setenv("VQ_TRACE2", "two.trace", 1);
    setenv("VQ_TRACE3", "", 1); // this port is not traced
    const MachineConfig c = config_from_environment();
    // Each pair is the path and the name of the setting that supplied it. An empty VQ_TRACE3 still
    // counts as set: it overrides VQ_TRACE and is named as the source, while ports 1 and 4 fall
    // back to the common value.
    const std::pair<std::string, std::string> expected[] = {{"all.trace", "VQ_TRACE"},
                                                            {"two.trace", "VQ_TRACE2"},
                                                            {"", "VQ_TRACE3"},
                                                            {"all.trace", "VQ_TRACE"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(c.ports[i].trace_path, expected[i].first) << i;
        EXPECT_EQ(c.ports[i].trace_setting, expected[i].second) << i;
    }
}

TEST(Config, EverySettingIsRead) {
    EnvGuard env;
    setenv("VQ_UART1", "8250", 1);
    setenv("VQ_UART2", "16450", 1);
    setenv("VQ_UART3", "16550", 1);
    setenv("VQ_UART4", "none", 1);
    setenv("VQ_PACE", "fast", 1);
    // A numbered setting wins over the common one for its port alone: port 2 stays timed while
    // ports 1 and 3 become fast. VQ_BAUDBASE and VQ_BAUDBASE3 are checked the same way below.
    setenv("VQ_PACE2", "timed", 1);
    setenv("VQ_MACHINE", "ps2", 1);
    setenv("VQ_DATA", "30000", 1);
    setenv("VQ_COM3", "pty", 1);
    setenv("VQ_BAUDBASE", "921600", 1);
    setenv("VQ_BAUDBASE3", "3000000", 1);
    // Upper case here and lower case further down: both spellings must be understood.
    setenv("VQ_ZRESUME", "OFF", 1);
    setenv("VQ_ZPAUSE", "0", 1);
    const MachineConfig c = config_from_environment();
    EXPECT_EQ(c.ports[0].type, UartType::i8250);
    EXPECT_EQ(c.ports[1].type, UartType::i16450);
    EXPECT_EQ(c.ports[2].type, UartType::i16550);
    EXPECT_EQ(c.ports[3].type, UartType::none);
    EXPECT_EQ(c.ports[0].pacing, Pacing::fast);
    EXPECT_EQ(c.ports[1].pacing, Pacing::timed);
    EXPECT_EQ(c.ports[2].pacing, Pacing::fast);
    EXPECT_EQ(c.profile, Profile::ps2_model_fc_sub4);
    EXPECT_EQ(c.data_area_bytes, 30000u);
    EXPECT_EQ(c.ports[2].line_spec, "pty");
    EXPECT_EQ(c.ports[0].baud_base, 921600u);
    EXPECT_EQ(c.ports[2].baud_base, 3000000u);
    EXPECT_EQ(c.ports[3].baud_base, 921600u);
    EXPECT_FALSE(c.zmodem_resume);
    EXPECT_EQ(c.zmodem_pause_seconds, 0u);
    // The guard is still in scope, so this replaces OFF. The environment is read anew at each
    // call, not remembered from the first one.
    setenv("VQ_ZRESUME", "on", 1);
    EXPECT_TRUE(config_from_environment().zmodem_resume);
    // 60 is the upper end of the accepted range, as the 0 above is the lower; 61 and -1 are among
    // the bad values of the next test.
    setenv("VQ_ZPAUSE", "60", 1);
    EXPECT_EQ(config_from_environment().zmodem_pause_seconds, 60u);
}

TEST(Config, BadValuesAreReportedAndTheDefaultKept) {
    struct Case {
        const char* name;
        const char* value;
    };
    // Covers unknown words, empty values, signs, trailing or leading characters, and numbers just
    // outside the range (16000001) or too big for 64 bits (99999999999999999999). An empty value
    // is an error for these settings, unlike for a trace path.
    const Case cases[] = {{"VQ_UART1", "16551"},
                          {"VQ_PACE", "slow"},
                          {"VQ_PACE3", ""},
                          {"VQ_MACHINE", "xt"},
                          {"VQ_DATA", "-5"},
                          {"VQ_DATA", "12k"},
                          {"VQ_DATA", ""},
                          {"VQ_BAUDBASE", "1e6"},
                          {"VQ_BAUDBASE1", ""},
                          {"VQ_BAUDBASE1", "-921600"},
                          {"VQ_BAUDBASE", "57600"},
                          {"VQ_BAUDBASE2", "16000001"},
                          {"VQ_BAUDBASE", " 921600"},
                          {"VQ_BAUDBASE4", "99999999999999999999"},
                          {"VQ_ZRESUME", "no"},
                          {"VQ_ZPAUSE", "61"},
                          {"VQ_ZPAUSE", "-1"},
                          {"VQ_ZPAUSE", "1.5"},
                          {"VQ_ZPAUSE", ""}};
    for (const Case& c : cases) {
        // Inside the loop, so that each case runs with its own setting alone and a report can have
        // no other cause.
        EnvGuard env;
        setenv(c.name, c.value, 1);
        // Googletest allows one capture of standard error at a time, so it has to be collected
        // before the next case starts another.
        testing::internal::CaptureStderr();
        const MachineConfig cfg = config_from_environment();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.name), std::string::npos) << c.name << "=" << c.value;
        // Exactly one line, even for VQ_PACE or VQ_BAUDBASE, whose bad value concerns four ports.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // The port indexes follow the table: VQ_UART1 is ports[0] and VQ_PACE3 is ports[2]. The
        // clock is checked on each port because its cases name several.
        EXPECT_EQ(cfg.ports[0].type, UartType::i16550a);
        EXPECT_EQ(cfg.ports[2].pacing, Pacing::timed);
        EXPECT_EQ(cfg.profile, Profile::at);
        EXPECT_EQ(cfg.data_area_bytes, 64000u);
        for (const PortConfig& p : cfg.ports) EXPECT_EQ(p.baud_base, 115200u);
        EXPECT_TRUE(cfg.zmodem_resume);
        EXPECT_EQ(cfg.zmodem_pause_seconds, 1u);
    }
}

TEST(Config, ABadZmodemPauseIsReportedWithTheDefault) {
    EnvGuard env;
    // Begins with a valid digit, so the whole value must be a number, not just its start.
    setenv("VQ_ZPAUSE", "2s", 1);
    testing::internal::CaptureStderr();
    const MachineConfig c = config_from_environment();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VQ_ZPAUSE=2s: expected whole seconds from 0 to 60; using 1\n");
    EXPECT_EQ(c.zmodem_pause_seconds, 1u);
}

TEST(Config, ABadPortClockKeepsTheOneForAllPorts) {
    EnvGuard env;
    setenv("VQ_BAUDBASE", "921600", 1);
    setenv("VQ_BAUDBASE2", "fast", 1);
    testing::internal::CaptureStderr();
    const MachineConfig c = config_from_environment();
    // The fallback goes one level at a time: a bad numbered value yields to VQ_BAUDBASE, and the
    // message names the 921600 really used, not the built-in 115200.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VQ_BAUDBASE2=fast: expected the rate at divisor 1 in bit/s, 115200 to 16000000; "
              "using 921600\n");
    EXPECT_EQ(c.ports[1].baud_base, 921600u);
    EXPECT_EQ(c.ports[0].baud_base, 921600u);
}

} // namespace
