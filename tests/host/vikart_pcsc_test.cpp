// The main road on the T5, Zul and Zul4 models through pcscd: the stand-in's
// transmit callback forwards every APDU record to a vpcd reader where a
// simulated token answers (the T5 token, whose ATR names no protocol,
// through a raw connection).
#include "PcscdSuite.h"
#include "VikartRoad.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

class VikartThroughPcscd : public PcscdSuite {};

TEST_F(VikartThroughPcscd, MainRoadOnEveryModel)
{
    for (const VikartCase& vc : kVikartCases) {
        SCOPED_TRACE(vc.name);
        auto card = makeVikartToken(vc);
        auto other = makeVikartToken(vc, 0x60);
        roadInReader(card, other, [&](PcscChannel& channel, const std::function<void()>& swap) {
            runVikartRoad(plugin().model(vc.function), channel, *card, vc, swap);
        });
        if (vc.fips) {
            auto fresh = makeVikartToken(vc);
            roadInReader(fresh, nullptr, [&](PcscChannel& channel, const std::function<void()>&) {
                runVikartFipsChange(plugin().model(vc.function), channel, *fresh);
            });
        }
    }
}

TEST_F(VikartThroughPcscd, CardPulledDuringAT5WriteThenBack)
{
    const VikartCase& vc = kVikartCases[0];
    pulledDuringAWriteThenBack(plugin().model(vc.function), makeVikartToken(vc),
                               sim::CommandMatch(0x00, 0xD0).occurrence(1));
}

}  // namespace
}  // namespace standin
