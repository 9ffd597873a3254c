// Secure messaging of the Zul applet: command data encrypted in a data
// object 87, the expected length in 97, a retail MAC in 8E; the answer's MAC
// checked and its 87 decrypted. Key 3 encrypts, key 1 MACs.
#ifndef LIBAPDU_PACK_ZUL_H
#define LIBAPDU_PACK_ZUL_H

#include "apppack/pack_common.h"

namespace libapdu {

class LIBAPDU_EXPORT CPackZul : public CPackCommon {
public:
    explicit CPackZul(IApplet* applet);
    ~CPackZul() override;
    void sm(const bytes& command, bytes& response) override;
    void chain(const bytes& command, bytes& response) override;
};

}  // namespace libapdu

#endif
