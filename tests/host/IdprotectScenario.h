// The main road of a key carrier on a simulated Idprotect token, shared by
// the in-process and the pcscd tests: connect, unique name, container
// folders as virtual folders, the seven key files, login right, wrong and
// blocked, the PIN change under secure messaging, duplicate, restore and
// same media.
#ifndef TESTS_HOST_IDPROTECTSCENARIO_H
#define TESTS_HOST_IDPROTECTSCENARIO_H

#include "Scenario.h"

#include "sim/IdprotectApplet.h"

namespace standin {

// Media-handle functions of models whose carriers bind an Idprotect token.
inline const std::vector<std::string> kIdprotectModels = {
    "athena_idprotect_media_get_handle", "morvela_media_get_handle", "morvela_mx_media_get_handle",
    "vikart_java_10_media_get_handle", "vikart_java_10b_media_get_handle",
};

constexpr std::uint8_t kIdprotectTries = 10;

inline sim::IdprotectTokenOptions idprotectOptions(std::uint32_t serial = 0x0A1B2CFF)
{
    sim::IdprotectTokenOptions o;
    o.userPin = sim::fromString(kUserPin);
    o.userTries = o.userTriesLeft = kIdprotectTries;
    o.identifier = sim::cat(sim::hex("49 44 50 00"), sim::be32(serial));
    return o;
}

// The virtual folder whose name holds `logical` (relative to the base).
inline const sim::IdprotectNode* virtualFolder(sim::IdprotectApplet& app, const sim::Path& logical)
{
    const Bytes name = sim::IdprotectApplet::folderName(logical);
    const sim::IdprotectNode* found = nullptr;
    for (const sim::IdprotectNode* n : app.namedFolders()) {
        if (n->name == name) {
            EXPECT_EQ(found, nullptr) << "two folders of one name";
            found = n;
        }
    }
    return found;
}

inline const sim::IdprotectNode* keyFileOf(sim::Card& card, std::uint16_t folder, unsigned n)
{
    const sim::IdprotectNode* f = virtualFolder(card.applet<sim::IdprotectApplet>(), {0xE00E, 0x0B00, folder});
    return f ? f->child(std::uint16_t(0xF000 | n)) : nullptr;
}

inline void runIdprotectRoad(const Model& model, Channel& channel, sim::Card& card,
                             const std::function<void()>& swapToOtherToken = {})
{
    const ModelNames names = namesOf(model.function);
    registryWithHeaderSize(names.idName);

    Carrier c(model);
    ASSERT_NO_FATAL_FAILURE(registerAndConnect(c, channel, card));
    {
        bool selected = false;
        for (const sim::ApduRecord& r : card.log().records)
            if (r.command == sim::cat(sim::hex("00 A4 04 00 0C"), sim::IdprotectApplet::defaultAid(), sim::hex("00")))
                selected = selected || r.sw() == 0x9000;
        EXPECT_TRUE(selected);
    }

    ASSERT_NO_FATAL_FAILURE(expectUniqueName(c, std::string(names.prefix) + "_49445000" + hex8(0x0A1B2CFF)));

    // Container folder: three logical folders, each a virtual folder under
    // the base.
    expectFolderRefusals(c, "0a1f");
    ASSERT_EQ(c.openFolder("0a1f", true), 0);
    {
        auto lock = card.lock();
        auto& app = card.applet<sim::IdprotectApplet>();
        EXPECT_NE(virtualFolder(app, {0xE00E}), nullptr);
        EXPECT_NE(virtualFolder(app, {0xE00E, 0x0B00}), nullptr);
        EXPECT_NE(virtualFolder(app, {0xE00E, 0x0B00, 0x0A1F}), nullptr);
        EXPECT_EQ(app.find({0x3F00, 0x3000, 0x3002, 0x5000})->children.size(), 3u);
    }
    ASSERT_EQ(c.openFolder("0a1f", false), 0);

    std::uint32_t tries = 0;
    ASSERT_EQ(c.login(kUserPin, &tries), 0);
    EXPECT_EQ(tries, kIdprotectTries);

    KeyFileChecks checks;
    checks.written = [&](unsigned n, const Bytes& data) {
        auto lock = card.lock();
        const sim::IdprotectNode* f = keyFileOf(card, 0x0A1F, n);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->content, data);
        // Files 3, 6 and 7 read without the PIN; all write under it.
        const bool readProtected = n != 3 && n != 6 && n != 7;
        EXPECT_EQ(f->access, readProtected ? sim::hex("00 20 00 20 00 20 00 20") : sim::hex("00 00 00 20 00 20 00 20"));
    };
    checks.chsize = false;
    ASSERT_NO_FATAL_FAILURE(writeKeyFiles(c, checks));

    Bytes copied;
    ASSERT_NO_FATAL_FAILURE(readThroughDuplicate(c, copied));
    {
        auto lock = card.lock();
        EXPECT_EQ(copied, keyFileOf(card, 0x0A1F, 7)->content);
    }
    ASSERT_EQ(c.restore(), 0);

    // PIN change under secure messaging.
    card.clearLog();
    ASSERT_EQ(c.changePin(kOtherPin), 0);
    EXPECT_EQ(card.log().count(0x8C, 0x24), 1u);
    EXPECT_EQ(card.log().count(0x80, 0x48), 1u);
    {
        auto lock = card.lock();
        EXPECT_EQ(card.applet<sim::IdprotectApplet>().pins.at(0x0020).value, sim::fromString(kOtherPin));
    }
    ASSERT_EQ(c.logout(), 0);
    EXPECT_EQ(c.changePin(kUserPin), 0x3006);
    EXPECT_EQ(c.login(kUserPin, &tries), 0x3006);
    ASSERT_EQ(c.login(kOtherPin, &tries), 0);
    EXPECT_EQ(tries, kIdprotectTries);
    Bytes back;
    ASSERT_EQ(c.openFile(1, false), 0);
    ASSERT_EQ(c.read(back, kDefaultSizes[1]), 0);
    EXPECT_EQ(back, pattern(kDefaultSizes[1], 1));

    ASSERT_NO_FATAL_FAILURE(wrongPinDropsTheCachedOne(c, card, kIdprotectTries - 1u, 0x80, 0x20));
    ASSERT_NO_FATAL_FAILURE(blockThePin(c, kIdprotectTries - 2u));

    EXPECT_EQ(c.sameMedia(), 0);
    ASSERT_NO_FATAL_FAILURE(expectOtherToken(c, swapToOtherToken));
    ASSERT_EQ(c.unregister(), 0);
}

}  // namespace standin

#endif
