/*
 * Overwrites the buffer of a byte string or a text with OPENSSL_cleanse, then empties it.
 */
#include "secret.h"

#include <openssl/crypto.h>

void wipeBytes(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

void wipeString(QString &text)
{
    if (!text.isEmpty())
        OPENSSL_cleanse(text.data(), size_t(text.size()) * sizeof(QChar));
    text.clear();
}
