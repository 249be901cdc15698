// vqzpause.cpp - the setting that tells how long the ZMODEM pauses are.
#include "vqproto.h"

#include <cstdio>
#include <cstdlib>

// VQ_ZPAUSE: whole seconds from 0 to 60. Anything else is reported and the length stays as it
// was (1 unless a program set another).
void vqz_read_pause_setting() {
    const char* v = std::getenv("VQ_ZPAUSE");
    if (v == nullptr) return;
    char* end = nullptr;
    const long seconds = std::strtol(v, &end, 10);
    if (end == v || *end != '\0' || seconds < 0 || seconds > 60) {
        std::fprintf(stderr, "VQ_ZPAUSE=%s: expected whole seconds from 0 to 60; using %u\n", v,
                     vqz_pause_seconds);
        return;
    }
    vqz_pause_seconds = static_cast<unsigned>(seconds);
}
