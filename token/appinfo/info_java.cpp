/*
 * Answers the information facet for the Java and Joker applets, which share every step and differ
 * only in the class and instruction bytes of GET DATA and of the random command. It also answers
 * for the JavaManager, which gives only its identifier and version. Items come back as TLV lists
 * searched by tag, and a missing tag raises 0x6281. The FIPS answer reads a flag file once and
 * keeps the result in m_fips.
 */
#include "appinfo/info_java.h"

#include "facet_common.h"

namespace libapdu {

namespace {

// Each table gives CLA and INS for GET DATA, then CLA and INS for the random command.
const JavaInfoCodes kJavaCodes = {{0x00, 0xCA}, {0x80, 0x17}};
const JavaInfoCodes kJokerCodes = {{0x80, 0x02}, {0x80, 0x12}};

constexpr unsigned int kRandomChunk = 32;
constexpr unsigned short kFipsFlagFile = 0x000A;

// The element `tag` of an answer or of an element's value; an answer
// without it is malformed.
template <typename List>
tlv::Element require(const List& list, unsigned char tag)
{
    tlv::Element e;
    if (!tlv::Find(list, tag, e))
        LIBAPDU_RAISE(0x6281);
    return e;
}

}  // namespace

CInfoJavaFamily::CInfoJavaFamily(IApplet* applet, const JavaInfoCodes& codes)
    : m_applet(applet), m_codes(codes)
{
}

CInfoJavaFamily::~CInfoJavaFamily() = default;

// P1 is 01 and P2 is the item, and the callers look for the item under the same tag in the answer.
bytes CInfoJavaFamily::getData(unsigned char item)
{
    return Transmit(*m_applet, bytes{m_codes.getData[0], m_codes.getData[1], 0x01, item, 0x00}, 254);
}

bytes CInfoJavaFamily::rnd(unsigned int n)
{
    return CardRandom(*m_applet, m_codes.random[0], m_codes.random[1], kRandomChunk, n);
}

bool CInfoJavaFamily::isFips()
{
    // m_fips starts at 16, so only the first call reads the file; the cached 255 or 0 then answers
    // every later call.
    if (m_fips == 255 || m_fips == 0)
        return m_fips == 255;
    try {
        IAppFS* fs = m_applet->fs();
        fs->select(path{kFipsFlagFile});
        bytes flag(2, 0);
        // A non-zero second byte of the flag file means FIPS. Any library error counts as not FIPS
        // and is cached as well. Afterwards the file system is left with the flag file selected.
        fs->read(flag, 0);
        m_fips = flag[1] != 0 ? 255 : 0;
    } catch (const IException&) {
        m_fips = 0;
    }
    return m_fips == 255;
}

bytes CInfoJavaFamily::version(unsigned char)
{
    return require(getData(0x11), 0x11).copy();
}

bytes CInfoJavaFamily::id(unsigned char)
{
    // The identifier and the color are elements 01 and 05 nested inside element 07 of the same
    // list.
    const bytes list = getData(0x07);
    return require(require(list, 0x07), 0x01).copy();
}

unsigned char CInfoJavaFamily::color()
{
    const bytes list = getData(0x07);
    // Only the low byte of tlv::Number's result is kept.
    return static_cast<unsigned char>(tlv::Number(require(require(list, 0x07), 0x05)));
}

int CInfoJavaFamily::memoryFree()
{
    return static_cast<int>(tlv::Number(require(getData(0x14), 0x14)));
}

int CInfoJavaFamily::memoryTotal()
{
    return static_cast<int>(tlv::Number(require(getData(0x13), 0x13)));
}

CInfoJava::CInfoJava(IApplet* applet) : CInfoJavaFamily(applet, kJavaCodes) {}
CInfoJava::~CInfoJava() = default;

CInfoJoker::CInfoJoker(IApplet* applet) : CInfoJavaFamily(applet, kJokerCodes) {}
CInfoJoker::~CInfoJoker() = default;

CInfoJavaManager::CInfoJavaManager(IApplet* applet) : m_applet(applet) {}
CInfoJavaManager::~CInfoJavaManager() = default;

bytes CInfoJavaManager::id(unsigned char)
{
    // The value of tag 46 in the card manager's answer is the identifier.
    return require(Transmit(*m_applet, bytes{0x80, 0xCA, 0x00, 0x46, 0x00}, 254), 0x46).copy();
}

bytes CInfoJavaManager::version(unsigned char)
{
    // The life-cycle data follow the tag 9F 7F and a length byte; the version
    // is its bytes 9 and 8, which must be in the answer's data.
    const bytes data = Transmit(*m_applet, bytes{0x80, 0xCA, 0x9F, 0x7F, 0x00}, 254);
    if (data.size() < 13)
        LIBAPDU_RAISE(0x6281);
    return bytes{data[12], data[11]};
}

}  // namespace libapdu
