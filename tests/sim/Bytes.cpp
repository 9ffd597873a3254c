/*
 * Parses and prints hex byte strings, concatenates byte vectors, and reads big-endian numbers with
 * zero fill past the end.
 */
#include "sim/Bytes.h"

#include <cctype>
#include <stdexcept>

namespace sim {

namespace {
// Returns -1 for anything that is not a hex digit in either case, which the caller turns into an
// exception.
int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}
} // namespace

Bytes hex(const std::string& text)
{
    Bytes out;
    // Holds the pending high nibble, or -1 between bytes. Whitespace between the two digits of a
    // byte is skipped.
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        int n = nibble(c);
        if (n < 0)
            throw std::invalid_argument("not a hex digit in \"" + text + "\"");
        if (high < 0) {
            high = n;
        } else {
            // For example, '0' then 'c' gives 0x0C.
            out.push_back(std::uint8_t(high << 4 | n));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits in \"" + text + "\"");
    return out;
}

std::string toHex(const std::uint8_t* data, std::size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    // Two digits plus a separator per byte. The last byte has no separator.
    s.reserve(size * 3);
    for (std::size_t i = 0; i < size; ++i) {
        if (i)
            s += ' ';
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

std::string toHex(const Bytes& bytes) { return toHex(bytes.data(), bytes.size()); }

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes& operator+=(Bytes& a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::uint32_t readBe(const Bytes& b, std::size_t pos, std::size_t width)
{
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
        v = v << 8 | (pos + i < b.size() ? b[pos + i] : 0);
    return v;
}

// Copies each char of the string as one byte, with no encoding step.
Bytes fromString(const std::string& text) { return Bytes(text.begin(), text.end()); }

} // namespace sim
