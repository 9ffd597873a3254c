#pragma once
// Independent computations with OpenSSL for checking what the program sent.

#include "sim/Bytes.h"

#include <QByteArray>
#include <QString>

namespace ref {

// PKCS#12 (SHA-1, ID 3, 999 iterations) of the UTF-8 bytes widened by hand.
sim::Bytes pinKey(const QString &password, const sim::Bytes &salt);

// CBC-MAC over three-key triple DES, chained block by block over ECB, data
// zero-padded to whole blocks.
sim::Bytes mac(sim::Bytes data, const sim::Bytes &key);

inline sim::Bytes bytes(const QByteArray &b) { return sim::Bytes(b.begin(), b.end()); }
inline QByteArray qbytes(const sim::Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
}
inline sim::Bytes slice(const sim::Bytes &b, std::size_t pos, std::size_t n)
{
    return sim::Bytes(b.begin() + long(pos), b.begin() + long(pos + n));
}

} // namespace ref
