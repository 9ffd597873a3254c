// DataStore family: status words and applet selection.
#include "libapdu.internal"

#include "appfs/fs_datastore.h"
#include "appinfo/info_common.h"
#include "apppin/pin_common.h"

#include <iterator>

namespace libapdu {

CErrorDataStore::~CErrorDataStore() = default;

// Proprietary 67xx codes are folded into standard status words before the base class raises. Every
// other word, 9000 included, passes unchanged.
void CErrorDataStore::raiseSW(unsigned short sw)
{
    switch (sw) {
    // For example, 0x6701 is raised as 0x6A82.
    case 0x6701:
        sw = 0x6A82;
        break;
    case 0x6702:
    case 0x6F00:
        sw = 0x6400;
        break;
    case 0x6703:
    case 0x6705:
    case 0x6707:
        sw = 0x6300;
        break;
    case 0x6704:
    case 0x6706:
        sw = 0x6983;
        break;
    case 0x6708:
        sw = 0x6A89;
        break;
    case 0x6709:
        sw = 0x6900;
        break;
    case 0x670A:
    case 0x670B:
        sw = 0x6B00;
        break;
    default:
        break;
    }
    IAppError::raiseSW(sw);
}

namespace {
const unsigned char kAid[] = {0xA0, 0x00, 0x00, 0x04, 0x48, 0x00, 0x03, 0x01};
}

CAppletDataStore::CAppletDataStore(ISender* s)
{
    sender = s;
    // No label, packaging or crypto facet is created, and AdaptFacets is not called for this
    // family.
    m_error.reset(new CErrorDataStore);
    m_info.reset(new CInfoDataStore(this));
    m_pin.reset(new CPinDataStore(this));
    m_fs.reset(new CFSDataStore(this));
    init();
}

CAppletDataStore::~CAppletDataStore() = default;

void CAppletDataStore::init()
{
    // A refused selection only means the card lacks the family.
    try {
        SelectByAid(*this, bytes(std::begin(kAid), std::end(kAid)));
    } catch (const IException&) {
        LIBAPDU_RAISE(0xFACE);
    }
}

}  // namespace libapdu
