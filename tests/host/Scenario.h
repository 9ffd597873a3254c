// The main road of a key carrier, run by the stand-in host against one
// simulated Java or Joker token: connect, unique name, container folder, the
// seven key files, login, PIN change, restore, duplicate, same media.
#ifndef TESTS_HOST_SCENARIO_H
#define TESTS_HOST_SCENARIO_H

#include "StandInHost.h"

#include "sim/Tokens.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace standin {

struct Family {
    const char* name;
    sim::ZulApplet::Generation generation;
    Bytes aid;
};

inline const Family kJava{"Java", sim::ZulApplet::Generation::java, sim::ZulApplet::javaAid()};
inline const Family kJoker{"Joker", sim::ZulApplet::Generation::zul, sim::ZulApplet::zulAid()};

// Media-handle functions of the models whose carriers bind Java and Joker
// tokens (the T5 and Zul models accept only their own families).
inline const std::vector<std::string> kJavaJokerModels = {
    "vikart_java_10_media_get_handle", "vikart_java_10b_media_get_handle", "athena_idprotect_media_get_handle",
    "morvela_media_get_handle", "morvela_mx_media_get_handle",
};
// The Zul carriers take a token whose probe finds one of these applets too.
inline const std::vector<std::string> kZulCarrierModels = {
    "vikart_zul16_media_get_handle", "vikart_zul32_media_get_handle", "vikart_zul_k461_media_get_handle",
    "vikart_zul_k461b_media_get_handle",
};

struct ModelNames {
    const char* idName;
    const char* prefix;
};

inline ModelNames namesOf(const std::string& function)
{
    static const std::pair<const char*, ModelNames> names[] = {
        {"vikart_java_10_media_get_handle", {"Vikart_JAVA_10", "VIKART_JAVA"}},
        {"vikart_java_10b_media_get_handle", {"Vikart_JAVA_10b", "VIKART_JAVA"}},
        {"athena_idprotect_media_get_handle", {"Athena_IDProtect", "ATHENA_IDPROTECT"}},
        {"morvela_media_get_handle", {"Morvela", "MORVELA"}},
        {"morvela_mx_media_get_handle", {"Morvela_MX", "MORVELA_MX"}},
        {"vikart_zul16_media_get_handle", {"Vikart_ZUL16", "VIKART_ZUL16"}},
        {"vikart_zul32_media_get_handle", {"Vikart_ZUL32", "VIKART_ZUL32"}},
        {"vikart_zul_k461_media_get_handle", {"Vikart_ZUL_K461", "VIKART_ZUL"}},
        {"vikart_zul_k461b_media_get_handle", {"Vikart_ZUL_K461b", "VIKART_ZUL"}},
    };
    for (const auto& [f, n] : names)
        if (function == f)
            return n;
    ADD_FAILURE() << "no names for " << function;
    return {"", ""};
}

constexpr const char* kUserPin = "12345678";
constexpr const char* kOtherPin = "87654321";
constexpr const char* kWrongPin = "11111111";

inline sim::ZulTokenOptions tokenOptions(const Family& f, std::uint32_t serial = 0x0A1B2CFF)
{
    sim::ZulTokenOptions o;
    o.generation = f.generation;
    o.info.serial = serial;
    o.userPassword = sim::fromString(kUserPin);
    return o;
}

inline std::string hex8(std::uint32_t v)
{
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

inline Bytes pattern(std::size_t n, std::uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// Default key-file sizes; file 3 is sized by the registry in the scenario.
inline const std::uint32_t kDefaultSizes[8] = {0, 64, 80, 4096, 64, 80, 296, 8};
constexpr std::uint32_t kRegistryHeaderSize = 1000;

// On the card, container paths lie below the application root 6666/5000.
inline void expectKeyFile(sim::Card& card, std::uint16_t folder, unsigned n, std::uint32_t size)
{
    auto lock = card.lock();
    sim::ZulNode* f = card.applet<sim::ZulApplet>().find({0x6666, 0x5000, 0xE00E, 0x0B00, folder, std::uint16_t(0xF000 | n)});
    ASSERT_NE(f, nullptr) << "key file " << n;
    EXPECT_FALSE(f->isFolder());
    EXPECT_EQ(f->content.size(), size) << "key file " << n;
}

// ------------------------------------------------ steps every family's road takes

// A fresh registry that sizes key file 3 of the carriers named `idName`.
inline void registryWithHeaderSize(const char* idName)
{
    Registry::clear();
    Registry::set(std::string("\\config\\KeyCarriers\\") + idName + "\\Default\\HEADER_KEY_INIT_SIZE",
                  kRegistryHeaderSize);
}

// Registers the carrier and connects it through `channel`; the card's log
// then holds only what the connection sent.
inline void registerAndConnect(Carrier& c, Channel& channel, sim::Card& card)
{
    ASSERT_EQ(c.registerCarrier(), 0);
    ASSERT_NE(c.context(), nullptr);
    card.clearLog();
    ASSERT_EQ(c.connect(&channel), 0);
}

inline void expectUniqueName(Carrier& c, const std::string& expected)
{
    std::string name;
    ASSERT_EQ(c.uniqueName(name), 0);
    EXPECT_EQ(name, expected);
}

// A container folder that is not there yet cannot be opened, and one whose
// name is not hex cannot be made.
inline void expectFolderRefusals(Carrier& c, const char* absent)
{
    EXPECT_EQ(c.openFolder(absent, false), 0x300D);
    EXPECT_EQ(c.openFolder("0A1G", true), 0x300A);
}

// What a family's road checks on the card as the key files are made.
struct KeyFileChecks {
    // Key file n, just created.
    std::function<void(unsigned n, std::uint32_t size)> created;
    // Key file n after `data` was written.
    std::function<void(unsigned n, const Bytes& data)> written;
    // Still open, after the size checks and a read past the end.
    std::function<void(unsigned n, const Bytes& data)> more;
    // Key file 7, unlinked.
    std::function<void()> unlinked;
    // Whether the carrier's chsize is asked (it keeps the size and never grows it).
    bool chsize = true;
};

// The seven key files of the open folder, each created, written, read back,
// sized, read past its end, closed and opened again; then file 7 unlinked
// and made again. File 3 is sized by the registry, the others by default.
inline void writeKeyFiles(Carrier& c, const KeyFileChecks& checks)
{
    for (unsigned n = 1; n <= 7; ++n) {
        SCOPED_TRACE("key file " + std::to_string(n));
        const std::uint32_t size = n == 3 ? kRegistryHeaderSize : kDefaultSizes[n];
        EXPECT_EQ(c.openFile(n, false), 0x300A);
        ASSERT_EQ(c.openFile(n, true), 0);
        if (checks.created) {
            ASSERT_NO_FATAL_FAILURE(checks.created(n, size));
        }
        const Bytes data = pattern(size, static_cast<std::uint8_t>(n));
        ASSERT_EQ(c.write(data), 0);
        Bytes back;
        ASSERT_EQ(c.read(back, size), 0);
        EXPECT_EQ(back, data);
        if (checks.written) {
            ASSERT_NO_FATAL_FAILURE(checks.written(n, data));
        }
        std::uint32_t length = 0;
        ASSERT_EQ(c.size(length), 0);
        EXPECT_EQ(length, size);
        if (checks.chsize) {
            std::uint32_t want = size;
            EXPECT_EQ(c.chsize(want), 0);
            want = size + 1;
            EXPECT_EQ(c.chsize(want), 0x3009);
            EXPECT_EQ(want, size);
        }
        // A read past the end transfers nothing and says so.
        EXPECT_NE(c.read(back, 2, size - 1), 0);
        if (checks.more) {
            ASSERT_NO_FATAL_FAILURE(checks.more(n, data));
        }
        ASSERT_EQ(c.closeFile(), 0);
        ASSERT_EQ(c.openFile(n, false), 0);
    }
    ASSERT_EQ(c.unlink(7), 0);
    if (checks.unlinked) {
        ASSERT_NO_FATAL_FAILURE(checks.unlinked());
    }
    EXPECT_EQ(c.openFile(7, false), 0x300A);
    ASSERT_EQ(c.openFile(7, true), 0);
    EXPECT_EQ(c.unlink(0), 0x1003);
    EXPECT_EQ(c.unlink(8), 0x1003);
}

// Duplicate: a second context on the same carrier reads the first 8 bytes of
// the open key file into `back` and sees the same media.
inline void readThroughDuplicate(Carrier& c, Bytes& back)
{
    void* copy = nullptr;
    ASSERT_EQ(c.duplicate(copy), 0);
    ASSERT_NE(copy, nullptr);
    back.assign(8, 0xFF);
    TReaderInfoRead_ r{};
    r.size = sizeof r;
    r.length = 8;
    r.buffer = back.data();
    EXPECT_EQ(c.call(READER_FUN_READ, copy, &r), 0);
    TReaderInfoSameMedia_ same{};
    same.size = sizeof same;
    EXPECT_EQ(c.call(READER_FUN_SAME_MEDIA, copy, &same), 0);
    ASSERT_EQ(c.freeContext(copy), 0);
}

// Wrong PIN: the tries left reported, the cached PIN dropped, so a restore
// sends no PIN proof (`cla` `ins`) to the card.
inline void wrongPinDropsTheCachedOne(Carrier& c, sim::Card& card, std::uint32_t triesLeft, std::uint8_t cla,
                                      std::uint8_t ins)
{
    std::uint32_t tries = 0;
    EXPECT_EQ(c.login(kWrongPin, &tries), 0x3006);
    EXPECT_EQ(tries, triesLeft);
    card.clearLog();
    ASSERT_EQ(c.restore(), 0);
    EXPECT_EQ(card.log().count(cla, ins), 0u);
}

// Blocked: the last `left` tries go one by one, then every attempt, even with
// the right PIN (kOtherPin), is refused as blocked. A card that does not
// count its tries reports 255 throughout.
inline void blockThePin(Carrier& c, std::uint32_t left, bool counted = true)
{
    std::uint32_t tries = 0;
    for (;; --left) {
        ASSERT_EQ(c.login(kWrongPin, &tries), 0x3006);
        ASSERT_EQ(tries, counted ? left : 255u);
        if (left == 0)
            break;
    }
    EXPECT_EQ(c.login(kWrongPin, &tries), 0x3008);
    if (counted) {
        EXPECT_EQ(tries, 0u);
    }
    EXPECT_EQ(c.login(kOtherPin, &tries), 0x3008);
}

// Another token in the reader. A fresh one has no application selected yet:
// its identifier cannot be read until the carrier selects it again.
inline void expectOtherToken(Carrier& c, const std::function<void()>& swapToOtherToken)
{
    if (!swapToOtherToken)
        return;
    swapToOtherToken();
    EXPECT_EQ(c.sameMedia(), 0x3003);
    ASSERT_EQ(c.restore(), 0);
    EXPECT_EQ(c.sameMedia(), 0x3002);
}

// The FIPS PIN change on a FIPS token behind `channel`: key file 1 written,
// the change (whose commands `secureMessaging` checks in the card's log),
// then the old PIN refused, the new one logging in with `tries` left and
// reading the file, and a change back at once with the cached new PIN.
inline void fipsPinChange(const Model& model, Channel& channel, sim::Card& card, std::uint32_t triesLeft,
                          const std::function<void(const sim::ApduLog&)>& secureMessaging)
{
    Registry::clear();
    Carrier c(model);
    ASSERT_EQ(c.registerCarrier(), 0);
    ASSERT_EQ(c.connect(&channel), 0);
    std::uint32_t tries = 0;
    ASSERT_EQ(c.login(kUserPin, &tries), 0);
    ASSERT_EQ(c.openFolder("00ff", true), 0);
    ASSERT_EQ(c.openFile(1, true), 0);
    const Bytes data = pattern(64, 9);
    ASSERT_EQ(c.write(data), 0);

    card.clearLog();
    ASSERT_EQ(c.changePin(kOtherPin), 0) << card.log().describe();
    secureMessaging(card.log());

    ASSERT_EQ(c.logout(), 0);
    EXPECT_EQ(c.login(kUserPin, &tries), 0x3006);
    ASSERT_EQ(c.login(kOtherPin, &tries), 0);
    EXPECT_EQ(tries, triesLeft);
    Bytes back;
    ASSERT_EQ(c.read(back, 64), 0);
    EXPECT_EQ(back, data);
    // Again at once, with the session of the cached new PIN.
    ASSERT_EQ(c.changePin(kUserPin), 0);
    ASSERT_EQ(c.restore(), 0);
    ASSERT_EQ(c.unregister(), 0);
}

// ------------------------------------------------------------ Java and Joker

// Runs the whole road on a carrier of `model` bound through `channel` to
// `card`, which holds a fresh token of `family`.
inline void runMainRoad(const Model& model, Channel& channel, sim::Card& card, const Family& family,
                        const std::function<void()>& swapToOtherToken = {})
{
    const ModelNames names = namesOf(model.function);
    registryWithHeaderSize(names.idName);

    Carrier c(model);
    ASSERT_NO_FATAL_FAILURE(registerAndConnect(c, channel, card));

    // Probing: DataStore, Idprotect and Gost refuse their SELECT; T5 and Zul
    // send nothing for a foreign ATR.
    {
        const sim::ApduLog log = card.log();
        // The status word the card gave to the SELECT of `aid`; 0 when none was sent.
        auto selectAnswer = [&](const Bytes& aid) -> std::uint16_t {
            for (const sim::ApduRecord& r : log.records)
                if (r.command.size() == 5 + aid.size() + 1 && r.command[1] == 0xA4 && r.command[2] == 0x04 &&
                    Bytes(r.command.begin() + 5, r.command.end() - 1) == aid)
                    return r.sw();
            return 0;
        };
        for (const char* refused : {"A0 00 00 04 48 00 03 01", "A0 00 00 01 64 4C 41 53 45 52 00 01",
                                    "A0 00 00 04 48 01 01 01 06 02"}) {
            const std::uint16_t sw = selectAnswer(sim::hex(refused));
            EXPECT_NE(sw, 0) << refused << " was not probed";
            EXPECT_NE(sw, 0x9000) << refused;
        }
        EXPECT_EQ(selectAnswer(family.aid), 0x9000);
        // The Zul family's start (GET DATA 0183) never goes to a foreign model.
        for (const sim::ApduRecord& r : log.records)
            EXPECT_FALSE(r.command.size() >= 4 && r.command[1] == 0xCA && r.command[2] == 0x01 && r.command[3] == 0x83);
    }

    ASSERT_NO_FATAL_FAILURE(expectUniqueName(c, std::string(names.prefix) + "_" + hex8(0x0A1B2CFF)));

    // Container folder.
    expectFolderRefusals(c, "0a1f");
    ASSERT_EQ(c.openFolder("0a1f", true), 0);
    {
        auto lock = card.lock();
        sim::ZulNode* f = card.applet<sim::ZulApplet>().find({0x6666, 0x5000, 0xE00E, 0x0B00, 0x0A1F});
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->isFolder());
    }

    std::uint32_t tries = 0;
    ASSERT_EQ(c.login(kUserPin, &tries), 0);
    EXPECT_EQ(tries, 15u);

    KeyFileChecks checks;
    checks.created = [&](unsigned n, std::uint32_t size) { expectKeyFile(card, 0x0A1F, n, size); };
    checks.written = [&](unsigned n, const Bytes& data) {
        auto lock = card.lock();
        EXPECT_EQ(card.applet<sim::ZulApplet>().find({0x6666, 0x5000, 0xE00E, 0x0B00, 0x0A1F, std::uint16_t(0xF000 | n)})->content,
                  data);
    };
    ASSERT_NO_FATAL_FAILURE(writeKeyFiles(c, checks));
    // File 3 came from the registry; the others asked it too and took the default.
    EXPECT_NE(Registry::lookups().size(), 0u);

    Bytes copied;
    ASSERT_NO_FATAL_FAILURE(readThroughDuplicate(c, copied));
    {
        auto lock = card.lock();
        EXPECT_EQ(copied, card.applet<sim::ZulApplet>().find({0x6666, 0x5000, 0xE00E, 0x0B00, 0x0A1F, 0xF007})->content);
    }

    // Restore logs in again with the cached PIN.
    ASSERT_EQ(c.restore(), 0);

    // Plain PIN change, then the new PIN logs in and the old one does not.
    ASSERT_EQ(c.changePin(kOtherPin), 0);
    ASSERT_EQ(c.logout(), 0);
    EXPECT_EQ(c.changePin(kUserPin), 0x3006);   // no cached PIN after logout
    ASSERT_EQ(c.login(kOtherPin, &tries), 0);
    EXPECT_EQ(tries, 15u);

    const auto loginCode = card.applet<sim::ZulApplet>().claIns(0x11);
    ASSERT_NO_FATAL_FAILURE(wrongPinDropsTheCachedOne(c, card, 14, loginCode.first, loginCode.second));
    ASSERT_NO_FATAL_FAILURE(blockThePin(c, 13));

    EXPECT_EQ(c.sameMedia(), 0);
    ASSERT_NO_FATAL_FAILURE(expectOtherToken(c, swapToOtherToken));
    ASSERT_EQ(c.unregister(), 0);
}

// The FIPS PIN change on a FIPS Java or Joker token: both key sets are
// rewritten under secure messaging.
inline void runFipsChange(const Model& model, Channel& channel, sim::Card& card)
{
    const auto setKey = card.applet<sim::ZulApplet>().claIns(0x0F);
    fipsPinChange(model, channel, card, 15, [&](const sim::ApduLog& log) {
        EXPECT_GE(log.count(static_cast<std::uint8_t>(setKey.first | 0x04), setKey.second), 10u);
        EXPECT_EQ(log.count(setKey.first, setKey.second), 0u);
    });
}

inline sim::ZulTokenOptions fipsOptions(const Family& family, bool fips)
{
    sim::ZulTokenOptions o = tokenOptions(family);
    o.fips = fips;
    return o;
}

}  // namespace standin

#endif
