/*
 * Splits raw command APDUs into header, data and expected answer length for the short ISO cases,
 * and turns a response back into its data followed by SW1 SW2.
 */
#include "sim/Apdu.h"

namespace sim {

// Expects at least five bytes. A nonzero fifth byte is a short Lc with data at offset 5. A zero
// fifth byte starts an extended Lc.
bool readLc(const Bytes& raw, std::size_t& lc, std::size_t& dataAt)
{
    lc = raw[4];
    dataAt = 5;
    if (lc != 0)
        return true;
    if (raw.size() < 7)
        return false;
    // Extended Lc is two big-endian bytes, so 00 01 00 gives an Lc of 256 with data starting at
    // offset 7.
    lc = std::size_t(raw[5]) << 8 | raw[6];
    dataAt = 7;
    return true;
}

Command Command::parse(const Bytes& raw)
{
    Command c;
    c.raw = raw;
    if (raw.size() < 4)
        return c;
    c.cla = raw[0];
    c.ins = raw[1];
    c.p1 = raw[2];
    c.p2 = raw[3];
    const std::size_t body = raw.size() - 4;
    if (body == 0) { // case 1
        c.wellFormed = true;
        return c;
    }
    if (body == 1) { // case 2
        // Case 2 sends only Le. A Le byte of 00 asks for 256 bytes.
        c.le = raw[4] ? raw[4] : 256;
        c.wellFormed = true;
        return c;
    }
    const std::size_t lc = raw[4];
    if (lc == 0) // extended length is not offered
        return c;
    // The body is the Lc byte plus the data, and in case 4 one trailing Le byte. For example, Lc
    // 03 with three data bytes and a final 00 gives a body of 5 = 2 + 3, so Le is 256. Any other
    // body length leaves wellFormed false.
    if (body == 1 + lc || body == 2 + lc) { // case 3 or case 4
        c.hasLc = true;
        c.data.assign(raw.begin() + 5, raw.begin() + 5 + long(lc));
        if (body == 2 + lc)
            c.le = raw.back() ? raw.back() : 256;
        c.wellFormed = true;
    }
    return c;
}

Bytes Response::bytes() const
{
    Bytes out = data;
    out.push_back(std::uint8_t(sw >> 8));
    out.push_back(std::uint8_t(sw));
    return out;
}

} // namespace sim
