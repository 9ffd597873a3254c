// CryptoPro family: selection only; the base status-word table.
#include "libapdu.internal"

#include <iterator>

namespace libapdu {

namespace {
const unsigned char kAid[] = {0xA0, 0x00, 0x00, 0x04, 0x48, 0x01, 0x02, 0x01, 0x02, 0x02};
}

// Only the error mapper is created; the family has no other facets.
CAppletCryptoPro::CAppletCryptoPro(ISender* s)
{
    sender = s;
    // Any library error, from setup or from selection, becomes 0xFACE.
    try {
        m_error.reset(new IAppError);
        init();
    } catch (const IException&) {
        LIBAPDU_RAISE(0xFACE);
    }
}

CAppletCryptoPro::~CAppletCryptoPro() = default;

void CAppletCryptoPro::init()
{
    SelectByAid(*this, bytes(std::begin(kAid), std::end(kAid)));
}

}  // namespace libapdu
