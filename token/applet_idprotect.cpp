// Idprotect family: status words, its facets and applet selection.
#include "libapdu.internal"

#include "appcry/cry_idprotect.h"
#include "appfs/fs_idprotect.h"
#include "applabel/label_idprotect.h"
#include "appinfo/info_common.h"
#include "apppack/pack_idprotect.h"
#include "apppin/pin_idprotect.h"

#include <iterator>

namespace libapdu {

CErrorIdprotect::~CErrorIdprotect() = default;

void CErrorIdprotect::raiseSW(unsigned short sw)
{
    if (sw == 0x6B00)
        sw = 0x6A84;
    IAppError::raiseSW(sw);
}

namespace {
const unsigned char kAid[] = {0xA0, 0x00, 0x00, 0x01, 0x64, 0x4C, 0x41, 0x53, 0x45, 0x52, 0x00, 0x01};
}

CAppletIdprotect::CAppletIdprotect(ISender* s)
{
    sender = s;
    m_error.reset(new CErrorIdprotect);
    m_fs.reset(new CFSIdprotect(this));
    m_pin.reset(new CPinIdprotect(this));
    m_info.reset(new CInfoIdprotect(this));
    m_label.reset(new CLabelIdprotect(this));
    m_pack.reset(new CPackIdprotect(this));
    m_crypto.reset(new CCryIdprotect(this));
    AdaptFacets(*this);
    init();
}

CAppletIdprotect::~CAppletIdprotect() = default;

void CAppletIdprotect::init()
{
    SelectByAid(*this, bytes(std::begin(kAid), std::end(kAid)));
    // The information facet fixes its FIPS state now; the answer itself is
    // not needed here.
    (void)info()->isFips();
}

}  // namespace libapdu
