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

// What the facets share. A default PinInfo is the undetermined record
// (lengths 0, tries unknown), which select starts from.

// Sends a login command and raises the card's refusal. The try counts as
// used until the card accepts; then the PIN reads verified, every try back.
void SendLogin(IApplet& applet, const bytes& command, PinInfo& info);

// 80 10 p1 00 with one PIN in plain: its object's reference and length,
// then the PIN, and a zero Le when `withLe`. Built at its final size, so no
// copy of the PIN is left in a freed buffer.
bytes PlainPinCommand(unsigned char p1, unsigned short reference, const bytes& pin, bool withLe);

// Ends a session whose keys are in the packaging key store: selects the
// master file; the keys are cleared even when that fails.
void EndKeySession(IApplet& applet);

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
