// Information facet of the Zul applet: GET DATA items, files, the reader's
// control requests.
#ifndef LIBAPDU_INFO_ZUL_H
#define LIBAPDU_INFO_ZUL_H

#include "appinfo/info_common.h"

namespace libapdu {

class LIBAPDU_EXPORT CInfoZul : public CInfoCommon {
public:
    explicit CInfoZul(IApplet* applet);
    ~CInfoZul() override;
    bytes rnd(unsigned int n) override;
    bool isFips() override;
    bytes version(unsigned char selector) override;
    bytes id(unsigned char selector) override;
    unsigned char color() override;
    int memoryFree() override;
    int memoryTotal() override;

    bytes readCfg();
    bytes readBasicInfo();
    bytes vikartID();

private:
    bytes getData(unsigned char item);
    bytes control(const bytes& in, unsigned int outSize);

    IApplet* m_applet;
    unsigned short m_fips = 16;   // 16 unknown, 255 FIPS, 0 not FIPS
};

}  // namespace libapdu

#endif
