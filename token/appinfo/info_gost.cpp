/*
 * Answers the information facet for the Gost applet from its 24-byte status record, which is read
 * anew on every call. Random bytes come from the applet's own command, whose count travels in two
 * bytes. The FIPS, color and total-memory answers are fixed.
 */
#include "appinfo/info_common.h"

#include "facet_common.h"

namespace libapdu {

namespace {

constexpr std::size_t kGostRecord = 24;

}  // namespace

CInfoGost::CInfoGost(IApplet* applet) : m_applet(applet) {}
CInfoGost::~CInfoGost() = default;

bytes CInfoGost::get_status()
{
    // StatusRecord is handed the offsets 5, 7 and 9, and memoryFree reads the number at offset 9.
    return StatusRecord(*m_applet, bytes{0x80, 0x15, 0x10, 0x00, 0x00}, kGostRecord, {5, 7, 9});
}

bytes CInfoGost::rnd(unsigned int n)
{
    // The count travels in two bytes.
    if (n > 0xFFFF)
        LIBAPDU_RAISE(0x6B00);
    // The count is sent high byte first, so n 300 sends 01 2C. An answer of any other length
    // raises 0x6281.
    const bytes data = Transmit(
        *m_applet,
        bytes{0x80, 0x14, 0x40, 0x00, 0x02, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n), 0x00},
        n);
    if (data.size() != n)
        LIBAPDU_RAISE(0x6281);
    return data;
}

bool CInfoGost::isFips()
{
    return false;
}

bytes CInfoGost::version(unsigned char)
{
    // Bytes 1 to 4 are the version; id takes bytes 16 to 23.
    const bytes r = get_status();
    return bytes(r.begin() + 1, r.begin() + 5);
}

bytes CInfoGost::id(unsigned char)
{
    const bytes r = get_status();
    return bytes(r.begin() + 16, r.begin() + 24);
}

unsigned char CInfoGost::color()
{
    return 255;
}

int CInfoGost::memoryFree()
{
    return HostNumber(get_status(), 9);
}

int CInfoGost::memoryTotal()
{
    return -1;
}

}  // namespace libapdu
