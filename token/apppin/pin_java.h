// PIN facets of the Java and Joker applets: challenge-response login under
// keys derived from the PIN and the token's salt, PIN change by new keys,
// and the FIPS change that rewrites both key sets under secure messaging.
#ifndef LIBAPDU_PIN_JAVA_H
#define LIBAPDU_PIN_JAVA_H

#include "apppin/pin_common.h"

#include <exception>

namespace libapdu {

struct JavaPinCodes {
    unsigned char status;
    unsigned char challenge;
    unsigned char login;
    unsigned char setKey;
    unsigned char volatileUpdate;
};

class LIBAPDU_EXPORT CPinJavaFamily : public CPinCommon {
public:
    CPinJavaFamily(IApplet* applet, const JavaPinCodes& codes);
    ~CPinJavaFamily() override;
    void select(const path& p) override;
    void login(const bytes& pin) override;
    void change(const bytes& newPin) override;
    void logout() override;
    PinInfo info() override;
    unsigned char encoding() override;
    void NamesInitProc() override;
    // The PIN object of the second key set; empty outside FIPS mode.
    virtual const path& pathUser2();

    bytes challengeGet();
    bytes saltGet();
    // Keys 0 to 4 of `pin` into the key store (cleared first).
    void keyGen(const bytes& pin);
    void FipsFinChange(unsigned short object, const bytes& key);
    void volatile_update();

private:
    // How far a FIPS change has rewritten the two key sets.
    // Writes count when sent: one whose answer is lost, or could not be
    // accepted, may have been done.
    struct FipsProgress {
        unsigned second = 0;      // second-set writes with the new keys
        bool secondWhole = false; // all five done: that set opens with the new PIN
        unsigned user = 0;        // user-set writes with the new keys
        bool userWhole = false;   // all five accepted: the new PIN is the token's
        unsigned closing = 0;     // second-set writes with the closing keys
        bool refused = false;     // the card refused the write that stopped the change
    };

    // What the user set holds after a failed FIPS change and its recovery.
    enum class Left { oldPin, newPin, unknown };

    void setKeyPlain(unsigned short object, const bytes& key);
    // Writes keys[0..4] to objects base..base+4 under secure messaging,
    // counting in `sent` each write before it goes; `refused` tells that
    // the card refused the write that failed (it changed nothing).
    void writeKeySet(unsigned short base, const std::vector<bytes>& keys, bool loginKeyLast,
                     unsigned* sent = nullptr, bool* refused = nullptr);
    std::vector<bytes> storedKeys();
    void selectFolder();
    // Logs in against the current PIN object with the keys in the store.
    void loginStored();
    // Puts `keys` into the store and logs in with them.
    void loginWith(const std::vector<bytes>& keys);
    // Keys of a random PIN that nobody knows; the key store is left as it was.
    std::vector<bytes> closingKeys();
    void fipsChange(const bytes& newPin, const std::vector<bytes>& fresh, FipsProgress& progress);
    // After a failed FIPS change that the card may have taken part of: gives
    // the user set its old keys back and closes the second set, through
    // sessions of sets whose keys are whole; sends nothing when no write of
    // the change may have run.
    // Tells what the user set holds: the new PIN when the recovery stopped
    // before the user set whole with the new keys got any old key back (the
    // change then stands on the card); unknown when a write of the change
    // may stand in it and the recovery did not finish. A recovery cut off
    // awaiting the answer to a write leaves that failure in `cutOff`.
    Left fipsRecover(const std::vector<bytes>& old, const std::vector<bytes>& fresh, const FipsProgress& progress,
                     std::exception_ptr& cutOff) noexcept;

    path m_user2;
    path m_current;
    path m_folder;
    unsigned short m_reference = 0;
    PinInfo m_info;
    const JavaPinCodes& m_codes;
};

class LIBAPDU_EXPORT CPinJava : public CPinJavaFamily {
public:
    explicit CPinJava(IApplet* applet);
    ~CPinJava() override;
};

class LIBAPDU_EXPORT CPinJoker : public CPinJavaFamily {
public:
    explicit CPinJoker(IApplet* applet);
    ~CPinJoker() override;
};

}  // namespace libapdu

#endif
