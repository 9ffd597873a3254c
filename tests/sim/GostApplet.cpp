#include "sim/GostApplet.h"

#include "sim/CardCrypto.h"

namespace sim {

Bytes GostApplet::defaultAid() { return hex("A0 00 00 04 48 01 01 01 06 02"); }

GostApplet::GostApplet() : Applet("Gost", defaultAid())
{
    on(0x80, 0x15, [this](const Command& c) { return status(c); });
    on(0x80, 0x14, [this](const Command& c) { return random(c); });
}

Bytes GostApplet::statusRecord() const
{
    Bytes v = version, id = identifier;
    v.resize(4);
    id.resize(8);
    return Bytes{0x00} + v + be16(keyCount) + be16(containerCount) + be16(freeMemory) + Bytes(5, 0) + id;
}

Response GostApplet::status(const Command& c)
{
    if (c.p1 != 0x10 || c.p2 != 0x00 || c.hasLc)
        return Response::status(0x6D13); // the applet's own wrong-parameter code
    return Response::ok(statusRecord());
}

Response GostApplet::random(const Command& c)
{
    if (c.p1 != 0x40 || c.p2 != 0x00 || c.data.size() != 2)
        return Response::status(0x6D13);
    return Response::ok(randomBytes(readBe(c.data, 0, 2)));
}

} // namespace sim
