#include "sim/IdprotectApplet.h"

#include "sim/CardCrypto.h"

namespace sim {

Bytes IdprotectApplet::defaultAid() { return hex("A0 00 00 01 64 4C 41 53 45 52 00 01"); }

IdprotectApplet::IdprotectApplet() : Applet("Idprotect", defaultAid())
{
    on(0x00, 0xCB, [this](const Command& c) { return getData(c); });
    on(0x80, 0xCB, [this](const Command& c) { return getData(c); });
    on(0x00, 0x84, [this](const Command& c) { return challenge(c); });
}

Response IdprotectApplet::getData(const Command& c)
{
    if (c.hasLc)
        return Response::status(sw::wrongLength);
    const std::uint16_t item = std::uint16_t(c.p1 << 8 | c.p2);
    auto memory = [this](std::uint32_t v) {
        return shortMemoryItems ? be16(std::uint16_t(v)) : be32(v);
    };
    switch (item) {
    case 0x0114: return Response::ok(identifier);
    case 0x0003: return Response::ok(version);
    case 0x0110: return Response::ok(memory(totalMemory));
    case 0x0111: return Response::ok(memory(freeMemory));
    default: return Response::status(sw::dataNotFound);
    }
}

Response IdprotectApplet::challenge(const Command& c)
{
    if (c.hasLc || !c.le || *c.le > 8)
        return Response::status(sw::wrongLength);
    return Response::ok(randomBytes(*c.le));
}

} // namespace sim
