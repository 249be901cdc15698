// The protocol control block, protocol selection and the one-character wait.
#include "fixture.h"
#include "xpeer.h"

#include <cstring>

using ProtoBlock = ProtoTest;

TEST_F(ProtoBlock, AllocationDefaults) {
    EXPECT_EQ(p->port, 1);
    EXPECT_EQ(p->protocol, 0);
    EXPECT_EQ(p->handshake[0], 0);
    EXPECT_EQ(p->init, 1);
    EXPECT_EQ(p->timeout, 1);
    EXPECT_EQ(p->sigtowatch, 0);
    ASSERT_NE(p->buff, nullptr);
    EXPECT_EQ(p->handle, -1);
    EXPECT_EQ(p->crcmode, 1);
    p->buff[VQP_BUFFSIZE - 1] = 1; // the whole buffer belongs to the block (checked under ASan)
}

TEST_F(ProtoBlock, AllocationNeedsAnOpenPortAndMemory) {
    EXPECT_EQ(vqp_alloc(2), nullptr);
    EXPECT_EQ(vqp_alloc(0), nullptr);
    // Leave room for the block but not for its buffer: nothing may stay allocated.
    std::vector<void*> eaten;
    while (dos_coreleft() > sizeof(PROTO) + VQP_BUFFSIZE / 2) {
        void* b = dos_malloc(dos_coreleft() > 4096 ? 1024 : 16);
        if (b == nullptr) break;
        eaten.push_back(b);
    }
    const std::uint32_t before = dos_coreleft();
    ASSERT_GE(before, sizeof(PROTO));
    EXPECT_EQ(vqp_alloc(1), nullptr);
    EXPECT_EQ(dos_coreleft(), before);
    for (void* b : eaten) dos_free(b);
    vqp_free(nullptr);
}

TEST_F(ProtoBlock, SetProtoTable) {
    struct Case {
        std::uint8_t code;
        std::int16_t crc;
        std::int16_t crcmode;
        std::uint8_t handshake;
        bool rec_reset;
    };
    const Case cases[] = {
        {VQP_XMODEM, 1, 1, 'C', true},   {VQP_XMODEM, 0, 0, NAK, true},
        {VQP_XMODEM1K, 0, 0, NAK, true}, {VQP_YMODEM, 0, 1, 'C', true},
        {VQP_WXMODEM, 0, 1, 'C', true},  {VQP_ZMODEM, 0, 1, 'C', false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code) * 10 + c.crc);
        p->rec = 77;
        p->errors = 5;
        p->init = 0;
        p->sentblks = 3;
        p->ackblks = 3;
        p->crcmode = 9;
        EXPECT_EQ(vqp_setproto(p, c.code, c.crc), 0);
        EXPECT_EQ(p->protocol, c.code);
        EXPECT_EQ(p->crcmode, c.crcmode);
        EXPECT_EQ(p->handshake[0], c.handshake);
        EXPECT_EQ(p->init, 1);
        EXPECT_EQ(p->errors, 0);
        EXPECT_EQ(p->rec, c.rec_reset ? 1 : 77);
        if (c.code == VQP_YMODEM || c.code == VQP_WXMODEM) {
            EXPECT_EQ(p->sentblks, 0);
            EXPECT_EQ(p->ackblks, 0);
        }
    }
    PROTO before;
    std::memcpy(&before, p, sizeof before);
    EXPECT_EQ(vqp_setproto(p, 3, 1), -1);
    EXPECT_EQ(std::memcmp(&before, p, sizeof before), 0);
}

TEST_F(ProtoBlock, PwaitResults) {
    peer->inject(0xFF);
    machine->advance(xpeer::MS);
    EXPECT_EQ(pwait(1, 1, 0), 255);
    EXPECT_EQ(_vq_error, 0);
    EXPECT_EQ(pwait(1, 2, 0), -1);
    EXPECT_EQ(_vq_error, VQ_ETIMEOUT);
}

TEST_F(ProtoBlock, PwaitAbortLeavesTheCharacterWaiting) {
    peer->inject('x');
    machine->advance(xpeer::MS);
    vqp_abort = []() -> std::int16_t { return 1; };
    EXPECT_EQ(pwait(1, 10, 0), -1);
    EXPECT_EQ(_vq_error, VQ_EABORT);
    EXPECT_EQ(vq_icnt(1), 1);
}

// A character waiting at the first pass is taken without a timer (one just set cannot have run
// out); should the abort callback take it away, the wait still lasts its whole time.
TEST_F(ProtoBlock, PwaitWaitsItsWholeTimeWhenTheWaitingCharacterIsTakenAway) {
    peer->inject('x');
    machine->advance(xpeer::MS);
    static int calls;
    calls = 0;
    vqp_abort = []() -> std::int16_t {
        if (calls++ == 0) vq_get(1);
        return 0;
    };
    const std::uint32_t start = peekl(MK_FP(0x40, 0x6C));
    EXPECT_EQ(pwait(1, 2, 0), -1);
    EXPECT_EQ(_vq_error, VQ_ETIMEOUT);
    // Two seconds are 36 ticks; the timer runs out at the first count beyond them.
    EXPECT_EQ(peekl(MK_FP(0x40, 0x6C)) - start, 37u);
    EXPECT_GT(calls, 1);
}

TEST_F(ProtoBlock, PwaitWatchesModemSignals) {
    peer->set_dcd(true);
    peer->inject('y');
    machine->advance(xpeer::MS);
    EXPECT_EQ(pwait(1, 10, 0x80), 'y');
    peer->set_dcd(false);
    peer->inject('z');
    machine->advance(xpeer::MS);
    EXPECT_EQ(pwait(1, 10, 0x80), -1);
    EXPECT_EQ(_vq_error, VQ_ESIGNAL);
    EXPECT_EQ(pwait(1, 10, 0), 'z'); // nothing watched: the signal does not matter
}

// The block of a file that has no normal directory entry by that name still names the file.
TEST_F(ProtoBlock, InfoBlockOfAFileWithoutDirectoryEntry) {
    const std::string hidden = path(".hidden");
    {
        std::FILE* f = std::fopen(hidden.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("0123456789", f);
        std::fclose(f);
    }
    const int fd = dos_open(hidden.c_str(), DOS_RDONLY);
    ASSERT_GE(fd, 0);
    std::uint8_t block[VQ_INFOBLOCK_SIZE];
    const std::int16_t len = vq_build_yzheader(fd, hidden.c_str(), block);
    dos_close(fd);
    EXPECT_STREQ(reinterpret_cast<const char*>(block), ".hidden");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block) + 8, 3), "10 ");
    EXPECT_EQ(block[len - 1], 0);
    EXPECT_EQ(block[len - 2], ' ');
}
