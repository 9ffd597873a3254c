#pragma once

#include <QByteArray>
#include <QVector>
#include <cstdint>

// One item of the Zul applet's flat tag-length-value lists (one-byte tag,
// one-byte length).
struct TlvItem
{
    uint8_t tag = 0;
    uint8_t length = 0;
    QByteArray value;
};

// The append functions return the number of bytes appended; the command
// builders add them up into Lc.
int appendTlvByte(QByteArray &out, uint8_t tag, uint8_t value);
int appendTlvWord(QByteArray &out, uint8_t tag, uint16_t value);
int appendTlvBytes(QByteArray &out, uint8_t tag, const QByteArray &value);

// True when the data are one exact sequence of items; items parsed before
// a malformed one stay in the list.
bool parseTlv(const QByteArray &data, QVector<TlvItem> &items);

// Copies the first item with the tag; leaves the out item untouched when
// there is none.
bool findTlv(uint8_t tag, const QVector<TlvItem> &items, TlvItem &item);
