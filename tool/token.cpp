/*
 * Probes which applet the card in a reader carries and reads the token's description from it, with
 * helpers shared by the token operations. The constructor keeps its first Zul connection unused,
 * tries selecting the Zul applet and falls back to Pica. It then keeps the communicator that
 * answered in m_communicator and the applet type in m_type. getInfo runs inside one transaction:
 * it selects the card manager, then dispatches on m_type to the Zul or Pica reader of the info
 * fields.
 */
#include "token.h"

#include "apdu_p.h"
#include "exception.h"
#include "sccommunicator.h"
#include "token_p.h"

#include <QDateTime>
#include <QTextCodec>
#include <QThread>

#include <openssl/rand.h>

namespace tokenops {

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, '\0');
    // RAND_bytes reports failure with any value but 1; the operation stops with the generic
    // internal error.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1)
        throw Exception(QCoreApplication::translate("Crypto", "Внутренняя ошибка."));
    return bytes;
}

void requireLength(const QByteArray &answer, int length)
{
    // An answer of any size but the asked one is reported as an exchange error.
    if (answer.size() != length)
        apdu::throwExchangeError();
}

// Big-endian day count, high byte first: 20000 days is 0x4E20, giving the bytes 4E 20.
QByteArray dayNumber(uint16_t days)
{
    QByteArray bytes;
    bytes.append(char(days >> 8));
    bytes.append(char(days & 0xFF));
    return bytes;
}

} // namespace tokenops

using namespace tokenops;

namespace {

// Texts the card keeps as CP1251 bytes, ended by the first zero byte.
QString cardText(const QByteArray &value)
{
    const int zero = value.indexOf('\0');
    const QByteArray bytes = zero < 0 ? value : value.left(zero);
    // Without a CP1251 codec in Qt, the bytes are read as Latin-1.
    if (QTextCodec *codec = QTextCodec::codecForName("CP1251"))
        return codec->toUnicode(bytes);
    return QString::fromLatin1(bytes);
}

constexpr uint8_t kZul = SCCommunicator::Zul;
constexpr uint8_t kPica = SCCommunicator::Pica;
constexpr unsigned long kProbePauseMs = 300;

} // namespace

Token::Token(const QString &readerName, QObject *parent) : QObject(parent), m_readerName(readerName)
{
    // The first connection stays open, unused, for the token's life.
    m_communicator = new SCCommunicatorZul(readerName, this);
    // Waits kProbePauseMs between opening the first connection and the probing connection.
    QThread::msleep(kProbePauseMs);

    QByteArray data;
    uint16_t sw = 0;
    auto *zul = new SCCommunicatorZul(readerName, this);
    {
        // The Zul probe runs in its own transaction, which is ended before its status is judged.
        Transaction transaction(*zul);
        zul->selectApplet(data, sw);
        transaction.end();
    }
    if (sw == kSuccess) {
        m_type = kZul;
        m_communicator = zul;
        return;
    }
    // A Zul probe that failed is dropped; its transaction has already ended.
    delete zul;

    auto *pica = new SCCommunicatorPica(readerName, this);
    // If the Pica select fails, the throw leaves through the Transaction destructor, which ends it
    // quietly.
    Transaction transaction(*pica);
    data.clear();
    pica->selectApplet(data, sw);
    if (sw != kSuccess)
        throw Exception(tr("Апплет не найден."));
    m_type = kPica;
    m_communicator = pica;
    transaction.end();
}

// The communicators are QObject children of the token, so QObject deletes them with it.
Token::~Token() = default;

QDate Token::today() const
{
    return QDate::currentDate();
}

void Token::makeBytes(QByteArray &bytes, std::initializer_list<uint8_t> values)
{
    bytes.clear();
    for (uint8_t value : values)
        bytes.append(char(value));
}

void Token::getInfo(QString &cardModel, uint32_t *totalMemory, uint32_t *freeMemory, QString &tokenId,
                    QString &manufacturingDate, uint16_t *casing, QString &productName, QByteArray &label,
                    uint16_t *filesAmount)
{
    Transaction transaction(*m_communicator);
    QByteArray data;
    uint16_t sw = 0;
    // The card manager is selected for both applet types; getPicaInfo then selects its own applet.
    // An unknown m_type only selects.
    m_communicator->selectApplet(SCCommunicator::CardManager, data, sw);
    if (sw != kSuccess)
        throwSelectError();
    if (m_type == kZul)
        getZulInfo(cardModel, totalMemory, freeMemory, tokenId, manufacturingDate, casing, productName, label);
    else if (m_type == kPica)
        getPicaInfo(cardModel, freeMemory, tokenId, productName, label, filesAmount);
    transaction.end();
}

void Token::getZulInfo(QString &cardModel, uint32_t *totalMemory, uint32_t *freeMemory, QString &tokenId,
                       QString &manufacturingDate, uint16_t *casing, QString &productName, QByteArray &label)
{
    SCCommunicator &card = *m_communicator;
    QVector<TlvItem> items;
    TlvItem item;
    uint16_t sw = 0;

    // Read while the card manager is selected; the status is not checked, and cardModel changes
    // only if item 01 is present.
    card.getCardManagerData(items, sw);
    if (findTlv(0x01, items, item))
        cardModel = cardText(item.value);

    QByteArray data;
    // The Zul applet is selected again for the GET DATA items that follow.
    card.selectApplet(data, sw);
    if (sw != kSuccess)
        throwSelectError();

    // An answer without any item leaves its outputs as they were.
    card.getDataTlv(m_type, 0x13, items, sw);
    require(card, sw);
    if (!items.isEmpty() && totalMemory)
        *totalMemory = apdu::bigEndian(items.first().value, 0, 4);

    card.getDataTlv(m_type, 0x14, items, sw);
    require(card, sw);
    if (!items.isEmpty() && freeMemory)
        *freeMemory = apdu::bigEndian(items.first().value, 0, 4);

    card.getDataTlv(m_type, 0x07, items, sw);
    require(card, sw);
    if (!items.isEmpty()) {
        QVector<TlvItem> inner;
        // Item 07 holds a nested list; the parse result is ignored, so items parsed before a
        // malformed one are still used.
        parseTlv(items.first().value, inner);
        if (findTlv(0x01, inner, item))
            tokenId = QString("%1").arg(apdu::bigEndian(item.value, 0, 4), 8, 16, QChar('0'));
        if (findTlv(0x04, inner, item)) {
            const qint64 seconds = apdu::bigEndian(item.value, 0, 4);
            // The item holds seconds since the Unix epoch, shown as a local date.
            manufacturingDate = QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime).toString("dd.MM.yyyy");
        }
        if (findTlv(0x06, inner, item) && casing)
            *casing = uint16_t(apdu::bigEndian(item.value, 0, 2));
        if (findTlv(0x07, inner, item))
            productName = cardText(item.value);
    }

    QByteArray path;
    // The label file Initialize writes. The label changes only when the select succeeds; the
    // read's status is not checked.
    makeBytes(path, {0x66, 0x66, 0x50, 0x00, 0x00, 0x02});
    card.selectPath(m_type, path, sw);
    if (sw == kSuccess) {
        card.readBinary(m_type, 0, 0x00, data, sw);
        label = data;
    }
}

void Token::getPicaInfo(QString &cardModel, uint32_t *freeMemory, QString &tokenId, QString &productName,
                        QByteArray &label, uint16_t *filesAmount)
{
    SCCommunicator &card = *m_communicator;
    QByteArray data;
    uint16_t sw = 0;
    card.selectApplet(data, sw);
    require(card, sw);

    // No card data is read for these: both get the fixed Pica model name.
    cardModel = productName = SCCommunicator::picaModelName();

    QByteArray record;
    card.getPicaStatus(record, sw);
    if (sw == kSuccess) {
        // The status record fields are set only when the status read succeeds.
        tokenId = SCCommunicator::picaTokenId(record);
        if (freeMemory)
            *freeMemory = SCCommunicator::picaFreeMemory(record);
        if (filesAmount)
            *filesAmount = SCCommunicator::picaFileCount(record);
    }

    QByteArray answer;
    card.getLabel(answer, sw);
    // The label takes the answer whatever status getLabel returned.
    label = answer;
}
