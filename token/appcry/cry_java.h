// Key containers of the Java and Joker applets: certificate folders 1xxx and
// key folders 3xxx below 3F00/6666/5000/0220, the key's size from the card,
// decipher on the card (under secure messaging in FIPS mode). The twins
// differ only in two instruction bytes.
#ifndef LIBAPDU_CRY_JAVA_H
#define LIBAPDU_CRY_JAVA_H

#include "appcry/cry_common.h"

namespace libapdu {

class LIBAPDU_EXPORT CJavaFinderFamily : public CCryFinder, public IAPDUDefinitions {
public:
    explicit CJavaFinderFamily(CAdapter adapter);
    ~CJavaFinderFamily() override;
    void getcerts() override;
    void getkeys() override;

    // Fields of an attribute record: a length byte, then the value. A
    // record shorter than its first field raises 0x6281.
    static unsigned valid_field(const bytes& record);
    static void skip_field(bytes& record);
    static void get_field(bytes& record);

private:
    std::vector<unsigned short> folders();

    CAdapter m_adapter;
};

class LIBAPDU_EXPORT CJavaFinder : public CJavaFinderFamily {
public:
    explicit CJavaFinder(CAdapter adapter);
    ~CJavaFinder() override;
};

class LIBAPDU_EXPORT CJokerFinder : public CJavaFinderFamily {
public:
    explicit CJokerFinder(CAdapter adapter);
    ~CJokerFinder() override;
};

// Instruction bytes of one family's key commands.
struct JavaCryCodes {
    unsigned char keyInfo;    // 80 xx 00 31 03 10 01 1A 00
    unsigned char decipher;   // 80 xx 03 31
    std::unique_ptr<CCryFinder> (*finder)(CAdapter adapter);
};

class LIBAPDU_EXPORT CCryJavaFamily : public CCryCached {
public:
    CCryJavaFamily(IApplet* applet, const JavaCryCodes& codes);
    ~CCryJavaFamily() override;

    void select(path p) override;
    std::vector<path> list(unsigned short provider) override;
    bytes decrypt(const bytes& in) override;

    // Reads the containers from the card at the first select or list.
    void init();

private:
    const JavaCryCodes& m_codes;
};

class LIBAPDU_EXPORT CCryJava : public CCryJavaFamily {
public:
    explicit CCryJava(IApplet* applet);
    ~CCryJava() override;
};

class LIBAPDU_EXPORT CCryJoker : public CCryJavaFamily {
public:
    explicit CCryJoker(IApplet* applet);
    ~CCryJoker() override;
};

}  // namespace libapdu

#endif
