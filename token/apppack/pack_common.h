// Packaging facets: the session key store that every family shares, and the
// Gost facet, which is a key store only.
#ifndef LIBAPDU_PACK_COMMON_H
#define LIBAPDU_PACK_COMMON_H

#include "libapdu.internal"

#include <vector>

namespace libapdu {

class LIBAPDU_EXPORT CPackCommon : public IAppPack, public IAPDUDefinitions {
public:
    explicit CPackCommon(IApplet* applet);
    ~CPackCommon() override;
    bytes keyGet(unsigned int index) override;
    void keyClear() override;
    void keySet(unsigned int index, bytes key) override;
    void keySave() override;
    void keyRestore() override;

protected:
    IApplet* m_applet;

private:
    std::vector<bytes> m_keys;
    std::vector<bytes> m_saved;
};

class LIBAPDU_EXPORT CPackGost : public CPackCommon {
public:
    explicit CPackGost(IApplet* applet);
    ~CPackGost() override;
    void sm(const bytes& command, bytes& response) override;
    void chain(const bytes& command, bytes& response) override;
};

}  // namespace libapdu

#endif
