/*
 * Simulates the Pica card applet: three PINs, a label, a 30-byte status record and an object store
 * of numbered, tagged contents. Commands arrive through handlers registered in the constructor,
 * and each handler checks the command's own layout before it looks at the session state. The
 * session state is the verified flags of the three PINs plus one pending allocation. An object is
 * written in three steps: allocate opens a zero-filled buffer, write piece fills it, and commit
 * turns it into a new object or puts it over an existing one. Logout, the store erase and
 * resetSession clear parts of this state.
 */
#include "sim/PicaApplet.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace sim {

Bytes PicaApplet::defaultAid() { return hex("A0 00 00 04 48 00 03 01"); }

// Each registration gives the allowed P1 values, the required P2, and the Lc and Le rules. Only 80
// 50 demands that Lc be present.
PicaApplet::PicaApplet() : Applet("Pica", defaultAid())
{
    // The applet's own word for a wrong P1 or P2; the sub-command in P1, P2
    // always 00. Logout is also sent as 80 10 30 00 00 00, which no short
    // case covers; the label travels with Lc 20 whatever its length.
    refusals.p1p2 = picasw::wrongParameters;
    const std::vector<std::uint8_t> zero{0x00};
    const Length any = Length::any();
    on(0x80, 0x10, [this](const Command& c) { return pinCommand(c); }, secret | anyLength,
       {{0x10, 0x20, 0x30}, zero, any, any});
    on(0x80, 0x20, [this](const Command& c) { return objectCommand(c); }, none,
       {{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70}, zero, any, any});
    on(0x80, 0x30, [this](const Command& c) { return infoCommand(c); }, anyLength,
       {{0x10, 0x20, 0x30}, zero, any, any});
    on(0x80, 0x50, [this](const Command& c) { return initPin(c); }, secret, {{0x10}, zero, Length::present(), any});
}

void PicaApplet::resetSession()
{
    // Dropping the PINs also drops any open allocation (next line). Work left between allocate and
    // commit does not survive a reset or a new selection.
    std::fill(std::begin(verified_), std::end(verified_), false);
    pending_.reset();
}

// A reference of 3 or more counts as not verified, so it never indexes past verified_.
bool PicaApplet::isVerified(std::uint8_t ref) const { return ref < 3 && verified_[ref]; }

// The label and every committed object count against totalMemory, and the pending buffer does not.
// For example, a 10-byte label and one 100-byte object leave 40960 - 110 = 40850. The result is
// clamped to 0 so the 16-bit answer cannot wrap.
std::uint16_t PicaApplet::freeMemory() const
{
    std::size_t used = label.size();
    for (const auto& o : objects)
        used += o.second.content.size();
    return used < totalMemory ? std::uint16_t(totalMemory - used) : 0;
}

Bytes PicaApplet::statusRecord() const
{
    Bytes r = version;
    // The version is padded or cut to exactly 3 bytes, so the fields after it keep fixed offsets.
    r.resize(3, 0);
    r += be16(fileCount());
    r += be16(freeMemory());
    const Pin* pins[] = {&user, &pin01, &admin};
    for (int i = 0; i < 3; ++i)
        r.push_back(verified_[i] ? 0xFF : 0x00);
    // The attempts used are derived as triesMax - triesLeft, so a blocked PIN with the default 10
    // tries reports 10.
    for (const Pin* p : pins)
        r.push_back(std::uint8_t(p->triesMax - p->triesLeft));
    for (const Pin* p : pins)
        r.push_back(p->triesMax);
    for (const Pin* p : pins)
        r.push_back(p->minLength);
    for (const Pin* p : pins)
        r.push_back(p->maxLength);
    // The low half comes before the high half.
    r += be32(identifierLow);
    r += be32(identifierHigh);
    return r;
}

PicaApplet::Pin* PicaApplet::pin(std::uint8_t ref)
{
    switch (ref) {
    case 0x00: return &user;
    case 0x01: return &pin01;
    case 0x02: return &admin;
    default: return nullptr;
    }
}

// Data "REF n PIN" of verify, change and init.
std::optional<std::pair<std::uint8_t, Bytes>> PicaApplet::refAndPin(const Command& c, std::uint16_t& error) const
{
    // The length byte must not point past the data. Checking size < 2 first keeps size - 2 from
    // wrapping. Trailing bytes after the PIN are allowed here, and initPin reads them. For
    // example, 00 04 31 32 33 34 gives ref 00 and a 4-byte PIN.
    if (c.data.size() < 2 || c.data[1] > c.data.size() - 2) {
        error = picasw::wrongPinLength;
        return std::nullopt;
    }
    const std::uint8_t ref = c.data[0];
    if (ref > 0x02) {
        error = picasw::wrongPinType;
        return std::nullopt;
    }
    return std::make_pair(ref, Bytes(c.data.begin() + 2, c.data.begin() + 2 + c.data[1]));
}

Response PicaApplet::pinCommand(const Command& c)
{
    if (c.p2 != 0x00)
        return Response::status(picasw::wrongParameters);
    // Logout is the only sub-command still served when the command's length fields were not well
    // formed.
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
    // refAndPin has already limited the reference to 00..02, so pin() cannot return null here.
    Pin& p = *pin(rp->first);
    bool& ok = verified_[rp->first];
    if (!p.value)
        return Response::status(picasw::pinNotInitialized);
    // The blocked check comes before the comparison, so triesLeft stops at 0 and never wraps below
    // it.
    if (p.blocked())
        return Response::status(picasw::blocked);
    const Bytes& given = rp->second;
    // Length and bytes are compared in constant time. The PIN's length limits are not applied to a
    // verify.
    if (given.size() != p.value->size() || CRYPTO_memcmp(given.data(), p.value->data(), given.size()) != 0) {
        --p.triesLeft;
        ok = false;
        return Response::status(picasw::wrongPin);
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
    // Only the PIN being changed has to be verified. It stays verified after the change.
    if (!verified_[rp->first])
        return Response::status(picasw::pinRequired);
    if (rp->second.size() < p.minLength || rp->second.size() > p.maxLength)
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
    // Every reference other than the user PIN carries a length-prefixed extra field that must run
    // exactly to the end of the data. For example, 01 04 31 32 33 34 02 AA BB gives used = 6, and
    // data[6] = 2 equals 9 - 6 - 1.
    if (rp->first != userRef) {
        // REF n PIN m EXTRA
        if (c.data.size() < used + 1 || c.data[used] != c.data.size() - used - 1)
            return Response::status(picasw::wrongPinLength);
        extra.assign(c.data.begin() + long(used) + 1, c.data.end());
    } else if (c.data.size() != used) {
        return Response::status(picasw::wrongPinLength);
    }
    // The layout is checked before the administrator check, so a malformed command answers 6705
    // even without a verified administrator.
    if (!verified_[adminRef])
        return Response::status(picasw::pinRequired);
    Pin& p = *pin(rp->first);
    if (rp->second.size() < p.minLength || rp->second.size() > p.maxLength)
        return Response::status(picasw::wrongPinLength);
    p.value = rp->second;
    p.triesLeft = p.triesMax;
    // The newly set PIN must be verified again. This includes the administrator PIN when it
    // re-initialises itself.
    verified_[rp->first] = false;
    if (rp->first != userRef)
        adminExtra = extra;
    return Response::ok();
}

Response PicaApplet::objectCommand(const Command& c)
{
    if (c.p2 != 0x00)
        return Response::status(picasw::wrongParameters);
    switch (c.p1) {
    case 0x10: return allocate(c);
    case 0x20: return remove(c);
    case 0x30: return readPiece(c);
    case 0x40: return writePiece(c);
    case 0x50: return commit(c);
    case 0x60: return directory(c);
    case 0x70:
        // Erasing the store also discards the open allocation, so a later write piece or commit
        // answers 670B.
        if (!anyVerified())
            return Response::status(picasw::pinRequired);
        objects.clear();
        pending_.reset();
        return Response::ok();
    default: return Response::status(picasw::wrongParameters);
    }
}

Response PicaApplet::allocate(const Command& c)
{
    if (c.data.size() != 2)
        return Response::status(sw::wrongLength);
    if (!anyVerified())
        return Response::status(picasw::pinRequired);
    // The size is a big-endian 16-bit value.
    const std::size_t size = readBe(c.data, 0, 2);
    // A refused size closes any earlier allocation rather than leaving it open. Because freeMemory
    // ignores the pending buffer, it counts content that is about to be replaced.
    if (size > freeMemory()) {
        pending_.reset();
        return Response::status(picasw::allocationTooLarge);
    }
    pending_ = Bytes(size, 0);
    return Response::ok();
}

Response PicaApplet::writePiece(const Command& c)
{
    if (c.data.size() < 4)
        return Response::status(sw::wrongLength);
    if (!anyVerified())
        return Response::status(picasw::pinRequired);
    if (!pending_)
        return Response::status(picasw::wrongParameters);
    const std::size_t offset = readBe(c.data, 0, 2);
    const std::size_t n = readBe(c.data, 2, 2);
    // After offset <= size is known, n is compared with size - offset, which avoids overflow. For
    // example, with a 10-byte buffer, offset 8 and n 3 give 3 > 2, which is refused. n must also
    // equal the bytes actually sent.
    if (n != c.data.size() - 4 || offset > pending_->size() || n > pending_->size() - offset)
        return Response::status(picasw::wrongOffset);
    std::copy(c.data.begin() + 4, c.data.end(), pending_->begin() + long(offset));
    return Response::ok();
}

Response PicaApplet::commit(const Command& c)
{
    if (!anyVerified())
        return Response::status(picasw::pinRequired);
    if (!pending_)
        return Response::status(picasw::wrongParameters);
    // The new-object form is 01, a read-protection byte (non-zero means protected) and a
    // big-endian tag.
    if (c.data.size() == 4 && c.data[0] == 0x01) {
        std::uint16_t id = 0;
        // A new object takes the lowest free id starting at 0. For example, with ids 0, 1 and 3 in
        // use it gets 2.
        while (objects.count(id))
            ++id;
        objects[id] = PicaObject{std::uint16_t(readBe(c.data, 2, 2)), c.data[1] != 0, std::move(*pending_)};
        pending_.reset();
        return Response::ok(be16(id));
    }
    // The replace form is 00 and a big-endian id. A missing id leaves the allocation open, and so
    // does any other layout, which answers 670B.
    if (c.data.size() == 3 && c.data[0] == 0x00) {
        auto it = objects.find(std::uint16_t(readBe(c.data, 1, 2)));
        if (it == objects.end())
            return Response::status(picasw::fileNotFound);
        // The content is swapped in one move, so the old content stays whole until the commit
        // succeeds.
        it->second.content = std::move(*pending_);
        pending_.reset();
        return Response::ok();
    }
    return Response::status(picasw::wrongParameters);
}

Response PicaApplet::readPiece(const Command& c)
{
    if (c.data.size() != 6)
        return Response::status(sw::wrongLength);
    // The data is a big-endian id, offset and length. A missing id answers 6701 before read
    // protection is considered.
    auto it = objects.find(std::uint16_t(readBe(c.data, 0, 2)));
    if (it == objects.end())
        return Response::status(picasw::fileNotFound);
    // This answers with the generic file-not-found word rather than the applet's 6701.
    if (it->second.readProtected && !anyVerified())
        return Response::status(sw::fileNotFound);
    const Bytes& content = it->second.content;
    const std::size_t offset = readBe(c.data, 2, 2);
    const std::size_t n = readBe(c.data, 4, 2);
    if (offset > content.size() || n > content.size() - offset)
        return Response::status(picasw::wrongOffset);
    return Response::ok(Bytes(content.begin() + long(offset), content.begin() + long(offset + n)));
}

Response PicaApplet::remove(const Command& c)
{
    if (c.data.size() != 2)
        return Response::status(sw::wrongLength);
    if (!anyVerified())
        return Response::status(picasw::pinRequired);
    if (!objects.erase(std::uint16_t(readBe(c.data, 0, 2))))
        return Response::status(picasw::fileNotFound);
    return Response::ok();
}

Response PicaApplet::directory(const Command& c)
{
    if (c.data.size() != 2)
        return Response::status(sw::wrongLength);
    Bytes out;
    std::size_t records = 0;
    // Records start at the first id not below the requested one, and an answer holds at most 36 of
    // them (252 bytes). A host pages on by asking from the last id plus one. The fault switch
    // always restarts at id 0.
    for (auto it = objects.lower_bound(directoryIgnoresStart ? 0 : std::uint16_t(readBe(c.data, 0, 2))); it != objects.end() && records < 36;
         ++it, ++records) {
        out += be16(it->first);
        out += be16(it->second.tag);
        out.push_back(it->second.readProtected ? 1 : 0);
        // The size is cast to 16 bits.
        out += be16(std::uint16_t(it->second.content.size()));
    }
    return Response::ok(out);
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
        // The size check comes before the PIN check, so an over-long label answers 670A even
        // without a verified PIN.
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
