/*
 * Implements the Gost applet. The constructor registers each instruction with its allowed P1
 * values, a P2 of 00 and its length rules; each handler then branches on P1. Login state is held
 * in the two verified flags, which checkPin sets and clears and resetSession drops. Object and
 * attribute commands read and change `objects`, with private values gated on the user flag. Free
 * memory is never stored but recomputed from the attribute sizes on every write and status
 * request.
 */
#include "sim/GostApplet.h"

#include "sim/CardCrypto.h"

#include <openssl/crypto.h>

namespace sim {

namespace {

// Attribute 02 holds the private flag; attribute 11 is the value that flag hides.
constexpr std::uint32_t privateAttribute = 0x02;
constexpr std::uint32_t valueAttribute = 0x11;

// Reads four bytes low byte first: 11 00 00 00 gives 0x11. The caller must ensure four bytes exist
// at `at`.
std::uint32_t le32(const Bytes& b, std::size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

} // namespace

bool GostObject::isPrivate() const
{
    const Bytes* p = attribute(privateAttribute);
    // Only a one-byte value of exactly 01 marks an object private; a missing value, 00, or a
    // longer value leave it public.
    return p && p->size() == 1 && (*p)[0] == 0x01;
}

const Bytes* GostObject::attribute(std::uint32_t number) const
{
    auto it = attributes.find(number);
    return it == attributes.end() ? nullptr : &it->second;
}

Bytes GostApplet::defaultAid() { return hex("A0 00 00 04 48 01 01 01 06 02"); }

GostApplet::GostApplet() : Applet("Gost", defaultAid())
{
    // The applet's own word for a malformed header; the sub-command in P1,
    // P2 always 00.
    refusals.p1p2 = refusals.length = gostsw::wrongParameters;
    // P2 must be 00 for every instruction below.
    const std::vector<std::uint8_t> zero{0x00};
    const Length any = Length::any();
    on(0x80, 0x15, [this](const Command& c) { return status(c); }, none, {{0x10, 0x20}, zero, Length::absent(), any});
    // Random takes exactly two data bytes, which give the count of bytes wanted.
    on(0x80, 0x14, [this](const Command& c) { return random(c); }, none, {{0x40}, zero, Length::exactly(2), any});
    on(0x80, 0x17, [this](const Command& c) { return labelCommand(c); }, anyLength,
       {{0x10, 0x20}, zero, any, any});
    on(0x80, 0x10, [this](const Command& c) { return pinCommand(c); }, secret,
       {{0x10, 0x20}, zero, Length::present(), any});
    on(0x80, 0x12, [this](const Command& c) { return objectCommand(c); }, none, {{0x10, 0x20, 0x30}, zero, any, any});
    on(0x80, 0x13, [this](const Command& c) { return attributeCommand(c); }, anyLength,
       {{0x20, 0x30, 0x40}, zero, any, any});
}

void GostApplet::resetSession()
{
    userVerified_ = adminVerified_ = false;
}

// The sum covers every attribute value of every object. Once used reaches freeMemory the result
// stays at 0 instead of wrapping: with freeMemory 16 and values of 10 and 8 bytes, it answers 0.
std::uint16_t GostApplet::memoryLeft() const
{
    std::size_t used = 0;
    for (const auto& o : objects)
        for (const auto& a : o.second.attributes)
            used += a.second.size();
    return used < freeMemory ? std::uint16_t(freeMemory - used) : 0;
}

// Version and identifier are cut or zero-padded to 4 and 8 bytes, so the record is always 1 + 4 +
// 6 + 5 + 8 = 24 bytes.
Bytes GostApplet::statusRecord() const
{
    Bytes v = version, id = identifier;
    v.resize(4);
    id.resize(8);
    const std::uint8_t verified = userVerified_ || adminVerified_ ? 1 : 0;
    return Bytes{verified} + v + be16(keyCount) + be16(containerCount) + be16(memoryLeft()) +
           Bytes{triesMax, user.used, admin.used, 0, 0} + id;
}

Response GostApplet::status(const Command& c)
{
    if (c.p2 != 0x00 || c.hasLc)
        return Response::status(gostsw::wrongParameters); // the applet's own wrong-parameter code
    if (c.p1 == 0x10)
        return Response::ok(statusRecord());
    if (c.p1 == 0x20) {
        // The previous state is read before resetSession clears it, so a logout with nothing
        // verified still clears the state but answers 01 01.
        const bool was = userVerified_ || adminVerified_;
        resetSession();
        return Response::status(was ? sw::ok : gostsw::notLoggedIn);
    }
    return Response::status(gostsw::wrongParameters);
}

Response GostApplet::random(const Command& c)
{
    if (c.p1 != 0x40 || c.p2 != 0x00 || c.data.size() != 2)
        return Response::status(gostsw::wrongParameters);
    // The two bytes are a big-endian count: 00 10 asks for 16 random bytes.
    return Response::ok(randomBytes(readBe(c.data, 0, 2)));
}

Response GostApplet::checkPin(std::uint8_t ref, const Bytes& given)
{
    // Any reference other than userRef falls to the administrator PIN; pinCommand has already
    // rejected the other values.
    Pin& p = ref == userRef ? user : admin;
    bool& ok = ref == userRef ? userVerified_ : adminVerified_;
    if (!p.value)
        return Response::status(gostsw::wrongParameters);
    // A blocked PIN is refused before comparison, so `used` stops growing at triesMax.
    if (p.used >= triesMax)
        return Response::status(gostsw::blocked);
    // The lengths are compared first, then the bytes in constant time. A mismatch costs one try
    // and clears that PIN's verified flag, even if it was set earlier in the session.
    if (given.size() != p.value->size() || CRYPTO_memcmp(given.data(), p.value->data(), given.size()) != 0) {
        ++p.used;
        ok = false;
        return Response::status(gostsw::wrongPin);
    }
    p.used = 0;
    ok = true;
    return Response::ok();
}

Response GostApplet::pinCommand(const Command& c)
{
    if (c.p2 != 0x00 || c.data.size() < 2 || (c.data[0] != userRef && c.data[0] != adminRef))
        return Response::status(gostsw::wrongParameters);
    const std::uint8_t ref = c.data[0];
    if (c.p1 == 0x20) { // login: REF n PIN
        // Login data is REF, length, PIN: 01 06 followed by six PIN bytes is 8 bytes in all.
        if (c.data[1] != c.data.size() - 2)
            return Response::status(gostsw::wrongParameters);
        return checkPin(ref, Bytes(c.data.begin() + 2, c.data.end()));
    }
    if (c.p1 == 0x10) { // change: REF m n OLD NEW
        // Change data is REF, old length m, new length n, old PIN, new PIN, with m + n equal to
        // the size minus 3. For example, 01 06 08 with 6 and 8 bytes is 17 bytes, and 6 + 8 = 14.
        if (c.data.size() < 3 || std::size_t(c.data[1]) + c.data[2] != c.data.size() - 3)
            return Response::status(gostsw::wrongParameters);
        const Bytes old(c.data.begin() + 3, c.data.begin() + 3 + c.data[1]);
        const Bytes fresh(c.data.begin() + 3 + c.data[1], c.data.end());
        Response r = checkPin(ref, old);
        // The old PIN is checked before the new length, so a new PIN of the wrong length still
        // leaves the PIN verified by this check.
        if (r.sw != sw::ok)
            return r;
        if (fresh.size() < 6 || fresh.size() > 32)
            return Response::status(gostsw::wrongPinLength);
        (ref == userRef ? user : admin).value = fresh;
        return Response::ok();
    }
    return Response::status(gostsw::wrongParameters);
}

bool GostApplet::readable(const GostObject& o, std::uint32_t attribute) const
{
    // Only attribute 11 of a private object needs a check. A verified administrator PIN alone does
    // not unlock it.
    return attribute != valueAttribute || !o.isPrivate() || userVerified_;
}

Response GostApplet::objectCommand(const Command& c)
{
    if (c.p2 != 0x00)
        return Response::status(gostsw::wrongParameters);
    switch (c.p1) {
    case 0x10: { // list objects
        if (c.hasLc)
            return Response::status(gostsw::wrongParameters);
        // The list is 00, a big-endian count, then handle and class for each object, in ascending
        // handle order because `objects` is a std::map.
        Bytes out{0x00};
        out += be16(std::uint16_t(objects.size()));
        for (const auto& o : objects) {
            out += be16(o.first);
            out.push_back(o.second.objectClass);
        }
        return Response::ok(out);
    }
    case 0x20: { // new object
        if (c.data.size() != 1)
            return Response::status(gostsw::wrongParameters);
        if (!userVerified_)
            return Response::status(gostsw::pinRequired);
        // Takes the lowest free handle from 0x0101: with 0101 and 0103 in use, the new object gets
        // 0102.
        std::uint16_t h = 0x0101;
        while (objects.count(h))
            ++h;
        // operator[] creates the object with its default class, which the one data byte then
        // overwrites.
        objects[h].objectClass = c.data[0];
        return Response::ok(be16(h));
    }
    case 0x30: { // delete object
        if (c.data.size() != 2)
            return Response::status(gostsw::wrongParameters);
        if (!userVerified_)
            return Response::status(gostsw::pinRequired);
        if (!objects.erase(std::uint16_t(readBe(c.data, 0, 2))))
            return Response::status(gostsw::noObject);
        return Response::ok();
    }
    default: return Response::status(gostsw::wrongParameters);
    }
}

Response GostApplet::attributeCommand(const Command& c)
{
    if (c.p2 != 0x00)
        return Response::status(gostsw::wrongParameters);
    // Write attribute is routed before the wellFormed test because it parses c.raw itself to
    // accept its long Lc forms.
    if (c.p1 == 0x30)
        return writeAttribute(c);
    if (!c.wellFormed)
        return Response::status(gostsw::wrongParameters);
    if (c.p1 == 0x20) { // read attribute: HH LL A0..A3 (low byte first)
        if (c.data.size() != 6)
            return Response::status(gostsw::wrongParameters);
        auto it = objects.find(std::uint16_t(readBe(c.data, 0, 2)));
        if (it == objects.end())
            return Response::status(gostsw::noObject);
        // The object handle is big-endian but the attribute number little-endian: 01 01 11 00 00
        // 00 reads attribute 0x11 of object 0x0101.
        const std::uint32_t number = le32(c.data, 2);
        const Bytes* v = it->second.attribute(number);
        // A value that may not be read answers the same 6D82 as a missing one.
        if (!v || !readable(it->second, number))
            return Response::status(gostsw::noAttribute);
        // The answer repeats handle and number, both big-endian, then a two-byte length and the
        // value.
        return Response::ok(be16(it->first) + be32(number) + be16(std::uint16_t(v->size())) + *v);
    }
    if (c.p1 == 0x40) { // list attributes
        if (c.data.size() != 2)
            return Response::status(gostsw::wrongParameters);
        auto it = objects.find(std::uint16_t(readBe(c.data, 0, 2)));
        if (it == objects.end())
            return Response::status(gostsw::noObject);
        Bytes out;
        for (const auto& a : it->second.attributes) {
            // A hidden value is still listed, with length 0 and no bytes, so its number stays
            // visible.
            const bool shown = readable(it->second, a.first);
            out += be32(a.first);
            out += be16(std::uint16_t(shown ? a.second.size() : 0));
            if (shown)
                out += a.second;
        }
        return Response::ok(out);
    }
    return Response::status(gostsw::wrongParameters);
}

Response GostApplet::writeAttribute(const Command& c)
{
    const Bytes& raw = c.raw;
    if (raw.size() < 6)
        return Response::status(gostsw::wrongParameters);
    // A short Lc is raw[4]; a zero there introduces the extended form 00 LH LL.
    std::size_t lc = raw[4], at = 5;
    if (lc == 0) {
        if (raw.size() < 8)
            return Response::status(gostsw::wrongParameters);
        lc = readBe(raw, 5, 2);
        at = 7;
        // The plug-in's long form as a host passes it: the real length
        // travels again in front of the data.
        if (lc >= 2 && raw.size() == at + lc && readBe(raw, at, 2) == lc - 2) {
            lc -= 2;
            at += 2;
        }
    }
    // Up to two bytes may follow the data, in place of an Le. At least 8 data bytes are needed:
    // handle 2, number 4, length 2.
    if (raw.size() < at + lc || raw.size() > at + lc + 2 || lc < 8)
        return Response::status(gostsw::wrongParameters);
    const Bytes data(raw.begin() + long(at), raw.begin() + long(at + lc));
    const std::size_t n = readBe(data, 6, 2);
    // The embedded length must match exactly the value bytes that follow it.
    if (n != lc - 8)
        return Response::status(gostsw::wrongParameters);
    if (!userVerified_)
        return Response::status(gostsw::pinRequired);
    auto it = objects.find(std::uint16_t(readBe(data, 0, 2)));
    if (it == objects.end())
        return Response::status(gostsw::noObject);
    const std::uint32_t number = le32(data, 2);
    const Bytes* old = it->second.attribute(number);
    const std::size_t before = old ? old->size() : 0;
    // Only growth is charged against memoryLeft, so replacing a value with a shorter one always
    // fits. An old 4-byte value replaced by 10 bytes needs 6 free.
    if (n > before && n - before > memoryLeft())
        return Response::status(gostsw::memoryFull);
    it->second.attributes[number] = Bytes(data.begin() + 8, data.end());
    return Response::ok();
}

Response GostApplet::labelCommand(const Command& c)
{
    // The label is answered as 32 bytes: a shorter one is padded with spaces, and a longer one set
    // directly on `label` is cut.
    constexpr std::size_t stored = 32;
    const Bytes& raw = c.raw;
    if (c.p2 != 0x00)
        return Response::status(0x6D13);
    if (c.p1 == 0x10) {
        // Read must be the bare 5-byte header, without Lc or Le.
        if (raw.size() != 5)
            return Response::status(0x6D13);
        Bytes padded = label;
        padded.resize(stored, 0x20);
        return Response::ok(Bytes{std::uint8_t(stored)} + padded);
    }
    // Write is header, Lc, label, then 02, so the size is Lc + 6. For example, "abc" is 80 17 20
    // 00 03 61 62 63 02, nine bytes.
    if (c.p1 != 0x20 || raw.size() < 6 || raw.size() != std::size_t(raw[4]) + 6 || raw.back() != 0x02)
        return Response::status(0x6D13);
    // The length limit is checked after the shape check, so an over-long but well-shaped write
    // answers wrongData, not 6D13.
    if (raw[4] > stored)
        return Response::status(sw::wrongData);
    label.assign(raw.begin() + 5, raw.end() - 1);
    return Response::ok();
}

} // namespace sim
