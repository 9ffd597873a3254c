#include "sim/GostApplet.h"

#include "sim/CardCrypto.h"

namespace sim {

Bytes GostApplet::defaultAid() { return hex("A0 00 00 04 48 01 01 01 06 02"); }

GostApplet::GostApplet() : Applet("Gost", defaultAid())
{
    on(0x80, 0x15, [this](const Command& c) { return status(c); });
    on(0x80, 0x14, [this](const Command& c) { return random(c); });
    on(0x80, 0x17, [this](const Command& c) { return labelCommand(c); }, anyLength);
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

Response GostApplet::labelCommand(const Command& c)
{
    constexpr std::size_t stored = 32;
    const Bytes& raw = c.raw;
    if (c.p2 != 0x00)
        return Response::status(0x6D13);
    if (c.p1 == 0x10) {
        if (raw.size() != 5)
            return Response::status(0x6D13);
        Bytes padded = label;
        padded.resize(stored, 0x20);
        return Response::ok(Bytes{std::uint8_t(stored)} + padded);
    }
    if (c.p1 != 0x20 || raw.size() < 6 || raw.size() != std::size_t(raw[4]) + 6 || raw.back() != 0x02)
        return Response::status(0x6D13);
    if (raw[4] > stored)
        return Response::status(sw::wrongData);
    label.assign(raw.begin() + 5, raw.end() - 1);
    return Response::ok();
}

} // namespace sim
