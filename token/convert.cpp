// Text conversions between host text, wide text and card bytes.
#include "libapdu.internal"

#include <atomic>
#include <clocale>
#include <cstring>
#include <mutex>
#include <locale.h>

namespace libapdu {

namespace {

// The environment's code page, kept apart from the process locale so that a
// host's number formats and collation are never touched.
struct PrivateLocale {
    locale_t ctype;
    PrivateLocale()
    {
        ctype = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
        if (ctype == static_cast<locale_t>(0))
            ctype = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }
    ~PrivateLocale()
    {
        if (ctype != static_cast<locale_t>(0))
            freelocale(ctype);
    }
    PrivateLocale(const PrivateLocale&) = delete;
    PrivateLocale& operator=(const PrivateLocale&) = delete;
};

locale_t privateLocale()
{
    static const PrivateLocale holder;
    return holder.ctype;
}

// Switches the calling thread to the private locale for one conversion.
class LocaleScope {
public:
    LocaleScope()
    {
        IConv::init();
        const locale_t l = privateLocale();
        m_previous = l != static_cast<locale_t>(0) ? uselocale(l) : static_cast<locale_t>(0);
    }
    ~LocaleScope()
    {
        if (m_previous != static_cast<locale_t>(0))
            uselocale(m_previous);
    }
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;

private:
    locale_t m_previous;
};

std::string cutAtZero(std::string s)
{
    const std::size_t z = s.find('\0');
    if (z != std::string::npos)
        s.resize(z);
    return s;
}

std::wstring cutAtZero(std::wstring s)
{
    const std::size_t z = s.find(L'\0');
    if (z != std::wstring::npos)
        s.resize(z);
    return s;
}

// Overwrites a text's whole buffer when the scope ends: texts here may hold
// a PIN on its way to the card.
template <class S>
class WipedText {
public:
    explicit WipedText(S& s) : m_s(s) {}
    ~WipedText() { wipe(m_s); }
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;

    static void wipe(S& s)
    {
        if (s.capacity() != 0)
            explicit_bzero(&s[0], s.capacity() * sizeof(typename S::value_type));
    }

private:
    S& m_s;
};

// The buffers are sized up front, so no partial copy is left behind in a
// buffer freed while the text grows.
void toWide(const std::string& s, std::wstring& out)
{
    LocaleScope scope;
    out.reserve(s.size());
    utf8::asciitoutf16(s.begin(), s.end(), std::back_inserter(out));
}

void toUtf8(const std::wstring& s, std::string& out)
{
    // Wide text holds UTF-16 units whatever the width of wchar_t.
    std::u16string units;
    WipedText<std::u16string> wipeUnits(units);
    units.reserve(s.size());
    for (wchar_t w : s)
        units.push_back(static_cast<char16_t>(static_cast<std::uint32_t>(w) & 0xFFFF));
    // At most three bytes per unit; a surrogate pair gives four.
    out.reserve(3 * s.size());
    utf8::utf16to8(units.begin(), units.end(), std::back_inserter(out));
}

void checkEncoding(unsigned char encoding)
{
    if (encoding != 2 && encoding != 3)
        LIBAPDU_RAISE(0xFACE);
}

}  // namespace

std::atomic<bool> IConv::isInit{false};

// Carrier contexts may convert from several host threads at once.
void IConv::init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        (void)privateLocale();
        isInit.store(true, std::memory_order_release);
    });
}

std::string IConv::bytes2str(const bytes& b)
{
    return std::string(b.begin(), b.end());
}

bytes IConv::str2bytes(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

std::wstring IConv::char2wchar(const std::string& s)
{
    std::wstring out;
    try {
        toWide(s, out);
    } catch (...) {
        WipedText<std::wstring>::wipe(out);
        LIBAPDU_RAISE(0x6281);
    }
    return out;
}

std::wstring IConv::utf82wchar(const std::string& s)
{
    try {
        std::wstring out;
        utf8::utf8to16(s.begin(), s.end(), std::back_inserter(out));
        return out;
    } catch (...) {
        LIBAPDU_RAISE(0x6281);
    }
}

std::string IConv::wchar2char(const std::wstring& s)
{
    try {
        LocaleScope scope;
        std::string out;
        utf8::utf16toascii(s.begin(), s.end(), std::back_inserter(out));
        return out;
    } catch (...) {
        LIBAPDU_RAISE(0x6281);
    }
}

std::string IConv::wchar2utf8(const std::wstring& s)
{
    std::string out;
    try {
        toUtf8(s, out);
    } catch (...) {
        WipedText<std::string>::wipe(out);
        LIBAPDU_RAISE(0x6281);
    }
    return out;
}

bytes IConvert::string_to_bytes(const std::string& s, unsigned char encoding)
{
    checkEncoding(encoding);
    if (encoding == 2)
        return IConv::str2bytes(s);
    // The PIN path: every intermediate is wiped, on success and on failure.
    std::wstring wide;
    WipedText<std::wstring> wipeWide(wide);
    std::string utf8;
    WipedText<std::string> wipeUtf8(utf8);
    try {
        toWide(s, wide);
        toUtf8(wide, utf8);
    } catch (...) {
        LIBAPDU_RAISE(0x6281);
    }
    return IConv::str2bytes(utf8);
}

bytes IConvert::wstring_to_bytes(const std::wstring& s, unsigned char encoding)
{
    checkEncoding(encoding);
    if (encoding == 2)
        return IConv::str2bytes(IConv::wchar2char(s));
    return IConv::str2bytes(IConv::wchar2utf8(s));
}

std::string IConvert::bytes_to_string(const bytes& b, unsigned char encoding)
{
    checkEncoding(encoding);
    if (encoding == 2)
        return cutAtZero(IConv::bytes2str(b));
    return cutAtZero(IConv::wchar2char(IConv::utf82wchar(IConv::bytes2str(b))));
}

std::wstring IConvert::bytes_to_wstring(const bytes& b, unsigned char encoding)
{
    checkEncoding(encoding);
    if (encoding == 2)
        return cutAtZero(IConv::char2wchar(IConv::bytes2str(b)));
    return cutAtZero(IConv::utf82wchar(IConv::bytes2str(b)));
}

}  // namespace libapdu
