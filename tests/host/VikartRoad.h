// The main road of a key carrier on the five Vikart models whose families
// bind only their own ATRs: T5, Zul16, Zul32 and the two Zul4 models, run by
// the stand-in host against simulated tokens.
#ifndef TESTS_HOST_VIKARTROAD_H
#define TESTS_HOST_VIKARTROAD_H

#include "Scenario.h"

#include "sim/VikartTokens.h"

namespace standin {

struct VikartCase {
    const char* name;
    const char* function;
    const char* idName;
    const char* prefix;
    bool t5;
    sim::VikartModel model;   // Zul models only
    bool fips;
};

inline void PrintTo(const VikartCase& c, std::ostream* os) { *os << c.name; }

inline const VikartCase kVikartCases[] = {
    {"T5", "vikart_t5_media_get_handle", "Vikart_T5", "VIKART_T5", true, sim::VikartModel::zul16, false},
    {"Zul16", "vikart_zul16_media_get_handle", "Vikart_ZUL16", "VIKART_ZUL16", false, sim::VikartModel::zul16, false},
    {"Zul32", "vikart_zul32_media_get_handle", "Vikart_ZUL32", "VIKART_ZUL32", false, sim::VikartModel::zul32, false},
    {"K461", "vikart_zul_k461_media_get_handle", "Vikart_ZUL_K461", "VIKART_ZUL", false, sim::VikartModel::zul46,
     false},
    {"K461b", "vikart_zul_k461b_media_get_handle", "Vikart_ZUL_K461b", "VIKART_ZUL", false,
     sim::VikartModel::zul46b, false},
    {"K461Fips", "vikart_zul_k461_media_get_handle", "Vikart_ZUL_K461", "VIKART_ZUL", false, sim::VikartModel::zul46,
     true},
    {"K461bFips", "vikart_zul_k461b_media_get_handle", "Vikart_ZUL_K461b", "VIKART_ZUL", false,
     sim::VikartModel::zul46b, true},
};

constexpr std::uint8_t kVikartTries = 10;

// A fresh token of the case; `serial` tells two tokens apart.
inline std::shared_ptr<sim::Card> makeVikartToken(const VikartCase& c, std::uint8_t serial = 0x5F)
{
    if (c.t5) {
        sim::T5TokenOptions o;
        o.pin = sim::fromString(kUserPin);
        o.tries = kVikartTries;
        o.identifier = sim::hex("54 35 00 00");
        o.identifier[3] = serial;
        return sim::makeT5Token(o);
    }
    sim::VikartZulTokenOptions o;
    o.model = c.model;
    o.fips = c.fips;
    o.userPin = sim::fromString(kUserPin);
    o.tries = kVikartTries;
    o.serialData = sim::hex("00 11 22 33 44 55 66 77 88 99 0A 1B 2C 3D 4E 00");
    o.serialData[15] = serial;
    return sim::makeVikartZulToken(o);
}

inline std::string vikartName(const VikartCase& c, std::uint8_t serial = 0x5F)
{
    char b[16];
    std::snprintf(b, sizeof b, "%02x", serial);
    return std::string(c.prefix) + (c.t5 ? "_543500" : "_0a1b2c3d4e") + b;
}

// Below the application root: 6666 (6666/5000 in FIPS mode) on Zul, the
// master file on T5. Returns whether the object exists; `content` gets a
// file's bytes, `folder` its kind.
inline bool onCard(sim::Card& card, const VikartCase& c, sim::Path p, Bytes* content = nullptr, bool* folder = nullptr)
{
    auto lock = card.lock();
    if (c.t5) {
        sim::T5Node* n = card.applet<sim::T5Applet>().find(p);
        if (n && content)
            *content = n->content;
        if (n && folder)
            *folder = n->folder;
        return n != nullptr;
    }
    sim::Path full = c.fips ? sim::Path{0x6666, 0x5000} : sim::Path{0x6666};
    full.insert(full.end(), p.begin(), p.end());
    sim::VikartZulNode* n = card.applet<sim::VikartZulApplet>().find(full);
    if (n && content)
        *content = n->content;
    if (n && folder)
        *folder = n->folder;
    return n != nullptr;
}

inline void runVikartRoad(const Model& model, Channel& channel, sim::Card& card, const VikartCase& vc,
                          const std::function<void()>& swapToOtherToken = {})
{
    registryWithHeaderSize(vc.idName);

    Carrier c(model);
    ASSERT_NO_FATAL_FAILURE(registerAndConnect(c, channel, card));
    {
        // The AID-selected families are probed and refused; the T5 and Zul
        // families send nothing to a token of the other one.
        const sim::ApduLog log = card.log();
        std::size_t aidSelects = 0;
        for (const sim::ApduRecord& r : log.records) {
            if (r.command.size() > 4 && r.command[0] == 0x00 && r.command[1] == 0xA4 && r.command[2] == 0x04) {
                ++aidSelects;
                EXPECT_NE(r.sw(), 0x9000);
            }
            if (vc.t5)
                EXPECT_FALSE(r.command[1] == 0xCA) << sim::toHex(r.command);
            else
                EXPECT_FALSE(r.command[1] == 0xDA) << sim::toHex(r.command);
        }
        EXPECT_EQ(aidSelects, 5u);
    }

    ASSERT_NO_FATAL_FAILURE(expectUniqueName(c, vikartName(vc)));

    expectFolderRefusals(c, "0a1f");
    ASSERT_EQ(c.openFolder("0a1f", true), 0);
    bool folder = false;
    ASSERT_TRUE(onCard(card, vc, {0xE00E, 0x0B00, 0x0A1F}, nullptr, &folder));
    EXPECT_TRUE(folder);

    std::uint32_t tries = 0;
    ASSERT_EQ(c.login(kUserPin, &tries), 0);
    EXPECT_EQ(tries, vc.t5 ? 255u : kVikartTries);

    auto file = [](unsigned n) { return sim::Path{0xE00E, 0x0B00, 0x0A1F, std::uint16_t(0xF000 | n)}; };
    KeyFileChecks checks;
    checks.created = [&](unsigned n, std::uint32_t size) {
        Bytes onToken;
        ASSERT_TRUE(onCard(card, vc, file(n), &onToken));
        EXPECT_EQ(onToken.size(), size);
    };
    checks.written = [&](unsigned n, const Bytes& data) {
        Bytes onToken;
        onCard(card, vc, file(n), &onToken);
        EXPECT_EQ(onToken, data);
    };
    checks.unlinked = [&] { EXPECT_FALSE(onCard(card, vc, file(7))); };
    ASSERT_NO_FATAL_FAILURE(writeKeyFiles(c, checks));
    if (!vc.t5) {
        // Every create and delete left a change stamp.
        auto lock = card.lock();
        EXPECT_NE(card.applet<sim::VikartZulApplet>().find({0x6666, 0x0001})->content, Bytes(16, 0));
    }

    Bytes copied;
    ASSERT_NO_FATAL_FAILURE(readThroughDuplicate(c, copied));
    Bytes onToken;
    onCard(card, vc, file(7), &onToken);
    EXPECT_EQ(copied, onToken);
    ASSERT_EQ(c.restore(), 0);

    ASSERT_EQ(c.changePin(kOtherPin), 0);
    ASSERT_EQ(c.logout(), 0);
    EXPECT_EQ(c.changePin(kUserPin), 0x3006);
    EXPECT_EQ(c.login(kUserPin, &tries), 0x3006);
    ASSERT_EQ(c.login(kOtherPin, &tries), 0);
    EXPECT_EQ(tries, vc.t5 ? 255u : kVikartTries);

    // A PIN proof is EXTERNAL AUTHENTICATE on Zul, VERIFY on T5.
    ASSERT_NO_FATAL_FAILURE(
        wrongPinDropsTheCachedOne(c, card, vc.t5 ? 255u : kVikartTries - 1u, 0x00, vc.t5 ? 0x20 : 0x82));
    ASSERT_NO_FATAL_FAILURE(blockThePin(c, kVikartTries - 2u, !vc.t5));

    EXPECT_EQ(c.sameMedia(), 0);
    if (swapToOtherToken) {
        swapToOtherToken();
        EXPECT_EQ(c.sameMedia(), 0x3002);
    }
    ASSERT_EQ(c.unregister(), 0);
}

// The FIPS PIN change of a Zul4 token: both key sets under secure messaging.
inline void runVikartFipsChange(const Model& model, Channel& channel, sim::Card& card)
{
    fipsPinChange(model, channel, card, kVikartTries, [](const sim::ApduLog& log) {
        EXPECT_EQ(log.count(0x9C, 0x24), 9u);
        EXPECT_EQ(log.count(0x90, 0x24), 0u);
    });
}

}  // namespace standin

#endif
