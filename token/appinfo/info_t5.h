// Information facet of the T5 token: one configuration record.
#ifndef LIBAPDU_INFO_T5_H
#define LIBAPDU_INFO_T5_H

#include "appinfo/info_common.h"

namespace libapdu {

class LIBAPDU_EXPORT CInfoT5 : public CInfoCommon {
public:
    explicit CInfoT5(IApplet* applet);
    ~CInfoT5() override;
    bytes rnd(unsigned int n) override;
    bool isFips() override;
    bytes version(unsigned char selector) override;
    bytes id(unsigned char selector) override;
    unsigned char color() override;
    int memoryFree() override;
    int memoryTotal() override;

    // The configuration record, at least 19 bytes.
    bytes config();

private:
    IApplet* m_applet;
};

}  // namespace libapdu

#endif
