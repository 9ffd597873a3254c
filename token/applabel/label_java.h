// Labels of the Java and Joker applets: the file 3F00/6666/5000/0002, resized
// to the label before it is written, UTF-8. The twins differ only in the
// instruction bytes of the resize and the volatile update.
#ifndef LIBAPDU_LABEL_JAVA_H
#define LIBAPDU_LABEL_JAVA_H

#include "applabel/label_common.h"

namespace libapdu {

struct JavaLabelCodes {
    unsigned char resize;   // 80 xx 00 00 04 03 02 NH NL 00
};

class LIBAPDU_EXPORT CLabelJavaFamily : public CLabelCommon {
public:
    CLabelJavaFamily(IApplet* applet, const JavaLabelCodes& codes);
    ~CLabelJavaFamily() override;
    bytes read() override;
    // At most 32 bytes, else 0x6B00 before anything is sent.
    void write(const bytes& label) override;
    unsigned char encoding() override;

    // Announces the change with 16 fresh random bytes (the first one odd).
    void volatile_update();

private:
    const JavaLabelCodes& m_codes;
};

class LIBAPDU_EXPORT CLabelJava : public CLabelJavaFamily {
public:
    explicit CLabelJava(IApplet* applet);
    ~CLabelJava() override;
};

class LIBAPDU_EXPORT CLabelJoker : public CLabelJavaFamily {
public:
    explicit CLabelJoker(IApplet* applet);
    ~CLabelJoker() override;
};

}  // namespace libapdu

#endif
