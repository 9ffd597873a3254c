// Text that holds a PIN: its bytes are overwritten with zeros whenever it is
// replaced, dropped or destroyed, and it never converts to std::string
// implicitly.
#ifndef RDRMORVELA_SECRET_H
#define RDRMORVELA_SECRET_H

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

inline void WipeMemory(void* p, std::size_t n)
{
    if (n != 0)
        explicit_bzero(p, n);
}

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(const char* text) { assign(text, text ? std::strlen(text) : 0); }
    SecretText(const SecretText& other) { assign(other.data(), other.size()); }
    SecretText& operator=(const SecretText& other)
    {
        if (this != &other) {
            SecretText copy(other);
            swap(copy);
        }
        return *this;
    }
    ~SecretText() { clear(); }

    void assign(const char* text, std::size_t n)
    {
        clear();
        // Reserved up front: the bytes are never moved to a buffer left unwiped.
        m_bytes.reserve(n);
        m_bytes.assign(text, text + n);
    }
    void clear()
    {
        WipeMemory(m_bytes.data(), m_bytes.capacity());
        m_bytes.clear();
    }
    void swap(SecretText& other) noexcept { m_bytes.swap(other.m_bytes); }

    bool empty() const { return m_bytes.empty(); }
    std::size_t size() const { return m_bytes.size(); }
    const char* data() const { return m_bytes.data(); }

private:
    std::vector<char> m_bytes;
};

// A std::string for an interface that takes one, wiped when it goes.
class WipedString {
public:
    explicit WipedString(const SecretText& text) : m_text(text.data(), text.size()) {}
    ~WipedString() { WipeMemory(&m_text[0], m_text.capacity()); }
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    const std::string& get() const { return m_text; }

private:
    std::string m_text;
};

#endif
