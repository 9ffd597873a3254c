// Label of the Gost applet: a data object reached with the applet's own
// command, in the locale's code page.
#ifndef LIBAPDU_LABEL_GOST_H
#define LIBAPDU_LABEL_GOST_H

#include "applabel/label_common.h"

namespace libapdu {

class LIBAPDU_EXPORT CLabelGost : public CLabelCommon {
public:
    explicit CLabelGost(IApplet* applet);
    ~CLabelGost() override;
    // The answer without its first byte, trailing spaces removed.
    bytes read() override;
    // Sent as it is; a label longer than the one-byte Lc holds raises 0x6B00
    // before anything is sent.
    void write(const bytes& label) override;
    unsigned char encoding() override;
};

}  // namespace libapdu

#endif
