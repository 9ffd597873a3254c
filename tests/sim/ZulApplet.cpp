/*
 * Simulates the Zul and Java generations of a card applet. Its file tree is rooted at 3F00, and
 * its folders also hold PIN, data and RSA key objects. Commands are named by logical codes that
 * claIns turns into each generation's CLA INS, and the constructor binds every handler with its
 * header limits. The handlers share some state: the current folder and file, the pending
 * challenge, the set of verified object uids, the admin right and the session PIN. Used memory is
 * the sum of all file contents and object values in the tree, counted against info.totalMemory.
 */
#include "sim/ZulApplet.h"

#include "sim/CardCrypto.h"
#include "sim/CardRsa.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

// Logical command code -> CLA INS of the Java and the Zul generation.
struct CodeRow {
    // The logical code that bind and claIns look rows up by. claIns takes the first row with that
    // code, and the table holds each code once.
    std::uint8_t code;
    std::uint8_t javaCla, javaIns;
    // On the Zul generation the CLA is always 80, and only the INS comes from this column.
    std::uint8_t zulIns; // CLA 80
};
// Example: code 0x18 (read binary) is 80 18 on Java and 80 1C on Zul. Code 0xA4 (select) is 00 A4
// on Java and 80 03 on Zul.
const CodeRow codeTable[] = {
    {0x01, 0x80, 0x01, 0x0D}, {0x02, 0x80, 0x02, 0x11}, {0x03, 0x80, 0x03, 0x15}, {0x05, 0x80, 0x05, 0x0E},
    {0x06, 0x80, 0x06, 0x0A}, {0x07, 0x80, 0x07, 0x14}, {0x08, 0x80, 0x08, 0x0F}, {0x09, 0x80, 0x09, 0x16},
    {0x0A, 0x80, 0x0A, 0x06}, {0x0B, 0x80, 0x0B, 0x07}, {0x0C, 0x80, 0x0C, 0x19}, {0x0F, 0x80, 0x0F, 0x18},
    {0x10, 0x80, 0x10, 0x0B}, {0x11, 0x80, 0x11, 0x10}, {0x12, 0x80, 0x12, 0x0C}, {0x13, 0x80, 0x13, 0x1A},
    {0x15, 0x80, 0x15, 0x1B}, {0x16, 0x80, 0x16, 0x09}, {0x17, 0x80, 0x17, 0x12}, {0x18, 0x80, 0x18, 0x1C},
    {0x19, 0x80, 0x19, 0x13}, {0x1A, 0x80, 0x1A, 0x17}, {0x1B, 0x80, 0x1B, 0x1D}, {0x1C, 0x80, 0x1C, 0x1E},
    {0x1D, 0x80, 0x1D, 0x08}, {0x20, 0x00, 0x20, 0x04}, {0xA4, 0x00, 0xA4, 0x03}, {0xCA, 0x00, 0xCA, 0x02},
    {0xDA, 0x00, 0xDA, 0x05}, {0xE4, 0x00, 0xE4, 0x01},
};

// Identifiers createFile refuses: 0000, the master file 3F00, 3FFF and FFFF.
bool reservedFid(std::uint16_t fid) { return fid == 0x0000 || fid == 0x3F00 || fid == 0x3FFF || fid == 0xFFFF; }

// DES key lengths (single, double, triple), required of PIN object values, of verifyMac's stored
// key and of set-key input.
bool validKeyLength(std::size_t n) { return n == 8 || n == 16 || n == 24; }

// Adds each file's content size and each object's value size, depth first. A folder adds nothing
// for itself.
void collectUsage(const ZulNode& n, std::uint32_t& used)
{
    used += std::uint32_t(n.content.size());
    for (const auto& o : n.objects)
        used += std::uint32_t(o.value.size());
    for (const auto& c : n.children)
        collectUsage(*c, used);
}

// True when n is tree itself or lies below it, found by walking n's parent chain upward. A null n
// gives false.
bool contains(const ZulNode& tree, const ZulNode* n)
{
    for (; n; n = n->parent)
        if (n == &tree)
            return true;
    return false;
}

} // namespace

// Linear search of the direct children only; the first fid match wins, and null means none.
ZulNode* ZulNode::child(std::uint16_t id) const
{
    for (const auto& c : children)
        if (c->fid == id)
            return c.get();
    return nullptr;
}

// Searches this folder's own objects only; findObject is what climbs to the ancestors.
ZulObject* ZulNode::object(std::uint8_t id)
{
    for (auto& o : objects)
        if (o.id == id)
            return &o;
    return nullptr;
}

// Each step inserts its fid at the front, and the root (no parent) adds nothing, so the root's
// path is empty. Example: file 5015 in folder 5000 gives {5000, 5015}.
Path ZulNode::path() const
{
    Path p;
    for (const ZulNode* n = this; n->parent; n = n->parent)
        p.insert(p.begin(), n->fid);
    return p;
}

Bytes ZulApplet::zulAid() { return hex("A0 00 00 04 48 00 04 01"); }
Bytes ZulApplet::javaAid() { return hex("A0 00 00 03 12 02 02"); }

// An empty aid picks the generation's default AID; the applet name is Zul or Java by generation.
ZulApplet::ZulApplet(Generation gen, Bytes aid)
    : Applet(gen == Generation::zul ? "Zul" : "Java",
             aid.empty() ? (gen == Generation::zul ? zulAid() : javaAid()) : std::move(aid)),
      gen_(gen), root_(std::make_unique<ZulNode>())
{
    // The root gets five free access bytes. Created nodes get whatever access bytes the create
    // command carries, possibly none.
    root_->fid = 0x3F00;
    root_->access = hex("00 00 00 00 00");
    // A new applet starts in the master file with no current file.
    folder_ = root_.get();

    // Object references travel in P2 of the PIN and key commands; the lengths
    // the handlers read from the parameter lists are checked there.
    const Length any = Length::any(), absent = Length::absent(), some = Length::present();
    // Each header lists the allowed P1 values, then the allowed P2 values, then the Lc and Le
    // lengths. zero allows only 00, and the empty anyByte allows any byte.
    const std::vector<std::uint8_t> zero{0x00}, anyByte;
    bind(0xA4, &ZulApplet::select, none, {{0x00, 0x08}, {0x04, 0x0C}, any, any});
    bind(0xCA, &ZulApplet::getData, none, {{0x01}, anyByte, absent, any});
    // Lc of exactly 4 is one 0E tag with its two-byte offset.
    bind(0x18, &ZulApplet::readBinary, none, {zero, zero, Length::exactly(4), some});
    bind(0x15, &ZulApplet::updateBinary, none, {zero, zero, some, absent});
    bind(0x17, &ZulApplet::getChallenge, none, {{0x00, 0x01}, zero, absent, some});
    // Lc 10 is the 10 tag carrying an 8-byte MAC; P2 names the PIN object.
    bind(0x11, &ZulApplet::verifyMac, secret, {zero, anyByte, Length::exactly(10), absent});
    bind(0x0F, &ZulApplet::setKey, secret, {zero, anyByte, some, absent});
    bind(0x07, &ZulApplet::pinStatus, none, {zero, anyByte, some, any});
    bind(0x16, &ZulApplet::createFile, none, {{0x01}, zero, some, any});
    bind(0x06, &ZulApplet::createObject, secret, {zero, zero, some, absent});
    bind(0x01, &ZulApplet::list, none, {{0x01, 0x02}, zero, Length::exactly(4), some});
    bind(0xE4, &ZulApplet::remove, none, {zero, zero, Length::exactly(2), absent});
    bind(0x1B, &ZulApplet::volatileUpdate, none, {zero, zero, some, absent});
    bind(0x02, &ZulApplet::erase, secret, {zero, zero, some, absent});
    bind(0x05, &ZulApplet::unlock, secret, {zero, zero, Length::exactly(10), absent});
    bind(0x0A, &ZulApplet::finalize, none, {zero, zero, some, absent});
    // Decipher accepts any length because the handler parses Lc itself from the raw APDU, short or
    // extended.
    bind(0x0C, &ZulApplet::decipher, secret | anyLength, {{0x03}, anyByte, any, any});
    bind(0x1A, &ZulApplet::resize, none, {zero, zero, Length::exactly(4), any});
    // Set-key (0F) and decipher (0C) are also answered with bit 04 set in CLA, the
    // secure-messaging form. On both generations 80 becomes 84, and those commands are routed to
    // secureMessaging.
    for (std::uint8_t code : {std::uint8_t(0x0F), std::uint8_t(0x0C)}) {
        const auto ci = claIns(code);
        on(std::uint8_t(ci.first | 0x04), ci.second, [this](const Command& c) { return secureMessaging(c); },
           secret | anyLength);
    }
}

// Throws for a code not in the table, so a wrong code passed to bind fails while the applet is
// being constructed.
std::pair<std::uint8_t, std::uint8_t> ZulApplet::claIns(std::uint8_t code) const
{
    for (const auto& r : codeTable)
        if (r.code == code)
            return gen_ == Generation::zul ? std::make_pair(std::uint8_t(0x80), r.zulIns)
                                           : std::make_pair(r.javaCla, r.javaIns);
    throw std::logic_error("no such Zul command code");
}

// Resolves the code to this generation's CLA INS once, at construction, and wraps the member
// pointer in a lambda that captures this.
void ZulApplet::bind(std::uint8_t code, Response (ZulApplet::*handler)(const Command&), unsigned flags,
                     Header header)
{
    auto [cla, ins] = claIns(code);
    on(cla, ins, [this, handler](const Command& c) { return (this->*handler)(c); }, flags, std::move(header));
}

// The card's own word for a file that is not there.
std::uint16_t ZulApplet::onWire(std::uint16_t status) const
{
    // Only fileNotFound is rewritten, to notFound; every other status passes through unchanged.
    return status == sw::fileNotFound ? notFound : status;
}

// Returns to the master file and drops the challenge, every verified object, the admin right and
// the session PIN. The tree, the object values and the try counters are kept.
void ZulApplet::resetSession()
{
    folder_ = root_.get();
    file_ = nullptr;
    challenge_.reset();
    verified_.clear();
    admin_ = false;
    sessionPin_.reset();
}

// Walks down from the root; an empty path gives the root itself.
ZulNode* ZulApplet::find(const Path& path) const
{
    ZulNode* n = root_.get();
    for (std::uint16_t fid : path) {
        // Descending through a file, or reaching a fid that is not there, gives null.
        if (!n->isFolder() || !(n = n->child(fid)))
            return nullptr;
    }
    return n;
}

ZulNode& ZulApplet::makeFolder(const Path& path, Bytes access)
{
    if (path.empty())
        throw std::logic_error("the master file exists already");
    // The parent is the path minus its last fid. A missing parent, a file as parent, or an id
    // already present throws logic_error instead of answering a status.
    ZulNode* parent = find(Path(path.begin(), path.end() - 1));
    if (!parent || !parent->isFolder() || parent->child(path.back()))
        throw std::logic_error("cannot make this folder on the simulated card");
    auto n = std::make_unique<ZulNode>();
    n->type = ZulNode::Type::folder;
    n->fid = path.back();
    n->access = std::move(access);
    n->parent = parent;
    parent->children.push_back(std::move(n));
    return *parent->children.back();
}

ZulNode& ZulApplet::makeFile(const Path& path, Bytes content, Bytes access)
{
    // Built as a folder first and then retyped, so it goes through the same checks as makeFolder.
    ZulNode& n = makeFolder(path, std::move(access));
    n.type = ZulNode::Type::file;
    n.content = std::move(content);
    return n;
}

ZulObject& ZulApplet::addObject(const Path& folder, ZulObject object)
{
    ZulNode* n = find(folder);
    if (!n || !n->isFolder() || n->object(object.id))
        throw std::logic_error("cannot add this object on the simulated card");
    // The uid comes from the counter that createObject also uses, so verified_ entries stay
    // distinct even when two folders reuse an object id.
    object.uid = nextUid_++;
    n->objects.push_back(std::move(object));
    return n->objects.back();
}

std::uint32_t ZulApplet::usedMemory() const
{
    std::uint32_t used = 0;
    collectUsage(*root_, used);
    return used;
}

std::uint32_t ZulApplet::freeMemory() const
{
    const std::uint32_t used = usedMemory();
    // Clamps at zero when used memory is at or above the total, where unsigned subtraction would
    // wrap. Example: total 65536 and used 70000 give 0.
    return info.totalMemory > used ? info.totalMemory - used : 0;
}

// An empty optional means the data is not a well-formed TLV list; the handlers answer that with
// wrongData.
std::optional<std::vector<TlvItem>> ZulApplet::params(const Command& c) const { return parseTlv(c.data); }

ZulObject* ZulApplet::findObject(std::uint8_t id) const
{
    // Searches the current folder, then each ancestor up to the root; the nearest folder holding
    // the id wins.
    for (ZulNode* n = folder_; n; n = n->parent)
        if (ZulObject* o = n->object(id))
            return o;
    return nullptr;
}

bool ZulApplet::granted(const ZulNode& file, std::size_t accessByte) const
{
    // A missing access byte counts as 00, which is free.
    const std::uint8_t ref = accessByte < file.access.size() ? file.access[accessByte] : 0x00;
    if (ref == 0x00)
        return true;
    // The reference is looked up from the file's parent upward, not from the current folder. The
    // nearest object with that id decides, so a data or key object with the id denies access even
    // when a PIN further up would match.
    for (const ZulNode* n = file.parent; n; n = n->parent)
        for (const auto& o : n->objects)
            if (o.id == ref)
                return o.kind == ZulObject::Kind::pin && isVerified(o);
    return false;
}

Response ZulApplet::select(const Command& c)
{
    // P2 0C answers with no data, while 00 and 04 return the FCI.
    if (c.p2 != 0x0C && c.p2 != 0x04 && c.p2 != 0x00)
        return Response::status(sw::wrongP1P2);
    ZulNode* target = nullptr;
    // P1 00 selects the master file, with no data or with 3F 00. P1 08 takes a path from it
    // without 3F00, two bytes per fid.
    if (c.p1 == 0x00) {
        if (!c.data.empty() && c.data != hex("3F 00"))
            return Response::status(sw::wrongData);
        target = root_.get();
    } else if (c.p1 == 0x08) {
        if (c.data.empty() || c.data.size() % 2)
            return Response::status(sw::wrongLength);
        Path p;
        for (std::size_t i = 0; i < c.data.size(); i += 2)
            p.push_back(std::uint16_t(c.data[i] << 8 | c.data[i + 1]));
        target = find(p);
        if (!target)
            return Response::status(sw::fileNotFound);
    } else {
        return Response::status(sw::wrongP1P2);
    }
    // A selected file makes its parent the current folder, so later object lookups and creations
    // work in that parent.
    if (target->isFolder()) {
        folder_ = target;
        file_ = nullptr;
    } else {
        folder_ = target->parent;
        file_ = target;
    }
    if (c.p2 == 0x0C)
        return Response::ok();
    // FCI tags: 01 type (1 folder, 2 file), 02 fid, 03 content size (0 for a folder, cast to 16
    // bits), and 04 the access bytes.
    Bytes fci = tlvByte(0x01, target->isFolder() ? 1 : 2) + tlvWord(0x02, target->fid) +
                tlvWord(0x03, std::uint16_t(target->content.size())) + tlv(0x04, target->access);
    return Response::ok(fci);
}

Response ZulApplet::getData(const Command& c)
{
    if (c.hasLc)
        return Response::status(sw::wrongLength);
    // Only P1 01 is served. P2 picks the item, and each answer is a TLV whose tag equals P2.
    if (c.p1 != 0x01)
        return Response::status(sw::wrongP1P2);
    switch (c.p2) {
    case 0x07:
        // The serial and the manufactured value are sent as 4 bytes big-endian, the casing as a
        // two-byte TLV.
        return Response::ok(tlv(0x07, tlv(0x01, be32(info.serial)) + tlv(0x04, be32(info.manufactured)) +
                                          tlvByte(0x05, info.colour) + tlvWord(0x06, info.casing) +
                                          tlv(0x07, info.productName)));
    case 0x11: return Response::ok(tlv(0x11, info.version));
    case 0x13: return Response::ok(tlv(0x13, be32(info.totalMemory)));
    case 0x14: return Response::ok(tlv(0x14, be32(freeMemory())));
    case 0x16: return Response::ok(tlvByte(0x16, info.adminState));
    default: return Response::status(sw::dataNotFound);
    }
}

Response ZulApplet::readBinary(const Command& c)
{
    auto p = params(c);
    const TlvItem* off = p ? findTlv(*p, 0x0E) : nullptr;
    if (!off || off->value.size() != 2)
        return Response::status(sw::wrongData);
    // The checks run in order: TLV syntax, then a current file, then the read right (access byte
    // readByte), then the offset.
    if (!file_)
        return Response::status(sw::noCurrentEf);
    if (!granted(*file_, file_->readByte()))
        return Response::status(sw::securityNotSatisfied);
    const std::size_t offset = readBe(off->value, 0, 2);
    const Bytes& content = file_->content;
    // An offset equal to the size is allowed and returns no bytes; only an offset beyond the size
    // answers wrongOffset.
    if (offset > content.size())
        return Response::status(sw::wrongOffset);
    const std::size_t available = content.size() - offset;
    // A missing Le reads up to 256 bytes. Example: a 10-byte file at offset 4 with Le 8 gives 6
    // bytes and endOfFile; with Le 00 it gives the same 6 bytes and 9000.
    const std::size_t wanted = c.le.value_or(256);
    const std::size_t n = std::min(available, wanted);
    Response r = Response::ok(Bytes(content.begin() + long(offset), content.begin() + long(offset + n)));
    // Le 00 asks for whatever is there; a larger exact count than the file holds is short.
    if (c.le && *c.le != 256 && wanted > available)
        r.sw = sw::endOfFile;
    return r;
}

Response ZulApplet::updateBinary(const Command& c)
{
    auto p = params(c);
    const TlvItem* off = p ? findTlv(*p, 0x0E) : nullptr;
    const TlvItem* data = p ? findTlv(*p, 0x10) : nullptr;
    if (!off || off->value.size() != 2 || !data)
        return Response::status(sw::wrongData);
    if (!file_)
        return Response::status(sw::noCurrentEf);
    if (!granted(*file_, file_->updateByte()))
        return Response::status(sw::securityNotSatisfied);
    const std::size_t offset = readBe(off->value, 0, 2);
    Bytes& content = file_->content;
    if (offset > content.size())
        return Response::status(sw::wrongOffset);
    // Writes in place only: the data must fit between the offset and the current end, and growing
    // a file needs resize. Example: size 10, offset 8 and 3 bytes answer notEnoughMemory.
    if (data->value.size() > content.size() - offset)
        return Response::status(sw::notEnoughMemory);
    std::copy(data->value.begin(), data->value.end(), content.begin() + long(offset));
    return Response::ok();
}

Response ZulApplet::getChallenge(const Command& c)
{
    if (c.hasLc || !c.le)
        return Response::status(sw::wrongLength);
    // When repeatedChallenge is set, it replaces the random bytes and is padded with zeros or cut
    // to Le, giving a fixed challenge. Each call replaces any pending challenge.
    if (repeatedChallenge) {
        challenge_ = *repeatedChallenge;
        challenge_->resize(*c.le, 0x00);
    } else {
        challenge_ = randomBytes(*c.le);
    }
    return Response::ok(*challenge_);
}

Response ZulApplet::verifyMac(const Command& c)
{
    if (c.p1 != 0x00)
        return Response::status(sw::wrongP1P2);
    auto p = params(c);
    const TlvItem* mac = p ? findTlv(*p, 0x10) : nullptr;
    if (!mac || mac->value.size() != 8)
        return Response::status(sw::wrongData);
    ZulObject* o = findObject(c.p2);
    if (!o || o->kind != ZulObject::Kind::pin)
        return Response::status(sw::dataNotFound);
    std::optional<Bytes> challenge;
    // Malformed input and a missing or non-PIN object return before this, leaving the challenge
    // pending. From here on, a blocked object, a wrong MAC or a wrong challenge size all use it
    // up.
    challenge.swap(challenge_); // one proof per challenge
    if (o->blocked())
        return Response::status(sw::blocked);
    // Only an 8-byte challenge qualifies, whatever Le the GET CHALLENGE used.
    if (!challenge || challenge->size() != 8)
        return Response::status(sw::conditionsNotSatisfied);
    // A stored value that is not a DES key length always fails and costs a try. Any failure also
    // removes the object from verified_ and ends the session PIN if it was this object.
    if (!validKeyLength(o->value.size()) || !sameMac(desMac(o->value, *challenge), mac->value)) {
        --o->triesLeft;
        verified_.erase(o->uid);
        if (sessionPin_ == o->id)
            sessionPin_.reset();
        return Response::status(sw::wrongPin);
    }
    // Success refills the tries and records the object both by uid (verified_) and by id
    // (sessionPin_).
    o->triesLeft = o->triesMax();
    verified_.insert(o->uid);
    sessionPin_ = o->id;
    return Response::ok();
}

Response ZulApplet::setKey(const Command& c)
{
    if (c.p1 != 0x00)
        return Response::status(sw::wrongP1P2);
    auto p = params(c);
    const TlvItem* key = p ? findTlv(*p, 0x10) : nullptr;
    if (!key || !validKeyLength(key->value.size()))
        return Response::status(sw::wrongData);
    ZulObject* o = findObject(c.p2);
    if (!o || o->kind != ZulObject::Kind::pin)
        return Response::status(sw::dataNotFound);
    // Inside secure messaging any PIN object may be given a new key. Outside it, FIPS mode always
    // refuses; otherwise the admin right or the object's own verification is needed.
    if (!insideSm_ && (fipsMode || (!admin_ && !isVerified(*o))))
        return Response::status(sw::securityNotSatisfied);
    o->value = key->value;
    // The new key also refills the tries; the verified state is left as it was.
    o->triesLeft = o->triesMax();
    return Response::ok();
}

Response ZulApplet::pinStatus(const Command& c)
{
    auto p = params(c);
    const TlvItem* asked = p ? findTlv(*p, 0x10) : nullptr;
    if (!asked)
        return Response::status(sw::wrongData);
    ZulObject* o = findObject(c.p2);
    if (!o)
        return Response::status(sw::dataNotFound);
    Bytes out;
    // The 10 tag lists the tags to report, answered in the same order. 1A (the stored kind bytes)
    // works for any object; every other tag needs a PIN object, and one unknown tag fails the
    // whole command.
    for (std::uint8_t tag : asked->value) {
        if (tag == 0x1A) {
            out += tlv(0x1A, o->kindValue);
            continue;
        }
        if (o->kind != ZulObject::Kind::pin)
            return Response::status(sw::dataNotFound);
        switch (tag) {
        case 0x23: out += tlvByte(0x23, o->triesLeft); break;
        case 0x06: out += tlvByte(0x06, o->attribute); break;
        // 20 is 1 while the object is verified in this session, otherwise 0.
        case 0x20: out += tlvByte(0x20, isVerified(*o) ? 1 : 0); break;
        default: return Response::status(sw::dataNotFound);
        }
    }
    return Response::ok(out);
}

Response ZulApplet::createFile(const Command& c)
{
    if (c.p1 != 0x01 || c.p2 != 0x00)
        return Response::status(sw::wrongP1P2);
    auto p = params(c);
    if (!p)
        return Response::status(sw::wrongData);
    const TlvItem* type = findTlv(*p, 0x01);
    const TlvItem* fid = findTlv(*p, 0x02);
    const TlvItem* size = findTlv(*p, 0x03);
    const TlvItem* access = findTlv(*p, 0x04);
    const TlvItem* content = findTlv(*p, 0x10);
    // Type must be one byte, 1 for a folder or 2 for a file. fid must be two bytes, and size, when
    // present, two bytes.
    if (!type || type->value.size() != 1 || (type->value[0] != 1 && type->value[0] != 2) || !fid ||
        fid->value.size() != 2 || (size && size->value.size() != 2))
        return Response::status(sw::wrongData);
    const bool folder = type->value[0] == 1;
    const std::uint16_t id = std::uint16_t(readBe(fid->value, 0, 2));
    const std::size_t bytes = size ? readBe(size->value, 0, 2) : 0;
    // A folder takes neither a size nor content. A file's initial content may be shorter than its
    // size and the rest is zero. Example: size 8 with 3 content bytes gives those 3 bytes and then
    // 5 zeros.
    if (reservedFid(id) || (folder && (bytes || content)) || (content && content->value.size() > bytes))
        return Response::status(sw::wrongData);
    // Only the current folder's children are checked, so the same id may exist in other folders.
    if (folder_->child(id))
        return Response::status(sw::fileExists);
    // Only the declared size is charged, so a folder, with size 0, always fits.
    if (bytes > freeMemory())
        return Response::status(sw::notEnoughMemory);

    auto n = std::make_unique<ZulNode>();
    n->type = folder ? ZulNode::Type::folder : ZulNode::Type::file;
    n->fid = id;
    n->access = access ? access->value : Bytes{};
    n->content.assign(bytes, 0);
    if (content)
        std::copy(content->value.begin(), content->value.end(), n->content.begin());
    n->parent = folder_;
    ZulNode* created = n.get();
    folder_->children.push_back(std::move(n));
    // A new folder becomes the current folder; a new file becomes the current file inside the
    // unchanged folder.
    if (folder) {
        folder_ = created;
        file_ = nullptr;
    } else {
        file_ = created;
    }
    return Response::ok();
}

Response ZulApplet::createObject(const Command& c)
{
    if (c.p1 != 0x00 || c.p2 != 0x00)
        return Response::status(sw::wrongP1P2);
    auto p = params(c);
    if (!p)
        return Response::status(sw::wrongData);
    const TlvItem* id = findTlv(*p, 0x19);
    const TlvItem* kind = findTlv(*p, 0x1A);
    const TlvItem* attr = findTlv(*p, 0x06);
    const TlvItem* access = findTlv(*p, 0x04);
    const TlvItem* value = findTlv(*p, 0x10);
    const TlvItem* v1C = findTlv(*p, 0x1C);
    const TlvItem* v1D = findTlv(*p, 0x1D);
    // Required: 19 id (one byte), 1A kind (non-empty) and 10 value. Optional: 06 attribute (one
    // byte), 04 access, and 1C and 1D (two bytes each).
    if (!id || id->value.size() != 1 || !kind || kind->value.empty() || !value || (attr && attr->value.size() != 1) ||
        (v1C && v1C->value.size() != 2) || (v1D && v1D->value.size() != 2))
        return Response::status(sw::wrongData);
    ZulObject o;
    // Only the first kind byte chooses: 03 is a PIN and 02 is data. The whole kind value is still
    // stored for pinStatus.
    if (kind->value[0] == 0x03)
        o.kind = ZulObject::Kind::pin;
    else if (kind->value[0] == 0x02)
        o.kind = ZulObject::Kind::data;
    else
        return Response::status(sw::wrongData);
    if (o.kind == ZulObject::Kind::pin && !validKeyLength(value->value.size()))
        return Response::status(sw::wrongData);
    // Duplicates are checked in the current folder only, so a folder may shadow an ancestor's
    // object, and findObject then returns the nearer one.
    if (folder_->object(id->value[0]))
        return Response::status(sw::fileExists);
    if (value->value.size() > freeMemory())
        return Response::status(sw::notEnoughMemory);
    o.id = id->value[0];
    o.kindValue = kind->value;
    o.attribute = attr ? attr->value[0] : 0;
    o.access = access ? access->value : Bytes{};
    o.value = value->value;
    o.triesLeft = o.triesMax();
    if (v1C)
        o.value1C = std::uint16_t(readBe(v1C->value, 0, 2));
    if (v1D)
        o.value1D = std::uint16_t(readBe(v1D->value, 0, 2));
    o.uid = nextUid_++;
    folder_->objects.push_back(std::move(o));
    return Response::ok();
}

Response ZulApplet::list(const Command& c)
{
    if ((c.p1 != 0x01 && c.p1 != 0x02) || c.p2 != 0x00)
        return Response::status(sw::wrongP1P2);
    auto p = params(c);
    const TlvItem* start = p ? findTlv(*p, 0x09) : nullptr;
    if (!start || start->value.size() != 2)
        return Response::status(sw::wrongData);
    // P1 01 lists the current folder's child folders and 02 its files, both in creation order.
    const bool folders = c.p1 == 0x01;
    std::vector<std::uint16_t> ids;
    for (const auto& n : folder_->children)
        if (n->isFolder() == folders)
            ids.push_back(n->fid);
    const std::size_t first = readBe(start->value, 0, 2);
    Bytes page;
    std::size_t i = first;
    // Tag 09 gives the index of the first entry. At most 100 fids follow in 0A, and 0B is 1 when
    // more remain. Example: with 250 files, start 100 gives fids 100 to 199 and 0B = 1; start 300
    // gives an empty 0A and 0B = 0.
    for (; i < ids.size() && i < first + 100; ++i)
        page += be16(ids[i]);
    return Response::ok(tlv(0x0A, page) + tlvByte(0x0B, i < ids.size() ? 1 : 0));
}

Response ZulApplet::remove(const Command& c)
{
    if (c.p1 != 0x00 || c.p2 != 0x00)
        return Response::status(sw::wrongP1P2);
    if (c.data.size() != 2)
        return Response::status(sw::wrongLength);
    // Only a direct child of the current folder can be removed. Removing a folder drops its whole
    // subtree together with its objects.
    const std::uint16_t id = std::uint16_t(readBe(c.data, 0, 2));
    auto& kids = folder_->children;
    auto it = std::find_if(kids.begin(), kids.end(), [id](const auto& n) { return n->fid == id; });
    if (it == kids.end())
        return Response::status(sw::fileNotFound);
    // The current folder is the removed node's parent, so only the current file can point into the
    // freed subtree, and it is cleared when it does.
    if (file_ && contains(**it, file_))
        file_ = nullptr;
    kids.erase(it);
    return Response::ok();
}

Response ZulApplet::volatileUpdate(const Command& c)
{
    auto p = params(c);
    const TlvItem* data = p ? findTlv(*p, 0x10) : nullptr;
    if (!data)
        return Response::status(sw::wrongData);
    // Kept outside the file tree, without any access check, and not counted as used memory.
    volatileStamp = data->value;
    return Response::ok();
}

std::uint16_t ZulApplet::checkAdminMac(const Command& c, std::uint8_t code, const Bytes& mac)
{
    std::optional<Bytes> challenge;
    // The challenge is spent before anything else, so a proof that fails for any reason still uses
    // it up.
    challenge.swap(challenge_); // one proof per challenge
    if (!challenge || challenge->size() != 8 || adminKey.size() != 24)
        return sw::conditionsNotSatisfied;
    // The MAC covers the command up to its MAC bytes, with CLA INS 80 <code>
    // whatever the generation, followed by the challenge.
    Bytes input(c.raw.begin(), c.raw.begin() + long(5 + c.data.size() - mac.size()));
    input[0] = 0x80;
    input[1] = code;
    return sameMac(desMac(adminKey, input + *challenge), mac) ? sw::ok : sw::wrongPin;
}

Response ZulApplet::erase(const Command& c)
{
    auto p = params(c);
    const TlvItem* r = p ? findTlv(*p, 0x04) : nullptr;
    const TlvItem* mac = p ? findTlv(*p, 0x0D) : nullptr;
    // Needs tag 04 and an 8-byte 0D MAC that forms the last 8 data bytes, as checkAdminMac
    // requires.
    if (!r || !mac || mac->value.size() != 8 || c.data.size() < 10 ||
        !std::equal(mac->value.begin(), mac->value.end(), c.data.end() - 8))
        return Response::status(sw::wrongData);
    if (const std::uint16_t s = checkAdminMac(c, 0x02, mac->value); s != sw::ok)
        return Response::status(s);
    // The MAC is checked, and the challenge spent, before admin state 01 refuses the erase.
    if (info.adminState == 0x01)
        return Response::status(sw::conditionsNotSatisfied);
    // Clears the root's children, objects and finalization but keeps its access bytes. It then
    // resets the current nodes and verification and grants admin_, so a later set-key needs no PIN
    // verification.
    root_->children.clear();
    root_->objects.clear();
    root_->finalization.clear();
    folder_ = root_.get();
    file_ = nullptr;
    verified_.clear();
    admin_ = true;
    eraseParameter = r->value;
    return Response::ok();
}

Response ZulApplet::unlock(const Command& c)
{
    auto p = params(c);
    const TlvItem* mac = p ? findTlv(*p, 0x0D) : nullptr;
    // The data must be exactly the 0D MAC object (10 bytes). Success sets admin state 00 and
    // grants the admin right until resetSession.
    if (!mac || mac->value.size() != 8 || c.data.size() != 10)
        return Response::status(sw::wrongData);
    if (const std::uint16_t s = checkAdminMac(c, 0x05, mac->value); s != sw::ok)
        return Response::status(s);
    info.adminState = 0x00;
    admin_ = true;
    return Response::ok();
}

Response ZulApplet::finalize(const Command& c)
{
    auto p = params(c);
    const TlvItem* param = p ? findTlv(*p, 0x04) : nullptr;
    if (!param)
        return Response::status(sw::wrongData);
    // Stores the tag 04 value on the current folder without checking it.
    folder_->finalization = param->value;
    return Response::ok();
}

Response ZulApplet::decipher(const Command& c)
{
    const Bytes& raw = c.raw;
    if (raw.size() < 6 || c.p1 != 0x03)
        return Response::status(raw.size() < 6 ? sw::wrongLength : sw::wrongP1P2);
    std::size_t lc = 0, pos = 0;
    // readLc leaves pos at the first data byte, as the checks below rely on: 5 after a short Lc, 7
    // after an extended one.
    if (!readLc(raw, lc, pos))
        return Response::status(sw::wrongLength);
    const std::size_t rest = raw.size() - pos;
    // No Le, or one byte after a short Lc, or two bytes after an extended one.
    if (lc > rest || !(rest == lc || (pos == 5 && rest == lc + 1) || (pos == 7 && rest == lc + 2)))
        return Response::status(sw::wrongLength);
    const auto items = parseTlv(Bytes(raw.begin() + long(pos), raw.begin() + long(pos + lc)));
    const TlvItem* block = items ? findTlv(*items, 0x10) : nullptr;
    if (!block)
        return Response::status(sw::wrongData);
    // The key is looked up by P2 in the current folder only, unlike the PIN lookups, which climb
    // to the ancestors.
    ZulObject* key = folder_->object(c.p2);
    if (!key || key->kind != ZulObject::Kind::rsaKey)
        return Response::status(sw::dataNotFound);
    // The FIPS refusal comes after the key lookup, so an unknown key still answers dataNotFound.
    if (fipsMode && !insideSm_)
        return Response::status(sw::securityNotSatisfied);
    // Access byte 0 names the PIN object, searched from the current folder upward here, unlike
    // granted. A missing object or one that is not a PIN denies.
    const std::uint8_t ref = key->access.empty() ? 0x00 : key->access[0];
    if (ref != 0x00) {
        const ZulObject* pin = findObject(ref);
        if (!pin || pin->kind != ZulObject::Kind::pin || !isVerified(*pin))
            return Response::status(sw::securityNotSatisfied);
    }
    // A failed raw RSA operation answers wrongData; a result is returned under tag 10.
    const std::optional<Bytes> out = rsaPrivateRaw(key->value, block->value);
    if (!out)
        return Response::status(sw::wrongData);
    return Response::ok(tlv(0x10, *out));
}

Response ZulApplet::resize(const Command& c)
{
    if (c.p1 != 0x00 || c.p2 != 0x00)
        return Response::status(sw::wrongP1P2);
    auto p = params(c);
    const TlvItem* size = p ? findTlv(*p, 0x03) : nullptr;
    if (!size || size->value.size() != 2)
        return Response::status(sw::wrongData);
    if (!file_)
        return Response::status(sw::noCurrentEf);
    // Needs the update right of the current file, like updateBinary.
    if (!granted(*file_, file_->updateByte()))
        return Response::status(sw::securityNotSatisfied);
    const std::size_t n = readBe(size->value, 0, 2);
    // Only growth is charged against free memory; shrinking always succeeds, and new bytes are
    // zero. Example: a 100-byte file resized to 150 with 40 bytes free answers notEnoughMemory.
    if (n > file_->content.size() && n - file_->content.size() > freeMemory())
        return Response::status(sw::notEnoughMemory);
    file_->content.resize(n, 0);
    return Response::ok();
}

} // namespace sim
