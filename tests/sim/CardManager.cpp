/*
 * Serves GET DATA for the card manager. The same handler is registered under class bytes 00 and
 * 80, and it picks its answer from the tag in P1 P2: the model and identifier come back as
 * one-byte-tag TLVs, and the two-byte 9F 7F record is built by hand.
 */
#include "sim/CardManager.h"

#include "sim/Tlv.h"

namespace sim {

Bytes CardManager::defaultAid() { return hex("A0 00 00 01 51 00 00"); }

CardManager::CardManager()
    : Applet("card manager", defaultAid()), model(fromString("MV1.0")), identifier(hex("11 22 33 44 55 66 77 88")),
      lifeCycle(Bytes(42, 0x00))
{
    // GET DATA: the tag in P1 P2, no data, an Le.
    const Header getDataHeader{{}, {}, Length::absent(), Length::present()};
    on(0x00, 0xCA, [this](const Command& c) { return getData(c); }, getDataHeader);
    on(0x80, 0xCA, [this](const Command& c) { return getData(c); }, getDataHeader);
}

Response CardManager::getData(const Command& c)
{
    // P1 is the tag's high byte, so 80 CA 9F 7F gives 0x9F7F.
    const std::uint16_t tag = std::uint16_t(c.p1 << 8 | c.p2);
    if (tag == 0x0001)
        return Response::ok(tlv(0x01, model));
    if (tag == 0x0046)
        return Response::ok(tlv(0x46, identifier));
    if (tag == 0x9F7F) {
        Bytes out = hex("9F 7F");
        // The length is a single byte, so the default 42-byte lifeCycle answers 9F 7F 2A followed
        // by the 42 bytes.
        out.push_back(std::uint8_t(lifeCycle.size()));
        return Response::ok(out + lifeCycle);
    }
    return Response::status(sw::dataNotFound);
}

} // namespace sim
