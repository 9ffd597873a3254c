/*
 * Talks to one smart card reader through PC/SC. The constructor establishes a context and a shared
 * connection on T0 or T1, and the destructor releases both; every command passes through transmit,
 * which receives into a member buffer and wipes it after each copy, and exchange, which splits off
 * the trailing two-byte status word. beginTransaction and endTransaction bracket a sequence of
 * exchanges, with endTransactionQuietly as the non-throwing close for cleanup paths. The rest
 * translates command codes per applet generation, sends ISO 7816 SELECT by name for the applet
 * types, and maps status words to translated messages.
 */
#include "sccommunicator.h"

#include "exception.h"

#include <QCoreApplication>

#include <openssl/crypto.h>

namespace {

// Each literal is marked with QT_TRANSLATE_NOOP at its call for extraction and translated here at
// run time, so the context strings must match.
QString text(const char *source)
{
    return QCoreApplication::translate("SCCommunicator", source);
}

// One command code with the two bytes written for generation 1 and for generation 2.
struct ClaIns
{
    uint8_t code;
    uint8_t gen1[2];
    uint8_t gen2[2];
};

// Generation 4 (the Pica applet) knows only code CA, handled apart.
const ClaIns kClaIns[] = {
    {0x01, {0x80, 0x01}, {0x80, 0x0D}}, {0x02, {0x80, 0x02}, {0x80, 0x11}},
    {0x03, {0x80, 0x03}, {0x80, 0x15}}, {0x05, {0x80, 0x05}, {0x80, 0x0E}},
    {0x06, {0x80, 0x06}, {0x80, 0x0A}}, {0x07, {0x80, 0x07}, {0x80, 0x14}},
    {0x08, {0x80, 0x08}, {0x80, 0x0F}}, {0x09, {0x80, 0x09}, {0x80, 0x16}},
    {0x0A, {0x80, 0x0A}, {0x80, 0x06}}, {0x0B, {0x80, 0x0B}, {0x80, 0x07}},
    {0x0C, {0x80, 0x0C}, {0x80, 0x19}}, {0x0F, {0x80, 0x0F}, {0x80, 0x18}},
    {0x10, {0x80, 0x10}, {0x80, 0x0B}}, {0x11, {0x80, 0x11}, {0x80, 0x10}},
    {0x12, {0x80, 0x12}, {0x80, 0x0C}}, {0x13, {0x80, 0x13}, {0x80, 0x1A}},
    {0x15, {0x80, 0x15}, {0x80, 0x1B}}, {0x16, {0x80, 0x16}, {0x80, 0x09}},
    {0x17, {0x80, 0x17}, {0x80, 0x12}}, {0x18, {0x80, 0x18}, {0x80, 0x1C}},
    {0x19, {0x80, 0x19}, {0x80, 0x13}}, {0x1A, {0x80, 0x1A}, {0x80, 0x17}},
    {0x1B, {0x80, 0x1B}, {0x80, 0x1D}}, {0x1C, {0x80, 0x1C}, {0x80, 0x1E}},
    {0x1D, {0x80, 0x1D}, {0x80, 0x08}}, {0x20, {0x00, 0x20}, {0x80, 0x04}},
    {0xA4, {0x00, 0xA4}, {0x80, 0x03}}, {0xCA, {0x00, 0xCA}, {0x80, 0x02}},
    {0xDA, {0x00, 0xDA}, {0x80, 0x05}}, {0xE4, {0x00, 0xE4}, {0x80, 0x01}},
};

// Indexed by applet type minus one, for types 1 to 4.
const QByteArray kAid[] = {
    QByteArray("\xA0\x00\x00\x03\x12\x02\x02", 7),
    QByteArray("\xA0\x00\x00\x04\x48\x00\x04\x01", 8),
    QByteArray("\xA0\x00\x00\x01\x51\x00\x00", 7),
    QByteArray("\xA0\x00\x00\x04\x48\x00\x03\x01", 8),
};

} // namespace

SCCommunicator::SCCommunicator(const QString &readerName, QObject *parent) : QObject(parent), m_crypto(nullptr)
{
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context) != SCARD_S_SUCCESS)
        throw Exception(text(QT_TRANSLATE_NOOP("SCCommunicator", "Ошибка при подключении к изделию.")));
    const QByteArray name = readerName.toUtf8();
    if (SCardConnect(m_context, name.constData(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                     &m_card, &m_protocol)
        != SCARD_S_SUCCESS) {
        // A constructor that throws runs no destructor, so the context is released here.
        SCardReleaseContext(m_context);
        throw Exception(text(QT_TRANSLATE_NOOP("SCCommunicator", "Ошибка при подключении к изделию.")));
    }
}

SCCommunicator::~SCCommunicator()
{
    SCardDisconnect(m_card, SCARD_LEAVE_CARD);
    SCardReleaseContext(m_context);
    // Clears the receive buffer, including bytes of a response that transmit rejected by throwing.
    OPENSSL_cleanse(m_receive, sizeof m_receive);
}

void SCCommunicator::beginTransaction()
{
    if (SCardBeginTransaction(m_card) != SCARD_S_SUCCESS)
        throw Exception(text(QT_TRANSLATE_NOOP("SCCommunicator", "Ошибка при установке транзакции.")));
}

void SCCommunicator::endTransaction()
{
    if (SCardEndTransaction(m_card, SCARD_LEAVE_CARD) != SCARD_S_SUCCESS)
        throw Exception(text(QT_TRANSLATE_NOOP("SCCommunicator", "Ошибка при завершении транзакции.")));
}

// The result is ignored so this can run in catch blocks and destructors without throwing again.
void SCCommunicator::endTransactionQuietly() noexcept
{
    SCardEndTransaction(m_card, SCARD_LEAVE_CARD);
}

void SCCommunicator::transmit(const QByteArray &command, QByteArray &response)
{
    // Cleared first so a throw leaves response empty.
    response.clear();
    const SCARD_IO_REQUEST *pci = m_protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    // received goes in as the buffer's capacity and comes out as the byte count.
    DWORD received = kReceiveSize;
    // The check below refuses fewer than two bytes, which hold no status word, and any count above
    // the buffer, which would copy past it.
    const LONG rv = SCardTransmit(m_card, pci, reinterpret_cast<const unsigned char *>(command.constData()),
                                  DWORD(command.size()), nullptr, m_receive, &received);
    // A card that vanishes mid-exchange is reported as success with no bytes.
    if (rv != SCARD_S_SUCCESS || received < 2 || received > DWORD(kReceiveSize))
        throw Exception(text(QT_TRANSLATE_NOOP("SCCommunicator", "Ошибка при взаимодействии с изделием.")));
    response = QByteArray(reinterpret_cast<const char *>(m_receive), int(received));
    // Only the received bytes are cleansed; the copy in response now carries the data.
    OPENSSL_cleanse(m_receive, received);
}

void SCCommunicator::exchange(const QByteArray &command, QByteArray &data, uint16_t &sw)
{
    QByteArray response;
    transmit(command, response);
    // transmit guarantees at least two bytes, so these indexes exist; 01 02 90 00 gives data 01 02
    // and sw 0x9000.
    sw = uint16_t(uint8_t(response[response.size() - 2]) << 8 | uint8_t(response[response.size() - 1]));
    response.chop(2);
    data = response;
}

void SCCommunicator::appendClaIns(uint8_t code, uint8_t generation, QByteArray &apdu)
{
    // Generation 4 maps only 0xCA, to 80 30; other codes, other generations and codes missing from
    // the table append nothing.
    if (generation == 4) {
        if (code == 0xCA)
            apdu.append("\x80\x30", 2);
        return;
    }
    if (generation != 1 && generation != 2)
        return;
    for (const ClaIns &entry : kClaIns) {
        if (entry.code == code) {
            // For example code 0x20 appends 00 20 in generation 1 and 80 04 in generation 2.
            const uint8_t *bytes = generation == 1 ? entry.gen1 : entry.gen2;
            apdu.append(char(bytes[0]));
            apdu.append(char(bytes[1]));
            return;
        }
    }
}

void SCCommunicator::selectApplet(uint8_t type, QByteArray &data, uint16_t &sw)
{
    QByteArray command("\x00\xA4\x04\x00", 4);
    // A type outside 1 to 4 sends the bare header with no Lc or AID.
    if (type >= 1 && type <= 4) {
        const QByteArray &aid = kAid[type - 1];
        command.append(char(aid.size()));
        command.append(aid);
    }
    QByteArray answer;
    exchange(command, answer, sw);
    // Appended, so data keeps its earlier bytes.
    data.append(answer);
}

void SCCommunicatorZul::selectApplet(QByteArray &data, uint16_t &sw)
{
    SCCommunicator::selectApplet(Zul, data, sw);
}

QString SCCommunicatorZul::statusMessage(uint16_t sw)
{
    return statusText(sw);
}

QString SCCommunicatorZul::statusText(uint16_t sw)
{
    // Only two status words get specific texts; every other value, success included, gets the
    // generic error text.
    switch (sw) {
    case 0x6300:
        return QCoreApplication::translate("SCCommunicatorZul", "Неверный пароль.");
    case 0x6983:
        return QCoreApplication::translate(
            "SCCommunicatorZul",
            "Электронный ключ заблокирован в результате превышения допустимого числа неудачных попыток "
            "ввода пароля пользователя. Выполните инициализацию устройства.");
    default:
        return QCoreApplication::translate("SCCommunicatorZul", "Произошла ошибка.");
    }
}

void SCCommunicatorPica::selectApplet(QByteArray &data, uint16_t &sw)
{
    SCCommunicator::selectApplet(Pica, data, sw);
}

QString SCCommunicatorPica::statusMessage(uint16_t sw)
{
    return statusText(sw);
}

QString SCCommunicatorPica::statusText(uint16_t sw)
{
    // source stays an untranslated key: QT_TRANSLATE_NOOP only marks the literal, and the one
    // translate call at the end must use the same context.
    const char *source = nullptr;
    switch (sw) {
    case 0x6701: source = QT_TRANSLATE_NOOP("SCCommunicatorPica", "Файл не найден."); break;
    case 0x6702: source = QT_TRANSLATE_NOOP("SCCommunicatorPica", "Файловая система полностью заполнена."); break;
    case 0x6703: source = QT_TRANSLATE_NOOP("SCCommunicatorPica", "Неверный тип ПИН-кода."); break;
    case 0x6704: source = QT_TRANSLATE_NOOP("SCCommunicatorPica", "ПИН-код не инициализирован"); break;
    case 0x6705: source = QT_TRANSLATE_NOOP("SCCommunicatorPica", "Неверная длина ПИН-кода."); break;
    case 0x6706:
        source = QT_TRANSLATE_NOOP("SCCommunicatorPica", "Электронный ключ заблокирован в результате превышения допустимого числа неудачных попыток "
                 "ввода пароля пользователя. Выполните инициализацию устройства.");
        break;
    case 0x6707: source = QT_TRANSLATE_NOOP("SCCommunicatorPica", "Неверный пароль."); break;
    case 0x6708: source = QT_TRANSLATE_NOOP("SCCommunicatorPica", "ПИН-код уже инициализирован."); break;
    case 0x6709: source = QT_TRANSLATE_NOOP("SCCommunicatorPica", "Для выполнения операции предъявите ПИН-код."); break;
    case 0x670A: source = QT_TRANSLATE_NOOP("SCCommunicatorPica", "Неверное смещение или длина."); break;
    case 0x670B: source = QT_TRANSLATE_NOOP("SCCommunicatorPica", "Неверные параметры."); break;
    default: source = QT_TRANSLATE_NOOP("SCCommunicatorPica", "Произошла ошибка."); break;
    }
    return QCoreApplication::translate("SCCommunicatorPica", source);
}
