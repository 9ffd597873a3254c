// Change of the user password.
#include "exception.h"
#include "sccommunicator.h"
#include "secret.h"
#include "token.h"
#include "token_p.h"

using namespace tokenops;

namespace {

constexpr uint8_t kUserPinObject = 0x11;

} // namespace

void Token::changeUserPIN(QString &oldPIN, QString &newPIN)
{
    const QDate epoch(1970, 1, 1);
    const uint16_t days = uint16_t(epoch.daysTo(today()));

    Transaction transaction(*m_communicator);
    QByteArray data;
    uint16_t sw = 0;
    m_communicator->selectApplet(m_type, data, sw);
    if (sw != kSuccess)
        throwSelectError();
    if (m_type == SCCommunicator::Zul) {
        changeZulPIN(oldPIN, newPIN, days);
    } else {
        m_type = SCCommunicator::Pica;
        changePicaPIN(oldPIN, newPIN);
    }
    transaction.end();
}

void Token::changePicaPIN(const QString &oldPIN, const QString &newPIN)
{
    SCCommunicator &card = *m_communicator;
    uint16_t sw = 0;
    QByteArray pin = oldPIN.toUtf8();
    WipeOnExit wipePin(pin);
    card.verifyPin(kPicaUserPin, pin, sw);
    require(card, sw);
    wipeBytes(pin);
    pin = newPIN.toUtf8();
    card.changePin(kPicaUserPin, pin, sw);
    require(card, sw);
}

void Token::changeZulPIN(const QString &oldPIN, const QString &newPIN, uint16_t days)
{
    SCCommunicator &card = *m_communicator;
    const uint8_t gen = m_type;
    uint16_t sw = 0;
    QByteArray path;

    makeBytes(path, {0x66, 0x66, 0x50, 0x00, 0x00, 0x0F});
    card.selectPath(SCCommunicator::Zul, path, sw);
    require(card, sw);
    QByteArray oldSalt;
    card.readBinary(gen, 0, kSaltLength, oldSalt, sw);
    require(card, sw);

    QByteArray challenge;
    card.getChallenge(gen, kChallengeLength, challenge, sw);
    require(card, sw);
    requireLength(challenge, kChallengeLength);
    card.verifyPinMac(gen, kUserPinObject, challenge, oldPIN, oldSalt, sw);
    require(card, sw);

    // The new key is derived before the new salt reaches the card, so no
    // local failure can come between the two writes.
    const QByteArray newSalt = randomBytes(kSaltLength);
    QByteArray newKey;
    WipeOnExit wipeKey(newKey);
    card.derivePinKey(newPIN, newSalt, newKey);
    try {
        card.updateBinary(gen, 0, newSalt, sw);
        require(card, sw);
        card.setPinKey(gen, kUserPinObject, newKey, sw);
        require(card, sw);
    } catch (const Exception &) {
        // Until the card takes the new key it keeps the old one: put the old
        // salt back (the salt file is still selected) so the old password
        // goes on working. A card that is gone cannot be helped.
        uint16_t restored = 0;
        try {
            card.updateBinary(gen, 0, oldSalt, restored);
        } catch (const Exception &) {
        }
        throw;
    }

    QByteArray bytes;
    makeBytes(path, {0x66, 0x66, 0x50, 0x00, 0x00, 0x06});
    card.selectPath(gen, path, sw);
    require(card, sw);
    makeBytes(bytes, {0x00});
    card.updateBinary(gen, 0, bytes, sw);
    require(card, sw);

    makeBytes(path, {0x66, 0x66, 0x50, 0x00, 0x00, 0x05});
    card.selectPath(gen, path, sw);
    require(card, sw);
    card.updateBinary(gen, 0, dayNumber(days), sw);
    require(card, sw);

    card.selectPath(gen, QByteArray(), sw);
    require(card, sw);
    card.volatileUpdate(gen, randomBytes(kStampLength), sw);
    require(card, sw);
}
