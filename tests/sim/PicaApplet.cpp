#include "sim/PicaApplet.h"

#include <openssl/crypto.h>

namespace sim {

Bytes PicaApplet::defaultAid() { return hex("A0 00 00 04 48 00 03 01"); }

PicaApplet::PicaApplet() : Applet("Pica", defaultAid())
{
    // Logout is also sent as 80 10 30 00 00 00, which no short case covers.
    on(0x80, 0x10, [this](const Command& c) { return pinCommand(c); }, secret | anyLength);
    on(0x80, 0x20, [this](const Command& c) { return objectCommand(c); });
    on(0x80, 0x30, [this](const Command& c) { return infoCommand(c); }, anyLength);
    on(0x80, 0x50, [this](const Command& c) { return initPin(c); }, secret);
}

void PicaApplet::resetSession()
{
    userOk_ = false;
    adminOk_ = false;
}

std::uint16_t PicaApplet::freeMemory() const
{
    std::size_t used = label.size();
    for (const auto& o : objects)
        used += o.second.size();
    return used < totalMemory ? std::uint16_t(totalMemory - used) : 0;
}

Bytes PicaApplet::statusRecord() const
{
    Bytes r = recordHead;
    r.resize(3, 0);
    r += be16(fileCount());
    r += be16(freeMemory());
    r.resize(22, 0);
    r += be32(identifierLow);
    r += be32(identifierHigh);
    return r;
}

PicaApplet::Pin* PicaApplet::pin(std::uint8_t ref)
{
    if (ref == userRef)
        return &user;
    if (ref == adminRef)
        return &admin;
    return nullptr;
}

// Data "REF n PIN" of verify, change and init of the user PIN.
std::optional<std::pair<std::uint8_t, Bytes>> PicaApplet::refAndPin(const Command& c, std::uint16_t& error) const
{
    if (c.data.size() < 2 || c.data[1] > c.data.size() - 2) {
        error = picasw::wrongPinLength;
        return std::nullopt;
    }
    const std::uint8_t ref = c.data[0];
    if (ref != userRef && ref != adminRef) {
        error = picasw::wrongPinType;
        return std::nullopt;
    }
    return std::make_pair(ref, Bytes(c.data.begin() + 2, c.data.begin() + 2 + c.data[1]));
}

Response PicaApplet::pinCommand(const Command& c)
{
    if (c.p2 != 0x00)
        return Response::status(picasw::wrongParameters);
    if (c.p1 != 0x30 && !c.wellFormed)
        return Response::status(sw::wrongLength);
    switch (c.p1) {
    case 0x10: return verify(c);
    case 0x20: return change(c);
    case 0x30:
        resetSession();
        return Response::ok();
    default: return Response::status(picasw::wrongParameters);
    }
}

Response PicaApplet::verify(const Command& c)
{
    std::uint16_t error = 0;
    auto rp = refAndPin(c, error);
    if (!rp)
        return Response::status(error);
    Pin& p = *pin(rp->first);
    bool& ok = rp->first == userRef ? userOk_ : adminOk_;
    if (!p.value)
        return Response::status(picasw::pinNotInitialized);
    if (p.blocked())
        return Response::status(picasw::blocked);
    const Bytes& given = rp->second;
    if (given.size() != p.value->size() || CRYPTO_memcmp(given.data(), p.value->data(), given.size()) != 0) {
        --p.triesLeft;
        ok = false;
        return Response::status(p.blocked() ? picasw::blocked : picasw::wrongPin);
    }
    p.triesLeft = p.triesMax;
    ok = true;
    return Response::ok();
}

Response PicaApplet::change(const Command& c)
{
    std::uint16_t error = 0;
    auto rp = refAndPin(c, error);
    if (!rp)
        return Response::status(error);
    Pin& p = *pin(rp->first);
    if (!p.value)
        return Response::status(picasw::pinNotInitialized);
    if (!isVerified(rp->first))
        return Response::status(picasw::pinRequired);
    if (rp->second.size() < pinLengthMin || rp->second.size() > pinLengthMax)
        return Response::status(picasw::wrongPinLength);
    p.value = rp->second;
    p.triesLeft = p.triesMax;
    return Response::ok();
}

Response PicaApplet::initPin(const Command& c)
{
    if (c.p1 != 0x10 || c.p2 != 0x00)
        return Response::status(picasw::wrongParameters);
    std::uint16_t error = 0;
    auto rp = refAndPin(c, error);
    if (!rp)
        return Response::status(error);
    Bytes extra;
    const std::size_t used = 2 + rp->second.size();
    if (rp->first != userRef) {
        // REF n PIN m EXTRA
        if (c.data.size() < used + 1 || c.data[used] != c.data.size() - used - 1)
            return Response::status(picasw::wrongPinLength);
        extra.assign(c.data.begin() + long(used) + 1, c.data.end());
    } else if (c.data.size() != used) {
        return Response::status(picasw::wrongPinLength);
    }
    if (!adminOk_)
        return Response::status(picasw::pinRequired);
    if (rp->second.size() < pinLengthMin || rp->second.size() > pinLengthMax)
        return Response::status(picasw::wrongPinLength);
    Pin& p = *pin(rp->first);
    p.value = rp->second;
    p.triesLeft = p.triesMax;
    if (rp->first == userRef)
        userOk_ = false;
    else
        adminExtra = extra;
    return Response::ok();
}

Response PicaApplet::objectCommand(const Command& c)
{
    if (c.p2 != 0x00)
        return Response::status(picasw::wrongParameters);
    switch (c.p1) {
    case 0x70:
        if (!anyVerified())
            return Response::status(picasw::pinRequired);
        objects.clear();
        return Response::ok();
    default: return Response::status(picasw::wrongParameters);
    }
}

Response PicaApplet::infoCommand(const Command& c)
{
    if (c.p2 != 0x00)
        return Response::status(picasw::wrongParameters);
    switch (c.p1) {
    case 0x10: return Response::ok(label);
    case 0x30: return Response::ok(statusRecord());
    case 0x20: {
        // The label travels with Lc 20 whatever its length: keep what came.
        if (c.raw.size() < 5)
            return Response::status(sw::wrongLength);
        Bytes data(c.raw.begin() + 5, c.raw.end());
        if (data.size() > 32)
            return Response::status(picasw::wrongOffset);
        if (!anyVerified())
            return Response::status(picasw::pinRequired);
        label = std::move(data);
        return Response::ok();
    }
    default: return Response::status(picasw::wrongParameters);
    }
}

} // namespace sim
