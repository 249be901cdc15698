// main.cpp - the program entry point; everything else is in the vqterm units (vqterm.cpp).

#include "vqterm.h"

int main(int argc, char** argv) {
    return vqterm_main(argc, argv);
}
