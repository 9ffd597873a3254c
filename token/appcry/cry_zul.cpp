/*
 * Provides the key-container facets of the Zul card families. CZul4Finder gathers certificates
 * from one folder and keys from two, naming keys through an index file and sizing them through a
 * size table. CZul4FipsFinder uses the shared folder layout under 0220 instead. Each facet loads
 * its containers once through CCryCached. select looks a container up and, for a key, prepares the
 * card's security environment. decrypt sends the command built by ZulDecipherCommand, either
 * directly or, for the FIPS facet, under secure messaging.
 */
#include "appcry/cry_zul.h"

#include "facet_common.h"

#include <cstdio>
#include <iterator>
#include <string>

namespace libapdu {

namespace {

const path kCertFolder = {0x3F00, 0x6666, 0x1002};
const path kIndexFile = {0x3F00, 0x6666, 0x6000, 0xECEC};
const path kSizeTable = {0x3F00, 0x6666, 0x1001, 0x1001};
const path kKeyFolder = {0x3F00, 0x6666, 0x6000};
const path kSecondKeyFolder = {0x3F00, 0x6666, 0x5000, 0x0201};
const path kEnvironment = {0x3F00, 0x6666, 0x1001};
const path kFipsRoot = {0x3F00, 0x6666, 0x5000, 0x0220};
constexpr std::size_t kCertHead = 4;
constexpr std::size_t kTrailerSkip = 6;
constexpr unsigned short kFipsKeyLength = 128;
// A tag byte and a length byte before each field's value.
constexpr std::size_t kFieldHead = 2;
// A decipher answer holds at most the data and the status word.
constexpr std::size_t kDecipherCapacity = 1024;
// The longest input the one-byte Lc of the short form carries with the
// padding indicator in front.
constexpr std::size_t kShortLongest = 254;

// Certificate file: 2 bytes, L (little-endian, certificate length + 4), the
// certificate, 6 bytes, then two strings ended by 00 of which the second is
// the object id. A length that runs past the file, or below its own header,
// makes the file unreadable.
void readCertificate(const bytes& file, unsigned short id, CCryptoInfo& r)
{
    if (file.size() < kCertHead)
        LIBAPDU_RAISE(0x6281);
    // The length is little-endian and counts the header: bytes 04 03 give 772, so the certificate
    // is bytes 4 to 771, 768 bytes long.
    const std::size_t l = static_cast<std::size_t>(file[2] | file[3] << 8);
    if (l < kCertHead || l > file.size())
        LIBAPDU_RAISE(0x6281);
    r.certificate.assign(file.begin() + kCertHead, file.begin() + static_cast<long>(l));
    std::size_t at = l;
    // Without the six trailer bytes the id falls back to the file id's low byte.
    if (file.size() - at < kTrailerSkip) {
        r.objectId = bytes{static_cast<unsigned char>(id)};
        return;
    }
    at += kTrailerSkip;
    // This skips the first string and its 00; if that string has no terminator, at reaches the end
    // and the id comes out empty.
    while (at < file.size() && file[at] != 0x00)
        ++at;
    if (at < file.size())
        ++at;
    std::size_t end = at;
    while (end < file.size() && file[end] != 0x00)
        ++end;
    r.objectId.assign(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(end));
}

// Key length of table entry k; 0 when the entry holds no key or lies beyond
// the table read from the card.
unsigned short keyLengthOf(const bytes& table, unsigned k)
{
    const std::size_t at = std::size_t(k) * 2;
    if (at + 1 >= table.size())
        return 0;
    // Each entry is two little-endian bytes, and bit 0x4000 counts the low byte in units of 8. So
    // 10 40 gives 128, and 80 00 gives 128 too.
    const unsigned entry = table[at] | table[at + 1] << 8;
    const unsigned size = entry & 0xFF;
    return static_cast<unsigned short>((entry & 0x4000) ? size * 8 : size);
}

// The container name of key file `id`: the text from the last "=" before
// the file's token "&xxxx" up to the token, cut at its first "&".
bytes objectIdOf(const bytes& index, unsigned short id)
{
    char token[8];
    // The token is four lowercase hex digits after the ampersand: id 0x1A2B gives "&1a2b", five
    // characters plus the terminator.
    std::snprintf(token, sizeof token, "&%04x", id);
    const std::string text(index.begin(), index.end());
    const std::size_t at = text.find(token);
    if (at == std::string::npos)
        LIBAPDU_RAISE(0x6A82);
    // A token at the very start has nothing before it to hold a name. For "x=ab&cd&1a2b" the text
    // between = and the token is "ab&cd", which is cut to "ab".
    const std::size_t eq = at == 0 ? std::string::npos : text.rfind('=', at - 1);
    if (eq == std::string::npos)
        LIBAPDU_RAISE(0x6281);
    std::string name = text.substr(eq + 1, at - eq - 1);
    name = name.substr(0, name.find('&'));
    return bytes(name.begin(), name.end());
}

bytes readWhole(CAdapter& adapter, const path& p)
{
    adapter.fs->select(p);
    return FileRead(adapter);
}

void checkAnswer(IApplet& applet, const bytes& answer)
{
    IAppError* mapper = applet.error();
    mapper->raiseSW(mapper->extractSW(answer));
}

// A certificate's name: one byte, a field skipped, the next field taken.
bytes fipsCertificateName(bytes record)
{
    if (record.empty())
        LIBAPDU_RAISE(0x6281);
    record.erase(record.begin());
    CZul4FipsFinder::skip_field(record);
    CZul4FipsFinder::get_field(record);
    return record;
}

// A key's name behind the record's head: four fields skipped, the fifth
// taken.
bytes fipsKeyName(bytes record)
{
    for (int i = 0; i < 4; ++i)
        CZul4FipsFinder::skip_field(record);
    CZul4FipsFinder::get_field(record);
    return record;
}

}  // namespace

// The data is a padding indicator 00 followed by the input, so Lc is n + 1. Up to 254 bytes the
// short form fits: 128 bytes give Lc 81 and Le 00. Longer input uses an extended Lc of 00 hi lo
// and Le 04 00, so 256 bytes give 00 01 01.
bytes ZulDecipherCommand(const bytes& in)
{
    const std::size_t n = in.size();
    bytes command = {0x00, 0x2A, 0x80, 0x86};
    // The largest case is four header bytes, three of Lc, the indicator, n, and two of Le.
    command.reserve(n + 10);
    if (n <= kShortLongest) {
        command.push_back(static_cast<unsigned char>(n + 1));
    } else {
        command.push_back(0x00);
        command.push_back(static_cast<unsigned char>((n + 1) >> 8));
        command.push_back(static_cast<unsigned char>(n + 1));
    }
    command.push_back(0x00);   // padding indicator
    command.insert(command.end(), in.begin(), in.end());
    if (n <= kShortLongest) {
        command.push_back(0x00);
    } else {
        command.push_back(0x04);   // Le 1024, extended
        command.push_back(0x00);
    }
    return command;
}

CZul4Finder::CZul4Finder(CAdapter adapter) : m_adapter(adapter) {}

CZul4Finder::~CZul4Finder() = default;

void CZul4Finder::getcerts()
{
    // The list is cleared first so each run starts empty. A certificate folder that cannot be
    // selected or listed yields no certificates and no error.
    certificates.clear();
    std::vector<unsigned short> ids;
    try {
        m_adapter.fs->select(kCertFolder);
        ids = m_adapter.fs->list(1);
    } catch (const IException&) {
        return;
    }
    for (unsigned short id : ids) {
        // Only ids with top nibble 0 are certificate files.
        if ((id >> 12) != 0)
            continue;
        CCryptoInfo r = cryutil::ContainerRecord(cryutil::Below(kCertFolder, id));
        try {
            // A file that cannot be selected, read or parsed is skipped.
            readCertificate(readWhole(m_adapter, r.location), id, r);
        } catch (const IException&) {
            continue;
        }
        certificates.push_back(r);
    }
}

// Returns false only when the folder itself cannot be selected or listed. A single key that fails
// is either skipped or kept without a name.
bool CZul4Finder::keysOf(const path& folder, const bytes& index, const bytes& table, bool second)
{
    std::vector<unsigned short> ids;
    try {
        m_adapter.fs->select(folder);
        ids = m_adapter.fs->list(1);
    } catch (const IException&) {
        return false;
    }
    for (unsigned short id : ids) {
        const unsigned top = id >> 12;
        // The first folder holds keys 1xxx and 2xxx, the second keys 05xx.
        if (second ? (id >> 8) != 0x05 : (top != 1 && top != 2))
            continue;
        CCryptoInfo r;
        unsigned k = 0;
        try {
            r = cryutil::ContainerRecord(cryutil::Below(folder, id));
            r.pinRef = PinExtractAccess(m_adapter.pin->pathUser());
            if (second) {
                // In the second folder the table index is the low byte minus one: 0503 gives 2,
                // while 0500 wraps to 255.
                k = static_cast<unsigned char>((id & 0xFF) - 1);
            } else {
                m_adapter.fs->select(r.location);
                bytes b(1, 0);
                m_adapter.fs->read(b, 0);
                // In the first folder, byte 0 of the key file holds its table index.
                k = b[0];
            }
        } catch (const IException&) {
            continue;
        }
        r.keyLength = keyLengthOf(table, k);
        if (r.keyLength == 0)
            continue;
        try {
            if (second) {
                m_adapter.fs->select(r.location);
                bytes b(1, 0);
                m_adapter.fs->read(b, 11);
                // In the second folder the name is byte 11 of the key file plus one.
                r.objectId = bytes{static_cast<unsigned char>(b[0] + 1)};
            } else {
                r.objectId = objectIdOf(index, id);
            }
        } catch (const IException&) {
            // A name that cannot be read leaves the key in the list with an empty id.
            r.objectId.clear();
        }
        // The table index becomes the path's last element, and CCryZul::select derives the key
        // reference from it.
        r.location.push_back(static_cast<unsigned short>(k));
        keys.push_back(r);
    }
    return true;
}

void CZul4Finder::getkeys()
{
    keys.clear();
    bytes index;
    try {
        index = readWhole(m_adapter, kIndexFile);
    } catch (const IException&) {
        // Without an index the first folder is skipped, since its keys take their names from it.
        index.clear();
    }
    bytes table;
    try {
        table = readWhole(m_adapter, kSizeTable);
    } catch (const IException&) {
        // Without the size table no key can get a length, so none is listed.
        return;
    }
    // When the first folder cannot be listed, the second is not tried either.
    if (!index.empty() && !keysOf(kKeyFolder, index, table, false))
        return;
    keysOf(kSecondKeyFolder, index, table, true);
}

CCryZul::CCryZul(IApplet* applet) : CCryZul(applet, cryutil::RsaProvider({128})) {}

CCryZul::CCryZul(IApplet* applet, CProviderInfo provider) : CCryCached(applet, std::move(provider)) {}

CCryZul::~CCryZul() = default;

void CCryZul::init()
{
    // The same finder serves CCryZul and CCryZul4; only their providers' key sizes differ.
    load(&cryutil::MakeFinder<CZul4Finder>);
}

std::vector<path> CCryZul::list(unsigned short provider)
{
    init();
    return CCryCached::list(provider);
}

void CCryZul::select(path p)
{
    init();
    lookup(p);
    if (m_selected.privateKey.empty())
        return;   // a certificate without key: nothing to ask the card
    // Three steps run in order: select the environment folder, send the first command, then set
    // key reference 2k + 3, where k is the table index keysOf appended to the path (index 2 gives
    // 7). Each status word is checked before the next step.
    m_applet->fs()->select(kEnvironment);
    checkAnswer(*m_applet, SendCommand(*m_applet, bytes{0x00, 0x22, 0x03, 0xFE, 0x00}, 256));
    const unsigned char ref = static_cast<unsigned char>(2 * p.back() + 3);
    checkAnswer(*m_applet,
                SendCommand(*m_applet, bytes{0x00, 0x22, 0x01, 0xB8, 0x03, 0x83, 0x01, ref, 0x00}, 256));
}

bytes CCryZul::decrypt(const bytes& in)
{
    checkDecrypt(in);
    const bytes command = ZulDecipherCommand(in);
    // Without a sender the call raises 0xFACE and nothing is sent.
    if (!m_applet->sender)
        LIBAPDU_RAISE(0xFACE);
    SecretBytes answer(bytes(kDecipherCapacity + 2, 0));
    m_applet->sender->send(command, answer.get());
    checkAnswer(*m_applet, answer.get());
    // The result is the answer less its two-byte status word.
    return bytes(answer.get().begin(), answer.get().end() - 2);
}

CCryZul4::CCryZul4(IApplet* applet) : CCryZul(applet, cryutil::RsaProvider({128, 256})) {}

CCryZul4::~CCryZul4() = default;

CZul4FipsFinder::CZul4FipsFinder(CAdapter adapter) : m_adapter(adapter) {}

CZul4FipsFinder::~CZul4FipsFinder() = default;

unsigned CZul4FipsFinder::valid_field(const bytes& record)
{
    return cryutil::FieldSize(record, kFieldHead);
}

void CZul4FipsFinder::skip_field(bytes& record)
{
    cryutil::SkipField(record, kFieldHead);
}

void CZul4FipsFinder::get_field(bytes& record)
{
    cryutil::TakeField(record, kFieldHead);
}

std::vector<unsigned short> CZul4FipsFinder::folders()
{
    return cryutil::ContainerFolders(m_adapter, kFipsRoot);
}

void CZul4FipsFinder::getcerts()
{
    cryutil::FolderCertificates(m_adapter, kFipsRoot, folders(), &fipsCertificateName, certificates);
}

void CZul4FipsFinder::getkeys()
{
    // Every FIPS key is given length 128, the facet's only key size.
    cryutil::FolderKeys(m_adapter, kFipsRoot, folders(), kFipsKeyLength, &fipsKeyName, keys);
}

CCryZul4Fips::CCryZul4Fips(IApplet* applet) : CCryCached(applet, cryutil::RsaProvider({128})) {}

CCryZul4Fips::~CCryZul4Fips() = default;

void CCryZul4Fips::init()
{
    load(&cryutil::MakeFinder<CZul4FipsFinder>);
}

std::vector<path> CCryZul4Fips::list(unsigned short provider)
{
    init();
    return CCryCached::list(provider);
}

void CCryZul4Fips::select(path p)
{
    init();
    lookup(p);
    if (m_selected.privateKey.empty())
        return;
    // Here the key's own path is selected rather than a shared environment folder, and a single
    // command sets the environment.
    m_applet->fs()->select(p);
    // Directly, not under secure messaging.
    checkAnswer(*m_applet, SendCommand(*m_applet, bytes{0x00, 0x22, 0x03, 0x33, 0x00}, 256));
}

bytes CCryZul4Fips::decrypt(const bytes& in)
{
    checkDecrypt(in);
    const bytes command = ZulDecipherCommand(in);
    SecretBytes answer(bytes(kDecipherCapacity + 2, 0));
    // Always wrapped; a failing wrap is never retried in plain.
    m_applet->pack()->sm(command, answer.get());
    checkAnswer(*m_applet, answer.get());
    return bytes(answer.get().begin(), answer.get().end() - 2);
}

}  // namespace libapdu
