/*
 * Simulates the Vikart Zul and Zul4 applets: a tree of folders and files under 3F00, key objects
 * checked by a triple-DES challenge-response, and RSA keys for deciphering. The constructor binds
 * each instruction to a member, and the handlers act on current_, the node the last successful
 * SELECT chose. GET CHALLENGE followed by EXTERNAL AUTHENTICATE adds an object to verified_ and
 * sets session_. verified_ gates the access bytes and key changes. In FIPS mode, session_ also
 * gates the secure-messaging commands, which take the MAC key from object session_ and the
 * encryption key from session_ + 1. Selecting the master file or a reset drops this state.
 */
#include "sim/VikartZulApplet.h"

#include "sim/CardCrypto.h"
#include "sim/CardRsa.h"
#include "sim/SmCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace sim {

namespace {

constexpr std::uint16_t macError = 0x6988;
// Type byte in tag 82 that marks a folder, both in the FCI and in CREATE data; any other value
// means a file.
constexpr std::uint8_t folderMark = 0x38;

// One 8-byte part of a three-key triple-DES key.
Bytes part(const Bytes& key24, std::size_t n)
{
    // n is 0, 1 or 2, and the key must hold at least 8n + 8 bytes.
    return Bytes(key24.begin() + std::ptrdiff_t(8 * n), key24.begin() + std::ptrdiff_t(8 * n + 8));
}

void zeroPad(Bytes& b)
{
    // Always adds 1 to 8 bytes, so a length that is already a multiple of 8 gets a whole zero
    // block: 16 bytes become 24.
    b.insert(b.end(), 8 - b.size() % 8, 0x00);
}

void put(Bytes& out, std::uint8_t tag, const Bytes& value)
{
    out.push_back(tag);
    // Only the one-byte length form is written.
    out.push_back(std::uint8_t(value.size()));
    out += value;
}

// The value of `tag` among the SIMPLE-TLV elements of `data`.
std::optional<Bytes> findTlv(const Bytes& data, std::uint8_t tag)
{
    std::size_t pos = 0;
    // Scans element by element. An element whose length runs past the data ends the search with
    // nullopt, and a single trailing byte is ignored.
    while (pos + 2 <= data.size()) {
        const std::uint8_t t = data[pos];
        const std::size_t n = data[pos + 1];
        if (pos + 2 + n > data.size())
            return std::nullopt;
        if (t == tag)
            return Bytes(data.begin() + std::ptrdiff_t(pos + 2), data.begin() + std::ptrdiff_t(pos + 2 + n));
        pos += 2 + n;
    }
    return std::nullopt;
}

// Two bytes at `at`, read high byte first.
std::uint16_t be(const Bytes& b, std::size_t at) { return std::uint16_t(readBe(b, at, 2)); }

} // namespace

VikartZulNode* VikartZulNode::child(std::uint16_t id) const
{
    for (const auto& c : children)
        if (c->fid == id)
            return c.get();
    return nullptr;
}

Bytes VikartZulApplet::md5Key(const Bytes& pin)
{
    // MD5(00 || pin) and MD5(01 || pin) give 32 bytes. The first 168 bits are spread 7 to a byte
    // over 24 bytes: bit k of byte j comes from hash bit 7j + k, counted from the low bit of each
    // hash byte, so byte 1 takes bits 7 to 13. The top bit of every output byte stays 0.
    Bytes h;
    for (std::uint8_t prefix : {0x00, 0x01}) {
        Bytes in{prefix};
        in += pin;
        Bytes d(16);
        unsigned int n = 0;
        if (EVP_Digest(in.data(), in.size(), d.data(), &n, EVP_md5(), nullptr) != 1)
            throw std::runtime_error("OpenSSL MD5 failed");
        h += d;
    }
    Bytes out(24, 0);
    for (std::size_t j = 0; j < 24; ++j)
        for (std::size_t k = 0; k < 7; ++k) {
            const std::size_t bit = 7 * j + k;
            if (h[bit / 8] >> (bit % 8) & 1)
                out[j] = std::uint8_t(out[j] | 1 << k);
        }
    // The hash bits come from the PIN, so they are wiped before returning.
    OPENSSL_cleanse(h.data(), h.size());
    return out;
}

Bytes VikartZulApplet::retailMac(const Bytes& key, const Bytes& data)
{
    Bytes padded = data;
    // Data that is empty or not a multiple of 8 is zero-padded, and empty data becomes one zero
    // block. Aligned data is MACed as is, with the 24-byte key split into three 8-byte DES keys.
    if (padded.empty() || padded.size() % 8)
        zeroPad(padded);
    return desMacAlg3(part(key, 0), part(key, 1), part(key, 2), padded);
}

VikartZulApplet::VikartZulApplet(Model model)
    : Applet(model == Model::zul ? "VikartZul" : "VikartZul4", hex("D2 76 00 00 00 5A 55 4C")),
      model_(model), root_(std::make_unique<VikartZulNode>())
{
    root_->fid = 0x3F00;
    root_->access = hex("00");
    // current_ always points into the tree, starting at the root.
    current_ = root_.get();

    // In each Header, the two lists give the allowed P1 and P2 values and the last two entries
    // shape Lc and Le. anyByte is the empty list, used where a byte carries data such as an
    // offset.
    auto bindTo = [this](std::uint8_t cla, std::uint8_t ins, Response (VikartZulApplet::*h)(const Command&),
                         Header header, unsigned flags = none) {
        on(cla, ins, [this, h](const Command& c) { return (this->*h)(c); }, flags, std::move(header));
    };
    const Length any = Length::any(), absent = Length::absent(), some = Length::present();
    const std::vector<std::uint8_t> zero{0x00}, anyByte;
    // Offsets travel in P1 P2 of READ and UPDATE BINARY, object references
    // in P2 of the PIN commands, a page start in P2 of the listing.
    bindTo(0x00, 0xA4, &VikartZulApplet::select, {{0x00, 0x08}, zero, any, some});
    bindTo(0x00, 0xCA, &VikartZulApplet::getData, {{0x01}, anyByte, absent, some});
    bindTo(0x80, 0x10, &VikartZulApplet::start, {zero, zero, absent, absent});
    bindTo(0x00, 0xB0, &VikartZulApplet::readBinary, {anyByte, anyByte, absent, some});
    bindTo(0x00, 0xD6, &VikartZulApplet::updateBinary, {anyByte, anyByte, some, absent});
    bindTo(0x00, 0x84, &VikartZulApplet::getChallenge, {zero, zero, absent, some});
    bindTo(0x00, 0x82, &VikartZulApplet::externalAuthenticate, {zero, anyByte, Length::exactly(8), absent}, secret);
    bindTo(0x00, 0xE0, &VikartZulApplet::create, {zero, zero, some, any});
    bindTo(0x00, 0xE4, &VikartZulApplet::remove, {zero, zero, Length::exactly(2), absent});
    bindTo(0x80, 0x16, &VikartZulApplet::list, {{0x00, 0x01}, anyByte, absent, some});
    // Zul takes CHANGE KEY as class 00 with P1 01. Zul4 takes it as class 90 with P1 00 and adds
    // the secure-messaging set-key and decipher commands under classes 9C and 0C.
    if (model == Model::zul) {
        bindTo(0x00, 0x24, &VikartZulApplet::changeKey, {{0x01}, anyByte, Length::exactly(24), absent}, secret);
    } else {
        bindTo(0x90, 0x24, &VikartZulApplet::changeKey, {zero, anyByte, Length::exactly(24), absent}, secret);
        bindTo(0x9C, 0x24, &VikartZulApplet::secureSetKey, {}, secret);
        bindTo(0x0C, 0x2A, &VikartZulApplet::secureDecipher, {{0x80}, {0x86}, any, any}, secret);
    }
    bindTo(0x00, 0x22, &VikartZulApplet::manageEnvironment, {{0x01, 0x03}, {0xB8, 0xFE, 0x33}, any, any});
    // DECIPHER is also bound with anyLength, so the handler parses extended APDUs itself when the
    // command is not well formed.
    bindTo(0x00, 0x2A, &VikartZulApplet::decipher, {{0x80}, {0x86}, any, any}, secret | anyLength);
}

// The card's own word for "not found".
std::uint16_t VikartZulApplet::onWire(std::uint16_t status) const
{
    // Only file-not-found is translated; every other status goes out unchanged.
    return status == sw::fileNotFound ? notFound : status;
}

void VikartZulApplet::resetSession()
{
    // Same state loss as a master-file select, plus any pending challenge.
    current_ = root_.get();
    challenge_.reset();
    verified_.clear();
    session_.reset();
    chosen_.reset();
}

VikartZulNode* VikartZulApplet::find(const std::vector<std::uint16_t>& path) const
{
    VikartZulNode* n = root_.get();
    // A path that steps through a file gives nullptr, and an empty path gives the root.
    for (std::uint16_t fid : path)
        if (!n->folder || !(n = n->child(fid)))
            return nullptr;
    return n;
}

VikartZulNode& VikartZulApplet::makeFolder(const std::vector<std::uint16_t>& path, Bytes access)
{
    // path must not be empty. The parent must exist and be a folder, and the id must be unused, or
    // a logic_error is thrown.
    VikartZulNode* parent = find(std::vector<std::uint16_t>(path.begin(), path.end() - 1));
    if (!parent || !parent->folder || parent->child(path.back()))
        throw std::logic_error("cannot make that simulated folder");
    auto n = std::make_unique<VikartZulNode>();
    n->fid = path.back();
    n->access = std::move(access);
    n->parent = parent;
    parent->children.push_back(std::move(n));
    return *parent->children.back();
}

VikartZulNode& VikartZulApplet::makeFile(const std::vector<std::uint16_t>& path, Bytes content, Bytes access)
{
    // A file starts as a folder node and is then turned into a file, so the same parent and
    // duplicate checks apply.
    VikartZulNode& n = makeFolder(path, std::move(access));
    n.folder = false;
    n.content = std::move(content);
    return n;
}

std::uint32_t VikartZulApplet::usedMemory() const
{
    std::uint32_t used = 0;
    std::vector<const VikartZulNode*> todo{root_.get()};
    while (!todo.empty()) {
        const VikartZulNode* n = todo.back();
        todo.pop_back();
        // Each node costs its content plus 32 bytes, the root included. A 16-byte file under an
        // otherwise empty root counts 32 + 48 = 80.
        used += std::uint32_t(n->content.size()) + 32;
        for (const auto& c : n->children)
            todo.push_back(c.get());
    }
    return used;
}

bool VikartZulApplet::granted(std::uint8_t access) const
{
    // Access 00 is free, and any other value needs that object in verified_. Ids there come from
    // P2 & 7F, so FF is never granted.
    return access == 0x00 || verified_.count(access) != 0;
}

Bytes VikartZulApplet::fci(const VikartZulNode& n) const
{
    Bytes inner;
    // The FCI is tag 6F holding: 82 with the type byte, 83 with the id, for files a size tag (81
    // on Zul, 80 on Zul4), and 86 with the access bytes.
    put(inner, 0x82, Bytes{n.folder ? folderMark : std::uint8_t(0x01), 0x00, 0x00});
    put(inner, 0x83, be16(n.fid));
    if (!n.folder)
        put(inner, model_ == Model::zul ? 0x81 : 0x80, be16(std::uint16_t(n.content.size())));
    put(inner, 0x86, n.access);
    Bytes out;
    put(out, 0x6F, inner);
    return out;
}

Response VikartZulApplet::select(const Command& c)
{
    // P1 P2 00 00 with no data selects the master file.
    if (c.p1 == 0x00 && c.p2 == 0x00 && !c.hasLc) {
        // The master file: the security state ends here.
        current_ = root_.get();
        verified_.clear();
        session_.reset();
        chosen_.reset();
        return Response::ok(fci(*root_));
    }
    if (c.p1 != 0x08 || c.p2 != 0x00 || c.data.empty() || c.data.size() % 2)
        return Response::status(sw::wrongP1P2);
    std::vector<std::uint16_t> path;
    // The data is a path of two-byte ids below the master file, high byte first, and odd lengths
    // were rejected above. A failed select leaves current_ where it was.
    for (std::size_t i = 0; i < c.data.size(); i += 2)
        path.push_back(be(c.data, i));
    VikartZulNode* n = find(path);
    if (!n)
        return Response::status(sw::fileNotFound);
    current_ = n;
    return Response::ok(fci(*n));
}

Response VikartZulApplet::getData(const Command& c)
{
    if (c.p1 != 0x01)
        return Response::status(sw::wrongP1P2);
    switch (c.p2) {
    case 0x81: return Response::ok(serialData);
    case 0x82: return Response::ok(version);
    case 0x83: return Response::ok(startData);
    // Tag 84 answers the verified object ids in ascending order, as the set keeps them.
    case 0x84: return Response::ok(Bytes(verified_.begin(), verified_.end()));
    // Total memory in kilobytes as four bytes, high byte first: a totalMemory of 32768 gives 00 00
    // 00 20.
    case 0x89: return Response::ok(be32(totalMemory / 1024));
    case 0x8A: {
        const std::uint32_t used = usedMemory();
        // Free memory stops at 0 and is cut to 16 bits.
        return Response::ok(be16(std::uint16_t(used < totalMemory ? totalMemory - used : 0)));
    }
    default: return Response::status(sw::dataNotFound);
    }
}

Response VikartZulApplet::start(const Command& c)
{
    if (c.hasLc)
        return Response::status(sw::wrongLength);
    // The command only bumps this counter.
    ++startCommands;
    return Response::ok();
}

Response VikartZulApplet::readBinary(const Command& c)
{
    if (c.p1 & 0x80)
        return Response::status(sw::wrongP1P2); // short EF addressing: none here
    if (current_->folder)
        return Response::status(sw::noCurrentEf);
    // The first access byte guards reading and the second guards writing. A missing byte counts as
    // FF, which is never granted.
    if (!granted(current_->access.empty() ? 0xFF : current_->access[0]))
        return Response::status(sw::securityNotSatisfied);
    const std::size_t offset = std::size_t(c.p1) << 8 | c.p2;
    // With no Le, 0 bytes are read. A read past the end returns what is left with the end-of-file
    // status: offset 10 with Le 8 on a 12-byte file returns 2 bytes.
    const std::size_t n = c.le.value_or(0);
    const Bytes& f = current_->content;
    if (offset > f.size())
        return Response::status(sw::wrongOffset);
    if (offset + n > f.size())
        return {Bytes(f.begin() + std::ptrdiff_t(offset), f.end()), sw::endOfFile};
    return Response::ok(Bytes(f.begin() + std::ptrdiff_t(offset), f.begin() + std::ptrdiff_t(offset + n)));
}

Response VikartZulApplet::updateBinary(const Command& c)
{
    if (c.p1 & 0x80)
        return Response::status(sw::wrongP1P2);
    if (current_->folder)
        return Response::status(sw::noCurrentEf);
    if (!granted(current_->access.size() > 1 ? current_->access[1] : 0xFF))
        return Response::status(sw::securityNotSatisfied);
    const std::size_t offset = std::size_t(c.p1) << 8 | c.p2;
    Bytes& f = current_->content;
    // Writes never grow a file: the data must fit between the offset and the current size.
    if (offset > f.size())
        return Response::status(sw::wrongOffset);
    if (offset + c.data.size() > f.size())
        return Response::status(sw::wrongLength);
    std::copy(c.data.begin(), c.data.end(), f.begin() + std::ptrdiff_t(offset));
    return Response::ok();
}

Response VikartZulApplet::getChallenge(const Command& c)
{
    const std::size_t n = c.le.value_or(0);
    if (c.hasLc || n == 0 || n > 240)
        return Response::status(sw::wrongLength);
    Bytes r = randomBytes(n);
    // Only an 8-byte challenge is kept for EXTERNAL AUTHENTICATE. Other lengths leave any earlier
    // challenge in place.
    if (n == 8)
        challenge_ = r;
    return Response::ok(r);
}

Response VikartZulApplet::externalAuthenticate(const Command& c)
{
    if (c.p1 != 0x00 || !(c.p2 & 0x80) || c.data.size() != 8)
        return Response::status(sw::wrongP1P2);
    auto it = objects.find(std::uint8_t(c.p2 & 0x7F));
    if (it == objects.end())
        return Response::status(sw::dataNotFound);
    if (!challenge_)
        return Response::status(sw::conditionsNotSatisfied);
    const Bytes challenge = *challenge_;
    // Each challenge is used once, whether the answer turns out right or wrong.
    challenge_.reset();
    VikartZulObject& o = it->second;
    if (o.triesLeft == 0)
        return Response::status(sw::blocked);
    // The expected answer is the challenge encrypted with the object's 24-byte key in triple-DES
    // ECB. A wrong answer takes a try and drops that object's earlier verification.
    if (!sameMac(desBlocks(EVP_des_ede3_ecb(), o.key, challenge, true), c.data)) {
        --o.triesLeft;
        verified_.erase(it->first);
        return Response::status(sw::wrongPin);
    }
    // A right answer refills the tries and makes this object the session for secure messaging.
    o.triesLeft = o.triesMax;
    verified_.insert(it->first);
    session_ = it->first;
    return Response::ok();
}

Response VikartZulApplet::changeKey(const Command& c)
{
    const std::uint8_t p1 = model_ == Model::zul ? 0x01 : 0x00;
    if (c.p1 != p1 || !(c.p2 & 0x80) || c.data.size() != 24)
        return Response::status(sw::wrongP1P2);
    // In FIPS mode, keys change only through secureSetKey.
    if (fipsMode)
        return Response::status(sw::securityNotSatisfied);
    auto it = objects.find(std::uint8_t(c.p2 & 0x7F));
    if (it == objects.end())
        return Response::status(sw::dataNotFound);
    // The object being changed must itself be verified.
    if (!isVerified(it->first))
        return Response::status(sw::securityNotSatisfied);
    it->second.key = c.data;
    return Response::ok();
}

std::optional<Bytes> VikartZulApplet::unwrap(const Command& c, std::uint16_t& status) const
{
    // The failure status depends on where the checks stop. Without a valid session it is security
    // not satisfied; from here on it is the MAC error.
    status = sw::securityNotSatisfied;
    if (!fipsMode)
        return std::nullopt;
    // Session object n supplies the MAC key and object n + 1 the encryption key, so session 11
    // encrypts with 12.
    if (!session_ || !isVerified(*session_) || !objects.count(std::uint8_t(*session_ + 1)))
        return std::nullopt;
    const Bytes& macKey = objects.at(*session_).key;
    const Bytes& encKey = objects.at(std::uint8_t(*session_ + 1)).key;

    status = macError;
    const auto do87 = findTlv(c.data, 0x87);
    const auto do97 = findTlv(c.data, 0x97);
    const auto do8e = findTlv(c.data, 0x8E);
    // The data must hold 87, starting with 01, plus 97 and 8E.
    if (!do87 || do87->empty() || (*do87)[0] != 0x01 || !do97 || !do8e)
        return std::nullopt;
    // MAC input: the header with the class as sent and four zero bytes, then 87 and 97, each
    // zero-padded to a block. retailMac then adds nothing, because the length is already a
    // multiple of 8.
    Bytes m{c.cla, c.ins, c.p1, c.p2, 0x00, 0x00, 0x00, 0x00};
    put(m, 0x87, *do87);
    zeroPad(m);
    put(m, 0x97, *do97);
    zeroPad(m);
    if (!sameMac(retailMac(macKey, m), *do8e))
        return std::nullopt;
    // The value after the 01 is decrypted with a zero IV.
    return smDecrypt(encKey, Bytes(8, 0), Bytes(do87->begin() + 1, do87->end()));
}

Response VikartZulApplet::secureSetKey(const Command& c)
{
    std::uint16_t status = 0;
    const auto key = unwrap(c, status);
    if (!key)
        return Response::status(status);
    // Once the MAC has passed, a bad key length or P1 also answers the MAC error.
    if (key->size() != 24 || (c.p1 != 0x00 && c.p1 != 0x10))
        return Response::status(macError);
    // Here the target object needs no verification of its own; only the session check in unwrap
    // applies.
    auto it = objects.find(std::uint8_t(c.p2 & 0x7F));
    if (it == objects.end())
        return Response::status(sw::dataNotFound);
    it->second.key = *key;
    return Response::ok();
}

Response VikartZulApplet::manageEnvironment(const Command& c)
{
    // P1 03 with P2 33 takes the current node's own RSA key, in any folder.
    const bool fipsRestore = c.p1 == 0x03 && c.p2 == 0x33;
    if (fipsRestore) {
        if (c.hasLc)
            return Response::status(sw::wrongLength);
        if (!current_->rsaKey)
            return Response::status(sw::dataNotFound);
        chosen_ = current_->rsaKey;
        return Response::ok();
    }
    // Every other form works only while 6666/1001 is selected.
    if (current_ != find({0x6666, 0x1001}))
        return Response::status(sw::conditionsNotSatisfied);
    if (c.p1 == 0x03 && c.p2 == 0xFE) {
        if (c.hasLc)
            return Response::status(sw::wrongLength);
        chosen_.reset();
        return Response::ok();
    }
    // Choosing a key: the data holds tag 83 with a one-byte reference into rsaKeys.
    if (c.p1 != 0x01 || c.p2 != 0xB8)
        return Response::status(sw::wrongP1P2);
    const auto ref = findTlv(c.data, 0x83);
    if (!ref || ref->size() != 1)
        return Response::status(sw::wrongData);
    auto it = rsaKeys.find((*ref)[0]);
    if (it == rsaKeys.end())
        return Response::status(sw::dataNotFound);
    chosen_ = it->second;
    return Response::ok();
}

Response VikartZulApplet::runDecipher(const Bytes& data)
{
    // The cryptogram starts with a 00 byte, which is stripped before the raw RSA operation.
    if (data.empty() || data[0] != 0x00)
        return Response::status(sw::wrongData);
    if (!chosen_)
        return Response::status(sw::conditionsNotSatisfied);
    // The chosen key's own access byte must be granted.
    if (!granted(chosen_->access))
        return Response::status(sw::securityNotSatisfied);
    const auto out = rsaPrivateRaw(chosen_->privateKey, Bytes(data.begin() + 1, data.end()));
    if (!out)
        return Response::status(sw::wrongData);
    return Response::ok(*out);
}

Response VikartZulApplet::decipher(const Command& c)
{
    if (c.p1 != 0x80 || c.p2 != 0x86)
        return Response::status(sw::wrongP1P2);
    if (fipsMode)
        return Response::status(sw::securityNotSatisfied);
    // Short APDUs arrive already parsed, and an extended one is parsed here from raw.
    if (c.wellFormed)
        return runDecipher(c.data);
    // Extended: 00, two length bytes, the data, two bytes of Le.
    const Bytes& raw = c.raw;
    if (raw.size() < 9 || raw[4] != 0x00)
        return Response::status(sw::wrongLength);
    // Example: 00 2A 80 86 00 01 00, 256 data bytes, then 00 00 gives lc 256 and a raw length of 7
    // + 256 + 2 = 265.
    const std::size_t lc = std::size_t(raw[5]) << 8 | raw[6];
    if (lc == 0 || raw.size() != 7 + lc + 2)
        return Response::status(sw::wrongLength);
    return runDecipher(Bytes(raw.begin() + 7, raw.begin() + long(7 + lc)));
}

Response VikartZulApplet::secureDecipher(const Command& c)
{
    if (c.p1 != 0x80 || c.p2 != 0x86)
        return Response::status(sw::wrongP1P2);
    std::uint16_t status = 0;
    const auto data = unwrap(c, status);
    if (!data)
        return Response::status(status);
    // A failing inner status goes back in plain, without secure messaging.
    const Response inner = runDecipher(*data);
    if (inner.sw != sw::ok)
        return inner;
    const Bytes& macKey = objects.at(*session_).key;
    const Bytes& encKey = objects.at(std::uint8_t(*session_ + 1)).key;
    // Answer: 87 holding 01 and the encrypted plain text, then 99 with the inner status, then 8E.
    // The MAC covers only the header block and 87.
    const Bytes value = Bytes{0x01} + smEncrypt(encKey, Bytes(8, 0), inner.data);
    Bytes out;
    put(out, 0x87, value);
    Bytes m{c.cla, c.ins, c.p1, c.p2, 0x00, 0x00, 0x00, 0x00};
    m += out;
    put(out, 0x99, be16(inner.sw));
    put(out, 0x8E, retailMac(macKey, m));
    // The outer status is always success; the real one travels in 99.
    return Response::ok(out);
}

Response VikartZulApplet::create(const Command& c)
{
    if (!current_->folder)
        return Response::status(sw::noCurrentEf);
    // The template tag, 6F on Zul and 62 on Zul4, must be the first byte of the data.
    const std::uint8_t templ = model_ == Model::zul ? 0x6F : 0x62;
    if (c.data.empty() || c.data[0] != templ)
        return Response::status(sw::wrongData);
    const auto body = findTlv(c.data, templ);
    if (!body)
        return Response::status(sw::wrongData);
    const auto d82 = findTlv(*body, 0x82), d83 = findTlv(*body, 0x83), d86 = findTlv(*body, 0x86);
    if (!d82 || d82->empty() || !d83 || d83->size() != 2 || !d86 || d86->empty())
        return Response::status(sw::wrongData);
    const bool folder = (*d82)[0] == folderMark;
    // Folders give their size in 81 on both models; files use 81 on Zul and 80 on Zul4. The size
    // is required but ignored for folders.
    const auto size = findTlv(*body, folder ? 0x81 : (model_ == Model::zul ? 0x81 : 0x80));
    if (!size || size->size() != 2)
        return Response::status(sw::wrongData);
    // Only creating a file checks the folder's first access byte.
    if (!folder && !granted(current_->access.empty() ? 0xFF : current_->access[0]))
        return Response::status(sw::securityNotSatisfied);
    const std::uint16_t id = be(*d83, 0);
    // A duplicate id answers wrong data.
    if (current_->child(id))
        return Response::status(sw::wrongData);
    const std::uint16_t n = folder ? 0 : be(*size, 0);
    // This uses the same 32-byte overhead as usedMemory, so a 100-byte file needs 132 bytes free.
    if (usedMemory() + n + 32 > totalMemory)
        return Response::status(sw::notEnoughMemory);
    auto node = std::make_unique<VikartZulNode>();
    node->folder = folder;
    node->fid = id;
    node->access = *d86;
    // New files are zero-filled to their declared size.
    node->content.assign(n, 0x00);
    node->parent = current_;
    current_->children.push_back(std::move(node));
    return Response::ok();
}

Response VikartZulApplet::remove(const Command& c)
{
    if (c.p1 != 0x00 || c.p2 != 0x00 || c.data.size() != 2)
        return Response::status(sw::wrongP1P2);
    if (!current_->folder)
        return Response::status(sw::noCurrentEf);
    const std::uint16_t id = be(c.data, 0);
    auto& kids = current_->children;
    for (auto it = kids.begin(); it != kids.end(); ++it) {
        if ((*it)->fid != id)
            continue;
        // The folder's first access byte guards deletion of files and folders alike, and erasing
        // the node drops its whole subtree. A missing id goes out as notFound through onWire.
        if (!granted(current_->access.empty() ? 0xFF : current_->access[0]))
            return Response::status(sw::securityNotSatisfied);
        kids.erase(it);
        return Response::ok();
    }
    return Response::status(sw::fileNotFound);
}

Response VikartZulApplet::list(const Command& c)
{
    if (c.p1 > 0x01)
        return Response::status(sw::wrongP1P2);
    if (!current_->folder)
        return Response::status(sw::noCurrentEf);
    // P1 00 lists folders and 01 lists files.
    const bool folders = c.p1 == 0x00;
    Bytes out;
    std::size_t seen = 0, listed = 0;
    for (const auto& kid : current_->children) {
        if (kid->folder != folders)
            continue;
        // P2 skips that many matching children, then at most listPage entries follow, each as 6F
        // holding 86 with the id. P2 2 with a listPage of 3 lists the third to fifth.
        if (seen++ < c.p2)
            continue;
        if (listed++ == listPage)
            break;
        Bytes entry;
        put(entry, 0x86, be16(kid->fid));
        put(out, 0x6F, entry);
    }
    return Response::ok(out);
}

} // namespace sim
