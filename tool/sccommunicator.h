#pragma once

#include "crypto.h"
#include "tlv.h"

#include <PCSC/winscard.h>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVector>

#include <cstdint>
#include <optional>

// The program's connection to the card in one reader: a PC/SC context and
// card handle, transactions, exchanges, applet selection and every command
// builder of the Zul applet, the card manager and the Pica applet.
//
// Builders hand back the card's status word untested; the token operations
// decide what a status word means.
class SCCommunicator : public QObject
{
public:
    // Applet types, the same numbers the token keeps.
    enum AppletType : uint8_t { Generation1 = 1, Zul = 2, CardManager = 3, Pica = 4 };

    SCCommunicator(const QString &readerName, QObject *parent);
    ~SCCommunicator() override;

    SCCommunicator(const SCCommunicator &) = delete;
    SCCommunicator &operator=(const SCCommunicator &) = delete;

    // Selects the subclass's own applet.
    virtual void selectApplet(QByteArray &data, uint16_t &sw) = 0;
    // The user's text for a status word of the subclass's applet.
    virtual QString statusMessage(uint16_t sw) = 0;

    void beginTransaction();
    void endTransaction();
    // For error paths: ends the transaction without throwing, so the error
    // under way is the one that reaches the user.
    void endTransactionQuietly() noexcept;

    // One exchange: the response is the data followed by SW1 SW2.
    void transmit(const QByteArray &command, QByteArray &response);

    // Class and instruction bytes of a logical command code for an applet
    // generation; nothing for a code or generation without them.
    static void appendClaIns(uint8_t code, uint8_t generation, QByteArray &apdu);

    // SELECT by application identifier of an applet type.
    void selectApplet(uint8_t type, QByteArray &data, uint16_t &sw);

    // Zul applet and card manager.
    void getDataTlv(uint8_t generation, uint8_t p2, QVector<TlvItem> &items, uint16_t &sw);
    void getCardManagerData(QVector<TlvItem> &items, uint16_t &sw);
    void selectPath(uint8_t generation, const QByteArray &path, uint16_t &sw);
    void readBinary(uint8_t generation, uint16_t offset, uint8_t length, QByteArray &data, uint16_t &sw);
    void updateBinary(uint8_t generation, uint16_t offset, const QByteArray &data, uint16_t &sw);
    void getChallenge(uint8_t generation, uint8_t length, QByteArray &data, uint16_t &sw);
    void verifyPinMac(uint8_t generation, uint8_t pinRef, const QByteArray &challenge,
                      const QString &password, const QByteArray &salt, uint16_t &sw);
    void setPinKey(uint8_t generation, uint8_t pinRef, const QString &password, const QByteArray &salt,
                   uint16_t &sw);
    // The same with a key derived beforehand (derivePinKey).
    void setPinKey(uint8_t generation, uint8_t pinRef, const QByteArray &key, uint16_t &sw);
    void derivePinKey(const QString &password, const QByteArray &salt, QByteArray &key);
    void createFile(uint8_t generation, uint8_t p1, uint8_t fileType, uint16_t fileId, uint16_t size,
                    const QByteArray &access, const std::optional<QByteArray> &content, uint16_t &sw);
    void createObject(uint8_t generation, uint8_t objectId, uint16_t flag,
                      const std::optional<QByteArray> &access, const QByteArray &data, uint16_t &sw);
    void createPinObject(uint8_t generation, uint8_t objectId, uint8_t keySizeCode, uint8_t tries,
                         uint16_t flag, std::optional<uint16_t> value1C, std::optional<uint16_t> value1D,
                         const std::optional<QByteArray> &access, const QString &password,
                         const QByteArray &salt, uint16_t &sw);
    void macCommand02(uint8_t generation, const QByteArray &challenge, const QByteArray &key,
                      const QByteArray &parameter, uint16_t &sw);
    void macCommand05(uint8_t generation, const QByteArray &challenge, const QByteArray &key, uint16_t &sw);
    void command0A(uint8_t generation, const QByteArray &parameter, uint16_t &sw);
    void volatileUpdate(uint8_t generation, const QByteArray &data, uint16_t &sw);

    // Pica applet. PINs are the UTF-8 bytes of the password.
    // Throws "Неверная длина ПИН-кода." for a PIN no PIN command can carry.
    static void requirePinFits(const QByteArray &pin);
    void verifyPin(uint8_t pinRef, const QByteArray &pin, uint16_t &sw);
    void changePin(uint8_t pinRef, const QByteArray &pin, uint16_t &sw);
    void initPin(uint8_t pinRef, const QByteArray &pin, const QByteArray &extra, uint16_t &sw);
    void picaCommand1030(uint16_t &sw);
    void picaCommand2070(uint16_t &sw);
    void getPicaStatus(QByteArray &record, uint16_t &sw);
    void getLabel(QByteArray &label, uint16_t &sw);
    void setLabel(const QByteArray &label, uint16_t &sw);

    // Object-store commands of the Pica applet.
    void picaCommand2010(uint16_t objectId, uint16_t &sw);
    void picaCommand2020(uint16_t objectId, uint16_t &sw);
    void picaCommand2030(uint16_t a, uint16_t b, uint16_t c, QByteArray &data, uint16_t &sw);
    void picaCommand2040(uint16_t a, uint16_t b, const QByteArray &data, uint16_t &sw);
    void picaCommand2050(uint8_t flag, uint8_t value, uint16_t objectId, uint16_t &sw);
    void picaCommand2060(uint16_t objectId, uint16_t &first, uint16_t &second, uint8_t &third,
                         uint16_t &fourth, uint16_t &sw);

    // Readers of the Pica status record; missing bytes count as zero.
    static QString picaModelName();
    static QString picaTokenId(const QByteArray &record);
    static uint32_t picaFreeMemory(const QByteArray &record);
    static uint16_t picaFileCount(const QByteArray &record);

protected:
    Crypto m_crypto;

private:
    // Sends the command and splits the answer into data and status word.
    void exchange(const QByteArray &command, QByteArray &data, uint16_t &sw);
    // Sends a Pica PIN command after checking that the PIN fits its length byte.
    void sendPinCommand(const QByteArray &header, uint8_t pinRef, const QByteArray &pin, uint16_t &sw);

    SCARDCONTEXT m_context = 0;
    SCARDHANDLE m_card = 0;
    DWORD m_protocol = 0;
    static constexpr int kReceiveSize = 531;
    unsigned char m_receive[kReceiveSize];
};

class SCCommunicatorZul : public SCCommunicator
{
public:
    using SCCommunicator::SCCommunicator;
    using SCCommunicator::selectApplet;

    void selectApplet(QByteArray &data, uint16_t &sw) override;
    QString statusMessage(uint16_t sw) override;

    static QString statusText(uint16_t sw);
};

class SCCommunicatorPica : public SCCommunicator
{
public:
    using SCCommunicator::SCCommunicator;
    using SCCommunicator::selectApplet;

    void selectApplet(QByteArray &data, uint16_t &sw) override;
    QString statusMessage(uint16_t sw) override;

    static QString statusText(uint16_t sw);
};
