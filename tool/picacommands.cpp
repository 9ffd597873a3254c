// Command builders and status-record readers of the Pica applet.
#include "apdu_p.h"
#include "exception.h"
#include "sccommunicator.h"
#include "secret.h"

#include <QCoreApplication>

namespace {

// Big-endian two bytes: 0x1234 becomes 12 34.
QByteArray word(uint16_t value)
{
    QByteArray bytes;
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xFF));
    return bytes;
}

// A PIN whose length the one-byte fields cannot carry would reach the card
// as a different PIN.
void checkPinFits(int dataLength)
{
    if (dataLength > 255)
        throw Exception(QCoreApplication::translate("SCCommunicatorPica", "Неверная длина ПИН-кода."));
}

} // namespace

// Same bound as sendPinCommand, which adds the reference and length bytes: a 253-byte PIN gives
// 255 and passes, a 254-byte one gives 256 and is refused.
void SCCommunicator::requirePinFits(const QByteArray &pin)
{
    checkPinFits(pin.size() + 2);
}

void SCCommunicator::sendPinCommand(const QByteArray &header, uint8_t pinRef, const QByteArray &pin,
                                    uint16_t &sw)
{
    checkPinFits(pin.size() + 2);
    // The body is reference byte, PIN length byte, PIN; body and command are wiped when the
    // function leaves because both hold the PIN, and the answer is dropped so only the status word
    // reaches the caller.
    QByteArray body;
    QByteArray command = header;
    WipeOnExit wipeBody(body), wipeCommand(command);
    body.append(char(pinRef));
    body.append(char(pin.size()));
    body.append(pin);
    apdu::appendData(command, body);
    QByteArray answer;
    exchange(command, answer, sw);
}

// verifyPin and changePin differ only in the third header byte; both go through sendPinCommand.
void SCCommunicator::verifyPin(uint8_t pinRef, const QByteArray &pin, uint16_t &sw)
{
    sendPinCommand(QByteArray("\x80\x10\x10\x00", 4), pinRef, pin, sw);
}

void SCCommunicator::changePin(uint8_t pinRef, const QByteArray &pin, uint16_t &sw)
{
    sendPinCommand(QByteArray("\x80\x10\x20\x00", 4), pinRef, pin, sw);
}

void SCCommunicator::initPin(uint8_t pinRef, const QByteArray &pin, const QByteArray &extra, uint16_t &sw)
{
    // Reference 0 takes no extra field and uses the plain PIN body with this header.
    if (pinRef == 0x00) {
        sendPinCommand(QByteArray("\x80\x50\x10\x00", 4), pinRef, pin, sw);
        return;
    }
    // Three one-byte fields here, the reference and two lengths: an 8-byte PIN with 24 extra bytes
    // counts 35.
    checkPinFits(pin.size() + extra.size() + 3);
    QByteArray body;
    QByteArray command("\x80\x50\x10\x00", 4);
    WipeOnExit wipeBody(body), wipeCommand(command);
    body.append(char(pinRef));
    body.append(char(pin.size()));
    body.append(pin);
    body.append(char(extra.size()));
    body.append(extra);
    apdu::appendData(command, body);
    QByteArray answer;
    exchange(command, answer, sw);
}

void SCCommunicator::picaCommand1030(uint16_t &sw)
{
    QByteArray answer;
    // This header carries a trailing zero byte and no data.
    exchange(QByteArray("\x80\x10\x30\x00\x00", 5), answer, sw);
}

void SCCommunicator::picaCommand2070(uint16_t &sw)
{
    QByteArray answer;
    exchange(QByteArray("\x80\x20\x70\x00", 4), answer, sw);
}

void SCCommunicator::getPicaStatus(QByteArray &record, uint16_t &sw)
{
    QByteArray answer;
    exchange(QByteArray("\x80\x30\x30\x00", 4), answer, sw);
    // Appended, so record keeps whatever it held before the call.
    record.append(answer);
}

void SCCommunicator::getLabel(QByteArray &label, uint16_t &sw)
{
    QByteArray answer;
    exchange(QByteArray("\x80\x30\x10\x00", 4), answer, sw);
    label.append(answer);
}

void SCCommunicator::setLabel(const QByteArray &label, uint16_t &sw)
{
    // Lc is always 32, the label field's size on the card, whatever the
    // label's length; the applet takes the bytes as they come.
    QByteArray command("\x80\x30\x20\x00\x20", 5);
    command.append(label);
    QByteArray answer;
    exchange(command, answer, sw);
}

void SCCommunicator::picaCommand2010(uint16_t objectId, uint16_t &sw)
{
    QByteArray command("\x80\x20\x10\x00", 4);
    apdu::appendData(command, word(objectId));
    QByteArray answer;
    exchange(command, answer, sw);
}

void SCCommunicator::picaCommand2020(uint16_t objectId, uint16_t &sw)
{
    QByteArray command("\x80\x20\x20\x00", 4);
    apdu::appendData(command, word(objectId));
    QByteArray answer;
    exchange(command, answer, sw);
}

void SCCommunicator::picaCommand2030(uint16_t a, uint16_t b, uint16_t c, QByteArray &data, uint16_t &sw)
{
    QByteArray command("\x80\x20\x30\x00", 4);
    // The three words in order a, b, c form six data bytes; the response body lands in data,
    // replacing its contents.
    apdu::appendData(command, word(a) + word(b) + word(c));
    exchange(command, data, sw);
}

void SCCommunicator::picaCommand2040(uint16_t a, uint16_t b, const QByteArray &data, uint16_t &sw)
{
    QByteArray command("\x80\x20\x40\x00", 4);
    apdu::appendData(command, word(a) + word(b) + data);
    QByteArray answer;
    exchange(command, answer, sw);
}

void SCCommunicator::picaCommand2050(uint8_t flag, uint8_t value, uint16_t objectId, uint16_t &sw)
{
    QByteArray command("\x80\x20\x50\x00", 4);
    QByteArray body;
    // A nonzero flag sends flag then value; a zero flag sends one zero byte and ignores value.
    // Flag 1, value 5, object 0x0102 gives 01 05 01 02; flag 0 gives 00 01 02.
    if (flag != 0) {
        body.append(char(flag));
        body.append(char(value));
    } else {
        body.append('\x00');
    }
    body.append(word(objectId));
    apdu::appendData(command, body);
    QByteArray answer;
    exchange(command, answer, sw);
}

void SCCommunicator::picaCommand2060(uint16_t objectId, uint16_t &first, uint16_t &second, uint8_t &third,
                                     uint16_t &fourth, uint16_t &sw)
{
    QByteArray command("\x80\x20\x60\x00", 4);
    apdu::appendData(command, word(objectId));
    QByteArray answer;
    exchange(command, answer, sw);
    // Offsets 0, 2, 4 and 5 are read with missing bytes as zero, so a short answer yields zeros
    // instead of an error: with 3 bytes, second keeps only its high byte and third and fourth are
    // 0.
    first = uint16_t(apdu::bigEndian(answer, 0, 2));
    second = uint16_t(apdu::bigEndian(answer, 2, 2));
    third = uint8_t(apdu::bigEndian(answer, 4, 1));
    fourth = uint16_t(apdu::bigEndian(answer, 5, 2));
}

QString SCCommunicator::picaModelName()
{
    // A fixed translatable name, taken from no card data.
    return QCoreApplication::translate("SCCommunicatorPica", "Morvela MX");
}

QString SCCommunicator::picaTokenId(const QByteArray &record)
{
    // The four bytes at offset 26 are printed before those at 22, each as eight zero-padded hex
    // digits, giving 16 upper-case characters; 0x1A2B prints as 00001A2B.
    const uint32_t firstHalf = apdu::bigEndian(record, 26, 4);
    const uint32_t secondHalf = apdu::bigEndian(record, 22, 4);
    return (QString("%1").arg(firstHalf, 8, 16, QChar('0')) + QString("%1").arg(secondHalf, 8, 16, QChar('0')))
        .toUpper();
}

uint32_t SCCommunicator::picaFreeMemory(const QByteArray &record)
{
    return apdu::bigEndian(record, 5, 2);
}

uint16_t SCCommunicator::picaFileCount(const QByteArray &record)
{
    return uint16_t(apdu::bigEndian(record, 3, 2));
}
