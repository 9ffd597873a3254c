/*
 * Answers the information facet for the DataStore applet, each call reading its 30-byte status
 * record anew. rnd raises 0xFACE, and the FIPS, color and total-memory answers are fixed values
 * that send nothing.
 */
#include "appinfo/info_common.h"

#include "facet_common.h"

namespace libapdu {

bytes ReadDataStoreStatus(IApplet& applet)
{
    // StatusRecord is handed the offsets 3 and 5, and memoryFree reads the number at offset 5.
    return StatusRecord(applet, bytes{0x80, 0x30, 0x30, 0x00, 0x1E}, 30, {3, 5});
}

CInfoDataStore::CInfoDataStore(IApplet* applet) : m_applet(applet) {}
CInfoDataStore::~CInfoDataStore() = default;

bytes CInfoDataStore::get_status()
{
    return ReadDataStoreStatus(*m_applet);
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
    // Bytes 0 to 2 of the record are returned as the version and bytes 22 to 29 as the identifier.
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
    return HostNumber(get_status(), 5);
}

int CInfoDataStore::memoryTotal()
{
    return -1;
}

}  // namespace libapdu
