// PIN of the Idprotect applet: PIN objects addressed by paths from the
// master file, challenge-response login, the PIN change under the secure
// messaging of the packaging facet.
#ifndef LIBAPDU_PIN_IDPROTECT_H
#define LIBAPDU_PIN_IDPROTECT_H

#include "apppin/pin_common.h"

namespace libapdu {

class LIBAPDU_EXPORT CPinIdprotect : public CPinCommon {
public:
    explicit CPinIdprotect(IApplet* applet);
    ~CPinIdprotect() override;
    void select(const path& p) override;
    void login(const bytes& pin) override;
    void change(const bytes& newPin) override;
    void logout() override;
    PinInfo info() override;
    unsigned char encoding() override;
    void NamesInitProc() override;

    // GET CHALLENGE: 8 bytes from the card.
    bytes challengeGet();

private:
    path m_current;
    unsigned short m_reference = 0;
    PinInfo m_info;
};

}  // namespace libapdu

#endif
