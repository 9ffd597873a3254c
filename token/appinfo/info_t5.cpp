/*
 * Reads every T5 answer from one configuration record, fetched anew on each call, whose numbers
 * are little-endian. The FIPS answer is fixed at false and rnd raises 0xFACE.
 */
#include "appinfo/info_t5.h"

#include "facet_common.h"

namespace libapdu {

namespace {

constexpr std::size_t kConfigRecord = 19;

}  // namespace

CInfoT5::CInfoT5(IApplet* applet) : m_applet(applet) {}
CInfoT5::~CInfoT5() = default;

bytes CInfoT5::config()
{
    const bytes data = Transmit(*m_applet, bytes{0x00, 0xDA, 0x00, 0x00, 0x01, 0x00, 0x00}, 256);
    // An answer shorter than 19 bytes raises 0x6281, so every fixed offset used below lies inside
    // the record.
    if (data.size() < kConfigRecord)
        LIBAPDU_RAISE(0x6281);
    return data;
}

bytes CInfoT5::id(unsigned char)
{
    const bytes c = config();
    return bytes(c.begin(), c.begin() + 4);
}

bytes CInfoT5::version(unsigned char)
{
    const bytes c = config();
    return bytes(c.begin() + 4, c.begin() + 6);
}

int CInfoT5::memoryTotal()
{
    const bytes c = config();
    // Low byte first: 00 04 at bytes 6 and 7 gives 1024.
    return c[6] | c[7] << 8;
}

int CInfoT5::memoryFree()
{
    const bytes c = config();
    // Free memory is read the same way, from bytes 16 and 17; byte 18 is returned as the color.
    return c[16] | c[17] << 8;
}

unsigned char CInfoT5::color()
{
    return config()[18];
}

bool CInfoT5::isFips()
{
    return false;
}

bytes CInfoT5::rnd(unsigned int)
{
    LIBAPDU_RAISE(0xFACE);
}

}  // namespace libapdu
