// Gost family: status words and applet selection.
#include "libapdu.internal"

#include "appfs/fs_gost.h"
#include "appinfo/info_common.h"
#include "applabel/label_gost.h"
#include "apppack/pack_common.h"
#include "apppin/pin_gost.h"

#include <iterator>

namespace libapdu {

CErrorGost::~CErrorGost() = default;

void CErrorGost::raiseSW(unsigned short sw)
{
    // A high byte of 6D or 6E marks the applet's own code, carried in the low byte. For example,
    // 0x6E12 masks to 0x0012 and is raised as 0x6A82. A bare 0x0012 maps the same way.
    const unsigned hi = sw >> 8;
    if (hi == 0x6D || hi == 0x6E)
        sw &= 0x00FF;
    switch (sw) {
    case 0x0005:
    case 0x0030:
    case 0x0121:
        sw = 0x6F00;
        break;
    case 0x0006:
    case 0x0031:
        sw = 0x6400;
        break;
    case 0x0010:
    case 0x0101:
    case 0x0102:
    case 0x0104:
    case 0x0170:
        sw = 0x6900;
        break;
    case 0x0012:
    case 0x0060:
    case 0x0082:
        sw = 0x6A82;
        break;
    case 0x0013:
    case 0x0062:
    case 0x0063:
    case 0x0103:
        sw = 0x6B00;
        break;
    case 0x00A0:
    case 0x00A2:
        sw = 0x6300;
        break;
    case 0x00A4:
        sw = 0x6983;
        break;
    // An unlisted word is raised as it stands. A masked one stays masked, so 0x6D99 goes up as
    // 0x0099.
    default:
        break;
    }
    IAppError::raiseSW(sw);
}

namespace {
const unsigned char kAid[] = {0xA0, 0x00, 0x00, 0x04, 0x48, 0x01, 0x01, 0x01, 0x06, 0x02};
}

CAppletGost::CAppletGost(ISender* s)
{
    sender = s;
    m_error.reset(new CErrorGost);
    m_fs.reset(new CFSGost(this));
    m_pin.reset(new CPinGost(this));
    m_info.reset(new CInfoGost(this));
    m_label.reset(new CLabelGost(this));
    m_pack.reset(new CPackGost(this));
    // AdaptFacets runs only after all six facets exist, and selection follows it.
    AdaptFacets(*this);
    init();
}

CAppletGost::~CAppletGost() = default;

void CAppletGost::init()
{
    try {
        // A failed selection is reported as 0xFACE, not as the card's status word.
        SelectByAid(*this, bytes(std::begin(kAid), std::end(kAid)));
    } catch (const IException&) {
        LIBAPDU_RAISE(0xFACE);
    }
}

}  // namespace libapdu
