#pragma once
// The Gost applet (A0 00 00 04 48 01 01 01 06 02) as far as its status
// record and random bytes go.

#include "sim/Applet.h"

namespace sim {

class GostApplet : public Applet {
public:
    static Bytes defaultAid();
    GostApplet();

    Bytes version = hex("01 02 03 04");
    std::uint16_t keyCount = 2, containerCount = 1; // the two numbers the record carries before the free memory
    std::uint16_t freeMemory = 16;
    Bytes identifier = hex("47 4F 53 54 00 00 00 01");

    // 24 bytes: 00, version, the three numbers high byte first, 5 zero bytes, identifier.
    Bytes statusRecord() const;

private:
    Response status(const Command& c);
    Response random(const Command& c);
};

} // namespace sim
