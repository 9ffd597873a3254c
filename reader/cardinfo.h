// Token model descriptors: the names a model goes by in the host's registry
// and in carrier unique names, and the ATR record the model stands for.
#ifndef RDRMORVELA_CARDINFO_H
#define RDRMORVELA_CARDINFO_H

#include <libapdu_export.h>

#include <cstddef>
#include <memory>
#include <string>

// ASCII case mapping: names must not change with the host's locale (a
// Turkish one maps i and I to dotted and dotless letters).
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Character traits that compare without regard to ASCII case.
struct _aichar_traits : std::char_traits<char> {
    static char fold(char c) { return ascii_lower(c); }
    static bool eq(char a, char b) { return fold(a) == fold(b); }
    static bool lt(char a, char b) { return fold(a) < fold(b); }
    static int compare(const char* a, const char* b, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            if (lt(a[i], b[i]))
                return -1;
            if (lt(b[i], a[i]))
                return 1;
        }
        return 0;
    }
    static const char* find(const char* s, std::size_t n, char c)
    {
        for (std::size_t i = 0; i < n; ++i)
            if (eq(s[i], c))
                return s + i;
        return nullptr;
    }
};

typedef std::basic_string<char, _aichar_traits> aistring;

class LIBAPDU_EXPORT ISCardInfo {
public:
    virtual ~ISCardInfo();
    virtual std::unique_ptr<ISCardInfo> Clone() const = 0;
    virtual aistring GetIDName() const = 0;
    virtual aistring GetIDPrefix() const = 0;
    virtual std::string GetUIName() const = 0;
    virtual const unsigned char* GetATR() const = 0;
    virtual const unsigned char* GetATRMask() const = 0;
    virtual int GetATRSize() const = 0;
    virtual aistring GetQRRNIDName() const = 0;
};

#define RDRMORVELA_MODEL(cls)                                             \
    class LIBAPDU_EXPORT cls : public ISCardInfo {                        \
    public:                                                               \
        ~cls() override;                                                  \
        std::unique_ptr<ISCardInfo> Clone() const override;               \
        aistring GetIDName() const override;                              \
        aistring GetIDPrefix() const override;                            \
        std::string GetUIName() const override;                           \
        const unsigned char* GetATR() const override;                     \
        const unsigned char* GetATRMask() const override;                 \
        int GetATRSize() const override;                                  \
        aistring GetQRRNIDName() const override;                          \
    };

RDRMORVELA_MODEL(TVikartT5Info)
RDRMORVELA_MODEL(TVikartZul16Info)
RDRMORVELA_MODEL(TVikartZul32Info)
RDRMORVELA_MODEL(TVikartZulK461Info)
RDRMORVELA_MODEL(TVikartZulK461bInfo)
RDRMORVELA_MODEL(TVikartJava10Info)
RDRMORVELA_MODEL(TVikartJava10bInfo)
RDRMORVELA_MODEL(TAthenaIDProtectInfo)
RDRMORVELA_MODEL(TAthenaMorvelaInfo)
RDRMORVELA_MODEL(TAthenaMorvelaMXInfo)

#undef RDRMORVELA_MODEL

#endif
