#include "appcry/cry_java.h"

#include "facet_common.h"

#include <iterator>

namespace libapdu {

namespace {

const path kRoot = {0x3F00, 0x6666, 0x5000, 0x0220};
// A length byte before each field's value.
constexpr std::size_t kFieldHead = 1;
// Both paths of a decipher answer hold at most the data and the status word.
constexpr std::size_t kDecipherCapacity = 1024;
// Tag, length and at least one more byte.
constexpr std::size_t kShortestElement = 3;

bool isKeyFolder(unsigned short id)
{
    return (id >> 12) == 0x3;
}

// The value of the third field: two skipped, the third taken; the same for
// a certificate's record and a key's behind its head.
bytes objectIdOf(bytes record)
{
    CJavaFinderFamily::skip_field(record);
    CJavaFinderFamily::skip_field(record);
    CJavaFinderFamily::get_field(record);
    return record;
}

const JavaCryCodes kJavaCodes = {0x07, 0x0C, &cryutil::MakeFinder<CJavaFinder>};
const JavaCryCodes kJokerCodes = {0x14, 0x19, &cryutil::MakeFinder<CJokerFinder>};

}  // namespace

CJavaFinderFamily::CJavaFinderFamily(CAdapter adapter) : m_adapter(adapter) {}

CJavaFinderFamily::~CJavaFinderFamily() = default;

unsigned CJavaFinderFamily::valid_field(const bytes& record)
{
    return cryutil::FieldSize(record, kFieldHead);
}

void CJavaFinderFamily::skip_field(bytes& record)
{
    cryutil::SkipField(record, kFieldHead);
}

void CJavaFinderFamily::get_field(bytes& record)
{
    cryutil::TakeField(record, kFieldHead);
}

std::vector<unsigned short> CJavaFinderFamily::folders()
{
    return cryutil::ContainerFolders(m_adapter, kRoot);
}

void CJavaFinderFamily::getcerts()
{
    cryutil::FolderCertificates(m_adapter, kRoot, folders(), &objectIdOf, certificates);
}

void CJavaFinderFamily::getkeys()
{
    // The key's size comes from the card at its select.
    cryutil::FolderKeys(m_adapter, kRoot, folders(), 0, &objectIdOf, keys);
}

CJavaFinder::CJavaFinder(CAdapter adapter) : CJavaFinderFamily(adapter) {}
CJavaFinder::~CJavaFinder() = default;

CJokerFinder::CJokerFinder(CAdapter adapter) : CJavaFinderFamily(adapter) {}
CJokerFinder::~CJokerFinder() = default;

CCryJavaFamily::CCryJavaFamily(IApplet* applet, const JavaCryCodes& codes)
    : CCryCached(applet, cryutil::RsaProvider({128, 256})), m_codes(codes)
{
}

CCryJavaFamily::~CCryJavaFamily() = default;

void CCryJavaFamily::init()
{
    load(m_codes.finder);
}

std::vector<path> CCryJavaFamily::list(unsigned short provider)
{
    init();
    return CCryCached::list(provider);
}

void CCryJavaFamily::select(path p)
{
    init();
    lookup(p);
    if (!isKeyFolder(p.back()))
        return;   // a certificate without key: nothing to ask the card

    m_applet->fs()->select(p);
    const bytes command = {0x80, m_codes.keyInfo, 0x00, 0x31, 0x03, 0x10, 0x01, 0x1A, 0x00};
    const bytes answer = SendCommand(*m_applet, command, 256);
    IAppError* mapper = m_applet->error();
    mapper->raiseSW(mapper->extractSW(answer));
    // 1A len kind size ..., then the status word.
    if (answer.size() < 7)
        LIBAPDU_RAISE(0x6281);
    if (answer[2] != 0x05)
        LIBAPDU_RAISE(0x6283);
    m_selected.keyLength = (answer[3] & 0x04) ? 256 : 128;
    m_selected.privateKey.assign(m_selected.keyLength, 0);
}

bytes CCryJavaFamily::decrypt(const bytes& in)
{
    checkDecrypt(in);
    const std::size_t n = in.size();
    const std::size_t lc = n + 4;
    const unsigned char head[] = {0x80, m_codes.decipher, 0x03, 0x31, 0x00, static_cast<unsigned char>(lc >> 8),
                                  static_cast<unsigned char>(lc), 0x10, 0xFF, static_cast<unsigned char>(n >> 8),
                                  static_cast<unsigned char>(n)};
    bytes command(std::begin(head), std::end(head));
    command.reserve(sizeof head + n + 2);
    command.insert(command.end(), in.begin(), in.end());
    command.push_back(0x04);   // Le 1024, extended
    command.push_back(0x00);

    SecretBytes answer(bytes(kDecipherCapacity + 2, 0));
    if (m_applet->info()->isFips()) {
        m_applet->pack()->sm(command, answer.get());
    } else {
        if (!m_applet->sender)
            LIBAPDU_RAISE(0xFACE);
        m_applet->sender->send(command, answer.get());
    }
    IAppError* mapper = m_applet->error();
    mapper->raiseSW(mapper->extractSW(answer.get()));
    answer.get().resize(answer.get().size() - 2);

    // The result is the value of the first element 10; every length the
    // card gives is bounded by the answer. No RSA decipher gives an empty
    // block: a closing 10 00 is too short to be looked at, and an empty
    // element anywhere is a lie.
    tlv::Element result;
    if (!tlv::Find(answer.get(), 0x10, result, kShortestElement) || result.length == 0)
        LIBAPDU_RAISE(0x6281);
    return result.copy();
}

CCryJava::CCryJava(IApplet* applet) : CCryJavaFamily(applet, kJavaCodes) {}
CCryJava::~CCryJava() = default;

CCryJoker::CCryJoker(IApplet* applet) : CCryJavaFamily(applet, kJokerCodes) {}
CCryJoker::~CCryJoker() = default;

}  // namespace libapdu
