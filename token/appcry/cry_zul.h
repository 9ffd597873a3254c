// Key containers of the Zul applet. Outside FIPS mode: certificate files in
// 3F00/6666/1002, key files in two folders named by a container index text,
// key sizes from a table, the key chosen by a security environment and
// deciphered on the card. In FIPS mode (Zul4): per-container folders below
// 3F00/6666/5000/0220 with tag-length-value records, 1024-bit keys, decipher
// under the Zul secure messaging.
#ifndef LIBAPDU_CRY_ZUL_H
#define LIBAPDU_CRY_ZUL_H

#include "appcry/cry_common.h"

namespace libapdu {

class LIBAPDU_EXPORT CZul4Finder : public CCryFinder {
public:
    explicit CZul4Finder(CAdapter adapter);
    ~CZul4Finder() override;
    void getcerts() override;
    void getkeys() override;

private:
    // Keys of one key folder; false when the folder cannot be listed.
    bool keysOf(const path& folder, const bytes& index, const bytes& table, bool second);

    CAdapter m_adapter;
};

class LIBAPDU_EXPORT CCryZul : public CCryCached {
public:
    explicit CCryZul(IApplet* applet);
    ~CCryZul() override;

    void select(path p) override;
    std::vector<path> list(unsigned short provider) override;
    bytes decrypt(const bytes& in) override;

    // Reads the containers from the card at the first select or list.
    void init();

protected:
    CCryZul(IApplet* applet, CProviderInfo provider);
};

class LIBAPDU_EXPORT CCryZul4 : public CCryZul {
public:
    explicit CCryZul4(IApplet* applet);
    ~CCryZul4() override;
};

class LIBAPDU_EXPORT CZul4FipsFinder : public CCryFinder {
public:
    explicit CZul4FipsFinder(CAdapter adapter);
    ~CZul4FipsFinder() override;
    void getcerts() override;
    void getkeys() override;

    // Fields of an attribute record: a tag byte, a length byte, the value.
    // A record shorter than its first field raises 0x6281.
    static unsigned valid_field(const bytes& record);
    static void skip_field(bytes& record);
    static void get_field(bytes& record);

private:
    std::vector<unsigned short> folders();

    CAdapter m_adapter;
};

class LIBAPDU_EXPORT CCryZul4Fips : public CCryCached {
public:
    explicit CCryZul4Fips(IApplet* applet);
    ~CCryZul4Fips() override;

    void select(path p) override;
    std::vector<path> list(unsigned short provider) override;
    bytes decrypt(const bytes& in) override;

    void init();
};

// The Zul decipher command for `in`: the short form up to 254 bytes, the
// extended form (Le 04 00) from 255 bytes up, where Lc no longer fits a byte.
LIBAPDU_EXPORT bytes ZulDecipherCommand(const bytes& in);

}  // namespace libapdu

#endif
