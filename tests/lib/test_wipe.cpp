// Copies of a PIN or of a PIN-derived key must be overwritten before their
// memory goes back to the heap. This program replaces the global allocation
// functions and looks into every block freed while a watch is on.
#include "javajoker_fixture.h"

#include "libapdu.internal"

#include "sim/CardCrypto.h"
#include "sim/VikartTokens.h"
#include "zul_containers.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

namespace {

constexpr std::size_t kMaxPatterns = 8;
constexpr std::size_t kPatternLength = 32;

struct Pattern {
    unsigned char bytes[kPatternLength];
    std::size_t length;
};

Pattern g_patterns[kMaxPatterns];
std::size_t g_patternCount = 0;
std::atomic<bool> g_watching{false};
std::atomic<bool> g_cardSide{false};
std::atomic<unsigned> g_found{0};

void scan(void* p)
{
    if (!p)
        return;
    // What the simulated card frees is wiped here, so that its plaintext
    // cannot turn up again in the unused tail of a block the host reuses.
    if (g_cardSide.load()) {
        explicit_bzero(p, malloc_usable_size(p));
        return;
    }
    if (!g_watching.load())
        return;
    const std::size_t n = malloc_usable_size(p);
    for (std::size_t i = 0; i < g_patternCount; ++i)
        if (memmem(p, n, g_patterns[i].bytes, g_patterns[i].length))
            ++g_found;
}

}  // namespace

void* operator new(std::size_t n)
{
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    scan(p);
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    scan(p);
    std::free(p);
}

namespace simtoken {
namespace {

using sim::Bytes;

// Looks for what is added, as bytes, as UTF-16 units and as wchar_t units,
// in every block freed while the watch lives.
class FreedMemoryWatch {
public:
    FreedMemoryWatch() { g_patternCount = 0; }
    ~FreedMemoryWatch() { g_watching = g_cardSide = false; }

    // The first eight characters of a text in its three forms.
    void text(const std::string& s)
    {
        const std::size_t n = std::min<std::size_t>(s.size(), 8);
        Pattern narrow{}, units{}, wide{};
        for (std::size_t i = 0; i < n; ++i) {
            narrow.bytes[i] = static_cast<unsigned char>(s[i]);
            const char16_t u = static_cast<unsigned char>(s[i]);
            std::memcpy(units.bytes + 2 * i, &u, 2);
            const wchar_t w = static_cast<unsigned char>(s[i]);
            std::memcpy(wide.bytes + sizeof(wchar_t) * i, &w, sizeof(wchar_t));
        }
        narrow.length = n;
        units.length = 2 * n;
        wide.length = sizeof(wchar_t) * n;
        add(narrow);
        add(units);
        add(wide);
    }
    // The first eight bytes of a key.
    void key(const Bytes& k)
    {
        Pattern p{};
        p.length = std::min<std::size_t>(k.size(), 8);
        std::memcpy(p.bytes, k.data(), p.length);
        add(p);
    }
    void start()
    {
        g_found = 0;
        g_watching = true;
    }
    unsigned stop()
    {
        g_watching = false;
        return g_found.load();
    }
    // The simulated card is the other side: what it frees is not ours.
    void pauseAround(SimSender& sender)
    {
        sender.alterCommand = [](libapdu::bytes&) {
            g_cardSide = true;
            g_watching = false;
        };
        sender.tamper = [](const libapdu::bytes&, libapdu::bytes&) {
            g_cardSide = false;
            g_watching = true;
        };
    }

private:
    void add(const Pattern& p)
    {
        if (g_patternCount < kMaxPatterns)
            g_patterns[g_patternCount++] = p;
    }
};

// A text the test owns, overwritten before it is freed.
struct OwnText {
    std::string s;
    explicit OwnText(const char* t) : s(t) {}
    ~OwnText() { explicit_bzero(&s[0], s.capacity()); }
};

TEST(FreedMemory, TextConversionLeavesNoCopyOfThePin)
{
    for (unsigned char encoding : {2, 3}) {
        SCOPED_TRACE(int(encoding));
        OwnText pin("pin-long-enough-to-live-on-the-heap-1234567890");
        FreedMemoryWatch watch;
        watch.text(pin.s);
        watch.start();
        {
            libapdu::bytes b = libapdu::IConvert::string_to_bytes(pin.s, encoding);
            EXPECT_EQ(b.size(), pin.s.size());
            explicit_bzero(b.data(), b.capacity());
        }
        EXPECT_EQ(watch.stop(), 0u) << "freed blocks held the PIN";
    }
}

// Logs in to the user PIN and changes it, wiping the test's own copies.
void loginAndChange(libapdu::IAppPin& pin, const Bytes& oldPin, const Bytes& newPin)
{
    libapdu::bytes p(oldPin.begin(), oldPin.end());
    pin.select(pin.pathUser());
    pin.login(p);
    explicit_bzero(p.data(), p.size());
    libapdu::bytes n(newPin.begin(), newPin.end());
    pin.change(n);
    explicit_bzero(n.data(), n.size());
}

class FreedMemoryOfAToken : public JavaJokerToken {
};

INSTANTIATE_TEST_SUITE_P(Families, FreedMemoryOfAToken, ::testing::Values(kJava, kJoker),
                         [](const auto& i) { return std::string(i.param.name); });

// Login and change in both modes: no freed block holds either PIN, and in
// FIPS mode none holds a key of the new PIN (those travel under secure
// messaging, whose plaintext must be wiped).
TEST_P(FreedMemoryOfAToken, LoginAndChangeLeaveNoCopyOfPinsOrKeys)
{
    for (bool fips : {false, true}) {
        SCOPED_TRACE(fips ? "FIPS" : "normal");
        const Bytes oldPin = sim::fromString("old-pin-of-this-token-0001");
        const Bytes newPin = sim::fromString("new-pin-of-this-token-0002");
        options.fips = fips;
        options.userPassword = oldPin;
        open();
        Bytes salt;
        {
            auto lock = card->lock();
            salt = applet().find({0x6666, 0x5000, 0x000F})->content;
        }
        FreedMemoryWatch watch;
        watch.text(std::string(oldPin.begin(), oldPin.end()));
        watch.text(std::string(newPin.begin(), newPin.end()).substr(0, 8));
        if (fips)
            watch.key(sim::pinObjectKey(newPin, salt, 1));
        watch.pauseAround(*sender);
        watch.start();
        loginAndChange(*token->pin(), oldPin, newPin);
        EXPECT_EQ(watch.stop(), 0u) << "freed blocks held a PIN or a key";
        sender->alterCommand = nullptr;
        sender->tamper = nullptr;
    }
}

// The Zul4 FIPS decipher comes back under secure messaging: the deciphered
// block must not stay behind in the blocks the unwrapping frees.
TEST(FreedMemoryOfAZulToken, FipsDecipherLeavesNoCopyOfTheResult)
{
    sim::VikartZulTokenOptions o;
    o.model = sim::VikartModel::zul46;
    o.fips = true;
    auto card = sim::makeVikartZulToken(o);
    const auto& k = sim::sharedRsaKey(1024, 0);
    auto& z = card->applet<sim::VikartZulApplet>();
    addFipsCertificate(z, 0x1001, k.certificate, fipsCertRecord(sim::hex("01")));
    addFipsKey(z, 0x3001, k, fipsKeyRecord(sim::hex("01")));
    SimSender* sender = nullptr;
    auto token = openToken(card, &sender);
    token->selectApplet(libapdu::AppletZul);
    token->pin()->select(token->pin()->pathUser());
    token->pin()->login(libapdu::bytes(o.userPin.begin(), o.userPin.end()));
    token->crypto()->select({0x3F00, 0x6666, 0x5000, 0x0220, 0x3001});

    Bytes m = sim::randomBytes(k.modulus.size());
    m[0] = 0x00;
    const Bytes c = sim::rsaPublicRaw(k.certificate, m);
    const libapdu::bytes in(c.begin(), c.end());
    FreedMemoryWatch watch;
    watch.key(Bytes(m.begin() + 1, m.begin() + 9));
    watch.key(Bytes(m.end() - 8, m.end()));
    watch.pauseAround(*sender);
    watch.start();
    {
        libapdu::bytes out = token->crypto()->decrypt(in);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), m.begin(), m.end()));
        explicit_bzero(out.data(), out.size());
    }
    EXPECT_EQ(watch.stop(), 0u) << "freed blocks held the deciphered block";
    sender->alterCommand = nullptr;
    sender->tamper = nullptr;
}

// The DataStore, Gost and T5 applets take PINs in plain: no command that
// carries one may leave a copy in a block it outgrew.
TEST(FreedMemoryOfAPlainPinToken, LoginAndChangeLeaveNoCopyOfThePins)
{
    const Bytes oldPin = sim::fromString("old-pin-of-this-token-0001");
    const Bytes newPin = sim::fromString("new-pin-of-this-token-0002");
    struct Family {
        const char* name;
        unsigned short applet;
        std::function<std::shared_ptr<sim::Card>()> make;
    };
    const Family families[] = {
        {"DataStore", libapdu::AppletDataStore,
         [&] {
             sim::PicaTokenOptions o;
             o.userPin = oldPin;
             return sim::makePicaToken(o);
         }},
        {"Gost", libapdu::AppletGost,
         [&] {
             sim::GostTokenOptions o;
             o.userPin = oldPin;
             return sim::makeGostToken(o);
         }},
        {"T5", libapdu::AppletT5,
         [&] {
             sim::T5TokenOptions o;
             o.pin = oldPin;
             return sim::makeT5Token(o);
         }},
    };
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        SimSender* sender = nullptr;
        auto token = openToken(f.make(), &sender);
        token->selectApplet(f.applet);
        FreedMemoryWatch watch;
        watch.text(std::string(oldPin.begin(), oldPin.end()));
        watch.text(std::string(newPin.begin(), newPin.end()));
        watch.pauseAround(*sender);
        watch.start();
        loginAndChange(*token->pin(), oldPin, newPin);
        EXPECT_EQ(watch.stop(), 0u) << "freed blocks held a PIN";
        sender->alterCommand = nullptr;
        sender->tamper = nullptr;
    }
}

}  // namespace
}  // namespace simtoken
