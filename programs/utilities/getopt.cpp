// getopt.cpp - the option parser shared by vqzr and vqzs.
#include "getopt.h"

#include "dos.h"

#include <cstring>

extern "C" {
int optind = 0;
int opterr = 1;
char* optarg = nullptr;
}

namespace {

char* optscan = nullptr; // position inside the argument being scanned; null: take the next one

void put_error(const char* program, const char* text, char letter) {
    dos_stderr_write(program, std::strlen(program));
    dos_stderr_write(text, std::strlen(text));
    dos_stderr_write(&letter, 1);
    dos_stderr_write("\r\n", 2);
}

} // namespace

int getopt(int /*argc*/, char** argv, const char* optstring) {
    optarg = nullptr;
    if (optind == 0) {
        optscan = nullptr;
        optind = 1;
    }
    while (argv[optind] != nullptr) {
        if (optscan == nullptr) {
            char* arg = argv[optind];
            if (arg[0] != '-') return -1;
            ++arg;
            if (*arg == '-') {
                ++optind;
                return -1;
            }
            if (*arg == '\0') { // a lone "-"
                ++optind;
                continue;
            }
            optscan = arg;
        }
        const char ch = *optscan++;
        const char* found = ch == ':' ? nullptr : std::strchr(optstring, ch);
        if (found != nullptr && found[1] == ':') {
            if (*optscan != '\0') {
                optarg = optscan;
            } else {
                ++optind;
                optarg = argv[optind];
            }
            // The value was the last argument: do not step past the list's end.
            if (argv[optind] != nullptr) ++optind;
            optscan = nullptr;
            if (optarg != nullptr) return ch;
            if (opterr != 0) put_error(argv[0], ": option requires an argument ", ch);
            return -1;
        }
        if (*optscan == '\0') {
            ++optind;
            optscan = nullptr;
        }
        if (found != nullptr) return ch;
        if (opterr != 0) put_error(argv[0], ": illegal option ", ch);
        return '?';
    }
    return -1;
}
