// fixture.h - an emulated PC on the virtual clock with COM1 wired to a test peer, the port open
// and a PROTO allocated; every status report is recorded.
#pragma once

#include "dos.h"
#include "machine.h"
#include "testpeer.h"
#include "vqproto.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// Protocol code reports through the vqp_status hook, and record_status appends each report to one
// list that count_of and values_of read back. SetUp builds in order of dependence: machine, peer,
// open port, then the PROTO on that port; TearDown undoes it in reverse.
struct StatusReport {
    std::int16_t code;
    std::int32_t value;
    bool operator==(const StatusReport&) const = default;
};

// The static sits in an inline function, so every source file including this header shares the
// same list.
inline std::vector<StatusReport>& reports() {
    static std::vector<StatusReport> r;
    return r;
}
inline void record_status(std::int16_t code, std::int32_t value, void*) {
    reports().push_back({code, value});
}
inline int count_of(std::int16_t code) {
    int n = 0;
    for (const auto& r : reports()) n += r.code == code ? 1 : 0;
    return n;
}
// Values keep the order of reporting, so a test can compare a whole sequence of retries.
inline std::vector<std::int32_t> values_of(std::int16_t code) {
    std::vector<std::int32_t> v;
    for (const auto& r : reports())
        if (r.code == code) v.push_back(r.value);
    return v;
}

class ProtoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pc::MachineConfig config;
        config.clock = pc::ClockKind::virtual_clock;
        // Read once here, so a derived fixture must change pacing before this SetUp runs.
        config.ports[0].pacing = pacing;
        machine = std::make_unique<pc::Machine>(config);
        peer = &pc::attach_test_peer(*machine, 1);
        _vq_reset_for_tests();
        ASSERT_EQ(vq_open(1, 115200, VQ_PARITY_NONE, VQ_DATA8, VQ_STOP1, 4096, 2048, 1), 1);
        p = vqp_alloc(1);
        ASSERT_NE(p, nullptr);
        // Emptied after the port is opened, so a test sees only its own reports.
        reports().clear();
        vqp_status = record_status;
        vqp_abort = dummyabort;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id, suite and test name keep tests running in parallel out of each other's
        // files.
        dir = std::filesystem::temp_directory_path() /
              ("vqproto-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" +
               info->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        vqp_status = dummystatus;
        vqp_abort = dummyabort;
        vqp_free(p);
        vq_close(1, 0);
        _vq_reset_for_tests();
        // The peer was attached to the machine and is not owned here, so the pointer is dropped
        // before the machine goes.
        peer = nullptr;
        machine.reset();
        std::filesystem::remove_all(dir);
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }

    pc::Pacing pacing = pc::Pacing::fast; // a test that needs character times sets timed
    std::unique_ptr<pc::Machine> machine;
    pc::TestPeer* peer = nullptr;
    PROTO* p = nullptr;
    std::filesystem::path dir;
};
