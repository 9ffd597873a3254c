// Initialization (re-personalization) of a token.
#include "adminconfig.h"
#include "exception.h"
#include "sccommunicator.h"
#include "secret.h"
#include "token.h"
#include "token_p.h"

using namespace tokenops;

namespace {

// The Zul applet is initialized with a 24-byte administrator key, and the Pica applet with an
// 8-byte administrator PIN that is verified under reference 02.
constexpr int kAdminKeyLength = 24;
constexpr int kAdminPinLength = 8;
constexpr uint8_t kPicaAdminPin = 0x02;

} // namespace

void Token::readAdminSecret(QByteArray &secret) const
{
    // Any type but Zul reads the Pica PIN secret.
    const bool zul = m_type == SCCommunicator::Zul;
    if (zul ? !adminconfig::readSecret(adminconfig::kZulAdminKey, kAdminKeyLength, secret)
            : !adminconfig::readSecret(adminconfig::kPicaAdminPin, kAdminPinLength, secret)) {
        throw Exception(zul ? tr("Инициализация невозможна: ключ администратора не задан в файле %1.")
                                  .arg(adminconfig::path())
                            : tr("Инициализация невозможна: ПИН-код администратора не задан в файле %1.")
                                  .arg(adminconfig::path()));
    }
}

void Token::checkInitialize(const QString &userPin) const
{
    // The secret is read here only to prove it is configured; the local copy is wiped on return.
    QByteArray secret;
    WipeOnExit wipeSecret(secret);
    readAdminSecret(secret);
    if (m_type != SCCommunicator::Zul) {
        // Only the Pica applet sends the password as a PIN command field, so only it gets the
        // length check.
        QByteArray pin = userPin.toUtf8();
        WipeOnExit wipePin(pin);
        SCCommunicator::requirePinFits(pin);
    }
}

void Token::Initialize(QByteArray label, QString userPin)
{
    const QDate epoch(1970, 1, 1);
    // Days since 1970-01-01, cut to 16 bits: 20000 days goes to the card as 4E 20.
    const uint16_t days = uint16_t(epoch.daysTo(today()));

    // Everything that can be checked is checked before anything reaches the
    // card, so a missing secret or a PIN too long stops the run with the card
    // untouched.
    checkInitialize(userPin);
    QByteArray secret;
    WipeOnExit wipeSecret(secret);
    // Read again after the check, into a buffer wiped when Initialize returns or throws.
    readAdminSecret(secret);

    Transaction transaction(*m_communicator);
    QByteArray data;
    uint16_t sw = 0;
    m_communicator->selectApplet(data, sw);
    if (sw != kSuccess)
        throwSelectError();
    if (m_type == SCCommunicator::Zul)
        initializeZul(label, userPin, secret, days);
    else
        initializePica(label, userPin, secret);
    transaction.end();
}

void Token::initializePica(const QByteArray &label, const QString &userPin, const QByteArray &adminPin)
{
    SCCommunicator &card = *m_communicator;
    uint16_t sw = 0;
    // The administrator PIN is verified before any change. Any failing step stops the run, and the
    // steps already done stay on the card.
    card.verifyPin(kPicaAdminPin, adminPin, sw);
    require(card, sw);
    card.setLabel(label, sw);
    require(card, sw);
    QByteArray pin = userPin.toUtf8();
    WipeOnExit wipePin(pin);
    card.initPin(kPicaUserPin, pin, QByteArray(), sw);
    require(card, sw);
    // Verifying with the new user PIN both proves it was set and opens the session for commands
    // 2070 and 1030.
    card.verifyPin(kPicaUserPin, pin, sw);
    require(card, sw);
    card.picaCommand2070(sw);
    require(card, sw);
    card.picaCommand1030(sw);
    require(card, sw);
}

void Token::initializeZul(const QByteArray &label, const QString &userPin, const QByteArray &adminKey,
                          uint16_t days)
{
    SCCommunicator &card = *m_communicator;
    const uint8_t gen = m_type;
    uint16_t sw = 0;
    QVector<TlvItem> items;
    QByteArray challenge;
    QByteArray path;
    QByteArray access;
    QByteArray content;

    // Each MAC command gets its own fresh challenge of exactly kChallengeLength bytes.
    auto takeChallenge = [&]() {
        card.getChallenge(gen, kChallengeLength, challenge, sw);
        require(card, sw);
        requireLength(challenge, kChallengeLength);
    };
    auto select = [&](std::initializer_list<uint8_t> ids) {
        makeBytes(path, ids);
        card.selectPath(gen, path, sw);
        require(card, sw);
    };
    auto createFolder = [&](uint16_t id, std::initializer_list<uint8_t> rights) {
        makeBytes(access, rights);
        card.createFile(gen, 0x01, 0x01, id, 0, access, std::nullopt, sw);
        require(card, sw);
    };
    auto createFile = [&](uint16_t id, uint16_t size, std::initializer_list<uint8_t> rights,
                          const std::optional<QByteArray> &data) {
        makeBytes(access, rights);
        card.createFile(gen, 0x01, 0x02, id, size, access, data, sw);
        require(card, sw);
    };
    auto command0A = [&](std::initializer_list<uint8_t> parameter) {
        makeBytes(content, parameter);
        card.command0A(gen, content, sw);
        require(card, sw);
    };

    // Item 16 tells whether the applet wants command 05 first; an answer
    // without any item counts as no.
    card.getDataTlv(SCCommunicator::Zul, 0x16, items, sw);
    require(card, sw);
    if (!items.isEmpty() && !items.first().value.isEmpty() && items.first().value.at(0) == '\x01') {
        takeChallenge();
        card.macCommand05(gen, challenge, adminKey, sw);
        require(card, sw);
    }
    takeChallenge();
    makeBytes(content, {0x00, 0x00, 0x00, 0x00, 0x00});
    // Command 02 goes with five zero parameter bytes and a MAC under the administrator key over
    // the fresh challenge.
    card.macCommand02(gen, challenge, adminKey, content, sw);
    require(card, sw);

    // An empty path selects before the top-level folders 6666 and 5001 are created.
    card.selectPath(gen, QByteArray(), sw);
    require(card, sw);
    createFolder(0x6666, {0x00, 0x00, 0x00, 0x00, 0x00});
    createFolder(0x5001, {0xFF});
    select({0x66, 0x66});
    createFolder(0x5000, {0x00, 0x00, 0x00, 0x00, 0x00});
    // The salt file, 000F in 6666/5000, is where changeUserPIN later reads the salt. The
    // updateBinary below writes into it, so creating a file leaves it selected.
    createFile(0x000F, kSaltLength, {0x00, 0xFF, 0x00}, std::nullopt);

    const QByteArray salt = randomBytes(kSaltLength);
    card.updateBinary(gen, 0, salt, sw);
    require(card, sw);
    makeBytes(access, {0x00, 0xFF, 0x11, 0xFF, 0xFF, 0x21});
    // PIN object 0x11, the object changeUserPIN verifies and rekeys, is keyed from the password
    // and this salt. It is given size code 8 and 0x0F tries.
    card.createPinObject(gen, 0x11, 8, 0x0F, 1, std::nullopt, std::nullopt, access, userPin, salt, sw);
    require(card, sw);
    makeBytes(access, {0xFF});
    makeBytes(content, {0x11, 0x21, 0xFF});
    card.createObject(gen, 0x63, 1, access, content, sw);
    require(card, sw);

    // The label file is sized to the label's own length, which the one-byte TLV length caps at 255
    // bytes.
    createFile(0x0002, uint16_t(label.size()), {0x00, 0xFF, 0x11, 0x11}, label);
    createFile(0x0004, 0, {0x11, 0x11, 0x11, 0x11}, std::nullopt);
    // File 0005 holds the day number and file 0006 one zero byte; a password change rewrites both.
    createFile(0x0005, 2, {0x00, 0xFF, 0x11, 0x11}, dayNumber(days));
    createFile(0x0006, 1, {0x00, 0xFF, 0x11, 0x11}, QByteArray(1, '\x00'));
    createFile(0x0007, 1, {0x00, 0xFF, 0x11, 0x11}, QByteArray(1, '\x02'));
    createFile(0x0008, 6, {0x00, 0xFF, 0x63, 0x63}, std::nullopt);
    createFile(0x0009, 1, {0x00, 0xFF, 0x11, 0x11}, QByteArray(1, '\x00'));

    // Folder 5000 is selected again before folder 0220 is created in it, and again after.
    select({0x66, 0x66, 0x50, 0x00});
    createFolder(0x0220, {0x00});
    select({0x66, 0x66, 0x50, 0x00});
    command0A({0x00});
    createFile(0x000A, 6, {0x00}, QByteArray("\x05\x00\x01\x00\x05\x01", 6));
    select({0x66, 0x66});
    command0A({0x00});
    card.selectPath(gen, QByteArray(), sw);
    require(card, sw);
    command0A({0x00, 0x00});

    // As after a password change, the run ends with 16 random bytes sent as a volatile update.
    card.volatileUpdate(gen, randomBytes(kStampLength), sw);
    require(card, sw);
}
