/*
 * Answers each item of the Idprotect applet with its own GET DATA command and checks the answer's
 * length. Random bytes come from GET CHALLENGE, at most 8 per command, and the FIPS and color
 * answers are fixed.
 */
#include "appinfo/info_common.h"

#include "facet_common.h"

namespace libapdu {

namespace {
constexpr unsigned int kChallengeChunk = 8;
}

CInfoIdprotect::CInfoIdprotect(IApplet* applet) : m_applet(applet) {}
CInfoIdprotect::~CInfoIdprotect() = default;

bytes CInfoIdprotect::rnd(unsigned int n)
{
    return CardRandom(*m_applet, 0x00, 0x84, kChallengeChunk, n);
}

bool CInfoIdprotect::isFips()
{
    return false;
}

bytes CInfoIdprotect::version(unsigned char)
{
    // The version must be exactly 4 bytes and the identifier exactly 8; any other length raises
    // 0x6281.
    const bytes data = Transmit(*m_applet, bytes{0x00, 0xCB, 0x00, 0x03, 0x00}, 254);
    if (data.size() != 4)
        LIBAPDU_RAISE(0x6281);
    return data;
}

bytes CInfoIdprotect::id(unsigned char)
{
    const bytes data = Transmit(*m_applet, bytes{0x80, 0xCB, 0x01, 0x14, 0x00}, 254);
    if (data.size() != 8)
        LIBAPDU_RAISE(0x6281);
    return data;
}

unsigned char CInfoIdprotect::color()
{
    return 255;
}

int CInfoIdprotect::memoryItem(unsigned char item)
{
    const bytes d = Transmit(*m_applet, bytes{0x80, 0xCB, 0x01, item, 0x00}, 254);
    // A memory figure comes in 4 or 2 bytes, high byte first: 00 01 00 00 gives 65536 and 12 34
    // gives 4660. Any other length raises 0x6281.
    if (d.size() == 4)
        return static_cast<int>(static_cast<unsigned int>(d[0]) << 24 | static_cast<unsigned int>(d[1]) << 16 |
                                static_cast<unsigned int>(d[2]) << 8 | d[3]);
    if (d.size() == 2)
        return d[0] << 8 | d[1];
    LIBAPDU_RAISE(0x6281);
}

// Item 11 holds the free memory and item 10 the total.
int CInfoIdprotect::memoryFree()
{
    return memoryItem(0x11);
}

int CInfoIdprotect::memoryTotal()
{
    return memoryItem(0x10);
}

}  // namespace libapdu
