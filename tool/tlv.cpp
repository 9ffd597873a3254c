/*
 * Builds and reads flat lists of one-byte tag, one-byte length and value. Each append function
 * writes one item and returns its size, parseTlv splits a buffer into items, and findTlv picks one
 * out by tag.
 */
#include "tlv.h"

int appendTlvByte(QByteArray &out, uint8_t tag, uint8_t value)
{
    out.append(char(tag));
    out.append(char(1));
    out.append(char(value));
    return 3;
}

int appendTlvWord(QByteArray &out, uint8_t tag, uint16_t value)
{
    out.append(char(tag));
    out.append(char(2));
    out.append(char(value >> 8));
    out.append(char(value & 0xFF));
    return 4;
}

int appendTlvBytes(QByteArray &out, uint8_t tag, const QByteArray &value)
{
    out.append(char(tag));
    // The length byte keeps only the low eight bits of the size, so one item carries at most 255
    // value bytes.
    out.append(char(uint8_t(value.size())));
    out.append(value);
    return value.size() + 2;
}

bool parseTlv(const QByteArray &data, QVector<TlvItem> &items)
{
    items.clear();
    int remaining = data.size();
    int pos = 0;
    for (;;) {
        // Fewer than two bytes left fails, so an empty buffer is not a valid list.
        if (remaining < 2)
            return false;
        TlvItem item;
        item.tag = uint8_t(data[pos]);
        item.length = uint8_t(data[pos + 1]);
        // For example, 01 02 AA BB 03 00 gives two items, but 01 05 AA fails here because 5
        // exceeds the 1 byte left.
        if (item.length > remaining - 2)
            return false;
        item.value = data.mid(pos + 2, item.length);
        items.append(item);
        remaining -= item.length + 2;
        if (remaining == 0)
            return true;
        pos += item.length + 2;
    }
}

bool findTlv(uint8_t tag, const QVector<TlvItem> &items, TlvItem &item)
{
    for (const TlvItem &candidate : items) {
        if (candidate.tag == tag) {
            item = candidate;
            return true;
        }
    }
    return false;
}
