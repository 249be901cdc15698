// bios.cpp - the BIOS of the emulated PC, written against the PC surface like ROM code.
#include "bios.h"

#include "pic.h"

#include <array>

namespace pc {

namespace {

void send_eoi(std::uint8_t irq) {
    if (irq >= 8) outportb(PIC_SLAVE_CMD, pic_bits::EOI);
    outportb(PIC_MASTER_CMD, pic_bits::EOI);
}

// A hardware IRQ nobody claimed: acknowledge it so lower-priority lines keep working. The
// in-service register is checked first, as BIOSes do for spurious IRQ7/15, so a stray call
// never ends another level's service.
template <std::uint8_t Irq> void bios_default_irq_handler() {
    constexpr std::uint16_t cmd = Irq >= 8 ? PIC_SLAVE_CMD : PIC_MASTER_CMD;
    outportb(cmd, pic_bits::OCW3_SELECT | pic_bits::OCW3_RR | pic_bits::OCW3_RIS);
    const std::uint8_t isr = inportb(cmd);
    outportb(cmd, pic_bits::OCW3_SELECT | pic_bits::OCW3_RR); // back to reading IRR
    if (isr & (1U << (Irq & 7))) send_eoi(Irq);
}

template <std::size_t... I>
constexpr std::array<interrupt_handler, sizeof...(I)> make_irq_handlers(std::index_sequence<I...>) {
    return {&bios_default_irq_handler<static_cast<std::uint8_t>(I)>...};
}
constexpr auto default_irq_handlers = make_irq_handlers(std::make_index_sequence<16>{});

void poke_rom(Machine& machine, std::uint16_t off, std::uint8_t value) {
    machine.mem_write((std::uint32_t{ROM_SEG} << 4) + off, value);
}

void poke_bda_word(Machine& machine, std::uint16_t off, std::uint16_t value) {
    const std::uint32_t linear = (std::uint32_t{bda::SEG} << 4) + off;
    machine.mem_write(linear, static_cast<std::uint8_t>(value));
    machine.mem_write(linear + 1, static_cast<std::uint8_t>(value >> 8));
}

} // namespace

ComResources com_resources(Profile profile, int com) {
    static constexpr std::array<ComResources, 4> at{
        {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}}};
    if (profile == Profile::ps2_model_fc_sub4 && com == 3) return {0x3220, 3};
    if (profile == Profile::ps2_model_fc_sub4 && com == 4) return {0x3228, 3};
    return at.at(static_cast<std::size_t>(com - 1));
}

void bios_iret_handler() {}

void bios_timer_handler() {
    std::uint32_t ticks = peekl(MK_FP(bda::SEG, bda::TICK_COUNT)) + 1;
    if (ticks >= TICKS_PER_DAY) {
        ticks = 0;
        pokeb(bda::SEG, bda::MIDNIGHT_FLAG, 1);
    }
    poke(bda::SEG, bda::TICK_COUNT, static_cast<std::uint16_t>(ticks));
    poke(bda::SEG, bda::TICK_COUNT + 2, static_cast<std::uint16_t>(ticks >> 16));
    geninterrupt(VEC_USER_TICK);
    send_eoi(0);
}

void bios_keyboard_handler() {
    Machine& machine = Machine::current();
    const bool is_break = machine.keyboard_latch_is_break();
    const std::uint16_t code = is_break ? 0x0000 : machine.keyboard_latch();
    if (is_break) {
        pokeb(bda::SEG, bda::BREAK_FLAG,
              static_cast<std::uint8_t>(peekb(bda::SEG, bda::BREAK_FLAG) | bda::BREAK_FLAG_BIT));
        geninterrupt(VEC_CTRL_BREAK);
    }
    std::uint16_t start = peek(bda::SEG, bda::KBD_START_PTR);
    std::uint16_t end = peek(bda::SEG, bda::KBD_END_PTR);
    if (start == 0 || end <= start) {
        start = bda::KBD_BUFFER;
        end = bda::KBD_BUFFER_END;
    }
    const std::uint16_t tail = peek(bda::SEG, bda::KBD_TAIL);
    std::uint16_t next = static_cast<std::uint16_t>(tail + 2);
    if (next >= end) next = start;
    // A full buffer drops the key (the BIOS would beep).
    if (next != peek(bda::SEG, bda::KBD_HEAD)) {
        poke(bda::SEG, tail, code);
        poke(bda::SEG, bda::KBD_TAIL, next);
    }
    send_eoi(1);
}

void bios_install(Machine& machine, std::uint32_t start_ticks) {
    for (int v = 0; v < 256; ++v)
        machine.set_vector(static_cast<std::uint8_t>(v), &bios_iret_handler);
    for (std::uint8_t irq = 0; irq < 16; ++irq) {
        const auto vec = static_cast<std::uint8_t>(irq < 8 ? 0x08 + irq : 0x70 + irq - 8);
        machine.set_vector(vec, default_irq_handlers[irq]);
    }
    machine.set_vector(VEC_TIMER, &bios_timer_handler);
    machine.set_vector(VEC_KEYBOARD, &bios_keyboard_handler);

    const Profile profile = machine.config().profile;
    for (int com = 1; com <= 4; ++com) {
        const bool present =
            machine.config().ports.at(static_cast<std::size_t>(com - 1)).type != UartType::none;
        poke_bda_word(machine, static_cast<std::uint16_t>(bda::COM_PORTS + 2 * (com - 1)),
                      present ? com_resources(profile, com).base : 0);
    }
    poke_bda_word(machine, bda::KBD_HEAD, bda::KBD_BUFFER);
    poke_bda_word(machine, bda::KBD_TAIL, bda::KBD_BUFFER);
    poke_bda_word(machine, bda::KBD_START_PTR, bda::KBD_BUFFER);
    poke_bda_word(machine, bda::KBD_END_PTR, bda::KBD_BUFFER_END);
    const std::uint32_t ticks = start_ticks % TICKS_PER_DAY;
    poke_bda_word(machine, bda::TICK_COUNT, static_cast<std::uint16_t>(ticks));
    poke_bda_word(machine, bda::TICK_COUNT + 2, static_cast<std::uint16_t>(ticks >> 16));
    machine.mem_write((std::uint32_t{bda::SEG} << 4) + bda::MIDNIGHT_FLAG, 0);
    machine.mem_write((std::uint32_t{bda::SEG} << 4) + bda::BREAK_FLAG, 0);

    // Both profiles are model FCh machines: an AT (submodel 01h) or the PS/2 whose COM3/COM4
    // sit at 3220h/3228h (submodel 04h).
    const bool ps2 = profile == Profile::ps2_model_fc_sub4;
    poke_rom(machine, ROM_MODEL_BYTE, MODEL_AT);
    poke_rom(machine, ROM_MODEL_BYTE + 1, 0x00);
    const std::array<std::uint8_t, 10> table{
        0x08, 0x00, MODEL_AT, static_cast<std::uint8_t>(ps2 ? 0x04 : 0x01),
        0x00, // BIOS revision
        // feature byte 1: second 8259, RTC, INT 15h/4Fh;
        // the PS/2 also has Micro Channel
        static_cast<std::uint8_t>(ps2 ? 0x72 : 0x70), 0x00, 0x00, 0x00, 0x00};
    for (std::size_t i = 0; i < table.size(); ++i) {
        poke_rom(machine, static_cast<std::uint16_t>(ROM_SYSCONF_TABLE + i), table[i]);
    }
}

} // namespace pc

// INT 15h AH=C0h: the table is in ROM; the service never fails on these machines.
farptr bios_sysconf(int* carry) {
    pc::Machine::current().poll_point();
    if (carry) *carry = 0;
    return MK_FP(pc::ROM_SEG, pc::ROM_SYSCONF_TABLE);
}
