// The label facets' common base: the owning applet and its facets, taken
// when the label facet is built.
#ifndef LIBAPDU_LABEL_COMMON_H
#define LIBAPDU_LABEL_COMMON_H

#include "libapdu.internal"

namespace libapdu {

class LIBAPDU_EXPORT CLabelCommon : public IAppLabel, public IAPDUDefinitions {
public:
    // Raises 0xFACE when the applet lacks a facet.
    explicit CLabelCommon(IApplet* applet);
    ~CLabelCommon() override;

    const CAdapter& adapter() const { return m_adapter; }

protected:
    friend void AdaptFacets(IApplet& applet);

    IApplet* m_applet;
    CAdapter m_adapter;
};

}  // namespace libapdu

#endif
