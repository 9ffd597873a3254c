// PIN facets of the Zul applet: login by EXTERNAL AUTHENTICATE of a card
// challenge under a PIN-derived key, a software retry counter in a token
// file, PIN change by new keys; on the Zul4 models in FIPS mode the change
// rewrites two key sets under secure messaging.
#ifndef LIBAPDU_PIN_ZUL_H
#define LIBAPDU_PIN_ZUL_H

#include "apppin/pin_common.h"

namespace libapdu {

class LIBAPDU_EXPORT CPinZul : public CPinCommon {
public:
    explicit CPinZul(IApplet* applet);
    ~CPinZul() override;
    void select(const path& p) override;
    void login(const bytes& pin) override;
    void change(const bytes& newPin) override;
    void logout() override;
    PinInfo info() override;
    unsigned char encoding() override;
    void NamesInitProc() override;
    // Key objects of FIPS mode; empty otherwise.
    virtual const path& pathEnc();
    virtual const path& pathSig();
    virtual const path& pathUser2();
    virtual const path& pathEnc2();
    virtual const path& pathSig2();

    // Offset of the retry counter in the counter file.
    unsigned short offset_userpin();
    bytes challengeGet();
    bytes saltGet();
    // Key 0 of `pin`, and keys 1 and 3 when the salt can be read.
    void keyGen(const bytes& pin);

protected:
    void selectFolder();
    // The counter and salt file of the current mode.
    path counterFile();
    // EXTERNAL AUTHENTICATE of `challenge` with the keys in the store; the
    // card's status word to it goes to `proof` once it came.
    void loginStored(const bytes& challenge, unsigned short* proof = nullptr);
    // login, telling the card's status word to the proof as loginStored does.
    void loginTold(const bytes& pin, unsigned short* proof);

    path m_enc;
    path m_sig;
    path m_user2;
    path m_enc2;
    path m_sig2;
    path m_current;
    path m_folder;
    unsigned short m_reference = 0;
    PinInfo m_info;
};

class LIBAPDU_EXPORT CPinZul4 : public CPinZul {
public:
    explicit CPinZul4(IApplet* applet);
    ~CPinZul4() override;
    void change(const bytes& newPin) override;

    // Sets one key object under secure messaging; kind 0 for user objects.
    void FipsFinChange(unsigned short object, const bytes& key, unsigned kind);

private:
    // Writes the three objects of a set in order; `changed` tells that one
    // of them may have taken its key (not refused by the card), however the
    // writing ended.
    void writeSet(unsigned short user, unsigned short enc, unsigned short sig, const bytes& u, const bytes& e,
                  const bytes& s, bool* changed = nullptr);
};

}  // namespace libapdu

#endif
