// The main road of a key carrier on tokens whose applet keeps objects rather
// than files (DataStore, Gost), and what the card itself holds for a key
// file, shared by the in-process and the pcscd tests.
#ifndef TESTS_HOST_STORESCENARIO_H
#define TESTS_HOST_STORESCENARIO_H

#include "Scenario.h"

#include <optional>
#include <ostream>

namespace standin {

struct StoreFamily {
    const char* name;
    bool gost;
    const char* aid;
    // A fresh token with the user PIN kUserPin and the given identifier.
    std::function<std::shared_ptr<sim::Card>(std::uint32_t identifier)> make;
    // A container name the family can hold, and its DataStore code.
    const char* container;
    std::uint8_t containerCode;
    std::uint8_t tries;
};

inline std::shared_ptr<sim::Card> makeDataStoreCard(std::uint32_t identifier)
{
    sim::PicaTokenOptions o;
    o.userPin = sim::fromString(kUserPin);
    o.identifierLow = identifier;
    o.identifierHigh = 0;
    o.objectCount = 0;
    return sim::makePicaToken(o);
}

inline std::shared_ptr<sim::Card> makeGostCard(std::uint32_t identifier)
{
    sim::GostTokenOptions o;
    o.userPin = sim::fromString(kUserPin);
    o.identifier = sim::cat(Bytes(4, 0), sim::be32(identifier));
    return sim::makeGostToken(o);
}

// DataStore keeps only the file ids of its code table: the container's name
// must be one of them.
inline const StoreFamily kDataStore{"DataStore", false, "A0 00 00 04 48 00 03 01",
                                    makeDataStoreCard, "cc05", 0xC5, 10};
inline const StoreFamily kGost{"Gost", true, "A0 00 00 04 48 01 01 01 06 02", makeGostCard, "0a1f",
                               0, 10};

// For test names and messages.
inline void PrintTo(const StoreFamily& f, std::ostream* os)
{
    *os << f.name;
}

inline std::uint16_t folderId(const StoreFamily& f)
{
    return static_cast<std::uint16_t>(std::stoul(f.container, nullptr, 16));
}

// The Gost path attribute of key file n of the family's container.
inline Bytes gostPath(const StoreFamily& f, unsigned n)
{
    Bytes want;
    for (std::uint16_t id : {std::uint16_t(0x3F00), std::uint16_t(0xE00E), std::uint16_t(0x0B00), folderId(f),
                             std::uint16_t(0xF000 | n)}) {
        want.push_back(static_cast<std::uint8_t>(id));
        want.push_back(static_cast<std::uint8_t>(id >> 8));
    }
    return want;
}

// The content of key file n of the family's container as the card holds it;
// nothing when the card holds no such file.
inline std::optional<Bytes> onCard(sim::Card& card, const StoreFamily& f, unsigned n)
{
    auto lock = card.lock();
    if (!f.gost) {
        const auto& objects = card.applet<sim::PicaApplet>().objects;
        // Walk the tags: master, E00E, 0B00, the container, the key file.
        auto child = [&](int parent, std::uint8_t code) -> int {
            for (const auto& o : objects)
                if (parent < 0 ? o.second.tag == 0x3F3F : o.second.tag == ((parent << 8 | code) & 0xFFFF))
                    return o.first;
            return -1;
        };
        const std::uint8_t folderCode = f.containerCode;
        int id = child(-1, 0);
        for (std::uint8_t code : {std::uint8_t(0xEE), std::uint8_t(0x0B), folderCode, std::uint8_t(0xF0 | n)})
            if (id >= 0)
                id = child(id, code);
        if (id < 0)
            return std::nullopt;
        return objects.at(static_cast<std::uint16_t>(id)).content;
    }
    const auto& objects = card.applet<sim::GostApplet>().objects;
    const Bytes want = gostPath(f, n);
    for (const auto& o : objects) {
        const Bytes* p = o.second.attribute(0x8000F11E);
        if (!p || *p != want)
            continue;
        std::uint16_t content = o.first;
        if (const Bytes* link = o.second.attribute(0x8000BADA))
            content = static_cast<std::uint16_t>((*link)[0] | (*link)[1] << 8);
        const auto c = objects.find(content);
        if (c == objects.end())
            return Bytes();
        const Bytes* v = c->second.attribute(0x11);
        return v ? *v : Bytes();
    }
    return std::nullopt;
}

inline std::string hexIdentifier(std::uint32_t identifier, bool gost)
{
    // DataStore: low half (bytes 22-25), then the high half, 0 here.
    return gost ? "00000000" + hex8(identifier) : hex8(identifier) + "00000000";
}

inline void runStoreRoad(const Model& model, Channel& channel, sim::Card& card, const StoreFamily& family,
                         const std::function<void()>& swapToOtherToken = {})
{
    const ModelNames names = namesOf(model.function);
    const bool gost = family.gost;
    registryWithHeaderSize(names.idName);

    Carrier c(model);
    ASSERT_NO_FATAL_FAILURE(registerAndConnect(c, channel, card));
    {
        bool selected = false;
        const Bytes aid = sim::hex(family.aid);
        for (const sim::ApduRecord& r : card.log().records)
            if (r.command.size() == 5 + aid.size() + 1 && r.command[1] == 0xA4 &&
                Bytes(r.command.begin() + 5, r.command.end() - 1) == aid && r.sw() == 0x9000)
                selected = true;
        EXPECT_TRUE(selected);
    }

    ASSERT_NO_FATAL_FAILURE(expectUniqueName(c, std::string(names.prefix) + "_" + hexIdentifier(0x0A1B2CFF, gost)));

    expectFolderRefusals(c, family.container);
    std::uint32_t tries = 0;
    ASSERT_EQ(c.login(kUserPin, &tries), 0);
    EXPECT_EQ(tries, family.tries);
    ASSERT_EQ(c.openFolder(family.container, true), 0);
    if (!gost) {
        // A name outside the code table cannot be a folder on this applet.
        EXPECT_NE(c.openFolder("0a1f", true), 0);
        EXPECT_EQ(c.openFolder("0a1f", false), 0x300D);
        ASSERT_EQ(c.openFolder(family.container, false), 0);
    }

    KeyFileChecks checks;
    checks.created = [&](unsigned n, std::uint32_t size) { EXPECT_EQ(onCard(card, family, n), Bytes(size, 0)); };
    checks.written = [&](unsigned n, const Bytes& data) { EXPECT_EQ(onCard(card, family, n), data); };
    checks.more = [&](unsigned n, const Bytes& data) {
        // Part of the file: the rest stays.
        Bytes patched = data;
        std::fill(patched.begin() + 3, patched.begin() + 8, 0xA5);
        ASSERT_EQ(c.write(Bytes(5, 0xA5), 3), 0);
        EXPECT_EQ(onCard(card, family, n), patched);
    };
    checks.unlinked = [&] { EXPECT_EQ(onCard(card, family, 7), std::nullopt); };
    ASSERT_NO_FATAL_FAILURE(writeKeyFiles(c, checks));

    Bytes copied;
    ASSERT_NO_FATAL_FAILURE(readThroughDuplicate(c, copied));
    EXPECT_EQ(copied, Bytes(8, 0));
    ASSERT_EQ(c.restore(), 0);

    // Three changes in a row on one login: each sends the PIN the card has.
    ASSERT_EQ(c.changePin(kOtherPin), 0);
    ASSERT_EQ(c.changePin(kUserPin), 0);
    ASSERT_EQ(c.changePin(kOtherPin), 0);
    ASSERT_EQ(c.logout(), 0);
    EXPECT_EQ(c.changePin(kUserPin), 0x3006);
    EXPECT_EQ(c.login(kUserPin, &tries), 0x3006);
    EXPECT_EQ(tries, family.tries - 1u);
    ASSERT_EQ(c.login(kOtherPin, &tries), 0);
    EXPECT_EQ(tries, family.tries);
    Bytes back;
    ASSERT_EQ(c.openFile(2, false), 0);
    ASSERT_EQ(c.read(back, kDefaultSizes[2]), 0);
    Bytes expected = pattern(kDefaultSizes[2], 2);
    std::fill(expected.begin() + 3, expected.begin() + 8, 0xA5);
    EXPECT_EQ(back, expected);

    EXPECT_EQ(c.sameMedia(), 0);
    // No PIN of this token is offered to the next one.
    ASSERT_EQ(c.logout(), 0);
    ASSERT_NO_FATAL_FAILURE(expectOtherToken(c, swapToOtherToken));
    ASSERT_EQ(c.unregister(), 0);
}

}  // namespace standin

#endif
