// PIN facet of the T5 token: one PIN, sent in plain with a length prefix.
#ifndef LIBAPDU_PIN_T5_H
#define LIBAPDU_PIN_T5_H

#include "apppin/pin_common.h"

namespace libapdu {

class LIBAPDU_EXPORT CPinT5 : public CPinCommon {
public:
    explicit CPinT5(IApplet* applet);
    ~CPinT5() override;
    void select(const path& p) override;
    void login(const bytes& pin) override;
    void change(const bytes& newPin) override;
    void logout() override;
    PinInfo info() override;
    unsigned char encoding() override;
    void NamesInitProc() override;
};

}  // namespace libapdu

#endif
