// vqflist.h - the batch senders' file list, built from the names and DOS wildcard patterns a
// user gives. Each file is listed once, by the path that named or matched it: the senders open
// that path and offer its last component, whole and with its case, as the name. A file that
// cannot be sent is left out and reported with its reason. vqzs and vqterm build their lists
// here.
#pragma once

#include <cstddef>

// Files a list holds at most; the empty name that ends the list comes after them.
inline constexpr int VQ_FILELIST_MAX = 32;

// Why a file is left out: an errno value, or one of these.
inline constexpr int VQ_LEFTOUT_NOMATCH = -1; // a pattern that matches no file
inline constexpr int VQ_LEFTOUT_FULL = -2;    // a file past the 32nd
inline constexpr int VQ_LEFTOUT_BLOCK0 = -3;  // a name the sender's information block cannot hold

// Told of each file left out: its path (or the pattern that matched nothing) and the reason.
using LEFTOUTFUNC = void (*)(const char* path, int reason);

// Adds the files that `arg` names to `files`, which holds `*count` paths and has room for
// VQ_FILELIST_MAX of them and the end mark. A name without wildcards is the file of that name;
// only when there is none is it looked up without regard to case. A pattern adds each file
// that matches it, by the pattern's directory part and the name found there. A file listed
// already (by this path or another) is not added again. Left out, and told to `left_out` (may
// be null): a file that cannot be opened (none of that name, not a regular file), one of 2 GiB
// or more, one whose name is longer than VQ_NAME_MAX or makes a file-information block of more
// than `block_max` bytes, a second file with the name of a listed one (the receiver would put
// both into one file), a file past the 32nd. False when memory ran out (the paths listed so
// far stay in `files`).
bool vq_filelist_add(char** files, int* count, const char* arg, std::size_t block_max,
                     LEFTOUTFUNC left_out);

// Puts the empty name that ends the list after its `count` paths; false when memory ran out.
bool vq_filelist_end(char** files, int count);

// A reason of a file left out or refused, as a short text for the user: "2 GiB or larger",
// "no file matches", the system's text for other errno values.
const char* vq_reason_text(int reason);
