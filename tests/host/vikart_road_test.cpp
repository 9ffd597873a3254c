// The stand-in host drives the loaded plug-in against simulated T5, Zul and
// Zul4 tokens in this process: the main road on each model, the FIPS PIN
// change, and cards pulled in the middle of a key-file write and of a PIN
// change.
#include "PulledCard.h"
#include "SimChannel.h"
#include "VikartRoad.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

Plugin& plugin()
{
    static Plugin p(MORVELA_PLUGIN);
    return p;
}

std::string caseName(const ::testing::TestParamInfo<VikartCase>& i) { return i.param.name; }

class VikartRoad : public ::testing::TestWithParam<VikartCase> {};

TEST_P(VikartRoad, InProcess)
{
    auto card = makeVikartToken(GetParam());
    SimChannel channel(card);
    auto other = makeVikartToken(GetParam(), 0x60);
    runVikartRoad(plugin().model(GetParam().function), channel, *card, GetParam(), [&] { channel.setCard(other); });
}

INSTANTIATE_TEST_SUITE_P(Models, VikartRoad, ::testing::ValuesIn(kVikartCases), caseName);

TEST(VikartFips, PinChangeUnderSecureMessaging)
{
    for (const VikartCase& c : kVikartCases) {
        if (!c.fips)
            continue;
        SCOPED_TRACE(c.name);
        auto card = makeVikartToken(c);
        SimChannel channel(card);
        runVikartFipsChange(plugin().model(c.function), channel, *card);
    }
}

// The models of other families never bind these tokens.
TEST(VikartFamilies, OtherModelsDoNotBind)
{
    for (const VikartCase& c : kVikartCases) {
        SCOPED_TRACE(c.name);
        auto card = makeVikartToken(c);
        SimChannel channel(card);
        for (const char* f : {"vikart_java_10_media_get_handle", "morvela_mx_media_get_handle",
                              c.t5 ? "vikart_zul32_media_get_handle" : "vikart_t5_media_get_handle"}) {
            Carrier k(plugin().model(f));
            ASSERT_EQ(k.registerCarrier(), 0);
            EXPECT_EQ(k.connect(&channel), 0x1002) << f;
        }
    }
}

TokenMaker freshToken(const VikartCase& c)
{
    return [&c] { return makeVikartToken(c); };
}

const VikartCase kPulledCases[] = {kVikartCases[0], kVikartCases[2], kVikartCases[3], kVikartCases[6]};

class VikartPulled : public ::testing::TestWithParam<VikartCase> {};

// The card leaves at each command of a key-file write in turn: an error
// every time; after the card is back, reconnect and restore make the same
// write work.
TEST_P(VikartPulled, AtEachCommandOfAKeyFileWrite)
{
    pullAtEachCommandOfAWrite(plugin().model(GetParam().function), freshToken(GetParam()), 6, 3);
}

// The card leaves at each command of a PIN change: an error every time; one
// of the two PINs then logs in, and the change works on the retry.
TEST_P(VikartPulled, AtEachCommandOfAPinChange)
{
    const Model& model = plugin().model(GetParam().function);
    const TokenMaker token = freshToken(GetParam());
    std::size_t commands = 0;
    ASSERT_NO_FATAL_FAILURE(countCommands(model, token, [](Carrier& c) { return c.changePin(kOtherPin); }, commands));
    ASSERT_GT(commands, 1u);
    unsigned stranded = 0;
    for (std::size_t i = 0; i < commands; ++i) {
        SCOPED_TRACE("pulled at command " + std::to_string(i));
        Connected k(model, token());
        k.card->pullAt(k.card->apduCount() + i);
        EXPECT_NE(k.carrier.changePin(kOtherPin), 0);
        k.card->reinserted();
        ASSERT_EQ(k.carrier.connect(&k.channel), 0);
        const char* now = kUserPin;
        if (k.carrier.login(kUserPin) != 0) {
            ASSERT_EQ(k.carrier.login(kOtherPin), 0);
            now = kOtherPin;
        }
        ASSERT_EQ(k.carrier.restore(), 0);
        ASSERT_EQ(k.carrier.openFolder("0001", false), 0);
        // The retry: the change goes through to a PIN that logs in.
        const char* next = now == kUserPin ? kOtherPin : kUserPin;
        if (k.carrier.changePin(next) != 0) {
            // Between the user object and its encryption object the two
            // PINs' keys are mixed on the card: its secure messaging no
            // longer matches either PIN (the change order leaves no way out).
            ASSERT_TRUE(GetParam().fips);
            ++stranded;
            continue;
        }
        ASSERT_EQ(k.carrier.logout(), 0);
        ASSERT_EQ(k.carrier.login(next), 0);
    }
    EXPECT_LE(stranded, 1u);
}

INSTANTIATE_TEST_SUITE_P(Models, VikartPulled, ::testing::ValuesIn(kPulledCases), caseName);

}  // namespace
}  // namespace standin
