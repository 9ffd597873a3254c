/*
 * Parses and builds the flat tag-length-value lists of the Zul applets. parseTlv walks the data
 * item by item until an end tag or the end of the data, findTlv returns the first item with a tag,
 * and tlv writes one item.
 */
#include "sim/Tlv.h"

namespace sim {

std::optional<std::vector<TlvItem>> parseTlv(const Bytes& data)
{
    std::vector<TlvItem> items;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::uint8_t tag = data[pos++];
        if (tag == 0x00 || tag == 0xFF)
            break;
        if (pos >= data.size())
            return std::nullopt;
        std::size_t len = data[pos++];
        if (len == 0xFF) {
            if (pos + 2 > data.size())
                return std::nullopt;
            // Escaped length, high byte first: FF 01 00 gives 256.
            len = std::size_t(data[pos] << 8 | data[pos + 1]);
            pos += 2;
        }
        if (len > data.size() - pos)
            return std::nullopt;
        items.push_back({tag, Bytes(data.begin() + long(pos), data.begin() + long(pos + len))});
        pos += len;
    }
    return items;
}

const TlvItem* findTlv(const std::vector<TlvItem>& items, std::uint8_t tag)
{
    for (const auto& i : items)
        if (i.tag == tag)
            return &i;
    return nullptr;
}

Bytes tlv(std::uint8_t tag, const Bytes& value)
{
    Bytes out{tag};
    // A value of exactly 255 bytes takes the escape too, since a lone FF length byte would be read
    // as the escape.
    if (value.size() < 0xFF) {
        out.push_back(std::uint8_t(value.size()));
    } else {
        out.push_back(0xFF);
        out += be16(std::uint16_t(value.size()));
    }
    return out + value;
}

} // namespace sim
