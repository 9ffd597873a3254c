/*
 * Implements the Idprotect applet. It holds a tree of folder and file nodes under 3F00, PINs
 * verified by encrypting an 8-byte card challenge, and a Diffie-Hellman exchange whose session
 * keys protect a PIN change. A private RSA operation uses a key attached to a file node. Handlers
 * registered through `command` pass through run, which joins chained commands, and deliver, which
 * holds back data beyond Le for GET RESPONSE. Current folder, file and PIN, the challenge and all
 * key material are session state that resetSession clears. Public switches such as `malformed`,
 * `omitNames` and the overrides bend answers for tests.
 */
#include "sim/IdprotectApplet.h"

#include "sim/Card.h"
#include "sim/CardCrypto.h"
#include "sim/CardManager.h"
#include "sim/SmCrypto.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

constexpr std::uint16_t kMasterFile = 0x3F00;
constexpr std::uint8_t kFolderKind = 0x38;
// Folder names are exactly 16 bytes: select by name and create both require that length.
constexpr std::size_t kNameLength = 16;

// One level of BER-TLV with one-byte tags and lengths of up to two bytes.
struct Ber {
    std::uint8_t tag = 0;
    Bytes value;
};

// Parses one level: nested items stay in `value` for another call. It returns nullopt on
// truncation or on the length forms 80 and 83 to FF, while an empty input gives an empty list. For
// example, 84 02 AA BB is one item, and 82 81 90 takes a length of 0x90 = 144.
std::optional<std::vector<Ber>> parseBer(const Bytes& d)
{
    std::vector<Ber> out;
    std::size_t p = 0;
    while (p < d.size()) {
        Ber e;
        e.tag = d[p++];
        if (p >= d.size())
            return std::nullopt;
        std::size_t len = d[p++];
        if (len == 0x81 || len == 0x82) {
            const std::size_t n = len - 0x80;
            // p never exceeds d.size(), so d.size() - p cannot wrap.
            if (d.size() - p < n)
                return std::nullopt;
            len = readBe(d, p, n);
            p += n;
        } else if (len >= 0x80) {
            return std::nullopt;
        }
        if (d.size() - p < len)
            return std::nullopt;
        e.value.assign(d.begin() + long(p), d.begin() + long(p + len));
        p += len;
        out.push_back(std::move(e));
    }
    return out;
}

// Only the first item with the tag counts; later duplicates are ignored.
const Ber* findBer(const std::vector<Ber>& items, std::uint8_t tag)
{
    for (const Ber& e : items)
        if (e.tag == tag)
            return &e;
    return nullptr;
}

// Mirrors parseBer's length forms: a 200-byte value is written as tag 81 C8 followed by the value.
Bytes ber(std::uint8_t tag, const Bytes& value)
{
    Bytes out{tag};
    if (value.size() < 0x80) {
        out.push_back(std::uint8_t(value.size()));
    } else if (value.size() < 0x100) {
        out.push_back(0x81);
        out.push_back(std::uint8_t(value.size()));
    } else {
        out.push_back(0x82);
        out += be16(std::uint16_t(value.size()));
    }
    return out + value;
}

// ISO/IEC 9797-1 MAC algorithm 3 with padding method 2 and a two-key key:
// the last block encrypted again under K1.
Bytes retailMac(const Bytes& key, Bytes data)
{
    // Padding always adds 80, so an input already a multiple of 8 gains a whole block. A 28-byte
    // input grows to 32 bytes.
    data.push_back(0x80);
    while (data.size() % 8)
        data.push_back(0x00);
    // The key must be at least 16 bytes: K1 is the first eight and K2 the next eight.
    const Bytes k1(key.begin(), key.begin() + 8), k2(key.begin() + 8, key.begin() + 16);
    return desMacAlg3(k1, k2, k1, data);
}

Bytes sha1(const Bytes& data)
{
    Bytes out(20);
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("OpenSSL SHA-1 failed");
    return out;
}

struct BnFree {
    // The deleter clears a number's memory before freeing it, since it may hold a private exponent
    // or shared secret.
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn(const Bytes& b) { return Bn(BN_bin2bn(b.data(), int(b.size()), nullptr)); }

Bytes unsignedBytes(const BIGNUM* v)
{
    Bytes out(std::size_t(BN_num_bytes(v)));
    BN_bn2bin(v, out.data());
    return out;
}

// Four bytes per 32-bit word, leading zero words dropped.
Bytes words(const BIGNUM* v)
{
    // The length is rounded up to a multiple of four: a 129-byte value comes out as 132 bytes with
    // three leading zeros.
    Bytes out(std::size_t((BN_num_bytes(v) + 3) / 4 * 4));
    BN_bn2binpad(v, out.data(), int(out.size()));
    return out;
}

Bytes modExp(const Bytes& base, const Bytes& exponent, const Bytes& modulus)
{
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    // Any allocation or exponentiation failure throws instead of returning a partial result.
    Bn b = bn(base), e = bn(exponent), m = bn(modulus), r(BN_new());
    if (!ctx || !b || !e || !m || !r || BN_mod_exp(r.get(), b.get(), e.get(), m.get(), ctx.get()) != 1)
        throw std::runtime_error("OpenSSL modular exponentiation failed");
    return words(r.get());
}

// 1 < v < m - 1.
bool inRange(const Bytes& v, const Bytes& modulus)
{
    // m - 1 is computed in place, so values 0, 1 and m - 1 are rejected along with anything at or
    // above the modulus.
    Bn a = bn(v), m = bn(modulus);
    BN_sub_word(m.get(), 1);
    return BN_cmp(a.get(), BN_value_one()) > 0 && BN_cmp(a.get(), m.get()) < 0;
}

void wipe(Bytes& b)
{
    // Overwrites the bytes before emptying them, and leaves size 0, which other code uses to mean
    // "no value".
    OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

} // namespace

IdprotectNode* IdprotectNode::child(std::uint16_t id) const
{
    // Returns the first child with the id; a file has no children, so it always gives nullptr.
    for (auto& c : children)
        if (c->fid == id)
            return c.get();
    return nullptr;
}

Bytes IdprotectApplet::defaultAid() { return hex("A0 00 00 01 64 4C 41 53 45 52 00 01"); }

Bytes IdprotectApplet::folderName(const Path& relative)
{
    // Each of up to eight ids is stored low byte first, and the rest stays zero. For example,
    // {3000, 3002} gives 00 30 02 30 followed by twelve zero bytes.
    Bytes name(kNameLength, 0);
    for (std::size_t i = 0; i < relative.size() && i < 8; ++i) {
        name[2 * i] = std::uint8_t(relative[i]);
        name[2 * i + 1] = std::uint8_t(relative[i] >> 8);
    }
    return name;
}

IdprotectApplet::IdprotectApplet() : Applet("Idprotect", defaultAid()), root_(std::make_unique<IdprotectNode>())
{
    root_->fid = kMasterFile;
    root_->folder = true;
    // Twelve zero access bytes make every condition 00, so the root is free to read, create in and
    // update.
    root_->access = Bytes(12, 0);
    currentDf_ = root_.get();

    // The Diffie-Hellman group is the 1024-bit prime from RFC 2409 with generator 2.
    Bn p(BN_get_rfc2409_prime_1024(nullptr));
    dhModulus = unsignedBytes(p.get());
    dhGenerator = hex("02");

    // Each PIN is keyed by its id, has the low byte of that id as its verification reference, and
    // starts with ten of ten tries.
    pins[0x0020] = IdprotectPin{0x20, fromString("12345678"), 10, 10};
    pins[0x0010] = IdprotectPin{0x10, fromString("87654321"), 10, 10};
    pins[0x0001] = IdprotectPin{0x01, fromString("00000000"), 10, 10};

    // P1 P2 in the table; the lengths are those of a whole chain, which the
    // handlers check.
    const Header zeroP1P2{{0x00}, {0x00}, {}, {}};
    // GET DATA allows P1 00 or 01 with any P2; the item is the whole P1 P2.
    command(0x00, 0xCB, &IdprotectApplet::getData, none, {{0x00, 0x01}, {}, {}, {}});
    command(0x80, 0xCB, &IdprotectApplet::getData, none, {{0x00, 0x01}, {}, {}, {}});
    command(0x00, 0x84, &IdprotectApplet::challenge, none, zeroP1P2);
    command(0x80, 0xA4, &IdprotectApplet::select);
    command(0x80, 0x30, &IdprotectApplet::list);
    command(0x00, 0xB0, &IdprotectApplet::read, secret);
    command(0x00, 0xD6, &IdprotectApplet::update, secret);
    command(0x00, 0xE0, &IdprotectApplet::create);
    command(0x00, 0xE4, &IdprotectApplet::remove);
    command(0x80, 0xCE, &IdprotectApplet::verifiedList, none, zeroP1P2);
    command(0x80, 0x20, &IdprotectApplet::login, secret, zeroP1P2);
    command(0x80, 0x28, &IdprotectApplet::logout, none, zeroP1P2);
    command(0x80, 0x48, &IdprotectApplet::keyExchange);
    command(0x80, 0x86, &IdprotectApplet::exchange);
    command(0x8C, 0x24, &IdprotectApplet::wrapped, secret, zeroP1P2);
    command(0x00, 0x2A, &IdprotectApplet::securityOperation, secret);
    // GET RESPONSE is registered directly, outside run, so it neither clears the pending data it
    // serves nor takes part in a chain.
    on(0x00, 0xC0, [this](const Command& c) { return getResponse(c); });
}

IdprotectApplet::~IdprotectApplet()
{
    // PIN values are wiped on destruction, and resetSession wipes the challenge and session keys.
    for (auto& p : pins)
        wipe(p.second.value);
    resetSession();
}

Bytes IdprotectApplet::certificateFile(const Bytes& der)
{
    // The file is 125 filler bytes, a two-byte length, then the DER, so a 900-byte certificate
    // makes a 1027-byte file.
    Bytes file(125, 0xA5);
    file += be16(std::uint16_t(der.size()));
    return file + der;
}

void IdprotectApplet::addCertificate(std::uint16_t fid, const Bytes& der)
{
    // The certificate goes under 3F00/3000/3001, free to read; updating needs reference 20
    // verified. It throws std::logic_error if the folders are missing or the id is taken.
    makeFile({kMasterFile, 0x3000, 0x3001, fid}, certificateFile(der), hex("00 00 00 20"));
}

void IdprotectApplet::addKey(std::uint8_t nn, const RsaTestKey& key, bool withCertificate)
{
    const std::uint16_t size = std::uint16_t(key.modulus.size());
    // The info file 02nn holds the modulus length and nn: a 2048-bit key with nn 01 gives 01 00
    // 01. The key file's content is zero bytes of the modulus length, and the key itself sits in
    // privateKey. Its access byte 1 is 20, so reading the file or using the key needs reference
    // 20.
    makeFile({kMasterFile, 0x3000, 0x3002, std::uint16_t(0x0200 | nn)}, be16(size) + Bytes{nn}, hex("00 00 00 20"));
    IdprotectNode& k =
        makeFile({kMasterFile, 0x3000, 0x3002, privateKeyFile(nn)}, Bytes(size, 0), hex("00 20 00 20"));
    k.privateKey = key.privateKey;
    if (withCertificate)
        addCertificate(certificateFileOf(nn), key.certificate);
}

Response IdprotectApplet::securityOperation(const Command& c)
{
    // The operation takes its input as BER item 82, a block as long as the modulus, and answers
    // item 80 with the raw private-key result.
    if (c.p1 != 0x80 || c.p2 != 0x0C)
        return Response::status(sw::wrongP1P2);
    if (!c.hasLc)
        return Response::status(sw::wrongLength);
    // 6A88 answers when no file is selected or the selected file holds no key.
    if (!currentEf_ || currentEf_->privateKey.empty())
        return Response::status(0x6A88);
    if (currentEf_->access.size() < 2 || !allowed(currentEf_->access[1]))
        return Response::status(sw::securityNotSatisfied);
    const auto items = parseBer(c.data);
    const Ber* block = items ? findBer(*items, 0x82) : nullptr;
    if (!block)
        return Response::status(sw::wrongData);
    std::optional<Bytes> plain = rsaPrivateRaw(currentEf_->privateKey, block->value);
    if (!plain)
        return Response::status(sw::wrongData);
    Response r = Response::ok(ber(0x80, *plain));
    // ber has already copied the result, so the plain value can be wiped before returning.
    wipe(*plain);
    return r;
}

void IdprotectApplet::command(std::uint8_t cla, std::uint8_t ins, Fn fn, unsigned flags, Header header)
{
    // Each instruction is registered twice, plain and with class bit 0x10 set, because 0x10 marks
    // a chained part.
    on(cla, ins, [this, fn](const Command& c) { return run(c, fn); }, flags, header);
    on(std::uint8_t(cla | 0x10), ins, [this, fn](const Command& c) { return run(c, fn); }, flags, header);
}

Response IdprotectApplet::run(const Command& c, Fn fn)
{
    // Pending response data is dropped by every command that passes through here, so an unread
    // remainder is lost once another such command runs.
    pending_.clear();
    const bool more = (c.cla & 0x10) != 0;
    // While a chain is open, any command with another INS, P1 or P2 ends the chain and answers
    // 6883, including an unchained one.
    if (chain_ && (chain_->ins != c.ins || chain_->p1 != c.p1 || chain_->p2 != c.p2)) {
        chain_.reset();
        return Response::status(0x6883);
    }
    // Chained parts only collect data and answer 9000. For example, 10 D6 00 00 with 200 bytes
    // then 00 D6 00 00 with 50 bytes make one update of 250 bytes.
    if (more) {
        if (!chain_)
            chain_ = Chain{c.ins, c.p1, c.p2, {}};
        chain_->data += c.data;
        return Response::ok();
    }
    if (!chain_)
        return deliver(c, (this->*fn)(c));
    Command whole = c;
    whole.data = chain_->data + c.data;
    whole.hasLc = true;
    // The joined command is rebuilt as header plus data with no length bytes, and it keeps the Le
    // of the final part.
    whole.raw = cat(Bytes{c.cla, c.ins, c.p1, c.p2}, whole.data);
    chain_.reset();
    return deliver(whole, (this->*fn)(whole));
}

Response IdprotectApplet::deliver(const Command& c, Response r)
{
    // Only a success longer than Le is split; an absent Le counts as 0, so all the data is held
    // back. For example, 300 bytes with Le 0x80 return 128 and hold 172, answering 61AC.
    const std::size_t ne = c.le.value_or(0);
    if (r.sw != sw::ok || r.data.size() <= ne)
        return r;
    pending_.assign(r.data.begin() + long(ne), r.data.end());
    r.data.resize(ne);
    // Once 256 or more bytes remain, the status is 6100.
    r.sw = std::uint16_t(0x6100 | (pending_.size() >= 256 ? 0 : pending_.size()));
    return r;
}

Response IdprotectApplet::getResponse(const Command& c)
{
    if (c.hasLc || c.p1 != 0 || c.p2 != 0)
        return Response::status(sw::wrongP1P2);
    // In the endlessResponse test mode every call answers 16 random bytes with 6110 and touches no
    // state.
    if (endlessResponse)
        return Response{randomBytes(16), 0x6110};
    if (pending_.empty())
        return Response::status(sw::conditionsNotSatisfied);
    // An absent Le takes up to 256 bytes. The last piece keeps the response's default status, and
    // anything left answers 61xx again.
    const std::size_t ne = c.le.value_or(256);
    Response r;
    r.data.assign(pending_.begin(), pending_.begin() + long(std::min(ne, pending_.size())));
    pending_.erase(pending_.begin(), pending_.begin() + long(r.data.size()));
    if (!pending_.empty())
        r.sw = std::uint16_t(0x6100 | (pending_.size() >= 256 ? 0 : pending_.size()));
    return r;
}

// Selecting the applet answers success with no data.
Response IdprotectApplet::selected(const Command&) { return Response::ok(); }

void IdprotectApplet::resetSession()
{
    verified_.clear();
    currentPin_.reset();
    wipe(challenge_);
    pending_.clear();
    chain_.reset();
    wipe(dhPrivate_);
    wipe(ke_);
    wipe(km_);
    // A reset returns to the root with no current file, as at construction.
    currentDf_ = root_.get();
    currentEf_ = nullptr;
}

IdprotectNode* IdprotectApplet::find(const Path& path) const
{
    // Only absolute paths from 3F00 are found, and a path that goes through a file gives nullptr.
    if (path.empty() || path.front() != kMasterFile)
        return nullptr;
    IdprotectNode* n = root_.get();
    for (std::size_t i = 1; i < path.size() && n; ++i)
        n = n->folder ? n->child(path[i]) : nullptr;
    return n;
}

// A setup helper that throws std::logic_error, not a status word. Unlike create, it checks no
// access condition, child limit or name uniqueness.
IdprotectNode& IdprotectApplet::makeFolder(const Path& path, Bytes access, Bytes name)
{
    IdprotectNode* parent = find(Path(path.begin(), path.end() - 1));
    if (!parent || !parent->folder || parent->child(path.back()))
        throw std::logic_error("makeFolder: no parent folder or the id is in use");
    auto n = std::make_unique<IdprotectNode>();
    n->fid = path.back();
    n->folder = true;
    n->access = std::move(access);
    n->name = std::move(name);
    n->parent = parent;
    parent->children.push_back(std::move(n));
    return *parent->children.back();
}

IdprotectNode& IdprotectApplet::makeFile(const Path& path, Bytes content, Bytes access)
{
    IdprotectNode* parent = find(Path(path.begin(), path.end() - 1));
    if (!parent || !parent->folder || parent->child(path.back()))
        throw std::logic_error("makeFile: no parent folder or the id is in use");
    auto n = std::make_unique<IdprotectNode>();
    n->fid = path.back();
    n->content = std::move(content);
    n->access = std::move(access);
    n->parent = parent;
    parent->children.push_back(std::move(n));
    return *parent->children.back();
}

std::vector<Path> IdprotectApplet::paths() const
{
    std::vector<Path> out;
    // Depth-first preorder with children in insertion order; pushing them in reverse makes the
    // first child pop first. Each path starts with 3F00, beginning with {3F00} itself.
    std::vector<std::pair<const IdprotectNode*, Path>> stack{{root_.get(), {}}};
    while (!stack.empty()) {
        auto [n, p] = stack.back();
        stack.pop_back();
        p.push_back(n->fid);
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
            stack.push_back({it->get(), p});
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<const IdprotectNode*> IdprotectApplet::namedFolders() const
{
    std::vector<const IdprotectNode*> out;
    std::vector<const IdprotectNode*> stack{root_.get()};
    while (!stack.empty()) {
        const IdprotectNode* n = stack.back();
        stack.pop_back();
        // Returns the same preorder as paths, keeping only folders that have a name.
        if (n->folder && !n->name.empty())
            out.push_back(n);
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
            stack.push_back(it->get());
    }
    return out;
}

IdprotectNode* IdprotectApplet::findName(IdprotectNode& from, const Bytes& name) const
{
    // The search is recursive and preorder, so if two folders share a name the one found first
    // wins.
    if (from.folder && from.name == name)
        return &from;
    for (auto& c : from.children)
        if (IdprotectNode* n = findName(*c, name))
            return n;
    return nullptr;
}

bool IdprotectApplet::allowed(std::uint8_t condition) const
{
    // Access byte 00 is always free and FF never; any other value is a PIN reference that must be
    // verified, such as 20 after the user PIN's login.
    if (condition == 0x00)
        return true;
    if (condition == 0xFF)
        return false;
    return verified_.count(condition) != 0;
}

Response IdprotectApplet::fcp(const IdprotectNode& n) const
{
    // The template is 62 holding 87 kind (38 for a folder, 01 for a file), 80 size for files only,
    // 83 id, 84 name when set and not omitted, and 86 access.
    Bytes inner = ber(0x87, Bytes{n.folder ? kFolderKind : std::uint8_t(0x01)});
    if (!n.folder)
        inner += ber(0x80, be16(std::uint16_t(n.content.size())));
    inner += ber(0x83, be16(n.fid));
    if (!n.name.empty() && !omitNames)
        inner += ber(0x84, n.name);
    inner += ber(0x86, n.access);
    Bytes out = ber(0x62, inner);
    // fcpPastEnd adds 10 to the byte right after tag 62, so the template claims more bytes than it
    // carries.
    if (malformed == Malformed::fcpPastEnd)
        out[1] = std::uint8_t(out[1] + 10);
    return Response::ok(out);
}

Response IdprotectApplet::getData(const Command& c)
{
    if (c.hasLc)
        return Response::status(sw::wrongLength);
    const std::uint16_t item = std::uint16_t(c.p1 << 8 | c.p2);
    // shortMemoryItems cuts both memory values to two bytes.
    auto memory = [this](std::uint32_t v) { return shortMemoryItems ? be16(std::uint16_t(v)) : be32(v); };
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
    // Le may ask for up to 8 bytes, but login later accepts only an 8-byte challenge.
    if (c.hasLc || !c.le || *c.le > 8)
        return Response::status(sw::wrongLength);
    wipe(challenge_);
    if (repeatedChallenge) {
        // In the repeatedChallenge test mode, the fixed bytes are cut or zero-padded to Le instead
        // of being random.
        challenge_ = *repeatedChallenge;
        challenge_.resize(*c.le, 0x00);
    } else {
        challenge_ = randomBytes(*c.le);
    }
    return Response::ok(challenge_);
}

Response IdprotectApplet::select(const Command& c)
{
    if (!c.hasLc)
        return Response::status(sw::wrongLength);
    if (c.p2 != 0x00 && c.p2 != 0x0C)
        return Response::status(sw::wrongP1P2);
    IdprotectNode* n = nullptr;
    // P1 04 searches the whole tree for a 16-byte name; P1 08 takes an absolute path of big-endian
    // ids.
    if (c.p1 == 0x04) {
        if (c.data.size() != kNameLength)
            return Response::status(sw::wrongLength);
        n = findName(*root_, c.data);
    } else if (c.p1 == 0x08) {
        if (c.data.size() % 2)
            return Response::status(sw::wrongLength);
        Path p;
        for (std::size_t i = 0; i < c.data.size(); i += 2)
            p.push_back(std::uint16_t(readBe(c.data, i, 2)));
        // The PIN check comes before the file lookup, so 3F00 plus a PIN id selects that PIN and
        // leaves the current file unchanged.
        if (p.size() == 2 && p[0] == kMasterFile && pins.count(p[1])) {
            const IdprotectPin& pin = pins.at(p[1]);
            currentPin_ = p[1];
            // Tries left fill the high nibble and the maximum the low one: 10 of 10 give AA.
            const Bytes control{0x00, 0x00, 0x00, 0x00, std::uint8_t(pin.triesLeft << 4 | (pin.triesMax & 0x0F))};
            return Response::ok(ber(0x62, ber(0x83, be16(p[1])) + ber(0x85, control)));
        }
        n = find(p);
    } else {
        return Response::status(sw::wrongP1P2);
    }
    if (!n)
        return Response::status(sw::fileNotFound);
    if (n->folder) {
        currentDf_ = n;
        currentEf_ = nullptr;
    } else {
        // Selecting a file also makes its parent the current folder.
        currentDf_ = n->parent;
        currentEf_ = n;
    }
    return fcp(*n);
}

Response IdprotectApplet::list(const Command& c)
{
    if (c.hasLc || c.p2 != 0 || (c.p1 != 0x01 && c.p1 != kFolderKind))
        return Response::status(sw::wrongP1P2);
    Bytes out;
    for (auto& child : currentDf_->children)
        if (child->folder == (c.p1 == kFolderKind))
            out += ber(0xD2, be16(child->fid));
    if (malformed == Malformed::listPastEnd && !out.empty())
        out[out.size() - 3] = 0x05;
    // listShortElement appends an item with a one-byte value.
    if (malformed == Malformed::listShortElement)
        out += hex("D2 01 07");
    return Response::ok(out);
}

Response IdprotectApplet::read(const Command& c)
{
    if (c.hasLc || !c.le)
        return Response::status(sw::wrongLength);
    if (!currentEf_)
        return Response::status(sw::noCurrentEf);
    if (currentEf_->access.size() < 2 || !allowed(currentEf_->access[1]))
        return Response::status(sw::securityNotSatisfied);
    const std::size_t offset = std::size_t(c.p1) << 8 | c.p2;
    const Bytes& content = currentEf_->content;
    if (offset > content.size())
        return Response::status(sw::wrongOffset);
    // The offset is P1 P2. Fewer bytes than Le answer with endOfFile and the bytes found: a
    // 100-byte file read at 90 with Le 20 gives 10 bytes.
    const std::size_t n = std::min(*c.le, content.size() - offset);
    Response r = Response::ok(Bytes(content.begin() + long(offset), content.begin() + long(offset + n)));
    if (n < *c.le)
        r.sw = sw::endOfFile;
    return r;
}

Response IdprotectApplet::update(const Command& c)
{
    if (!c.hasLc)
        return Response::status(sw::wrongLength);
    if (!currentEf_)
        return Response::status(sw::noCurrentEf);
    if (currentEf_->access.size() < 4 || !allowed(currentEf_->access[3]))
        return Response::status(sw::securityNotSatisfied);
    const std::size_t offset = std::size_t(c.p1) << 8 | c.p2;
    Bytes& content = currentEf_->content;
    if (offset > content.size())
        return Response::status(sw::wrongOffset);
    // Update writes in place and never grows a file; data past the end answers notEnoughMemory.
    if (c.data.size() > content.size() - offset)
        return Response::status(sw::notEnoughMemory);
    std::copy(c.data.begin(), c.data.end(), content.begin() + long(offset));
    return Response::ok();
}

Response IdprotectApplet::create(const Command& c)
{
    if (!c.hasLc || c.p2 != 0 || (c.p1 != 0x01 && c.p1 != kFolderKind))
        return Response::status(c.hasLc ? sw::wrongP1P2 : sw::wrongLength);
    const bool folder = c.p1 == kFolderKind;
    const auto outer = parseBer(c.data);
    const Ber* t = outer ? findBer(*outer, 0x62) : nullptr;
    const auto items = t ? parseBer(t->value) : std::nullopt;
    const Ber* id = items ? findBer(*items, 0x83) : nullptr;
    const Ber* size = items ? findBer(*items, 0x80) : nullptr;
    const Ber* access = items ? findBer(*items, 0x86) : nullptr;
    const Ber* name = items ? findBer(*items, 0x84) : nullptr;
    // Items 83 and 80 must be two bytes each, even for a folder whose size is not used. Access
    // must be at least 2 bytes for a folder and 4 for a file, and a name of 16 bytes is allowed
    // only on a folder.
    if (!id || id->value.size() != 2 || !size || size->value.size() != 2 || !access ||
        access->value.size() < (folder ? 2u : 4u) || (name && (!folder || name->value.size() != kNameLength)))
        return Response::status(sw::wrongData);

    IdprotectNode& parent = *currentDf_;
    // Access byte 1 of the current folder governs creation in it; a folder with shorter access
    // counts as FF and refuses.
    if (!allowed(parent.access.size() > 1 ? parent.access[1] : 0xFF))
        return Response::status(sw::securityNotSatisfied);
    const std::uint16_t fid = std::uint16_t(readBe(id->value, 0, 2));
    // Under 3F00 the ids of the PINs are taken too, and a name must be unused anywhere in the
    // tree.
    if (parent.child(fid) || (parent.fid == kMasterFile && pins.count(fid)) ||
        (name && findName(*root_, name->value)))
        return Response::status(sw::fileExists);
    if (parent.children.size() >= maxChildren)
        return Response::status(folder ? sw::wrongData : sw::notEnoughMemory);

    auto n = std::make_unique<IdprotectNode>();
    n->fid = fid;
    n->folder = folder;
    n->access = access->value;
    if (name)
        n->name = name->value;
    if (!folder)
        n->content.assign(readBe(size->value, 0, 2), 0);
    n->parent = &parent;
    parent.children.push_back(std::move(n));
    IdprotectNode* made = parent.children.back().get();
    // A new folder becomes the current folder; a new file becomes the current file under the
    // unchanged folder.
    if (folder) {
        currentDf_ = made;
        currentEf_ = nullptr;
    } else {
        currentEf_ = made;
    }
    return Response::ok();
}

Response IdprotectApplet::remove(const Command& c)
{
    if (c.hasLc || c.p2 != 0 || c.p1 > 1)
        return Response::status(sw::wrongP1P2);
    IdprotectNode* victim = nullptr;
    // P1 00 deletes the current file under its access byte 3. P1 01 deletes the current folder
    // under its access byte 1, and the root is refused.
    if (c.p1 == 0x00) {
        if (!currentEf_)
            return Response::status(sw::noCurrentEf);
        victim = currentEf_;
        if (victim->access.size() < 4 || !allowed(victim->access[3]))
            return Response::status(sw::securityNotSatisfied);
    } else {
        victim = currentDf_;
        if (!victim->parent)
            return Response::status(sw::conditionsNotSatisfied);
        if (victim->access.size() < 2 || !allowed(victim->access[1]))
            return Response::status(sw::securityNotSatisfied);
    }
    IdprotectNode* parent = victim->parent;
    auto& siblings = parent->children;
    // Erasing the owning pointer drops the whole subtree; current file and folder are then reset
    // so nothing points into it.
    siblings.erase(std::find_if(siblings.begin(), siblings.end(),
                                [victim](const std::unique_ptr<IdprotectNode>& p) { return p.get() == victim; }));
    currentDf_ = parent;
    currentEf_ = nullptr;
    return Response::ok();
}

Response IdprotectApplet::verifiedList(const Command& c)
{
    if (c.hasLc)
        return Response::status(sw::wrongLength);
    Bytes out;
    for (std::uint8_t ref : verified_)
        out += Bytes{0x3F, 0x00, ref};
    return Response::ok(out);
}

Response IdprotectApplet::login(const Command& c)
{
    if (!c.hasLc || c.data.size() != 16)
        return Response::status(sw::wrongLength);
    // Without a selected PIN or an 8-byte challenge, the challenge is wiped and refused, so it
    // cannot be used later.
    if (!currentPin_ || challenge_.size() != 8) {
        wipe(challenge_);
        return Response::status(sw::conditionsNotSatisfied);
    }
    const Bytes expected = challenge_;
    // The challenge is used up here whatever the outcome, so each attempt needs a new GET
    // CHALLENGE.
    wipe(challenge_);
    IdprotectPin& pin = pins.at(*currentPin_);
    if (pin.triesLeft == 0)
        return Response::status(sw::blocked);
    Bytes key = sha1(pin.value);
    key.resize(16);
    // The 16 bytes are decrypted with two-key triple DES in CBC mode, a zero IV and the first 16
    // bytes of the PIN's SHA-1. Only the second block must equal the challenge; the first is not
    // checked.
    Bytes plain = desBlocks(EVP_des_ede_cbc(), key, c.data, false);
    const bool right = CRYPTO_memcmp(plain.data() + 8, expected.data(), 8) == 0;
    wipe(key);
    wipe(plain);
    if (!right) {
        --pin.triesLeft;
        verified_.erase(pin.reference);
        // The status reports the tries left: ten tries and one wrong answer give 63C9.
        return Response::status(std::uint16_t(0x63C0 | pin.triesLeft));
    }
    pin.triesLeft = pin.triesMax;
    verified_.insert(pin.reference);
    return Response::ok();
}

Response IdprotectApplet::logout(const Command& c)
{
    if (!c.hasLc || c.data.size() != 4)
        return Response::status(sw::wrongLength);
    // Only the last of the four data bytes is used, as the reference to drop.
    verified_.erase(c.data[3]);
    return Response::ok();
}

Response IdprotectApplet::keyExchange(const Command& c)
{
    if (c.hasLc || c.p1 != 0x00 || c.p2 != 0x80)
        return Response::status(sw::wrongP1P2);
    // A new exchange wipes earlier session keys, so wrapped commands fail until exchange completes
    // again.
    wipe(dhPrivate_);
    wipe(ke_);
    wipe(km_);
    dhPrivate_ = randomBytes(32);
    const Bytes y = dhPublicOverride ? *dhPublicOverride : modExp(dhGenerator, dhPrivate_, dhModulus);
    // An empty dhPublicOverride leaves item 82 out.
    const Bytes items = y.empty() ? Bytes() : ber(0x82, y);
    const Bytes p = ber(0x81, dhModulusOverride ? *dhModulusOverride : dhModulus);
    if (reversedKeyItems)
        return Response::ok(items + p + ber(0x80, dhGenerator));
    return Response::ok(ber(0x80, dhGenerator) + p + items);
}

Response IdprotectApplet::exchange(const Command& c)
{
    // P1 P2 FF FF abandons the exchange and wipes all its key material.
    if (c.p1 == 0xFF && c.p2 == 0xFF) {
        wipe(dhPrivate_);
        wipe(ke_);
        wipe(km_);
        return Response::ok();
    }
    if (c.p1 != 0 || c.p2 != 0)
        return Response::status(sw::wrongP1P2);
    if (!c.hasLc)
        return Response::status(sw::wrongLength);
    if (dhPrivate_.empty())
        return Response::status(sw::conditionsNotSatisfied);
    if (!inRange(c.data, dhModulus))
        return Response::status(sw::wrongData);
    Bytes secret = modExp(c.data, dhPrivate_, dhModulus);
    // The private value is wiped once used, so each keyExchange allows one exchange.
    wipe(dhPrivate_);
    // A result in words form of under 40 bytes cannot give both key slices. A 1024-bit modulus
    // normally gives 128 bytes.
    if (secret.size() < 40) {
        wipe(secret);
        return Response::status(sw::wrongData);
    }
    const Bytes r = randomBytes(32);
    ke_.assign(16, 0);
    km_.assign(16, 0);
    // K_e is secret bytes 0 to 15 XOR r bytes 0 to 15, and K_m is secret bytes 24 to 39 XOR r
    // bytes 16 to 31. r goes back to the host so it can derive the same keys.
    for (std::size_t i = 0; i < 16; ++i) {
        ke_[i] = std::uint8_t(secret[i] ^ r[i]);
        km_[i] = std::uint8_t(secret[24 + i] ^ r[16 + i]);
    }
    wipe(secret);
    return Response::ok(r);
}

Response IdprotectApplet::wrapped(const Command& c)
{
    if (!c.hasLc)
        return Response::status(sw::wrongLength);
    if (ke_.empty())
        return Response::status(sw::conditionsNotSatisfied);
    const auto items = parseBer(c.data);
    const Ber* do87 = items ? findBer(*items, 0x87) : nullptr;
    const Ber* mac = items ? findBer(*items, 0x8E) : nullptr;
    // The data must carry item 87, starting with 01 before the ciphertext, and an 8-byte MAC in
    // item 8E; any other form answers 6988.
    if (!do87 || !mac || do87->value.empty() || do87->value[0] != 0x01 || mac->value.size() != 8)
        return Response::status(0x6988);
    // The MAC covers a fixed counter block, the header padded to 8 bytes with 80 00 00 00, and
    // item 87 encoded again. It is checked before anything is decrypted.
    const Bytes macInput = cat(hex("00 00 00 00 00 00 00 01"), Bytes{c.cla, c.ins, c.p1, c.p2}, hex("80 00 00 00"),
                               ber(0x87, do87->value));
    if (!sameMac(retailMac(km_, macInput), mac->value))
        return Response::status(0x6988);
    std::optional<Bytes> inner = smDecrypt(ke_, Bytes(8, 0), Bytes(do87->value.begin() + 1, do87->value.end()));
    if (!inner)
        return Response::status(0x6988);
    const auto outer = parseBer(*inner);
    wipe(*inner);
    const Ber* t = outer ? findBer(*outer, 0x62) : nullptr;
    const auto fields = t ? parseBer(t->value) : std::nullopt;
    // The decrypted text must hold 62 containing 81 with the new PIN.
    const Ber* value = fields ? findBer(*fields, 0x81) : nullptr;
    if (!value)
        return Response::status(sw::wrongData);
    // The selected PIN must already be verified this session; the length rule of 4 to 16 bytes is
    // checked after that.
    if (!currentPin_ || !verified_.count(pins.at(*currentPin_).reference))
        return Response::status(sw::securityNotSatisfied);
    if (value->value.size() < 4 || value->value.size() > 16)
        return Response::status(sw::wrongOffset);
    IdprotectPin& pin = pins.at(*currentPin_);
    wipe(pin.value);
    pin.value = value->value;
    // A new PIN also restores its full tries.
    pin.triesLeft = pin.triesMax;
    return Response::ok();
}

Bytes idprotectTokenAtr() { return hex("3B DC 18 FF 81 11 FE 80 73 C8 21 13 66 01 06 01 30 80 01 8D"); }

// Builds a token holding the card manager and the applet, with the user PIN 0020 set from the
// options. It adds free folders 3000, 3001 and 3002, then optional folder 5000 and label file
// C000.
std::shared_ptr<Card> makeIdprotectToken(const IdprotectTokenOptions& o)
{
    auto card = std::make_shared<Card>(o.atr);
    card->install(std::make_unique<CardManager>(), true);
    auto& app = card->install(std::make_unique<IdprotectApplet>());
    app.identifier = o.identifier;
    IdprotectPin& user = app.pins.at(0x0020);
    user.value = o.userPin;
    user.triesMax = o.userTries;
    user.triesLeft = o.userTriesLeft;
    const Bytes free(12, 0);
    app.makeFolder({0x3F00, 0x3000}, free);
    app.makeFolder({0x3F00, 0x3000, 0x3001}, free);
    app.makeFolder({0x3F00, 0x3000, 0x3002}, free);
    if (o.baseFolder)
        app.makeFolder({0x3F00, 0x3000, 0x3002, 0x5000}, free);
    if (o.label) {
        Bytes label = *o.label;
        // The label is padded with spaces or cut to exactly 32 bytes.
        label.resize(32, 0x20);
        app.makeFile({0x3F00, 0x3000, 0xC000}, label, hex("00 00 00 20"));
    }
    return card;
}

} // namespace sim
