/*
 * Provides the Idprotect key-container facet over the card's file system. list reads the key and
 * certificate folders afresh on each call. select builds a record from the files its path names
 * and stores it in m_selected only after the required reads succeed. decrypt sends a chained
 * decipher whose answer must carry a result element 80. The helpers map a key object's low byte to
 * its private-key file and to the certificate file paired with it.
 */
#include "appcry/cry_idprotect.h"

#include "bertlv.h"
#include "facet_common.h"

namespace libapdu {

namespace {

const path kKeyFolder = {0x3F00, 0x3000, 0x3002};
const path kCertFolder = {0x3F00, 0x3000, 0x3001};
constexpr std::size_t kLengthAt = 125;
constexpr std::size_t kCertAt = 127;
constexpr unsigned char kResultTag = 0x80;
constexpr std::size_t kDecipherCapacity = 1024;
// The wrapper (tag, three length bytes, data) goes out with a two-byte Lc.
constexpr std::size_t kLongestDatum = 0xFFFF - 4;

bool isKeyObject(unsigned short id)
{
    return (id >> 8) == 0x02;
}

bool isCertFile(unsigned short id)
{
    return (id >> 8) == 0x84;
}

// The private-key file of key object 02NN.
unsigned short privateKeyFile(unsigned short id)
{
    // Bit 0x40 is set in the low byte, then one is added: key object 0203 gives file 0x44, and
    // 0243 gives the same.
    return static_cast<unsigned short>((((id & 0xFF) & 0xBF) | 0x40) + 1);
}

unsigned short certFileOfKey(unsigned short id)
{
    // Bit 0x40 is cleared, so key object 0243 pairs with 8403. list shows only 84xx files with
    // that bit set, which keeps a key's own certificate out of the standalone ones.
    return static_cast<unsigned short>(0x8400 | ((id & 0xFF) & 0xBF));
}

}  // namespace

CCryIdprotect::CCryIdprotect(IApplet* applet) : CCrySelecting(applet, cryutil::RsaProvider({128, 256})) {}

CCryIdprotect::~CCryIdprotect() = default;

bytes CCryIdprotect::certificateOf(const bytes& file)
{
    // This guard also makes bytes 125 and 126 readable and keeps the subtraction below from
    // wrapping.
    if (file.size() < kCertAt)
        LIBAPDU_RAISE(0x6281);
    const std::size_t length = static_cast<std::size_t>(file[kLengthAt]) << 8 | file[kLengthAt + 1];
    if (length > file.size() - kCertAt)
        LIBAPDU_RAISE(0x6281);
    return bytes(file.begin() + kCertAt, file.begin() + static_cast<std::ptrdiff_t>(kCertAt + length));
}

std::vector<path> CCryIdprotect::list(unsigned short)
{
    std::vector<path> paths;
    m_adapter.fs->select(kKeyFolder);
    for (unsigned short id : m_adapter.fs->list(1))
        if (isKeyObject(id))
            paths.push_back(cryutil::Below(kKeyFolder, id));
    m_adapter.fs->select(kCertFolder);
    for (unsigned short id : m_adapter.fs->list(1))
        if (isCertFile(id) && (id & 0x40))
            paths.push_back(cryutil::Below(kCertFolder, id));
    return paths;
}

void CCryIdprotect::select(path p)
{
    if (p.empty())
        LIBAPDU_RAISE(0x6A82);
    const unsigned short last = p.back();
    CCryptoInfo r = cryutil::ContainerRecord(p);

    if (isKeyObject(last)) {
        r.keyLength = 0;
        r.pinRef = PinExtractAccess(m_adapter.pin->pathUser());
        // The certificate is optional: what could not be read stays empty.
        try {
            m_adapter.fs->select(cryutil::Below(kCertFolder, certFileOfKey(last)));
            r.certificate = certificateOf(FileRead(m_adapter));
            r.modulus = extractPublicKeyFromCert(r.certificate);
        } catch (const IException&) {
        }
        const unsigned short keyFile = privateKeyFile(last);
        m_adapter.fs->select(cryutil::Below(kKeyFolder, keyFile));
        r.keyLength = m_adapter.fs->info().size;
        // The id is the low nibble of the file number minus one: file 0x44 gives 3.
        r.objectId = bytes{static_cast<unsigned char>((keyFile - 1) & 0x0F)};
        // Only the size matters here; a non-empty private key is what lets checkDecrypt accept
        // this container.
        r.privateKey.assign(r.keyLength, 0);
    } else if (isCertFile(last)) {
        r.pinRef = 0;
        m_adapter.fs->select(p);
        r.certificate = certificateOf(FileRead(m_adapter));
        r.modulus = extractPublicKeyFromCert(r.certificate);
        // A standalone certificate has no private key, so its size comes from the modulus; any
        // failed read here propagates.
        r.keyLength = static_cast<unsigned short>(r.modulus.size());
    } else {
        LIBAPDU_RAISE(0x6A82);
    }
    m_selected = r;
}

bytes CCryIdprotect::decrypt(const bytes& in)
{
    checkDecrypt(in);
    const std::size_t n = in.size();
    if (n > kLongestDatum)
        LIBAPDU_RAISE(0x6281);

    // 82, the length in long form, the datum.
    bytes wrapper{0x82};
    // n = 128 gives 82 81 80 and Lc 131; n = 300 gives 82 82 01 2C and Lc 304, sent as 00 01 30
    // after the header.
    if (n <= 0xFF) {
        wrapper.insert(wrapper.end(), {0x81, static_cast<unsigned char>(n)});
    } else {
        wrapper.insert(wrapper.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    }
    const std::size_t lc = wrapper.size() + n;
    bytes command{0x00, 0x2A, 0x80, 0x0C, 0x00, static_cast<unsigned char>(lc >> 8), static_cast<unsigned char>(lc)};
    command.reserve(command.size() + lc + 2);
    command.insert(command.end(), wrapper.begin(), wrapper.end());
    command.insert(command.end(), in.begin(), in.end());
    command.push_back(0x00);   // Le, extended
    command.push_back(0x00);

    SecretBytes answer(bytes(kDecipherCapacity + 2, 0));
    m_applet->pack()->chain(command, answer.get());
    IAppError* mapper = m_applet->error();
    mapper->raiseSW(mapper->extractSW(answer.get()));

    // The result is the value of the first element 80; an answer without
    // it, or malformed on the way, is the card's fault, told as such.
    const CBERTLV root =
        CBERTLV::root(answer.get().data(), static_cast<std::uint32_t>(answer.get().size() - 2));
    CBERTLV result;
    if (root.find(kResultTag, nullptr, result) != CBERTLV::found)
        LIBAPDU_RAISE(0x6281);
    return result.copy();
}

}  // namespace libapdu
