// Label of the T5 token: the file 3F00/8000/AAAA, made anew at the label's
// length, in the locale's code page.
#ifndef LIBAPDU_LABEL_T5_H
#define LIBAPDU_LABEL_T5_H

#include "applabel/label_common.h"

namespace libapdu {

class LIBAPDU_EXPORT CLabelT5 : public CLabelCommon {
public:
    explicit CLabelT5(IApplet* applet);
    ~CLabelT5() override;
    bytes read() override;
    // At most 32 bytes and no NUL, else 0x6B00 before anything is sent.
    void write(const bytes& label) override;
    unsigned char encoding() override;
};

}  // namespace libapdu

#endif
