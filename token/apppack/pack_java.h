// Secure messaging of the Java and Joker applets: the command data
// encrypted, the command MACed over a fresh card challenge, the answer
// MAC-checked and decrypted. Keys 1 to 4 of the key store.
#ifndef LIBAPDU_PACK_JAVA_H
#define LIBAPDU_PACK_JAVA_H

#include "apppack/pack_common.h"

namespace libapdu {

class LIBAPDU_EXPORT CPackJavaFamily : public CPackCommon {
public:
    CPackJavaFamily(IApplet* applet, unsigned char challengeIns);
    ~CPackJavaFamily() override;
    void sm(const bytes& command, bytes& response) override;
    void chain(const bytes& command, bytes& response) override;

    // 8 bytes from the card for the next wrapped command.
    bytes challengeGet();

private:
    unsigned char m_challengeIns;
};

class LIBAPDU_EXPORT CPackJava : public CPackJavaFamily {
public:
    explicit CPackJava(IApplet* applet);
    ~CPackJava() override;
};

class LIBAPDU_EXPORT CPackJoker : public CPackJavaFamily {
public:
    explicit CPackJoker(IApplet* applet);
    ~CPackJoker() override;
};

}  // namespace libapdu

#endif
