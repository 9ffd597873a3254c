// Zul and Zul4 family: status words, facet choice by token model, selection.
#include "libapdu.internal"

#include "appcry/cry_zul.h"
#include "appfs/fs_zul.h"
#include "applabel/label_zul.h"
#include "appinfo/info_zul.h"
#include "apppack/pack_zul.h"
#include "apppin/pin_zul.h"

namespace libapdu {

CErrorZul::~CErrorZul() = default;

void CErrorZul::raiseSW(unsigned short sw)
{
    IAppError::raiseSW(VikartStatus(sw));
}

CAppletZul::CAppletZul(ISender* s)
{
    sender = s;
    // The 16 and 32 models get the Zul file system and PIN facets, the 46 pair gets the Zul4 ones,
    // and any other model is refused with 0xFACE.
    const TTokenType* model = TTokenType::fromAtr(sender->atr());
    if (model == &TTokenType::TQuorrinZul16 || model == &TTokenType::TQuorrinZul32) {
        m_error.reset(new CErrorZul);
        m_fs.reset(new CFSZul(this));
        m_pin.reset(new CPinZul(this));
        m_info.reset(new CInfoZul(this));
        m_label.reset(new CLabelZul(this));
        m_pack.reset(new CPackZul(this));
        m_crypto.reset(new CCryZul(this));
        AdaptFacets(*this);
        init();
    } else if (model == &TTokenType::TQuorrinZul46 || model == &TTokenType::TQuorrinZul46b) {
        m_error.reset(new CErrorZul);
        m_fs.reset(new CFSZul4(this));
        m_pin.reset(new CPinZul4(this));
        m_info.reset(new CInfoZul(this));
        m_label.reset(new CLabelZul(this));
        m_pack.reset(new CPackZul(this));
        AdaptFacets(*this);
        init();
        // The key-container facet follows the FIPS state.
        if (info()->isFips())
            m_crypto.reset(new CCryZul4Fips(this));
        else
            m_crypto.reset(new CCryZul4(this));
        // The second call adapts the crypto facet, which can only be chosen after init has fixed
        // the FIPS state.
        AdaptFacets(*this);
    } else {
        LIBAPDU_RAISE(0xFACE);
    }
}

CAppletZul::~CAppletZul() = default;

void CAppletZul::init()
{
    // The query runs inside 3F00/6666, and the selection returns to 3F00 afterwards.
    fs()->select(path{0x3F00, 0x6666});
    // The buffer has room for 256 data bytes plus the two status bytes.
    bytes response(256 + 2, 0);
    sender->send(bytes{0x00, 0xCA, 0x01, 0x83, 0x00}, response);
    // A failing status word throws before the response is inspected or the selection is restored.
    error()->raiseSW(error()->extractSW(response));
    fs()->select(path{0x3F00});
    // A first data byte of 0x10 triggers one further proprietary command, whose answer carries
    // only the status word.
    if (response.size() > 2 && response[0] == 0x10) {
        bytes status(2, 0);
        sender->send(bytes{0x80, 0x10, 0x00, 0x00}, status);
        error()->raiseSW(error()->extractSW(status));
    }
    // The information facet fixes its FIPS state now.
    (void)info()->isFips();
}

}  // namespace libapdu
