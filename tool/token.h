#pragma once

#include <QByteArray>
#include <QDate>
#include <QObject>
#include <QString>

#include <cstdint>
#include <initializer_list>

class SCCommunicator;

// The card in one reader: finds which applet it carries and runs the token
// operations on it, each inside one PC/SC transaction. Failures throw
// Exception.
class Token : public QObject
{
    Q_OBJECT

public:
    // Probes the card; throws Exception, with the text "Апплет не найден."
    // when neither known applet answers.
    Token(const QString &readerName, QObject *parent);
    ~Token() override;

    // Outputs the card's applet does not provide keep the caller's values.
    void getInfo(QString &cardModel, uint32_t *totalMemory, uint32_t *freeMemory, QString &tokenId,
                 QString &manufacturingDate, uint16_t *casing, QString &productName, QByteArray &label,
                 uint16_t *filesAmount);

    void changeUserPIN(QString &oldPIN, QString &newPIN);

    // The label is the CP1251 bytes of the label text.
    void Initialize(QByteArray label, QString userPin);
    // What Initialize checks before it sends anything: the administrator
    // secret is configured and the password fits the applet's PIN commands.
    // Throws the Exception Initialize would.
    void checkInitialize(const QString &userPin) const;

    const QString &readerName() const { return m_readerName; }

    // Clears the byte string and appends the given bytes in order.
    static void makeBytes(QByteArray &bytes, std::initializer_list<uint8_t> values);

signals:
    void resetProgress();
    void setProgressBoundaries(int min, int max);
    void setProgress(int progress);

protected:
    // The date written as the day of a password change or initialization.
    virtual QDate today() const;

private:
    void getZulInfo(QString &cardModel, uint32_t *totalMemory, uint32_t *freeMemory, QString &tokenId,
                    QString &manufacturingDate, uint16_t *casing, QString &productName, QByteArray &label);
    void getPicaInfo(QString &cardModel, uint32_t *freeMemory, QString &tokenId, QString &productName,
                     QByteArray &label, uint16_t *filesAmount);
    void changeZulPIN(const QString &oldPIN, const QString &newPIN, uint16_t days);
    void changePicaPIN(const QString &oldPIN, const QString &newPIN);
    void initializeZul(const QByteArray &label, const QString &userPin, const QByteArray &adminKey,
                       uint16_t days);
    void initializePica(const QByteArray &label, const QString &userPin, const QByteArray &adminPin);
    // The administrator secret of this token's applet; throws when it is not configured.
    void readAdminSecret(QByteArray &secret) const;

    uint8_t m_type = 0;
    SCCommunicator *m_communicator = nullptr;
    QString m_readerName;
};
