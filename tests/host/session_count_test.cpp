// What a normal session costs on every family, counted on the simulated
// card: connect, login, a container with its seven key files created and
// written, two of them read back, a PIN change, logout. The table is printed
// so that a change of the plug-in shows what it saves or adds; the session
// itself must succeed, and no status read is answered twice in a row.
#include "IdprotectScenario.h"
#include "Scenario.h"
#include "SimChannel.h"
#include "StoreScenario.h"
#include "VikartRoad.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace standin {
namespace {

Plugin& plugin()
{
    static Plugin p(MORVELA_PLUGIN);
    return p;
}

struct SessionFamily {
    const char* name;
    const char* model;
    std::function<std::shared_ptr<sim::Card>()> make;
};

const VikartCase& vikartCase(const char* name)
{
    for (const VikartCase& c : kVikartCases)
        if (std::string(c.name) == name)
            return c;
    throw std::logic_error(name);
}

const SessionFamily kSessionFamilies[] = {
    {"DataStore", "morvela_mx_media_get_handle", [] { return kDataStore.make(0x0A1B2CFF); }},
    {"Gost", "morvela_mx_media_get_handle", [] { return kGost.make(0x0A1B2CFF); }},
    {"Java", "vikart_java_10_media_get_handle", [] { return sim::makeZulToken(tokenOptions(kJava)); }},
    {"Joker", "vikart_java_10_media_get_handle", [] { return sim::makeZulToken(tokenOptions(kJoker)); }},
    {"Java FIPS", "vikart_java_10_media_get_handle", [] { return sim::makeZulToken(fipsOptions(kJava, true)); }},
    {"Joker FIPS", "vikart_java_10_media_get_handle", [] { return sim::makeZulToken(fipsOptions(kJoker, true)); }},
    {"T5", "vikart_t5_media_get_handle", [] { return makeVikartToken(vikartCase("T5")); }},
    {"Zul16", "vikart_zul16_media_get_handle", [] { return makeVikartToken(vikartCase("Zul16")); }},
    {"Zul32", "vikart_zul32_media_get_handle", [] { return makeVikartToken(vikartCase("Zul32")); }},
    {"Zul4", "vikart_zul_k461_media_get_handle", [] { return makeVikartToken(vikartCase("K461")); }},
    {"Zul4 FIPS", "vikart_zul_k461_media_get_handle", [] { return makeVikartToken(vikartCase("K461Fips")); }},
    {"Idprotect", "athena_idprotect_media_get_handle", [] { return sim::makeIdprotectToken(idprotectOptions()); }},
};

// The status reads of the families whose identifier, PIN state and free
// memory come from one record.
bool isStatusRead(const Bytes& command)
{
    return command == sim::hex("80 30 30 00 1E") || command == sim::hex("80 15 10 00 00");
}

TEST(NormalSession, CommandsPerFamily)
{
    std::string table = "\n| family | commands |\n|---|---|\n";
    for (const SessionFamily& f : kSessionFamilies) {
        SCOPED_TRACE(f.name);
        Registry::clear();
        auto card = f.make();
        SimChannel channel(card);
        Carrier c(plugin().model(f.model));
        ASSERT_EQ(c.registerCarrier(), 0);
        // Each call of the session; a call whose answer is not 0 ends it.
        std::vector<std::pair<std::string, std::function<int()>>> calls = {
            {"connect", [&] { return c.connect(&channel); }},
            {"login", [&] { return c.login(kUserPin); }},
            {"folder create", [&] { return c.openFolder("0001", true); }},
        };
        for (unsigned n = 1; n <= 7; ++n) {
            const Bytes data = pattern(kDefaultSizes[n], static_cast<std::uint8_t>(n));
            calls.push_back({"create " + std::to_string(n), [&c, n] { return c.openFile(n, true); }});
            calls.push_back({"write " + std::to_string(n), [&c, data] { return c.write(data); }});
        }
        for (unsigned n : {1u, 3u}) {
            calls.push_back({"open " + std::to_string(n), [&c, n] { return c.openFile(n, false); }});
            calls.push_back({"read " + std::to_string(n), [&c, n] {
                                 Bytes back;
                                 const int rc = c.read(back, kDefaultSizes[n]);
                                 EXPECT_EQ(back, pattern(kDefaultSizes[n], static_cast<std::uint8_t>(n)));
                                 return rc;
                             }});
        }
        calls.push_back({"PIN change", [&] { return c.changePin(kOtherPin); }});
        calls.push_back({"logout", [&] { return c.logout(); }});

        const std::size_t before = card->apduCount();
        for (const auto& call : calls) {
            const std::size_t from = card->apduCount();
            ASSERT_EQ(call.second(), 0) << call.first;
            // One answer serves the reads of one call.
            const sim::ApduLog log = card->log().since(from);
            for (std::size_t i = 1; i < log.size(); ++i) {
                EXPECT_FALSE(isStatusRead(log[i].command) && log[i].command == log[i - 1].command)
                    << call.first << ": a status read twice in a row\n"
                    << log.describe();
            }
        }
        const std::size_t sent = card->apduCount() - before;
        table += std::string("| ") + f.name + " | " + std::to_string(sent) + " |\n";
        c.unregister();
    }
    std::printf("%s", table.c_str());
}

}  // namespace
}  // namespace standin
