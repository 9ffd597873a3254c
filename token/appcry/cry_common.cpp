/*
 * Provides the RSA container logic shared by card applets. It reads certificate and key folders
 * from the card's file system into CCryptoInfo records, and CCryFinder::unite pairs keys with
 * certificates by objectId, taking each modulus from its DER certificate. CCryCached::load runs a
 * finder once, in the order getcerts, getkeys, unite and containers, and keeps the result. After
 * that, list and lookup answer from that cache. checkDecrypt guards decryption against the
 * selected record's modulus and private-key marker.
 */
#include "appcry/cry_common.h"

#include "bertlv.h"

#include <new>

namespace libapdu {

namespace {

bool child(const CBERTLV& parent, std::uint32_t tag, const CBERTLV* after, CBERTLV& out)
{
    // Only the found result counts as a match. Passing a sibling as after continues the search
    // past it.
    return parent.find(tag, after, out) == CBERTLV::found;
}

bool modulusOf(const bytes& certificate, bytes& modulus)
{
    // Walks from the Certificate SEQUENCE into tbsCertificate and takes its first SEQUENCE child.
    // Since only tag 0x30 is searched, a tagged version field is passed over.
    const CBERTLV root = CBERTLV::root(certificate);
    CBERTLV cert, tbs, seq, bits, rsa, n;
    if (!child(root, 0x30, nullptr, cert) || !child(cert, 0x30, nullptr, tbs) || !child(tbs, 0x30, nullptr, seq))
        return false;
    // signature, issuer, validity, subject, then subjectPublicKeyInfo
    for (int i = 0; i < 4; ++i) {
        CBERTLV next;
        if (!child(tbs, 0x30, &seq, next))
            return false;
        seq = next;
    }
    // The BIT STRING must hold at least its first byte, the unused-bits count, which is skipped
    // when parsing the key inside.
    if (!child(seq, 0x03, nullptr, bits) || bits.length < 1)
        return false;
    const CBERTLV key = CBERTLV::root(bits.value + 1, bits.length - 1);
    if (!child(key, 0x30, nullptr, rsa) || !child(rsa, 0x02, nullptr, n) || n.length < 1)
        return false;
    // Drops the INTEGER's first content byte. For a modulus with its top bit set that is the zero
    // sign byte, so 00 C3 ... gives C3 ....
    modulus.assign(n.value + 1, n.value + n.length);
    return true;
}

}  // namespace

bool isValidDataForRSA(const bytes& modulus, const bytes& data)
{
    // Compares as big-endian numbers of equal length. The data is valid only when strictly below
    // the modulus: 0A 0A against 0A 0B passes, and equal values or any length mismatch fail.
    if (modulus.size() != data.size())
        return false;
    for (std::size_t i = 0; i < data.size(); ++i)
        if (data[i] != modulus[i])
            return data[i] < modulus[i];
    return false;
}

bytes extractPublicKeyFromCert(const bytes& certificate)
{
    bytes modulus;
    bool walked = false;
    try {
        // A failed walk and an allocation failure while walking both end in the same raise.
        walked = modulusOf(certificate, modulus);
    } catch (const std::bad_alloc&) {
    }
    if (!walked)
        LIBAPDU_RAISE(0x6281);
    return modulus;
}

namespace cryutil {

namespace {
// File ids inside a container folder: 0x0001 holds attributes and 0x0002 the certificate. Key
// attribute records begin with a six-byte head that is stripped before naming.
constexpr unsigned short kAttrFile = 0x0001;
constexpr unsigned short kCertFile = 0x0002;
constexpr std::size_t kKeyRecordHead = 6;
}

path Below(path p, unsigned short id)
{
    p.push_back(id);
    return p;
}

CProviderInfo RsaProvider(std::vector<unsigned short> keySizes)
{
    CProviderInfo p;
    p.id = 0x1001;
    p.keySizes = std::move(keySizes);
    p.usage = 3;
    return p;
}

// The 0xFF pinRef stays only for certificate records. FolderKeys replaces it with the user PIN's
// reference.
CCryptoInfo ContainerRecord(const path& location)
{
    CCryptoInfo r;
    r.provider = 0x1001;
    r.pinRef = 0xFF;
    r.usage = 3;
    r.location = location;
    return r;
}

unsigned FieldSize(const bytes& record, std::size_t head)
{
    // The byte just before the value is its length, so head must be at least 1. With head 2 and
    // record 05 03 A B C, the field spans 5 bytes, and anything shorter raises.
    if (record.size() < head || record.size() < std::size_t(record[head - 1]) + head)
        LIBAPDU_RAISE(0x6281);
    return static_cast<unsigned>(record[head - 1] + head);
}

void SkipField(bytes& record, std::size_t head)
{
    const unsigned n = FieldSize(record, head);
    record.erase(record.begin(), record.begin() + n);
}

void TakeField(bytes& record, std::size_t head)
{
    const unsigned n = FieldSize(record, head);
    // Keeps only the value bytes and discards the head and whatever follows the field.
    record = bytes(record.begin() + static_cast<std::ptrdiff_t>(head), record.begin() + n);
}

std::vector<unsigned short> ContainerFolders(CAdapter& adapter, const path& root)
{
    try {
        adapter.fs->select(root);
        // Any refusal while selecting or listing gives an empty folder list, so a missing root
        // means no containers.
        return adapter.fs->list(2);
    } catch (const IException&) {
        return {};
    }
}

void FolderCertificates(CAdapter& adapter, const path& root, const std::vector<unsigned short>& folders,
                        bytes (*name)(bytes record), std::vector<CCryptoInfo>& out)
{
    for (unsigned short id : folders) {
        // Only folders whose id has 1 as its top hex digit hold certificates.
        if ((id >> 12) != 0x1)
            continue;
        CCryptoInfo r = ContainerRecord(Below(root, id));
        try {
            adapter.fs->select(Below(r.location, kCertFile));
            r.certificate = FileRead(adapter);
        } catch (const IException&) {
            // Without a readable certificate the folder is left out. A missing attribute file only
            // empties the name, and the record is kept.
            continue;
        }
        try {
            adapter.fs->select(Below(r.location, kAttrFile));
            r.objectId = name(FileRead(adapter));
        } catch (const IException&) {
            r.objectId.clear();
        }
        out.push_back(r);
    }
}

void FolderKeys(CAdapter& adapter, const path& root, const std::vector<unsigned short>& folders,
                unsigned short keyLength, bytes (*name)(bytes record), std::vector<CCryptoInfo>& out)
{
    for (unsigned short id : folders) {
        // Only folders whose id has 3 as its top hex digit hold keys.
        if ((id >> 12) != 0x3)
            continue;
        CCryptoInfo r = ContainerRecord(Below(root, id));
        r.keyLength = keyLength;
        try {
            // A key whose PIN reference cannot be read is skipped entirely.
            r.pinRef = PinExtractAccess(adapter.pin->pathUser());
        } catch (const IException&) {
            continue;
        }
        try {
            adapter.fs->select(Below(r.location, kAttrFile));
            bytes record = FileRead(adapter);
            // A record shorter than its head raises inside this try, so it ends with an empty name
            // like any other read failure.
            if (record.size() < kKeyRecordHead)
                LIBAPDU_RAISE(0x6281);
            record.erase(record.begin(), record.begin() + kKeyRecordHead);
            r.objectId = name(std::move(record));
        } catch (const IException&) {
            r.objectId.clear();
        }
        out.push_back(r);
    }
}

}  // namespace cryutil

CCryCommon::~CCryCommon() = default;

CCryFinder::~CCryFinder() = default;

void CCryFinder::unite()
{
    // A certificate that cannot be read is left out, the others still count.
    std::vector<CCryptoInfo> certs;
    std::vector<bytes> moduli;
    for (const CCryptoInfo& c : certificates) {
        try {
            moduli.push_back(extractPublicKeyFromCert(c.certificate));
            certs.push_back(c);
        } catch (const IException&) {
        }
    }

    // Every key and certificate pair with equal objectIds gives one result, so a key matching two
    // certificates appears twice. Two empty names also count as equal. Results come in order:
    // pairs, then lone keys, then lone certificates.
    std::vector<bool> keyMatched(keys.size(), false), certMatched(certs.size(), false);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        for (std::size_t c = 0; c < certs.size(); ++c) {
            if (keys[k].objectId != certs[c].objectId)
                continue;
            keyMatched[k] = certMatched[c] = true;
            CCryptoInfo r = keys[k];
            r.certificate = certs[c].certificate;
            r.modulus = moduli[c];
            // Zero bytes of the key's length mark that a private key exists. checkDecrypt requires
            // this marker to be non-empty.
            r.privateKey.assign(r.keyLength, 0);
            result.push_back(r);
        }
    }
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (keyMatched[k])
            continue;
        CCryptoInfo r = keys[k];
        r.certificate.clear();
        r.modulus.clear();
        r.privateKey.assign(r.keyLength, 0);
        result.push_back(r);
    }
    for (std::size_t c = 0; c < certs.size(); ++c) {
        if (certMatched[c])
            continue;
        CCryptoInfo r = certs[c];
        r.modulus = moduli[c];
        // A certificate on its own gets its key length from the modulus size in bytes, PIN
        // reference 0 and no private-key marker.
        r.keyLength = static_cast<unsigned short>(r.modulus.size());
        r.pinRef = 0;
        r.privateKey.clear();
        result.push_back(r);
    }
}

std::vector<CCryptoInfo> CCryFinder::containers() const
{
    return result;
}

CCrySelecting::CCrySelecting(IApplet* applet, CProviderInfo provider)
    : m_applet(applet), m_adapter(AppletToAdapter(applet)), m_provider(std::move(provider))
{
}

CCrySelecting::~CCrySelecting() = default;

CCryCached::CCryCached(IApplet* applet, CProviderInfo provider) : CCrySelecting(applet, std::move(provider)) {}

CCryCached::~CCryCached() = default;

void CCryCached::load(std::unique_ptr<CCryFinder> (*make)(CAdapter adapter))
{
    if (m_loaded)
        return;
    // Set before the work so that a second call does nothing. The catch below clears it again when
    // loading fails.
    m_loaded = true;
    try {
        std::unique_ptr<CCryFinder> finder = make(m_adapter);
        finder->getcerts();
        finder->getkeys();
        finder->unite();
        m_containers = finder->containers();
    } catch (...) {
        // The finders keep going past the card's refusals; what gets here
        // is a lost card or transport, after which the same facet loads
        // again rather than answer an empty list for its whole life.
        m_loaded = false;
        m_containers.clear();
        throw;
    }
}

void CCryCached::lookup(const path& p)
{
    // An empty path and a path with no cached container both raise. When several containers share
    // the path, the last one wins.
    if (p.empty())
        LIBAPDU_RAISE(0x6A82);
    // Cleared first, so a failed lookup leaves no earlier selection behind.
    m_selected = CCryptoInfo();
    for (const CCryptoInfo& c : m_containers)
        if (c.location == p)
            m_selected = c;
    if (m_selected.location != p)
        LIBAPDU_RAISE(0x6A82);
}

void CCrySelecting::checkDecrypt(const bytes& data) const
{
    // The length and range check comes first. Only then is a certificate-only record, which has no
    // private-key marker, refused.
    if (!isValidDataForRSA(m_selected.modulus, data))
        LIBAPDU_RAISE(0x6281);
    if (m_selected.privateKey.empty())
        LIBAPDU_RAISE(0x6A82);
}

CCryptoInfo CCrySelecting::info()
{
    return m_selected;
}

std::vector<path> CCryCached::list(unsigned short)
{
    // The family's list() loads first.
    std::vector<path> paths;
    // The argument is not used, and paths come out in the order unite produced the records.
    for (const CCryptoInfo& c : m_containers)
        paths.push_back(c.location);
    return paths;
}

bytes CCrySelecting::encrypt(const bytes&)
{
    LIBAPDU_RAISE(0xFACE);
}

CProviderInfo CCrySelecting::provider(unsigned short id)
{
    // Only the provider id that RsaProvider and ContainerRecord use is served, and any other id
    // raises.
    if (id != 0x1001)
        LIBAPDU_RAISE(0xFACE);
    return m_provider;
}

}  // namespace libapdu
