// Command builders of the Zul applet and of the card manager.
#include "apdu_p.h"
#include "exception.h"
#include "sccommunicator.h"
#include "secret.h"

#include <QCoreApplication>

namespace apdu {

// Throws the translated exchange error that the builders below raise when a command cannot be
// encoded.
void throwExchangeError()
{
    throw Exception(QCoreApplication::translate("SCCommunicator", "Ошибка при взаимодействии с изделием."));
}

// Writes a short-form Lc byte and then the data, so for 10 bytes it appends 0x0A and the 10 bytes.
// Empty data still appends a 0x00 length byte.
void appendData(QByteArray &command, const QByteArray &data)
{
    // The length must fit in one byte, so anything longer is refused before it reaches the card.
    if (data.size() > 255)
        throwExchangeError();
    command.append(char(data.size()));
    command.append(data);
}

// Reads width bytes from pos with the most significant byte first. Positions past the end count as
// zero, so for bytes {0x12, 0x34}, pos 1 and width 2, the result is 0x3400.
uint32_t bigEndian(const QByteArray &bytes, int pos, int width)
{
    uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
        const int at = pos + i;
        value = value << 8 | (at < bytes.size() ? uint8_t(bytes[at]) : 0u);
    }
    return value;
}

} // namespace apdu

namespace {

// Tags of the TLV items written into command bodies. kMacLength is the byte count of the MAC that
// the MAC-protected commands append after their body.
constexpr uint8_t kTagFileType = 0x01;
constexpr uint8_t kTagFileId = 0x02;
constexpr uint8_t kTagFileSize = 0x03;
constexpr uint8_t kTagAccess = 0x04;
constexpr uint8_t kTagAttribute = 0x06;
constexpr uint8_t kTagMac = 0x0D;
constexpr uint8_t kTagOffset = 0x0E;
constexpr uint8_t kTagData = 0x10;
constexpr uint8_t kTagReserved = 0x18;
constexpr uint8_t kTagObjectId = 0x19;
constexpr uint8_t kTagObjectKind = 0x1A;
constexpr uint8_t kTagValue1C = 0x1C;
constexpr uint8_t kTagValue1D = 0x1D;
constexpr int kMacLength = 8;

// Begins a command with whatever appendClaIns writes for the code and generation, then P1 and P2.
// macInput later treats the first two bytes as CLA and INS.
QByteArray header(uint8_t code, uint8_t generation, uint8_t p1, uint8_t p2)
{
    QByteArray command;
    SCCommunicator::appendClaIns(code, generation, command);
    command.append(char(p1));
    command.append(char(p2));
    return command;
}

// Adds 0x10 to base only when flag is exactly 1. For example, base 3 with flag 1 gives 0x13, and
// any other flag leaves 3.
uint8_t attribute(uint8_t base, uint16_t flag)
{
    return uint8_t(base + (flag == 1 ? 0x10 : 0x00));
}

} // namespace

// P1 is fixed at 0x01 and the caller picks P2. The reply is handed to parseTlv whatever status
// word came back.
void SCCommunicator::getDataTlv(uint8_t generation, uint8_t p2, QVector<TlvItem> &items, uint16_t &sw)
{
    QByteArray data;
    exchange(header(0xCA, generation, 0x01, p2), data, sw);
    parseTlv(data, items);
}

// A fixed card-manager command with CLA 0x00, P1 0x00, P2 0x01 and Le 0x00. It does not depend on
// the applet generation.
void SCCommunicator::getCardManagerData(QVector<TlvItem> &items, uint16_t &sw)
{
    QByteArray data;
    exchange(QByteArray("\x00\xCA\x00\x01\x00", 5), data, sw);
    parseTlv(data, items);
}

void SCCommunicator::selectPath(uint8_t generation, const QByteArray &path, uint16_t &sw)
{
    QByteArray command;
    QByteArray data;
    // An empty path sends P1 0x00 with no data field. Otherwise P1 0x08 carries the path as data.
    // P2 is 0x0C in both cases.
    if (path.isEmpty()) {
        command = header(0xA4, generation, 0x00, 0x0C);
    } else {
        command = header(0xA4, generation, 0x08, 0x0C);
        apdu::appendData(command, path);
    }
    exchange(command, data, sw);
}

void SCCommunicator::readBinary(uint8_t generation, uint16_t offset, uint8_t length, QByteArray &data,
                                uint16_t &sw)
{
    // Cleared first so no earlier content remains before exchange fills it.
    data.clear();
    QByteArray command = header(0x18, generation, 0x00, 0x00);
    QByteArray body;
    appendTlvWord(body, kTagOffset, offset);
    apdu::appendData(command, body);
    // The requested length follows the offset body as the Le byte.
    command.append(char(length));
    exchange(command, data, sw);
}

// The body holds the offset TLV followed by the data TLV, so the data must be small enough that
// both items stay within 255 bytes.
void SCCommunicator::updateBinary(uint8_t generation, uint16_t offset, const QByteArray &data, uint16_t &sw)
{
    QByteArray command = header(0x15, generation, 0x00, 0x00);
    QByteArray body;
    appendTlvWord(body, kTagOffset, offset);
    appendTlvBytes(body, kTagData, data);
    apdu::appendData(command, body);
    QByteArray answer;
    exchange(command, answer, sw);
    // Both buffers held a copy of the written data and are wiped once the exchange returns.
    wipeBytes(command);
    wipeBytes(body);
}

void SCCommunicator::getChallenge(uint8_t generation, uint8_t length, QByteArray &data, uint16_t &sw)
{
    data.clear();
    QByteArray command = header(0x17, generation, 0x00, 0x00);
    // Le only, with no data field.
    command.append(char(length));
    exchange(command, data, sw);
}

// Derives a key from the password and salt and computes a MAC over the challenge with it. The MAC
// goes in a data TLV, addressed by pinRef in P2. WipeOnExit clears the key when the scope ends,
// including when an exception leaves it.
void SCCommunicator::verifyPinMac(uint8_t generation, uint8_t pinRef, const QByteArray &challenge,
                                  const QString &password, const QByteArray &salt, uint16_t &sw)
{
    QByteArray key;
    WipeOnExit wipeKey(key);
    m_crypto.deriveKey(password, salt, key);
    QByteArray macInput = challenge;
    QByteArray mac;
    m_crypto.computeMac(macInput, key, mac);

    QByteArray command = header(0x11, generation, 0x00, pinRef);
    QByteArray body;
    appendTlvBytes(body, kTagData, mac);
    apdu::appendData(command, body);
    QByteArray answer;
    exchange(command, answer, sw);
}

// Only derives the key. The caller owns the result and must clear it itself.
void SCCommunicator::derivePinKey(const QString &password, const QByteArray &salt, QByteArray &key)
{
    m_crypto.deriveKey(password, salt, key);
}

// Derives the key under a WipeOnExit guard and delegates to the key overload.
void SCCommunicator::setPinKey(uint8_t generation, uint8_t pinRef, const QString &password,
                               const QByteArray &salt, uint16_t &sw)
{
    QByteArray key;
    WipeOnExit wipeKey(key);
    m_crypto.deriveKey(password, salt, key);
    setPinKey(generation, pinRef, key, sw);
}

void SCCommunicator::setPinKey(uint8_t generation, uint8_t pinRef, const QByteArray &key, uint16_t &sw)
{
    QByteArray body;
    QByteArray command;
    // Body and command both carry the raw key, so both are wiped on scope exit, even if appendData
    // throws.
    WipeOnExit wipeBody(body), wipeCommand(command);

    command = header(0x0F, generation, 0x00, pinRef);
    appendTlvBytes(body, kTagData, key);
    apdu::appendData(command, body);
    QByteArray answer;
    exchange(command, answer, sw);
}

void SCCommunicator::createFile(uint8_t generation, uint8_t p1, uint8_t fileType, uint16_t fileId,
                                uint16_t size, const QByteArray &access, const std::optional<QByteArray> &content,
                                uint16_t &sw)
{
    // P1 passes straight through. Items go in a fixed order: type, id, size, access, then the
    // optional content.
    QByteArray command = header(0x16, generation, p1, 0x00);
    QByteArray body;
    appendTlvByte(body, kTagFileType, fileType);
    appendTlvWord(body, kTagFileId, fileId);
    appendTlvWord(body, kTagFileSize, size);
    appendTlvBytes(body, kTagAccess, access);
    // An absent content omits the data item entirely.
    if (content)
        appendTlvBytes(body, kTagData, *content);
    apdu::appendData(command, body);
    QByteArray answer;
    exchange(command, answer, sw);
}

// The object kind is the fixed bytes 02 00 00. The attribute is 0x10 when flag is 1 and 0x00
// otherwise. The access item is only written when given.
void SCCommunicator::createObject(uint8_t generation, uint8_t objectId, uint16_t flag,
                                  const std::optional<QByteArray> &access, const QByteArray &data, uint16_t &sw)
{
    QByteArray command = header(0x06, generation, 0x00, 0x00);
    QByteArray body;
    appendTlvByte(body, kTagReserved, 0x00);
    appendTlvByte(body, kTagObjectId, objectId);
    appendTlvBytes(body, kTagObjectKind, QByteArray("\x02\x00\x00", 3));
    appendTlvByte(body, kTagAttribute, attribute(0x00, flag));
    if (access)
        appendTlvBytes(body, kTagAccess, *access);
    appendTlvBytes(body, kTagData, data);
    apdu::appendData(command, body);
    QByteArray answer;
    exchange(command, answer, sw);
}

void SCCommunicator::createPinObject(uint8_t generation, uint8_t objectId, uint8_t keySizeCode, uint8_t tries,
                                     uint16_t flag, std::optional<uint16_t> value1C,
                                     std::optional<uint16_t> value1D, const std::optional<QByteArray> &access,
                                     const QString &password, const QByteArray &salt, uint16_t &sw)
{
    QByteArray key;
    QByteArray body;
    QByteArray command;
    WipeOnExit wipeKey(key), wipeBody(body), wipeCommand(command);
    m_crypto.deriveKey(password, salt, key);

    // Key size codes 8, 16 and 24 map to 0x00, 0x01 and 0x02, giving a three-byte kind such as 03
    // 01 00 for 16. Any other code yields only 03 00.
    QByteArray kind("\x03", 1);
    switch (keySizeCode) {
    case 8: kind.append('\x00'); break;
    case 16: kind.append('\x01'); break;
    case 24: kind.append('\x02'); break;
    default: break;
    }
    kind.append('\x00');

    command = header(0x06, generation, 0x00, 0x00);
    appendTlvByte(body, kTagReserved, 0x00);
    appendTlvByte(body, kTagObjectId, objectId);
    appendTlvBytes(body, kTagObjectKind, kind);
    // The attribute combines the try count with the flag, so 3 tries with flag 1 becomes 0x13.
    appendTlvByte(body, kTagAttribute, attribute(tries, flag));
    // Each optional word item is written only when a value is supplied.
    if (value1C)
        appendTlvWord(body, kTagValue1C, *value1C);
    if (value1D)
        appendTlvWord(body, kTagValue1D, *value1D);
    if (access)
        appendTlvBytes(body, kTagAccess, *access);
    // The derived key itself is the object's data. Key, body and command are all wiped when the
    // function returns.
    appendTlvBytes(body, kTagData, key);
    apdu::appendData(command, body);
    QByteArray answer;
    exchange(command, answer, sw);
}

namespace {

// The MAC covers the command as the applet's first generation spells it,
// followed by the card's challenge.
QByteArray macInput(const QByteArray &command, char ins, const QByteArray &challenge)
{
    QByteArray input = command;
    // The guard keeps shorter arrays from being indexed. 0x80 replaces whatever CLA the generation
    // produced.
    if (input.size() >= 2) {
        input[0] = '\x80';
        input[1] = ins;
    }
    input.append(challenge);
    return input;
}

} // namespace

void SCCommunicator::macCommand02(uint8_t generation, const QByteArray &challenge, const QByteArray &key,
                                  const QByteArray &parameter, uint16_t &sw)
{
    QByteArray command = header(0x02, generation, 0x00, 0x00);
    QByteArray body;
    appendTlvBytes(body, kTagAccess, parameter);
    // The MAC tag and length are written before the MAC exists, so the MAC covers them but not
    // itself.
    body.append(char(kTagMac));
    body.append(char(kMacLength));
    // Lc must also count the 8 MAC bytes appended later, so the check is done here rather than
    // through appendData.
    if (body.size() + kMacLength > 255)
        apdu::throwExchangeError();
    command.append(char(body.size() + kMacLength));
    command.append(body);

    // The MAC input is the header, Lc, the access item and the MAC tag pair, rewritten by macInput
    // and followed by the challenge.
    QByteArray input = macInput(command, '\x02', challenge);
    QByteArray mac;
    m_crypto.computeMac(input, key, mac);
    command.append(mac);
    QByteArray answer;
    exchange(command, answer, sw);
}

void SCCommunicator::macCommand05(uint8_t generation, const QByteArray &challenge, const QByteArray &key,
                                  uint16_t &sw)
{
    QByteArray command = header(0x05, generation, 0x00, 0x00);
    // Lc is 10: one tag byte, one length byte and the 8 MAC bytes appended after signing.
    command.append(char(2 + kMacLength));
    command.append(char(kTagMac));
    command.append(char(kMacLength));

    // Here the MAC covers only the header, Lc and the tag pair, plus the challenge.
    QByteArray input = macInput(command, '\x05', challenge);
    QByteArray mac;
    m_crypto.computeMac(input, key, mac);
    command.append(mac);
    QByteArray answer;
    exchange(command, answer, sw);
}

void SCCommunicator::command0A(uint8_t generation, const QByteArray &parameter, uint16_t &sw)
{
    // The body is a single access TLV holding the parameter.
    QByteArray command = header(0x0A, generation, 0x00, 0x00);
    QByteArray body;
    appendTlvBytes(body, kTagAccess, parameter);
    apdu::appendData(command, body);
    QByteArray answer;
    exchange(command, answer, sw);
}

void SCCommunicator::volatileUpdate(uint8_t generation, const QByteArray &data, uint16_t &sw)
{
    // Carries just a data TLV with no offset item, unlike updateBinary.
    QByteArray command = header(0x1B, generation, 0x00, 0x00);
    QByteArray body;
    appendTlvBytes(body, kTagData, data);
    apdu::appendData(command, body);
    QByteArray answer;
    exchange(command, answer, sw);
}
