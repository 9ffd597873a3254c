// The user PIN of every family, for the token tests and the stand-in host's:
// the applet and the model whose carrier binds the family, a simulated token
// holding given PIN bytes with some tries used, the card's own counters,
// whether the card holds a PIN (by its bytes, or the key the card keeps,
// derived with OpenSSL), and the commands that carry the PIN or its proof.
#ifndef TESTS_LIB_PIN_FAMILIES_H
#define TESTS_LIB_PIN_FAMILIES_H

#include "sim/CardCrypto.h"
#include "sim/IdprotectApplet.h"
#include "sim/Tokens.h"
#include "sim/VikartTokens.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

namespace pinfamily {

using sim::Bytes;

// Every family's make leaves 7 of 10 tries. Left and max therefore differ, so a count taken from
// the wrong one shows up.
constexpr std::uint8_t kPinTriesMax = 10;
constexpr std::uint8_t kPinTriesLeft = 7;

// The library's applet identifiers.
constexpr unsigned short kDataStore = 0x2205, kGost = 0x2202, kIdprotect = 0x2101, kJava = 0x2001,
                         kJoker = 0x2204, kZul = 0x1002, kT5 = 0x1001;

struct PinCounters {
    unsigned left;
    unsigned max;
};

// One entry per family. The constructor takes the required fields; plainAt, counted and
// changeTakesAsciiOnly keep their defaults unless set afterwards for DataStore, Gost, Idprotect or
// T5.
struct PinFamily {
    using Commands = std::function<std::vector<Bytes>(const sim::ApduLog&)>;

    PinFamily(const char* name, unsigned short applet, const char* model, unsigned encoding,
              std::function<std::shared_ptr<sim::Card>(const Bytes&)> make,
              std::function<PinCounters(sim::Card&)> onCard, std::function<bool(sim::Card&, const Bytes&)> holds,
              Commands proofs, Commands changes)
        : name(name), applet(applet), model(model), encoding(encoding), make(std::move(make)), onCard(std::move(onCard)),
          holds(std::move(holds)), proofs(std::move(proofs)), changes(std::move(changes))
    {
    }

    const char* name;
    unsigned short applet;   // the applet the token session selects
    const char* model;   // media-handle function of a carrier that binds the family
    unsigned encoding;   // 2: the host's bytes unchanged; 3: UTF-8
    // A token whose user PIN is `pin`, kPinTriesLeft of kPinTriesMax left.
    std::function<std::shared_ptr<sim::Card>(const Bytes& pin)> make;
    // Reads the card's tries left and maximum straight from the applet state under the card lock,
    // without sending any command.
    std::function<PinCounters(sim::Card&)> onCard;
    // Whether the card's user PIN is `pin` now.
    std::function<bool(sim::Card&, const Bytes& pin)> holds;
    // The login commands that carry the PIN or its proof, and the change
    // commands that carry the new PIN or its keys.
    Commands proofs;
    Commands changes;
    // Where the PIN starts in a login command that carries it in plain.
    std::optional<std::size_t> plainAt;
    // The record reports the card's tries; false: always 255.
    bool counted = true;
    // The family's change takes bytes 01 to 7F only.
    bool changeTakesAsciiOnly = false;
};

inline void PrintTo(const PinFamily& f, std::ostream* os)
{
    *os << f.name;
}

// Matches INS in byte 1 and, unless p1 is 0xFF, P1 in byte 2. CLA is ignored and commands of 3
// bytes or fewer are skipped. Example: 80 10 20 00 … matches (0x10, 0x20) but not (0x10, 0x10).
// With p1 set to 0xFF, any P1 matches.
inline std::vector<Bytes> commandsWith(const sim::ApduLog& log, std::uint8_t ins, std::uint8_t p1 = 0xFF)
{
    std::vector<Bytes> found;
    for (const sim::ApduRecord& r : log.records)
        if (r.command.size() > 3 && r.command[1] == ins && (p1 == 0xFF || r.command[2] == p1))
            found.push_back(r.command);
    return found;
}

// The options give the maximum and the tries left separately, so the token starts at 7 of 10.
inline std::shared_ptr<sim::Card> javaJokerPinToken(sim::ZulApplet::Generation generation, bool fips,
                                                   const Bytes& pin)
{
    sim::ZulTokenOptions o;
    o.generation = generation;
    o.fips = fips;
    o.userPassword = pin;
    o.userTries = kPinTriesMax;
    o.userTriesLeft = kPinTriesLeft;
    return sim::makeZulToken(o);
}

inline sim::ZulObject& javaJokerUser(sim::Card& card)
{
    // Assumes folder 6666/5000 and its object 0x11 exist; both pointers are dereferenced
    // unchecked.
    return *card.applet<sim::ZulApplet>().find({0x6666, 0x5000})->object(0x11);
}

// Both counts of a Zul token start alike: the PIN object and the counter file.
inline std::shared_ptr<sim::Card> vikartZulPinToken(sim::VikartModel model, bool fips, const Bytes& pin)
{
    sim::VikartZulTokenOptions o;
    o.model = model;
    o.fips = fips;
    o.userPin = pin;
    o.tries = kPinTriesMax;
    auto card = sim::makeVikartZulToken(o);
    auto& zul = card->applet<sim::VikartZulApplet>();
    // The PIN object is 0x11 under FIPS and 0x01 otherwise. Its counter lives at offset 41 of
    // 6666/5000/000F under FIPS, or offset 0 of 6666/1000/0004 otherwise. Both are set to 7 so
    // that vikartZulCounters finds them in agreement.
    zul.objects.at(fips ? 0x11 : 0x01).triesLeft = kPinTriesLeft;
    zul.find(fips ? std::vector<std::uint16_t>{0x6666, 0x5000, 0x000F}
                  : std::vector<std::uint16_t>{0x6666, 0x1000, 0x0004})
        ->content[fips ? 41 : 0] = kPinTriesLeft;
    return card;
}

inline PinCounters vikartZulCounters(sim::Card& card)
{
    // The lock is held for the whole read, so the object and the file are seen together.
    auto lock = card.lock();
    auto& zul = card.applet<sim::VikartZulApplet>();
    const bool fips = zul.fipsMode;
    const sim::VikartZulObject& o = zul.objects.at(fips ? 0x11 : 0x01);
    const Bytes& file = zul.find(fips ? std::vector<std::uint16_t>{0x6666, 0x5000, 0x000F}
                                      : std::vector<std::uint16_t>{0x6666, 0x1000, 0x0004})
                            ->content;
    const std::size_t at = fips ? 41 : 0;
    // A mismatch fails the test, but the PIN object's values are still the ones returned. The byte
    // after the tries left holds the maximum.
    EXPECT_EQ(file[at], o.triesLeft) << "the counter file and the PIN object disagree";
    EXPECT_EQ(file[at + 1], o.triesMax) << "the counter file and the PIN object disagree";
    return {o.triesLeft, o.triesMax};
}

inline bool vikartZulHolds(sim::Card& card, const Bytes& pin)
{
    auto lock = card.lock();
    auto& zul = card.applet<sim::VikartZulApplet>();
    // In plain mode, object 0x01 keeps md5Key of the PIN.
    if (!zul.fipsMode)
        return zul.objects.at(0x01).key == sim::VikartZulApplet::md5Key(pin);
    const Bytes& counter = zul.find({0x6666, 0x5000, 0x000F})->content;
    // Under FIPS the key is derived from the PIN and the first 20 bytes of 6666/5000/000F. If a
    // change rewrites those bytes, the check uses the new ones.
    return zul.objects.at(0x11).key == sim::pinObjectKey(pin, Bytes(counter.begin(), counter.begin() + 20), 1);
}

inline std::vector<Bytes> vikartZulChanges(const sim::ApduLog& log)
{
    // Any command with INS 24, whatever its P1.
    return commandsWith(log, 0x24);
}

// Built once on the first call and kept for the life of the program. It holds twelve families in
// order: DataStore, Gost, Idprotect, the four Java/Joker ones, the four Zul ones, then T5.
inline const std::vector<PinFamily>& pinFamilies()
{
    // The user PIN object holds key 3 of the PIN, key 0 in FIPS mode.
    static const auto javaJoker = [](const char* name, sim::ZulApplet::Generation generation, bool fips,
                                     const char* model) {
        // The Java generation logs in with INS 11 and sets the key with INS 0F. The Joker
        // generation (zul) uses 10 and 18.
        const std::uint8_t login = generation == sim::ZulApplet::Generation::java ? 0x11 : 0x10;
        const std::uint8_t setKey = generation == sim::ZulApplet::Generation::java ? 0x0F : 0x18;
        // Java, Joker and Zul families take the PIN as UTF-8 (encoding 3). DataStore, Gost,
        // Idprotect and T5 pass the host's bytes unchanged (encoding 2).
        PinFamily f{name, generation == sim::ZulApplet::Generation::java ? kJava : kJoker, model, 3,
                    [generation, fips](const Bytes& pin) { return javaJokerPinToken(generation, fips, pin); },
                    [](sim::Card& card) -> PinCounters {
                        auto lock = card.lock();
                        const sim::ZulObject& o = javaJokerUser(card);
                        return {o.triesLeft, o.triesMax()};
                    },
                    [fips](sim::Card& card, const Bytes& pin) {
                        auto lock = card.lock();
                        // The whole content of 000F serves as the salt. The Zul FIPS check takes
                        // only its first 20 bytes.
                        const Bytes salt = card.applet<sim::ZulApplet>().find({0x6666, 0x5000, 0x000F})->content;
                        return javaJokerUser(card).value == sim::pinObjectKey(pin, salt, fips ? 0 : 3);
                    },
                    [login](const sim::ApduLog& log) { return commandsWith(log, login); },
                    [setKey](const sim::ApduLog& log) { return commandsWith(log, setKey); }};
        return f;
    };
    static const auto vikartZul = [](const char* name, sim::VikartModel model, bool fips, const char* function) {
        // Every Zul model shares applet kZul and logs in with INS 82 at any P1.
        PinFamily f{name, kZul, function, 3,
                    [model, fips](const Bytes& pin) { return vikartZulPinToken(model, fips, pin); },
                    vikartZulCounters, vikartZulHolds,
                    [](const sim::ApduLog& log) { return commandsWith(log, 0x82); }, vikartZulChanges};
        return f;
    };
    static const std::vector<PinFamily> families = [] {
        std::vector<PinFamily> v;
        // Login and change both use INS 10 and differ only in P1: 10 to log in and 20 to change.
        // Gost uses the opposite P1 values.
        PinFamily dataStore{"DataStore", kDataStore, "morvela_mx_media_get_handle", 2,
                            [](const Bytes& pin) {
                                sim::PicaTokenOptions o;
                                o.userPin = pin;
                                o.userTriesLeft = kPinTriesLeft;
                                auto card = sim::makePicaToken(o);
                                // makePicaToken is given only the PIN and the tries left, so the
                                // maximum is set on the applet afterwards.
                                card->applet<sim::PicaApplet>().user.triesMax = kPinTriesMax;
                                return card;
                            },
                            [](sim::Card& card) -> PinCounters {
                                auto lock = card.lock();
                                const auto& user = card.applet<sim::PicaApplet>().user;
                                return {user.triesLeft, user.triesMax};
                            },
                            [](sim::Card& card, const Bytes& pin) {
                                auto lock = card.lock();
                                return card.applet<sim::PicaApplet>().user.value == pin;
                            },
                            [](const sim::ApduLog& log) { return commandsWith(log, 0x10, 0x10); },
                            [](const sim::ApduLog& log) { return commandsWith(log, 0x10, 0x20); }};
        dataStore.plainAt = 7;
        v.push_back(dataStore);

        PinFamily gost{"Gost", kGost, "morvela_mx_media_get_handle", 2,
                       [](const Bytes& pin) {
                           sim::GostTokenOptions o;
                           o.userPin = pin;
                           o.triesMax = kPinTriesMax;
                           auto card = sim::makeGostToken(o);
                           // Gost counts used tries rather than tries left: 10 − 7 = 3 are marked
                           // used, and onCard reports 10 − 3 = 7 left.
                           card->applet<sim::GostApplet>().user.used = kPinTriesMax - kPinTriesLeft;
                           return card;
                       },
                       [](sim::Card& card) -> PinCounters {
                           auto lock = card.lock();
                           const auto& g = card.applet<sim::GostApplet>();
                           return {unsigned(g.triesMax - g.user.used), g.triesMax};
                       },
                       [](sim::Card& card, const Bytes& pin) {
                           auto lock = card.lock();
                           return card.applet<sim::GostApplet>().user.value == pin;
                       },
                       [](const sim::ApduLog& log) { return commandsWith(log, 0x10, 0x20); },
                       [](const sim::ApduLog& log) { return commandsWith(log, 0x10, 0x10); }};
        gost.plainAt = 7;
        v.push_back(gost);

        // The user PIN is the applet's PIN reference 20, both on the card and in the login and
        // change commands matched below.
        PinFamily idprotect{"Idprotect", kIdprotect, "athena_idprotect_media_get_handle", 2,
                            [](const Bytes& pin) {
                                sim::IdprotectTokenOptions o;
                                o.userPin = pin;
                                o.userTries = kPinTriesMax;
                                o.userTriesLeft = kPinTriesLeft;
                                return sim::makeIdprotectToken(o);
                            },
                            [](sim::Card& card) -> PinCounters {
                                auto lock = card.lock();
                                const sim::IdprotectPin& p = card.applet<sim::IdprotectApplet>().pins.at(0x20);
                                return {p.triesLeft, p.triesMax};
                            },
                            [](sim::Card& card, const Bytes& pin) {
                                auto lock = card.lock();
                                return card.applet<sim::IdprotectApplet>().pins.at(0x20).value == pin;
                            },
                            [](const sim::ApduLog& log) { return commandsWith(log, 0x20); },
                            [](const sim::ApduLog& log) { return commandsWith(log, 0x24); }};
        // Tests of this family restrict new PINs to bytes 01 to 7F.
        idprotect.changeTakesAsciiOnly = true;
        v.push_back(idprotect);

        v.push_back(javaJoker("Java", sim::ZulApplet::Generation::java, false, "vikart_java_10_media_get_handle"));
        v.push_back(javaJoker("JavaFips", sim::ZulApplet::Generation::java, true, "vikart_java_10_media_get_handle"));
        v.push_back(javaJoker("Joker", sim::ZulApplet::Generation::zul, false, "vikart_java_10b_media_get_handle"));
        // JokerFips is bound through a different media-handle function from plain Joker, though
        // both use the zul generation.
        v.push_back(javaJoker("JokerFips", sim::ZulApplet::Generation::zul, true, "morvela_media_get_handle"));
        v.push_back(vikartZul("Zul16", sim::VikartModel::zul16, false, "vikart_zul16_media_get_handle"));
        v.push_back(vikartZul("Zul32", sim::VikartModel::zul32, false, "vikart_zul32_media_get_handle"));
        v.push_back(vikartZul("Zul46", sim::VikartModel::zul46, false, "vikart_zul_k461_media_get_handle"));
        v.push_back(vikartZul("Zul46bFips", sim::VikartModel::zul46b, true, "vikart_zul_k461b_media_get_handle"));

        // The T5 user PIN is stored in plain and compared byte for byte. A change is the command
        // with INS D4.
        PinFamily t5{"T5", kT5, "vikart_t5_media_get_handle", 2,
                     [](const Bytes& pin) {
                         sim::T5TokenOptions o;
                         o.pin = pin;
                         o.tries = kPinTriesMax;
                         auto card = sim::makeT5Token(o);
                         card->applet<sim::T5Applet>().triesLeft = kPinTriesLeft;
                         return card;
                     },
                     [](sim::Card& card) -> PinCounters {
                         auto lock = card.lock();
                         const auto& t = card.applet<sim::T5Applet>();
                         return {t.triesLeft, t.triesMax};
                     },
                     [](sim::Card& card, const Bytes& pin) {
                         auto lock = card.lock();
                         return card.applet<sim::T5Applet>().pin == pin;
                     },
                     [](const sim::ApduLog& log) { return commandsWith(log, 0x20); },
                     [](const sim::ApduLog& log) { return commandsWith(log, 0xD4); }};
        // In a T5 login the PIN starts at byte 6, one byte earlier than in DataStore and Gost.
        t5.plainAt = 6;
        // T5's record always reports 255 tries, so tests do not compare it with the card's
        // counters.
        t5.counted = false;
        v.push_back(t5);
        return v;
    }();
    return families;
}

}  // namespace pinfamily

#endif
