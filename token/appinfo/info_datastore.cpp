#include "appinfo/info_common.h"

#include "facet_common.h"

#include <cstring>

namespace libapdu {

namespace {

constexpr std::size_t kDataStoreRecord = 30;

// A 16-bit number of the record, stored high byte first, into host order.
void toHostOrder(bytes& record, std::size_t offset)
{
    const unsigned short v = static_cast<unsigned short>(record[offset] << 8 | record[offset + 1]);
    std::memcpy(record.data() + offset, &v, sizeof v);
}

unsigned short hostNumber(const bytes& record, std::size_t offset)
{
    unsigned short v;
    std::memcpy(&v, record.data() + offset, sizeof v);
    return v;
}

}  // namespace

CInfoDataStore::CInfoDataStore(IApplet* applet) : m_applet(applet) {}
CInfoDataStore::~CInfoDataStore() = default;

bytes CInfoDataStore::get_status()
{
    bytes data = Transmit(*m_applet, bytes{0x80, 0x30, 0x30, 0x00, 0x1E}, 256);
    if (data.size() < kDataStoreRecord)
        LIBAPDU_RAISE(0x6281);
    data.resize(kDataStoreRecord);
    toHostOrder(data, 3);
    toHostOrder(data, 5);
    return data;
}

bytes CInfoDataStore::rnd(unsigned int)
{
    LIBAPDU_RAISE(0xFACE);
}

bool CInfoDataStore::isFips()
{
    return false;
}

bytes CInfoDataStore::version(unsigned char)
{
    const bytes r = get_status();
    return bytes(r.begin(), r.begin() + 3);
}

bytes CInfoDataStore::id(unsigned char)
{
    const bytes r = get_status();
    return bytes(r.begin() + 22, r.begin() + 30);
}

unsigned char CInfoDataStore::color()
{
    return 255;
}

int CInfoDataStore::memoryFree()
{
    return hostNumber(get_status(), 5);
}

int CInfoDataStore::memoryTotal()
{
    return -1;
}

}  // namespace libapdu
