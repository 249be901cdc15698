// The plain configuration: the flow switches set their fields, but the kernel and the readers
// ignore them.

#include "drvtest.h"

#include <cstdint>
#include <vector>

namespace {

class PlainTest : public DriverTest {
  protected:
    pc::TestPeer* far = nullptr;
    void start(std::uint16_t rx = 128) {
        boot();
        far = &peer(1);
        open(1, 115200, rx, 512);
        advance_ms(1);
    }
};

TEST_F(PlainTest, FlowCharactersAreDataAndNothingIsHeld) {
    start();
    ASSERT_EQ(vq_xoff(1, 1), 0);
    EXPECT_EQ(block(1)->xonxoff, 1);
    far->inject("\x13\x11\x93\x91");
    advance_ms(1);
    EXPECT_EQ(vq_gotxoff(1), 0);
    ASSERT_EQ(vq_icnt(1), 4);
    for (int want : {0x13, 0x11, 0x93, 0x91}) EXPECT_EQ(vq_get(1), want);
    far->inject(0x13);
    advance_ms(1);
    ASSERT_EQ(vq_put(1, 'p'), 0);
    ASSERT_TRUE(run_until([&] { return far->sent().size() == 1; }));
    EXPECT_EQ(far->sent_string(), "p");
}

TEST_F(PlainTest, AFullRingSendsNoXoffAndDropsNoLine) {
    start(128);
    ASSERT_EQ(vq_xoff(1, 1), 0);
    // What the hardware-flow switch would set (that unit is not part of this configuration).
    block(1)->hwflow = block(1)->hwdrop = 0x03;
    block(1)->hwmsrval = block(1)->hwmsrmask = 0x10;
    far->set_cts(false);
    far->inject(std::vector<std::uint8_t>(140, 'f'));
    advance_ms(20);
    EXPECT_EQ(vq_icnt(1), 128);
    EXPECT_TRUE(far->sent().empty());
    EXPECT_EQ(vq_putxoff(1), 0);
    EXPECT_EQ(vq_puthwstop(1), 0);
    EXPECT_TRUE(far->rts());
    EXPECT_TRUE(far->dtr());
    // No hold on CTS either.
    ASSERT_EQ(vq_put(1, 'c'), 0);
    ASSERT_TRUE(run_until([&] { return far->sent().size() == 1; }));
}

} // namespace

namespace {

TEST_F(PlainTest, FlowCharactersCrossTheNullModemAsData) {
    boot();
    pc::connect_null_modem(*machine, 1, 2);
    open(1);
    open(2);
    for (int com : {1, 2}) ASSERT_EQ(vq_xoff(com, 1), 0);
    const std::uint8_t text[] = {'a', 0x13, 'b', 0x11, 0x93, 'c'};
    ASSERT_EQ(vq_puts(1, text, 6), 6);
    ASSERT_TRUE(run_until([] { return vq_icnt(2) == 6; }));
    std::uint8_t got[6] = {};
    ASSERT_EQ(vq_gets(2, got, 6), 6);
    EXPECT_EQ(std::vector<std::uint8_t>(got, got + 6), std::vector<std::uint8_t>(text, text + 6));
    // The XOFF did not hold the far side's output either.
    ASSERT_EQ(vq_put(2, 'r'), 0);
    ASSERT_TRUE(run_until([] { return vq_icnt(1) == 1; }));
    EXPECT_EQ(vq_get(1), 'r');
}

} // namespace
