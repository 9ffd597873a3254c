// PIN facets: the common base with the family's PIN paths, and the DataStore
// PIN, which sends PINs in plain.
#ifndef LIBAPDU_PIN_COMMON_H
#define LIBAPDU_PIN_COMMON_H

#include "libapdu.internal"

namespace libapdu {

class LIBAPDU_EXPORT CPinCommon : public IAppPin, public IAPDUDefinitions {
public:
    explicit CPinCommon(IApplet* applet);
    ~CPinCommon() override;
    const path& pathUser() override;
    const path& pathAdmin() override;
    const path& pathGlobal() override;
    // Fills the path lists; run once, by NamesInit.
    virtual void NamesInitProc();

    void NamesInit();

protected:
    IApplet* m_applet;
    path m_user;
    path m_admin;
    path m_global;
    bool m_namesInit = false;
};

class LIBAPDU_EXPORT CPinDataStore : public CPinCommon {
public:
    explicit CPinDataStore(IApplet* applet);
    ~CPinDataStore() override;
    void select(const path& p) override;
    void login(const bytes& pin) override;
    void change(const bytes& newPin) override;
    void logout() override;
    PinInfo info() override;
    unsigned char encoding() override;
    void NamesInitProc() override;

    // The 30-byte status record, its 16-bit numbers in host order.
    bytes get_status();

private:
    void checkLength(const bytes& pin) const;

    unsigned short m_reference = 0;
    PinInfo m_info;
};

}  // namespace libapdu

#endif
