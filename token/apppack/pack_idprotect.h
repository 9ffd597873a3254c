// Packaging of the Idprotect applet: command chaining with the answers
// collected through GET RESPONSE, and secure messaging in a fresh
// Diffie-Hellman session per command. The key store is not used.
#ifndef LIBAPDU_PACK_IDPROTECT_H
#define LIBAPDU_PACK_IDPROTECT_H

#include "apppack/pack_common.h"

namespace libapdu {

class LIBAPDU_EXPORT CPackIdprotect : public CPackCommon {
public:
    explicit CPackIdprotect(IApplet* applet);
    ~CPackIdprotect() override;
    // `response`: SW1 SW2 of the card's answer to the wrapped command.
    void sm(const bytes& command, bytes& response) override;
    // `response`: the data of every answer in order, then the last status word.
    void chain(const bytes& command, bytes& response) override;

    // Bounds of one chained exchange: GET RESPONSE rounds and data bytes
    // collected. Past them the answer is refused (0x6281).
    static constexpr unsigned kMaxRounds = 256;
    static constexpr std::size_t kMaxResponse = 0x10000;
};

}  // namespace libapdu

#endif
