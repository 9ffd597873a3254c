#pragma once
// The Idprotect applet (A0 00 00 01 64 4C 41 53 45 52 00 01) as far as its
// GET DATA items and GET CHALLENGE go.

#include "sim/Applet.h"

namespace sim {

class IdprotectApplet : public Applet {
public:
    static Bytes defaultAid();
    IdprotectApplet();

    Bytes identifier = hex("49 44 50 00 00 00 00 07"); // item 01 14
    Bytes version = hex("02 01 00 05");                 // item 00 03
    std::uint32_t totalMemory = 72000;                 // item 01 10
    std::uint32_t freeMemory = 4660;                   // item 01 11
    // Memory items in 2 bytes instead of 4.
    bool shortMemoryItems = false;

private:
    Response getData(const Command& c);
    Response challenge(const Command& c);
};

} // namespace sim
