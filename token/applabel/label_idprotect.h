// Label of the Idprotect applet: the file 3F00/3000/C000, always 32 bytes,
// padded with spaces, in the locale's code page (bytes 01 to 7F only).
#ifndef LIBAPDU_LABEL_IDPROTECT_H
#define LIBAPDU_LABEL_IDPROTECT_H

#include "applabel/label_common.h"

namespace libapdu {

class LIBAPDU_EXPORT CLabelIdprotect : public CLabelCommon {
public:
    explicit CLabelIdprotect(IApplet* applet);
    ~CLabelIdprotect() override;
    // The 32 bytes, trailing spaces and NULs removed.
    bytes read() override;
    // At most 32 bytes of 01 to 7F, else 0x6B00 before anything is sent.
    void write(const bytes& label) override;
    unsigned char encoding() override;
};

}  // namespace libapdu

#endif
