#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// The password-derived key of the Zul applet's PIN objects and the MAC that
// proves knowledge of a key over a card challenge.
class Crypto : public QObject
{
    Q_OBJECT

public:
    explicit Crypto(QObject *parent = nullptr);

    // PKCS#12 key generation (SHA-1, ID 3, 999 iterations) of the UTF-8
    // password and the card's salt: 24 bytes.
    void deriveKey(const QString &password, const QByteArray &salt, QByteArray &key);

    // ISO/IEC 9797-1 MAC algorithm 1, padding method 1, three-key triple DES:
    // 8 bytes. The data are zero-padded in place to whole blocks.
    void computeMac(QByteArray &data, const QByteArray &key, QByteArray &mac);

private:
    [[noreturn]] void fail();
};
