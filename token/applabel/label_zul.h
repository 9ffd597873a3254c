// Label of the Zul applet: a UTF-8 label file beside a legacy one in the
// locale's code page (3F00/6666/1000/0005 and 0002), or the one file
// 3F00/6666/5000/0002 in FIPS mode, 32 bytes each, NUL padded.
#ifndef LIBAPDU_LABEL_ZUL_H
#define LIBAPDU_LABEL_ZUL_H

#include "applabel/label_common.h"

namespace libapdu {

class LIBAPDU_EXPORT CLabelZul : public CLabelCommon {
public:
    explicit CLabelZul(IApplet* applet);
    ~CLabelZul() override;
    // The UTF-8 file as it stands; without it the legacy file, converted.
    bytes read() override;
    // At most 32 bytes in either encoding, else 0x6B00 before anything is
    // sent.
    void write(const bytes& label) override;
    unsigned char encoding() override;

    // The file system's change stamp; never fails with a library code.
    void volatile_update();
};

}  // namespace libapdu

#endif
