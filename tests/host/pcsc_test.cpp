// The main road through pcscd: the stand-in's transmit callback forwards
// every APDU record to a vpcd reader with SCardTransmit, where a simulated
// token answers.
#include "IdprotectScenario.h"
#include "PcscdSuite.h"
#include "Scenario.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

class ThroughPcscd : public PcscdSuite {};

TEST_F(ThroughPcscd, MainRoadOnJavaAndJoker)
{
    const std::pair<std::string, Family> runs[] = {
        {"vikart_java_10_media_get_handle", kJava},
        {"morvela_mx_media_get_handle", kJoker},
    };
    // Each run pairs the plug-in model function with the token family it drives, and the trace
    // names the family so a failure shows which run it came from.
    for (const auto& run : runs) {
        SCOPED_TRACE(run.second.name);
        auto card = sim::makeZulToken(tokenOptions(run.second));
        // The second token, built with a different value, goes to roadInReader as the other card,
        // and the swap function it hands back is passed on to runMainRoad.
        auto other = sim::makeZulToken(tokenOptions(run.second, 0x00C0FFEE));
        roadInReader(card, other, [&](PcscChannel& channel, const std::function<void()>& swap) {
            runMainRoad(plugin().model(run.first), channel, *card, run.second, swap);
        });
        auto fips = sim::makeZulToken(fipsOptions(run.second, true));
        // The FIPS run has no other card, so the body ignores its swap argument.
        roadInReader(fips, nullptr, [&](PcscChannel& channel, const std::function<void()>&) {
            runFipsChange(plugin().model(run.first), channel, *fips);
        });
    }
}

TEST_F(ThroughPcscd, MainRoadOnIdprotect)
{
    auto card = sim::makeIdprotectToken(idprotectOptions());
    auto other = sim::makeIdprotectToken(idprotectOptions(0x00C0FFEE));
    roadInReader(card, other, [&](PcscChannel& channel, const std::function<void()>& swap) {
        runIdprotectRoad(plugin().model("athena_idprotect_media_get_handle"), channel, *card, swap);
    });
}

TEST_F(ThroughPcscd, CardPulledDuringAWriteThenBack)
{
    auto card = sim::makeZulToken(tokenOptions(kJoker));
    // The write is matched by the CLA and INS pair the Joker token's ZulApplet gives for 0x15,
    // narrowed by occurrence(1) to a single occurrence of that command.
    const auto update = card->applet<sim::ZulApplet>().claIns(0x15);
    pulledDuringAWriteThenBack(plugin().model("vikart_java_10b_media_get_handle"), card,
                               sim::CommandMatch(update.first, update.second).occurrence(1));
}

}  // namespace
}  // namespace standin
