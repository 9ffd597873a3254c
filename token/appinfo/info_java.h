// Information facets of the Java and Joker applets (GET DATA lists, the FIPS
// flag file, card random bytes) and of the JavaManager card manager.
#ifndef LIBAPDU_INFO_JAVA_H
#define LIBAPDU_INFO_JAVA_H

#include "appinfo/info_common.h"

namespace libapdu {

struct JavaInfoCodes {
    unsigned char getData[2];
    unsigned char random[2];
};

class LIBAPDU_EXPORT CInfoJavaFamily : public CInfoCommon {
public:
    CInfoJavaFamily(IApplet* applet, const JavaInfoCodes& codes);
    ~CInfoJavaFamily() override;
    bytes rnd(unsigned int n) override;
    bool isFips() override;
    bytes version(unsigned char selector) override;
    bytes id(unsigned char selector) override;
    unsigned char color() override;
    int memoryFree() override;
    int memoryTotal() override;

private:
    bytes getData(unsigned char item);

    IApplet* m_applet;
    unsigned short m_fips = 16;   // 16 unknown, 255 FIPS, 0 not FIPS
    const JavaInfoCodes& m_codes;
};

class LIBAPDU_EXPORT CInfoJava : public CInfoJavaFamily {
public:
    explicit CInfoJava(IApplet* applet);
    ~CInfoJava() override;
};

class LIBAPDU_EXPORT CInfoJoker : public CInfoJavaFamily {
public:
    explicit CInfoJoker(IApplet* applet);
    ~CInfoJoker() override;
};

// Only the identifier and the version; the rest is not supported.
class LIBAPDU_EXPORT CInfoJavaManager : public CInfoCommon {
public:
    explicit CInfoJavaManager(IApplet* applet);
    ~CInfoJavaManager() override;
    bytes version(unsigned char selector) override;
    bytes id(unsigned char selector) override;

private:
    IApplet* m_applet;
};

}  // namespace libapdu

#endif
