#include "appinfo/info_common.h"

#include "facet_common.h"

#include <cstring>

namespace libapdu {

namespace {

constexpr std::size_t kGostRecord = 24;

void toHostOrder(bytes& record, std::size_t offset)
{
    const unsigned short v = static_cast<unsigned short>(record[offset] << 8 | record[offset + 1]);
    std::memcpy(record.data() + offset, &v, sizeof v);
}

}  // namespace

CInfoGost::CInfoGost(IApplet* applet) : m_applet(applet) {}
CInfoGost::~CInfoGost() = default;

bytes CInfoGost::get_status()
{
    bytes data = Transmit(*m_applet, bytes{0x80, 0x15, 0x10, 0x00, 0x00}, 256);
    if (data.size() < kGostRecord)
        LIBAPDU_RAISE(0x6281);
    data.resize(kGostRecord);
    toHostOrder(data, 5);
    toHostOrder(data, 7);
    toHostOrder(data, 9);
    return data;
}

bytes CInfoGost::rnd(unsigned int n)
{
    // The count travels in two bytes.
    if (n > 0xFFFF)
        LIBAPDU_RAISE(0x6B00);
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
    const bytes r = get_status();
    unsigned short v;
    std::memcpy(&v, r.data() + 9, sizeof v);
    return v;
}

int CInfoGost::memoryTotal()
{
    return -1;
}

}  // namespace libapdu
