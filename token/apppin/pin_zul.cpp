#include "apppin/pin_zul.h"

#include "appinfo/info_common.h"
#include "facet_common.h"
#include "libapdu_crypto.h"

#include <algorithm>

namespace libapdu {

namespace {

constexpr unsigned short kUserPin = 0x01;
constexpr unsigned short kAdminPin = 0x05;
constexpr unsigned short kFipsUser = 0x11, kFipsEnc = 0x12, kFipsSig = 0x13;
constexpr unsigned short kFipsUser2 = 0x1A, kFipsEnc2 = 0x1B, kFipsSig2 = 0x1C;
constexpr std::size_t kSaltLength = 20;
constexpr std::size_t kKeyLength = 24;
constexpr std::size_t kChallenge = 8;
constexpr unsigned kPlainKey = 0, kUserKey = 1, kEncKey = 3;
// GET DATA 0184 answers in a 256-byte buffer, its status word included.
constexpr std::size_t kVerifiedList = 254;

unsigned char p2(unsigned short object)
{
    return static_cast<unsigned char>(object | 0x80);
}

// CHANGE REFERENCE DATA with the plain key of the PIN just derived; built
// at its final size.
bytes changeCommand(unsigned char cla, unsigned char p1, unsigned short object, IAppPack& pack)
{
    SecretBytes key(pack.keyGet(kPlainKey));
    bytes command(5 + key.get().size(), 0x00);
    command[0] = cla;
    command[1] = 0x24;
    command[2] = p1;
    command[3] = p2(object);
    command[4] = 0x18;
    std::copy(key.get().begin(), key.get().end(), command.begin() + 5);
    return command;
}

// Runs `step`, which derives a new PIN's keys into the store, with the
// session's keys moved to the saved copy; a failure gives them back whole,
// the card holding the old PIN still.
template <class Step>
void withSessionKeysSaved(IAppPack& pack, Step step)
{
    pack.keySave();
    try {
        step();
    } catch (...) {
        pack.keyRestore();
        throw;
    }
}

}  // namespace

CPinZul::CPinZul(IApplet* applet) : CPinCommon(applet) {}
CPinZul::~CPinZul() = default;

void CPinZul::NamesInitProc()
{
    if (m_applet->info()->isFips()) {
        m_user.push_back(kFipsUser);
        m_enc.push_back(kFipsEnc);
        m_sig.push_back(kFipsSig);
        m_user2.push_back(kFipsUser2);
        m_enc2.push_back(kFipsEnc2);
        m_sig2.push_back(kFipsSig2);
    } else {
        m_user.push_back(kUserPin);
        m_admin.push_back(kAdminPin);
    }
}

const path& CPinZul::pathEnc()
{
    NamesInit();
    return m_enc;
}

const path& CPinZul::pathSig()
{
    NamesInit();
    return m_sig;
}

const path& CPinZul::pathUser2()
{
    NamesInit();
    return m_user2;
}

const path& CPinZul::pathEnc2()
{
    NamesInit();
    return m_enc2;
}

const path& CPinZul::pathSig2()
{
    NamesInit();
    return m_sig2;
}

unsigned short CPinZul::offset_userpin()
{
    return m_applet->info()->isFips() ? 41 : 0;
}

path CPinZul::counterFile()
{
    if (m_applet->info()->isFips())
        return path{0x3F00, 0x6666, 0x5000, 0x000F};
    return path{0x3F00, 0x6666, 0x1000, 0x0004};
}

void CPinZul::selectFolder()
{
    m_applet->fs()->select(m_folder);
}

void CPinZul::select(const path& p)
{
    // The FIPS administrator and global PINs have no object.
    if (p.empty())
        LIBAPDU_RAISE(0x6A82);
    m_current = p;
    m_folder.assign(p.begin(), p.end() - 1);
    m_reference = p.back();
    m_info = PinInfo();

    const bytes verified = Transmit(*m_applet, bytes{0x00, 0xCA, 0x01, 0x84, 0x00}, kVerifiedList);
    m_info.state = PinInfo::NotVerified;
    for (unsigned char b : verified)
        if (b == m_reference)
            m_info.state = PinInfo::Verified;
    m_info.minLength = 6;
    m_info.maxLength = 16;

    if (p == pathUser()) {
        IAppFS* fs = m_applet->fs();
        fs->select(counterFile());
        bytes counter(2, 0);
        fs->read(counter, offset_userpin());
        m_info.triesLeft = counter[0];
        m_info.triesMax = counter[1];
    }
}

bytes CPinZul::challengeGet()
{
    return CardRandom(*m_applet, 0x00, 0x84, kChallenge, kChallenge);
}

bytes CPinZul::saltGet()
{
    IAppFS* fs = m_applet->fs();
    fs->select(counterFile());
    bytes salt(kSaltLength, 0);
    fs->read(salt, 0);
    return salt;
}

void CPinZul::keyGen(const bytes& pin)
{
    IAppPack* pack = m_applet->pack();
    pack->keyClear();
    {
        SecretBytes key(bytes(kKeyLength, 0));
        crypto_vikart_md5_24(pin.data(), static_cast<unsigned int>(pin.size()), nullptr, 0, key.get().data(),
                             static_cast<unsigned int>(key.get().size()));
        pack->keySet(kPlainKey, key.get());
    }
    try {
        const bytes salt = saltGet();
        for (unsigned id : {kUserKey, kEncKey}) {
            SecretBytes key(bytes(kKeyLength, 0));
            crypto_vikart_zul_sha1(id, pin.data(), static_cast<unsigned int>(pin.size()), salt.data(),
                                   static_cast<unsigned int>(salt.size()), key.get().data(),
                                   static_cast<unsigned int>(key.get().size()));
            pack->keySet(id, key.get());
        }
    } catch (const IException&) {
        // Without a salt file only the plain key exists.
    }
}

void CPinZul::login(const bytes& pin)
{
    loginTold(pin, nullptr);
}

void CPinZul::loginTold(const bytes& pin, unsigned short* proof)
{
    if (pin.empty())
        LIBAPDU_RAISE(0x6300);
    const bytes challenge = challengeGet();
    keyGen(pin);
    loginStored(challenge, proof);
}

void CPinZul::loginStored(const bytes& challenge, unsigned short* proof)
{
    const bool fips = m_applet->info()->isFips();
    SecretBytes command(bytes{0x00, 0x82, 0x00, p2(m_reference), 0x08});
    {
        SecretBytes key(m_applet->pack()->keyGet(fips ? kUserKey : kPlainKey));
        bytes cryptogram(kChallenge, 0);
        crypto_vikart_des3_enc(challenge.data(), static_cast<unsigned int>(challenge.size()), key.get().data(),
                               static_cast<unsigned int>(key.get().size()), cryptogram.data(),
                               static_cast<unsigned int>(cryptogram.size()));
        command.get().insert(command.get().end(), cryptogram.begin(), cryptogram.end());
    }
    selectFolder();
    const bytes answer = SendCommand(*m_applet, command.get(), 0);
    IAppError* mapper = m_applet->error();
    const unsigned short sw = mapper->extractSW(answer);
    if (proof)
        *proof = sw;

    if (m_current == pathUser()) {
        try {
            IAppFS* fs = m_applet->fs();
            const unsigned short at = offset_userpin();
            fs->select(counterFile());
            bytes counter(2, 0);
            fs->read(counter, at);
            bool rewrite = false;
            if (sw == 0x9000 && counter[0] != counter[1]) {
                counter[0] = counter[1];
                rewrite = true;
            } else if (sw == 0x6300 && counter[0] != 0) {
                --counter[0];
                rewrite = true;
            }
            if (rewrite)
                fs->write(counter, at);
            m_info.triesLeft = counter[0];
            m_info.triesMax = counter[1];
        } catch (const IException&) {
            // The card's own answer is what counts.
        }
    }
    mapper->raiseSW(sw);
    m_info.state = PinInfo::Verified;
}

void CPinZul::change(const bytes& newPin)
{
    if (m_applet->info()->isFips())
        LIBAPDU_RAISE(0xFACE);
    if (newPin.empty())
        LIBAPDU_RAISE(0x6300);
    IAppPack* pack = m_applet->pack();
    withSessionKeysSaved(*pack, [&] {
        keyGen(newPin);
        SecretBytes command(changeCommand(0x00, 0x01, m_reference, *pack));
        selectFolder();
        Transmit(*m_applet, command.get(), 0);
    });
}

void CPinZul::logout()
{
    m_info.state = PinInfo::NotVerified;
    EndKeySession(*m_applet);
}

PinInfo CPinZul::info()
{
    return m_info;
}

unsigned char CPinZul::encoding()
{
    return 3;
}

CPinZul4::CPinZul4(IApplet* applet) : CPinZul(applet) {}
CPinZul4::~CPinZul4() = default;

void CPinZul4::FipsFinChange(unsigned short object, const bytes& key, unsigned kind)
{
    SecretBytes command(bytes(5 + key.size(), 0x00));
    bytes& c = command.get();
    c[0] = 0x90;
    c[1] = 0x24;
    c[2] = static_cast<unsigned char>(kind == 0 ? 0x00 : 0x10);
    c[3] = p2(object);
    c[4] = static_cast<unsigned char>(key.size());
    std::copy(key.begin(), key.end(), c.begin() + 5);
    bytes response(2, 0);
    m_applet->pack()->sm(command.get(), response);
    IAppError* mapper = m_applet->error();
    mapper->raiseSW(mapper->extractSW(response));
}

void CPinZul4::writeSet(unsigned short user, unsigned short enc, unsigned short sig, const bytes& u, const bytes& e,
                        const bytes& s, bool* changed)
{
    const unsigned short objects[] = {user, enc, sig};
    const bytes* keys[] = {&u, &e, &s};
    for (unsigned kind = 0; kind < 3; ++kind) {
        AnswerWatch watch(*m_applet);
        try {
            FipsFinChange(objects[kind], *keys[kind], kind);
        } catch (const IException&) {
            // An answer the library could not accept is no refusal.
            if (changed && watch.mayHaveRun())
                *changed = true;
            throw;
        } catch (...) {
            if (changed)
                *changed = true;
            throw;
        }
        if (changed)
            *changed = true;
    }
}

void CPinZul4::change(const bytes& newPin)
{
    if (newPin.empty())
        LIBAPDU_RAISE(0x6300);
    IAppPack* pack = m_applet->pack();
    if (!m_applet->info()->isFips()) {
        withSessionKeysSaved(*pack, [&] {
            keyGen(newPin);
            SecretBytes command(changeCommand(0x90, 0x00, m_reference, *pack));
            selectFolder();
            Transmit(*m_applet, command.get(), 0);
        });
        return;
    }

    // The old PIN's keys carry the secure messaging of the first writes.
    // The new PIN's keys are kept whole here: the store gets them back
    // without reading the salt again. Without a salt there are no keys to
    // write: the session keeps its own.
    SecretBytes plain, u, e;
    withSessionKeysSaved(*pack, [&] {
        keyGen(newPin);
        plain.get() = pack->keyGet(kPlainKey);
        u.get() = pack->keyGet(kUserKey);
        e.get() = pack->keyGet(kEncKey);
    });
    pack->keyRestore();

    // The record tells the caller of a failure whether the old PIN may be
    // gone: once an object of the user set may have taken the new key, it
    // is the undetermined one; before, the one held before the change.
    const PinInfo held = m_info;
    bool userSetChanged = false;
    try {
        selectFolder();
        writeSet(pathUser2().back(), pathEnc2().back(), pathSig2().back(), u.get(), e.get(), u.get());
        select(pathUser2());
        // The user set still holds the old PIN: a login failing here leaves
        // the session its keys, for the same change again.
        withSessionKeysSaved(*pack, [&] { login(newPin); });

        selectFolder();
        writeSet(pathUser().back(), pathEnc().back(), pathSig().back(), u.get(), e.get(), u.get(), &userSetChanged);
    } catch (...) {
        m_info = userSetChanged ? PinInfo() : held;
        throw;
    }

    // The second set is closed again with keys nobody knows. The user set
    // answered that it holds the new PIN: a failure now does not undo the
    // change, unless the user set turns the new PIN down. The store gets the
    // new PIN's keys back whole, and the session returns to the user set
    // when the card still answers: a session on the second set would break
    // at the next change's first write.
    bool onUserSet = false;
    unsigned short proof = 0;
    try {
        {
            SecretBytes noise(bytes(kSaltLength, 0));
            crypto_random(noise.get().data(), static_cast<unsigned int>(noise.get().size()));
            keyGen(noise.get());
        }
        SecretBytes ru(pack->keyGet(kUserKey)), re(pack->keyGet(kEncKey));
        select(pathUser());
        loginTold(newPin, &proof);
        onUserSet = true;
        writeSet(pathUser2().back(), pathEnc2().back(), pathSig2().back(), ru.get(), re.get(), ru.get());
    } catch (const CAException&) {
        pack->keyClear();
        pack->keySet(kPlainKey, plain.get());
        pack->keySet(kUserKey, u.get());
        pack->keySet(kEncKey, e.get());
        // Turned down: a write of the user set that answered success did not
        // run (a plain success carries no MAC to prove it), so the change
        // does not stand whole and the card's PIN is not known. Another
        // login would only cost another try.
        if (!onUserSet && (proof == 0x6300 || (proof & 0xFFF0) == 0x63C0)) {
            m_info = PinInfo();
            throw;
        }
        if (!onUserSet)
            CloseAfterAccepted([this] {
                select(pathUser());
                loginStored(challengeGet());
            });
    }
}

}  // namespace libapdu
