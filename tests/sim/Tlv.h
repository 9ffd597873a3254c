#pragma once
// The flat tag-length-value lists of the Zul applet family: one tag byte, one
// length byte (FF: two length bytes follow), the value. Tag 00 or FF ends a list.

#include "sim/Bytes.h"

#include <optional>

namespace sim {

struct TlvItem {
    std::uint8_t tag = 0;
    Bytes value;
};

// Items up to an end tag or the end of the data; nullopt when an item runs
// past the end.
std::optional<std::vector<TlvItem>> parseTlv(const Bytes& data);
const TlvItem* findTlv(const std::vector<TlvItem>& items, std::uint8_t tag);

Bytes tlv(std::uint8_t tag, const Bytes& value);
inline Bytes tlvByte(std::uint8_t tag, std::uint8_t v) { return tlv(tag, Bytes{v}); }
inline Bytes tlvWord(std::uint8_t tag, std::uint16_t v) { return tlv(tag, be16(v)); }

} // namespace sim
