// PIN facet of the Gost applet: PINs sent in plain; the PIN of the last
// login is kept in the packaging key store, since a change carries the old
// PIN along with the new one.
#ifndef LIBAPDU_PIN_GOST_H
#define LIBAPDU_PIN_GOST_H

#include "apppin/pin_common.h"

namespace libapdu {

class LIBAPDU_EXPORT CPinGost : public CPinCommon {
public:
    explicit CPinGost(IApplet* applet);
    ~CPinGost() override;
    void select(const path& p) override;
    void login(const bytes& pin) override;
    void change(const bytes& newPin) override;
    void logout() override;
    PinInfo info() override;
    unsigned char encoding() override;
    void NamesInitProc() override;

    // The 24-byte status record.
    bytes get_status();

private:
    void checkLength(const bytes& pin) const;

    unsigned short m_reference = 0;
    PinInfo m_info;
};

}  // namespace libapdu

#endif
