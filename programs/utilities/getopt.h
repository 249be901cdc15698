// getopt.h - the command-line option parser of vqzr and vqzs.
//
// getopt(argc, argv, optstring) returns the next option letter of argv (starting after
// argv[0]), '?' for a letter not in optstring, or -1 at the first argument that is not an
// option, at "--", or when an option's value is missing. A letter followed by ':' in optstring
// takes a value, from the rest of the argument (-b9600) or from the next one (-b 9600), left
// in optarg. Messages go to the standard error handle, naming the program by argv[0], when
// opterr is not 0. Setting optind to 0 starts the scan again.
#pragma once

// The same declarations as the C library's, so that the two never disagree; the definitions
// here are the ones the programs use.
extern "C" {
extern int optind;
extern int opterr;
extern char* optarg;
}

int getopt(int argc, char** argv, const char* optstring);
