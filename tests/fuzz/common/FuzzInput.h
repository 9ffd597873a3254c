// The bytes of one fuzz input, taken from the front. Reading past the end
// gives zeros and empty chunks, so a harness never needs to check lengths.
//
// A chunk is a length and that many bytes: one length byte below FF, or FF
// followed by a two-byte big-endian length. The replayed card answers and
// the length-prefixed parts of the scripts are chunks.
#ifndef TESTS_FUZZ_FUZZINPUT_H
#define TESTS_FUZZ_FUZZINPUT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

class Input {
public:
    Input() = default;
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    explicit Input(const Bytes& b) : m_data(b.data()), m_size(b.size()) {}

    bool empty() const { return m_pos >= m_size; }
    std::size_t left() const { return m_size - m_pos; }

    std::uint8_t byte() { return empty() ? 0 : m_data[m_pos++]; }
    std::uint16_t word()
    {
        const unsigned hi = byte();
        return static_cast<std::uint16_t>(hi << 8 | byte());
    }
    std::uint32_t dword()
    {
        const std::uint32_t hi = word();
        return hi << 16 | word();
    }
    bool flag() { return (byte() & 1) != 0; }

    // At most `n` bytes.
    Bytes take(std::size_t n)
    {
        n = std::min(n, left());
        Bytes b(m_data + m_pos, m_data + m_pos + n);
        m_pos += n;
        return b;
    }
    Bytes chunk()
    {
        std::size_t n = byte();
        if (n == 0xFF)
            n = word();
        return take(n);
    }
    std::string text()
    {
        const Bytes b = chunk();
        return std::string(b.begin(), b.end());
    }
    // The rest of the input as its own reader.
    Input rest()
    {
        Input r(m_data + m_pos, left());
        m_pos = m_size;
        return r;
    }

private:
    const std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_pos = 0;
};

// Writes the inputs Input reads, for the seed generator.
class Output {
public:
    Output& byte(std::uint8_t v)
    {
        m_b.push_back(v);
        return *this;
    }
    Output& word(std::uint16_t v) { return byte(static_cast<std::uint8_t>(v >> 8)).byte(static_cast<std::uint8_t>(v)); }
    Output& dword(std::uint32_t v) { return word(static_cast<std::uint16_t>(v >> 16)).word(static_cast<std::uint16_t>(v)); }
    Output& raw(const Bytes& b)
    {
        m_b.insert(m_b.end(), b.begin(), b.end());
        return *this;
    }
    Output& chunk(const Bytes& b)
    {
        if (b.size() < 0xFF) {
            byte(static_cast<std::uint8_t>(b.size()));
        } else {
            byte(0xFF);
            word(static_cast<std::uint16_t>(std::min<std::size_t>(b.size(), 0xFFFF)));
        }
        return raw(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(b.size(), 0xFFFF))));
    }
    Output& text(const std::string& s) { return chunk(Bytes(s.begin(), s.end())); }
    const Bytes& bytes() const { return m_b; }

private:
    Bytes m_b;
};

// Ends the process the way a sanitizer finding does, so libFuzzer keeps the
// input: for an exception that no caller of the code under test expects.
[[noreturn]] void foreignException(const char* where);

}  // namespace fuzz

// Every input of a harness enters here (libFuzzer's entry point, also called
// by the replay main of the plain builds).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

#endif
