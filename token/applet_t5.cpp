// T5 family: status words and facet choice by token model; the token needs
// no selection.
#include "libapdu.internal"

#include "appfs/fs_t5.h"
#include "applabel/label_t5.h"
#include "appinfo/info_t5.h"
#include "apppin/pin_t5.h"

namespace libapdu {

CErrorT5::~CErrorT5() = default;

// The last byte is SW1 and the one before it is SW2. For example, an answer ending 0x00, 0x90
// gives 0x9000. Fewer than two bytes gives 0.
unsigned short CErrorT5::extractSW(const bytes& response)
{
    const std::size_t n = response.size();
    if (n < 2)
        return 0;
    return static_cast<unsigned short>(response[n - 1] << 8 | response[n - 2]);
}

void CErrorT5::raiseSW(unsigned short sw)
{
    IAppError::raiseSW(VikartStatus(sw));
}

CAppletT5::CAppletT5(ISender* s)
{
    sender = s;
    // The model is checked from the ATR before any facet is created. No selection or init follows.
    if (TTokenType::fromAtr(sender->atr()) != &TTokenType::TQuorrinT5)
        LIBAPDU_RAISE(0xFACE);
    m_error.reset(new CErrorT5);
    m_fs.reset(new CFST5(this));
    m_info.reset(new CInfoT5(this));
    m_pin.reset(new CPinT5(this));
    m_label.reset(new CLabelT5(this));
    AdaptFacets(*this);
}

CAppletT5::~CAppletT5() = default;

}  // namespace libapdu
