#pragma once
// Byte strings and the small big-endian helpers every simulated applet uses.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

// "80 03 00 0C", "80030 00C" and "8003000c" all give the same four bytes.
// Throws std::invalid_argument on anything that is not an even run of hex digits.
Bytes hex(const std::string& text);

// Upper-case hex with one space between bytes ("80 03 00 0C").
std::string toHex(const Bytes& bytes);
std::string toHex(const std::uint8_t* data, std::size_t size);

// Concatenation. The operators are found inside namespace sim; elsewhere
// bring them in with `using sim::operator+;` or call cat().
Bytes operator+(Bytes a, const Bytes& b);
Bytes& operator+=(Bytes& a, const Bytes& b);
template <class... More>
Bytes cat(Bytes first, const More&... more)
{
    (first.insert(first.end(), more.begin(), more.end()), ...);
    return first;
}

inline Bytes be16(std::uint16_t v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }
inline Bytes be32(std::uint32_t v)
{
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// Big-endian number of the first `width` bytes at `pos`; missing bytes read as zero.
std::uint32_t readBe(const Bytes& b, std::size_t pos, std::size_t width);

Bytes fromString(const std::string& text);

} // namespace sim
