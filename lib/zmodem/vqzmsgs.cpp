// vqzmsgs.cpp - the texts of the ZMODEM status codes, shared by the programs' status displays.
#include "vqproto.h"

const ZMSGTEXT* zmsg_text(std::int16_t code) {
    static const ZMSGTEXT texts[] = {
        {"Packet of length %ld received", ""},    // 6
        {"Loss of Carrier Detected", "\n"},       // 7
        {"Transfer Cancelled", "\n"},             // 8
        {"Bad header received", "\n"},            // 9
        {"TIMEOUT", "\n"},                        // 10
        {"Error trying to open file", "\n"},      // 11
        {"Attempting to restart transfer", "\n"}, // 12
        {"Error trying to create file", "\n"},    // 13
        {"Disk error occurred at %ld", ""},       // 14
        {"Positioning Error", "\n"},              // 15
        {"Initialization Timeout", "\n"},         // 16
        {"Seek Error", "\n"},                     // 17
        {"Receiving file %16.16s", "\n"},         // 18: the received name
        {"Unable to open file %ld", "\n"},        // 19
        {"Received %ld", "\r"},                   // 20
        {"Sending file %s", "\n"},                // 21: the name from the file list
        {"Sent %ld", "\r"},                       // 22
    };
    if (code < 6 || code > 22) return nullptr;
    return &texts[code - 6];
}
