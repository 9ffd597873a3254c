#pragma once
// The Gost applet (A0 00 00 04 48 01 01 01 06 02) as far as its status
// record, random bytes and label go.
//
// Card behaviour where the host side leaves it open:
// - the label (80 17, P1 20 write, P1 10 read) is kept as written, at most
//   32 bytes (longer: 6A80), padded with spaces to 32; writing takes the
//   byte 02 after the label in the place of Le; reading answers 20 (the
//   stored length) followed by the 32 bytes;
// - a wrong P1, P2 or trailing byte answers 6D13.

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
    Bytes label = fromString("Gost token");

    // 24 bytes: 00, version, the three numbers high byte first, 5 zero bytes, identifier.
    Bytes statusRecord() const;

private:
    Response status(const Command& c);
    Response random(const Command& c);
    Response labelCommand(const Command& c);
};

} // namespace sim
