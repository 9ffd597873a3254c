#include "appcry/cry_java.h"

#include "facet_common.h"

#include <iterator>

namespace libapdu {

namespace {

const path kRoot = {0x3F00, 0x6666, 0x5000, 0x0220};
constexpr unsigned short kCertFile = 0x0002;
constexpr unsigned short kAttrFile = 0x0001;
constexpr std::size_t kKeyRecordHead = 6;
// Both paths of a decipher answer hold at most the data and the status word.
constexpr std::size_t kDecipherCapacity = 1024;

path below(path p, unsigned short id)
{
    p.push_back(id);
    return p;
}

bool isCertFolder(unsigned short id)
{
    return (id >> 12) == 0x1;
}

bool isKeyFolder(unsigned short id)
{
    return (id >> 12) == 0x3;
}

// The value of the third field: two skipped, the third taken.
bytes objectIdOf(bytes record)
{
    CJavaFinderFamily::skip_field(record);
    CJavaFinderFamily::skip_field(record);
    CJavaFinderFamily::get_field(record);
    return record;
}

template <class Finder>
std::unique_ptr<CCryFinder> makeFinder(CAdapter adapter)
{
    return std::unique_ptr<CCryFinder>(new Finder(adapter));
}

const JavaCryCodes kJavaCodes = {0x07, 0x0C, &makeFinder<CJavaFinder>};
const JavaCryCodes kJokerCodes = {0x14, 0x19, &makeFinder<CJokerFinder>};

CProviderInfo javaProvider()
{
    CProviderInfo p;
    p.id = 0x1001;
    p.keySizes = {128, 256};
    p.usage = 3;
    return p;
}

}  // namespace

CJavaFinderFamily::CJavaFinderFamily(CAdapter adapter) : m_adapter(adapter) {}

CJavaFinderFamily::~CJavaFinderFamily() = default;

unsigned CJavaFinderFamily::valid_field(const bytes& record)
{
    if (record.empty() || record.size() < std::size_t(record[0]) + 1)
        LIBAPDU_RAISE(0x6281);
    return record[0] + 1u;
}

void CJavaFinderFamily::skip_field(bytes& record)
{
    const unsigned n = valid_field(record);
    record.erase(record.begin(), record.begin() + n);
}

void CJavaFinderFamily::get_field(bytes& record)
{
    const unsigned n = valid_field(record);
    record = bytes(record.begin() + 1, record.begin() + n);
}

std::vector<unsigned short> CJavaFinderFamily::folders()
{
    // Without a readable container root there is nothing to collect.
    try {
        m_adapter.fs->select(kRoot);
        return m_adapter.fs->list(2);
    } catch (const IException&) {
        return {};
    }
}

void CJavaFinderFamily::getcerts()
{
    for (unsigned short id : folders()) {
        if (!isCertFolder(id))
            continue;
        CCryptoInfo r;
        r.provider = 0x1001;
        r.pinRef = 0xFF;
        r.usage = 3;
        r.location = below(kRoot, id);
        try {
            m_adapter.fs->select(below(r.location, kCertFile));
            r.certificate = FileRead(m_adapter);
        } catch (const IException&) {
            continue;
        }
        try {
            m_adapter.fs->select(below(r.location, kAttrFile));
            r.objectId = objectIdOf(FileRead(m_adapter));
        } catch (const IException&) {
            r.objectId.clear();
        }
        certificates.push_back(r);
    }
}

void CJavaFinderFamily::getkeys()
{
    for (unsigned short id : folders()) {
        if (!isKeyFolder(id))
            continue;
        CCryptoInfo r;
        try {
            r.provider = 0x1001;
            r.usage = 3;
            r.keyLength = 0;
            r.pinRef = PinExtractAccess(m_adapter.pin->pathUser());
        } catch (const IException&) {
            continue;
        }
        r.location = below(kRoot, id);
        try {
            m_adapter.fs->select(below(r.location, kAttrFile));
            bytes record = FileRead(m_adapter);
            if (record.size() < kKeyRecordHead)
                LIBAPDU_RAISE(0x6281);
            record.erase(record.begin(), record.begin() + kKeyRecordHead);
            r.objectId = objectIdOf(record);
        } catch (const IException&) {
            r.objectId.clear();
        }
        keys.push_back(r);
    }
}

CJavaFinder::CJavaFinder(CAdapter adapter) : CJavaFinderFamily(adapter) {}
CJavaFinder::~CJavaFinder() = default;

CJokerFinder::CJokerFinder(CAdapter adapter) : CJavaFinderFamily(adapter) {}
CJokerFinder::~CJokerFinder() = default;

CCryJavaFamily::CCryJavaFamily(IApplet* applet, const JavaCryCodes& codes)
    : CCryCached(applet, javaProvider()), m_codes(codes)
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
    // card gives is bounded by the answer.
    tlv::Element result;
    if (!tlv::Find(answer.get(), 0x10, result))
        LIBAPDU_RAISE(0x6281);
    return result.copy();
}

CCryJava::CCryJava(IApplet* applet) : CCryJavaFamily(applet, kJavaCodes) {}
CCryJava::~CCryJava() = default;

CCryJoker::CCryJoker(IApplet* applet) : CCryJavaFamily(applet, kJokerCodes) {}
CCryJoker::~CCryJoker() = default;

}  // namespace libapdu
