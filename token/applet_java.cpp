// Java, Joker and JavaManager families: status words and applet selection.
#include "libapdu.internal"

#include "appcry/cry_java.h"
#include "appfs/fs_java.h"
#include "applabel/label_java.h"
#include "appinfo/info_java.h"
#include "apppack/pack_java.h"
#include "apppin/pin_java.h"

#include <iterator>

namespace libapdu {

namespace {

// The Java and Joker applets share their proprietary 67xx codes.
unsigned short javaTable(unsigned short sw)
{
    // Only words with high byte 0x67 are remapped; all others are returned untouched.
    if (sw >> 8 != 0x67)
        return sw;
    const unsigned lo = sw & 0xFF;
    switch (lo) {
    case 0x01:
        return 0x6283;
    case 0x03:
        return 0x6A89;
    case 0x04:
    case 0x06:
    case 0x08:
    case 0x09:
    case 0x21:
    case 0x23:
    case 0x25:
    case 0x31:
        return 0x6B00;
    case 0x05:
        return 0x6300;
    case 0x07:
    case 0x34:
        return 0x6A82;
    case 0x35:
        return 0x6400;
    case 0x36:
        return 0x6900;
    default:
        break;
    }
    // Remaining low bytes in the listed ranges collapse to 0x6F00. For example, 0x6715 lies in
    // 0x10 to 0x20 and becomes 0x6F00.
    if (lo == 0x02 || (lo >= 0x10 && lo <= 0x20) || lo == 0x22 || lo == 0x24 ||
        (lo >= 0x26 && lo <= 0x30) || lo == 0x32 || lo == 0x33 || lo >= 0x37)
        return 0x6F00;
    // These are 0x6700 and 0x670A to 0x670F, the only 67xx words that survive unchanged.
    return sw;   // 6700, 670A-670F
}

const unsigned char kJavaAid[] = {0xA0, 0x00, 0x00, 0x03, 0x12, 0x02, 0x02};
const unsigned char kJokerAid[] = {0xA0, 0x00, 0x00, 0x04, 0x48, 0x00, 0x04, 0x01};
const unsigned char kManagerAid[] = {0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00};

}  // namespace

CErrorJava::~CErrorJava() = default;

void CErrorJava::raiseSW(unsigned short sw)
{
    // The Java and Joker mappers are identical; they differ only in type.
    IAppError::raiseSW(javaTable(sw));
}

CErrorJoker::~CErrorJoker() = default;

void CErrorJoker::raiseSW(unsigned short sw)
{
    IAppError::raiseSW(javaTable(sw));
}

// Facets are built and adapted before init, because init queries the information facet after
// selecting.
CAppletJava::CAppletJava(ISender* s)
{
    sender = s;
    m_error.reset(new CErrorJava);
    m_fs.reset(new CFSJava(this));
    m_pin.reset(new CPinJava(this));
    m_info.reset(new CInfoJava(this));
    m_label.reset(new CLabelJava(this));
    m_pack.reset(new CPackJava(this));
    m_crypto.reset(new CCryJava(this));
    AdaptFacets(*this);
    init();
}

CAppletJava::~CAppletJava() = default;

void CAppletJava::init()
{
    // Unlike the Gost and DataStore families, a failed selection is not turned into 0xFACE; the
    // error propagates as raised.
    SelectByAid(*this, bytes(std::begin(kJavaAid), std::end(kJavaAid)));
    // The information facet fixes its FIPS state now.
    (void)info()->isFips();
}

CAppletJoker::CAppletJoker(ISender* s)
{
    sender = s;
    m_error.reset(new CErrorJoker);
    m_fs.reset(new CFSJoker(this));
    m_pin.reset(new CPinJoker(this));
    m_info.reset(new CInfoJoker(this));
    m_label.reset(new CLabelJoker(this));
    m_pack.reset(new CPackJoker(this));
    m_crypto.reset(new CCryJoker(this));
    AdaptFacets(*this);
    init();
}

CAppletJoker::~CAppletJoker() = default;

void CAppletJoker::init()
{
    SelectByAid(*this, bytes(std::begin(kJokerAid), std::end(kJokerAid)));
    (void)info()->isFips();
}

// The manager reuses the Java error mapper and creates only an information facet. It never calls
// AdaptFacets or queries the FIPS state.
CAppletJavaManager::CAppletJavaManager(ISender* s)
{
    sender = s;
    m_error.reset(new CErrorJava);
    m_info.reset(new CInfoJavaManager(this));
    init();
}

CAppletJavaManager::~CAppletJavaManager() = default;

void CAppletJavaManager::init()
{
    SelectByAid(*this, bytes(std::begin(kManagerAid), std::end(kManagerAid)));
}

}  // namespace libapdu
