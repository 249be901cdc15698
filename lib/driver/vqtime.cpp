// vqtime.cpp - time-outs counted in BIOS timer ticks (about 18.2 a second, reset at midnight).

#include "dos.h"
#include "vqdrv.h"

#include <cstdint>

namespace {

inline constexpr std::int32_t TICKS_PER_DAY = 0x1800B0;

// The BIOS tick count at 0040:006C, set once by _caltimer before the program starts.
farptr tick_source{};
bool tick_source_set = false;

std::int32_t ticks_now() {
    // A program whose start-up hooks have not run yet still gets the BIOS counter.
    if (!tick_source_set) _caltimer();
    return static_cast<std::int32_t>(peekl(tick_source));
}

} // namespace

void _caltimer() {
    tick_source = MK_FP(0x40, 0x6C);
    tick_source_set = true;
}

DOS_STARTUP(_caltimer);

int newtimer(TIMER* timer, std::int32_t ticks) {
    if (timer == nullptr) {
        _vq_error = VQ_EBADARG;
        return -1;
    }
    if (ticks > TICKS_PER_DAY) ticks = TICKS_PER_DAY;
    timer->start = ticks_now();
    timer->end = timer->start + ticks;
    return 0;
}

int newtimer_s(TIMER* timer, std::int16_t seconds) {
    // 1675/92 is 18.2065 ticks a second, multiplication first: 1 s is 18 ticks, 10 s 182.
    return newtimer(timer, static_cast<std::int32_t>(seconds) * 1675 / 92);
}

int check_timer(TIMER timer) {
    const std::int32_t now = ticks_now();
    if (now > timer.end) return 1;
    // The counter passed midnight since the timer was set.
    if (now < timer.start && now + TICKS_PER_DAY > timer.end) return 1;
    return 0;
}
