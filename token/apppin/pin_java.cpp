#include "apppin/pin_java.h"

#include "appinfo/info_common.h"
#include "facet_common.h"
#include "libapdu_crypto.h"

#include <algorithm>

namespace libapdu {

namespace {

const JavaPinCodes kJavaCodes = {0x07, 0x17, 0x11, 0x0F, 0x1B};
const JavaPinCodes kJokerCodes = {0x14, 0x12, 0x10, 0x18, 0x1D};

constexpr unsigned short kUserPin = 0x0011;
constexpr unsigned short kAdminPin = 0x0021;
constexpr unsigned short kGlobalPin = 0x00FE;
constexpr unsigned short kSecondUserPin = 0x001A;
constexpr unsigned short kSaltFile = 0x000F;
constexpr std::size_t kSaltLength = 20;
constexpr std::size_t kKeyLength = 24;
constexpr unsigned kChallenge = 8;
constexpr unsigned kKeys = 5;
constexpr unsigned kLoginKeyNormal = 3;
constexpr unsigned kLoginKeyFips = 0;

// 80 ins 00 object, then the key as tag 10: built at its final size.
bytes setKeyCommand(unsigned char ins, unsigned short object, const bytes& key)
{
    bytes command(7 + key.size(), 0x00);
    command[0] = 0x80;
    command[1] = ins;
    command[3] = static_cast<unsigned char>(object);
    command[4] = static_cast<unsigned char>(key.size() + 2);
    command[5] = 0x10;
    command[6] = static_cast<unsigned char>(key.size());
    std::copy(key.begin(), key.end(), command.begin() + 7);
    return command;
}

struct WipedKeys {
    std::vector<bytes> keys;
    ~WipedKeys()
    {
        for (bytes& k : keys)
            Wipe(k);
    }
};

}  // namespace

CPinJavaFamily::CPinJavaFamily(IApplet* applet, const JavaPinCodes& codes)
    : CPinCommon(applet), m_codes(codes)
{
}

CPinJavaFamily::~CPinJavaFamily() = default;

void CPinJavaFamily::NamesInitProc()
{
    m_user.push_back(kUserPin);
    m_admin.push_back(kAdminPin);
    m_global.push_back(kGlobalPin);
    if (m_applet->info()->isFips())
        m_user2.push_back(kSecondUserPin);
}

const path& CPinJavaFamily::pathUser2()
{
    NamesInit();
    return m_user2;
}

void CPinJavaFamily::selectFolder()
{
    m_applet->fs()->select(m_folder);
}

void CPinJavaFamily::select(const path& p)
{
    if (p.empty())
        LIBAPDU_RAISE(0x6B00);
    m_current = p;
    m_folder.assign(p.begin(), p.end() - 1);
    m_reference = p.back();
    m_info = PinInfo();
    if (p != pathUser()) {
        m_info.minLength = 6;
        m_info.maxLength = 16;
        return;
    }
    selectFolder();
    const bytes list = Transmit(
        *m_applet, bytes{0x80, m_codes.status, 0x00, 0x11, 0x05, 0x10, 0x03, 0x23, 0x06, 0x20, 0x00}, 256);
    tlv::Element e;
    if (!tlv::Find(list, 0x23, e))
        LIBAPDU_RAISE(0x6281);
    m_info.triesLeft = static_cast<unsigned char>(tlv::Number(e) & 0xFF);
    if (!tlv::Find(list, 0x06, e))
        LIBAPDU_RAISE(0x6281);
    m_info.triesMax = static_cast<unsigned char>(tlv::Number(e) & 0x0F);
    if (m_info.triesMax == 0)
        m_info.triesMax = 0x7F;
    if (!tlv::Find(list, 0x20, e))
        LIBAPDU_RAISE(0x6281);
    m_info.state = tlv::Number(e) != 0 ? PinInfo::Verified : PinInfo::NotVerified;
    m_info.minLength = 6;
    m_info.maxLength = 16;
}

bytes CPinJavaFamily::challengeGet()
{
    return CardRandom(*m_applet, 0x80, m_codes.challenge, kChallenge, kChallenge);
}

bytes CPinJavaFamily::saltGet()
{
    IAppFS* fs = m_applet->fs();
    fs->select(path{kSaltFile});
    bytes salt(kSaltLength, 0);
    fs->read(salt, 0);
    return salt;
}

void CPinJavaFamily::keyGen(const bytes& pin)
{
    IAppPack* pack = m_applet->pack();
    pack->keyClear();
    const bytes salt = saltGet();
    for (unsigned i = 0; i < kKeys; ++i) {
        SecretBytes key(bytes(kKeyLength, 0));
        crypto_vikart_java_sha1(i, pin.data(), static_cast<unsigned int>(pin.size()), salt.data(),
                                static_cast<unsigned int>(salt.size()), key.get().data(),
                                static_cast<unsigned int>(key.get().size()));
        pack->keySet(i, key.get());
    }
}

std::vector<bytes> CPinJavaFamily::storedKeys()
{
    std::vector<bytes> keys;
    IAppPack* pack = m_applet->pack();
    for (unsigned i = 0; i < kKeys; ++i)
        keys.push_back(pack->keyGet(i));
    return keys;
}

void CPinJavaFamily::login(const bytes& pin)
{
    keyGen(pin);
    loginStored();
}

void CPinJavaFamily::loginWith(const std::vector<bytes>& keys)
{
    IAppPack* pack = m_applet->pack();
    pack->keyClear();
    for (unsigned i = 0; i < kKeys; ++i)
        pack->keySet(i, keys[i]);
    loginStored();
}

void CPinJavaFamily::loginStored()
{
    const bool fips = m_applet->info()->isFips();
    SecretBytes key(m_applet->pack()->keyGet(fips ? kLoginKeyFips : kLoginKeyNormal));
    const bytes challenge = challengeGet();
    SecretBytes command(bytes{0x80, m_codes.login, 0x00, static_cast<unsigned char>(m_reference), 0x0A, 0x10, 0x08});
    bytes mac(8, 0);
    crypto_vikart_des3_mac(challenge.data(), static_cast<unsigned int>(challenge.size()), key.get().data(),
                           static_cast<unsigned int>(key.get().size()), mac.data(),
                           static_cast<unsigned int>(mac.size()));
    command.get().insert(command.get().end(), mac.begin(), mac.end());
    Wipe(mac);
    selectFolder();
    SendLogin(*m_applet, command.get(), m_info);
}

void CPinJavaFamily::setKeyPlain(unsigned short object, const bytes& key)
{
    SecretBytes command(setKeyCommand(m_codes.setKey, object, key));
    Transmit(*m_applet, command.get(), 0);
}

void CPinJavaFamily::FipsFinChange(unsigned short object, const bytes& key)
{
    SecretBytes command(setKeyCommand(m_codes.setKey, object, key));
    bytes response(2, 0);
    m_applet->pack()->sm(command.get(), response);
    IAppError* mapper = m_applet->error();
    mapper->raiseSW(mapper->extractSW(response));
}

void CPinJavaFamily::writeKeySet(unsigned short base, const std::vector<bytes>& keys, bool loginKeyLast,
                                 unsigned* sent, bool* refused)
{
    for (unsigned n = 0; n < kKeys; ++n) {
        const unsigned i = loginKeyLast ? kKeys - 1 - n : n;
        if (sent)
            ++*sent;
        AnswerWatch watch(*m_applet);
        try {
            FipsFinChange(static_cast<unsigned short>(base + i), keys[i]);
        } catch (const IException&) {
            // An answer the library could not accept is no refusal.
            if (refused)
                *refused = !watch.mayHaveRun();
            throw;
        }
    }
}

void CPinJavaFamily::change(const bytes& newPin)
{
    IAppPack* pack = m_applet->pack();
    if (!m_applet->info()->isFips()) {
        keyGen(newPin);
        SecretBytes key(pack->keyGet(kLoginKeyNormal));
        selectFolder();
        setKeyPlain(m_reference, key.get());
        CloseAfterAccepted([this] { volatile_update(); });
        return;
    }

    // The old PIN's keys from the login stay in the store for the secure
    // messaging of the first writes; a copy serves a rollback.
    WipedKeys old;
    old.keys = storedKeys();
    pack->keySave();
    WipedKeys fresh;
    keyGen(newPin);
    fresh.keys = storedKeys();
    pack->keyRestore();

    const PinInfo held = m_info;
    FipsProgress progress;
    try {
        fipsChange(newPin, fresh.keys, progress);
    } catch (...) {
        // Cut off while closing the second set (the card gone, nothing taken
        // back): the card holds the new PIN, and that is the change's result.
        std::exception_ptr cutOff;
        const Left left = fipsRecover(old.keys, fresh.keys, progress, cutOff);
        if (left == Left::newPin)
            return;
        // The record tells the caller whether the old PIN may be gone: the
        // undetermined one when the card may hold neither PIN whole, else
        // the one held before the change.
        m_info = left == Left::unknown ? PinInfo() : held;
        // A recovery cut off leaves the card's PIN unknown, whatever the
        // card answered before.
        if (cutOff)
            std::rethrow_exception(cutOff);
        throw;
    }
}

std::vector<bytes> CPinJavaFamily::closingKeys()
{
    IAppPack* pack = m_applet->pack();
    pack->keySave();
    {
        SecretBytes noise(bytes(kSaltLength, 0));
        crypto_random(noise.get().data(), static_cast<unsigned int>(noise.get().size()));
        keyGen(noise.get());
    }
    std::vector<bytes> keys = storedKeys();
    pack->keyRestore();
    return keys;
}

void CPinJavaFamily::fipsChange(const bytes& newPin, const std::vector<bytes>& fresh, FipsProgress& progress)
{
    const unsigned short user = pathUser().back();
    const unsigned short second = pathUser2().empty() ? kSecondUserPin : pathUser2().back();

    // The second set opens with the new PIN and carries the session that
    // rewrites the user set.
    selectFolder();
    writeKeySet(second, fresh, false, &progress.second, &progress.refused);
    progress.secondWhole = true;
    select(pathUser2());
    login(newPin);

    // The user set's login key goes last: until then the old PIN still logs in.
    selectFolder();
    writeKeySet(user, fresh, true, &progress.user, &progress.refused);
    progress.userWhole = true;

    // The second set is closed again with keys nobody knows.
    WipedKeys closing;
    closing.keys = closingKeys();
    select(pathUser());
    login(newPin);
    selectFolder();
    writeKeySet(second, closing.keys, false, &progress.closing, &progress.refused);
    CloseAfterAccepted([this] { volatile_update(); });
}

CPinJavaFamily::Left CPinJavaFamily::fipsRecover(const std::vector<bytes>& old, const std::vector<bytes>& fresh,
                                                 const FipsProgress& progress, std::exception_ptr& cutOff) noexcept
{
    // Writes of the change that may have run: all sent but one the card
    // refused, which is the last one sent.
    const auto done = [&](unsigned sent, bool whole) {
        return whole ? kKeys : sent - (sent > 0 && progress.refused ? 1 : 0);
    };
    const unsigned userDone = done(progress.user, progress.userWhole);
    // Nothing of the change was taken: the card holds the sets as they were
    // and the session keeps its keys. A login now would only cost a try when
    // those keys are no longer the card's (another session changed the PIN).
    if (done(progress.second, progress.secondWhole) == 0)
        return Left::oldPin;

    // A key set whose objects mix two PINs opens no usable session: its
    // login works but its secure messaging does not. Each step below runs
    // under a set that is whole. A step that fails (the card is gone) ends
    // the recovery.
    unsigned rolledBack = 0;      // user-set writes with the old keys, counted as they go
    bool rollbackRefused = false; // the card refused the one that failed
    bool userBack = false;        // the user set holds the old keys whole again
    bool writing = false;         // the answer to a write is awaited
    const auto rewrite = [&](unsigned short base, const std::vector<bytes>& keys, unsigned* sent) {
        writing = true;
        writeKeySet(base, keys, false, sent, &rollbackRefused);
        writing = false;
    };
    try {
        const unsigned short user = pathUser().back();
        const unsigned short second = pathUser2().empty() ? kSecondUserPin : pathUser2().back();
        if (progress.user > 0) {
            if (progress.closing > 0) {
                // The user set is whole with the new keys: under its session
                // the second set takes them again.
                select(pathUser());
                loginWith(fresh);
                selectFolder();
                rewrite(second, fresh, nullptr);
            }
            // Under the second set's session the user set gets its old keys.
            select(pathUser2());
            loginWith(fresh);
            selectFolder();
            rewrite(user, old, &rolledBack);
            userBack = true;
        }
        select(pathUser());
        loginWith(old);
        // Close the second set again when it may open with the refused PIN.
        if (done(progress.second, progress.secondWhole) > 0) {
            WipedKeys closing;
            closing.keys = closingKeys();
            selectFolder();
            rewrite(second, closing.keys, nullptr);
        }
    } catch (const IException&) {
        // Refused by the card, or an answer the library could not accept:
        // rollbackRefused tells which.
    } catch (...) {
        // Cut off without an answer: a write awaited may have run.
        if (writing)
            cutOff = std::current_exception();
    }
    if (userBack || userDone == 0)
        return Left::oldPin;
    const unsigned rewritten = rolledBack - (rolledBack > 0 && rollbackRefused ? 1 : 0);
    if (rewritten == 0 && progress.userWhole)
        return Left::newPin;
    return Left::unknown;
}

void CPinJavaFamily::logout()
{
    m_info.state = PinInfo::NotVerified;
    EndKeySession(*m_applet);
}

PinInfo CPinJavaFamily::info()
{
    return m_info;
}

unsigned char CPinJavaFamily::encoding()
{
    return 3;
}

void CPinJavaFamily::volatile_update()
{
    bytes stamp(16, 0);
    crypto_random(stamp.data(), static_cast<unsigned int>(stamp.size()));
    stamp[0] |= 0x01;
    bytes command{0x80, m_codes.volatileUpdate, 0x00, 0x00, 0x12, 0x10, 0x10};
    command.insert(command.end(), stamp.begin(), stamp.end());
    Transmit(*m_applet, command, 0);
}

CPinJava::CPinJava(IApplet* applet) : CPinJavaFamily(applet, kJavaCodes) {}
CPinJava::~CPinJava() = default;

CPinJoker::CPinJoker(IApplet* applet) : CPinJavaFamily(applet, kJokerCodes) {}
CPinJoker::~CPinJoker() = default;

}  // namespace libapdu
