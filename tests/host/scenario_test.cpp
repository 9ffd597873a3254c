// The stand-in host drives the loaded plug-in against simulated tokens in
// this process: the tables of every model, the main road on every Java and
// Joker model, and cards pulled in the middle of a key-file write and of a
// PIN change.
#include "PulledCard.h"
#include "Scenario.h"
#include "SimChannel.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <tuple>

namespace standin {
namespace {

// Built once, on first use, from the MORVELA_PLUGIN library; every test below shares this one
// loaded plug-in, so the handles and tables they compare all come from the same load.
Plugin& plugin()
{
    static Plugin p(MORVELA_PLUGIN);
    return p;
}

TEST(Tables, EveryModelOffersTheSameTableButItsOwnRegisterAndIds)
{
    // The first media function's table is the reference: each other model must carry the same
    // function for every entry except the register and ids entries.
    const Model& first = plugin().model(Plugin::mediaFunctions().front());
    // Gathered over all models. Ten distinct values of each at the end means ten models each bring
    // a register and an ids function of their own.
    std::set<TSupSysFun> registers, ids;
    for (const std::string& f : Plugin::mediaFunctions()) {
        SCOPED_TRACE(f);
        const Model& m = plugin().model(f);
        EXPECT_EQ(m.handle->size, sizeof(TSupSysHandle_));
        EXPECT_EQ(m.handle->count, 27u);
        EXPECT_EQ(m.table.size(), 27u);
        // The exported symbol named by the function string, called directly, must hand back the
        // handle the Model already holds.
        auto get = reinterpret_cast<TSupSysMediaGetHandle>(plugin().symbol(f.c_str()));
        EXPECT_EQ(get(), m.handle);
        for (const auto& entry : m.table) {
            if (entry.first == SUPSYS_FUN_REGISTER)
                registers.insert(entry.second);
            else if (entry.first == SUPSYS_FUN_IDS_BLOCK)
                ids.insert(entry.second);
            else
                EXPECT_EQ(entry.second, first.table.at(entry.first)) << std::hex << entry.first;
        }
    }
    EXPECT_EQ(registers.size(), 10u);
    EXPECT_EQ(ids.size(), 10u);
}

TEST(Tables, IdsAndVersionRecords)
{
    const Model& t5 = plugin().model("vikart_t5_media_get_handle");
    TSupSysInfoIDSBlock_ r{};
    r.size = sizeof r;
    ASSERT_EQ(t5.table.at(SUPSYS_FUN_IDS_BLOCK)(nullptr, &r), 0);
    EXPECT_EQ(r.size, 12u);
    EXPECT_EQ(r.count, 3u);
    const std::uint32_t* t = static_cast<const std::uint32_t*>(r.triplets);
    // Three triplets of three words, matching the count of 3 above, compared word by word against
    // the record's triplet memory.
    const std::uint32_t expected[9] = {0, 1000, 5, 2, 1000, 1, 1024, 1300, 3};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(t[i], expected[i]) << i;

    TSupSysInfoVersionSupport_ v{};
    v.size = sizeof v;
    // Pre-set to 0x55 so that the check below shows the call clears the third value instead of
    // leaving it as it was.
    v.value[2] = 0x55;
    ASSERT_EQ(t5.table.at(SUPSYS_FUN_VERSIONSUPPORT)(nullptr, &v), 0);
    EXPECT_EQ(v.size, 20u);
    EXPECT_EQ(v.value[0], 3u);
    EXPECT_EQ(v.value[2], 0u);

    TReaderInfoPasswdInfo_ p{};
    p.size = sizeof p;
    // Kinds 0 to 4: only kinds 1 and 3 succeed, with lengths 4 to 64; every other kind returns
    // 0x1003 and leaves both lengths at the 0 set just above.
    for (std::uint32_t kind : {0u, 1u, 2u, 3u, 4u}) {
        p.kind = kind;
        p.longest = p.shortest = 0;
        const bool ok = kind == 1 || kind == 3;
        EXPECT_EQ(t5.table.at(VIKART_FUN_PASSWD_LENGTH)(nullptr, &p), ok ? 0 : 0x1003) << kind;
        EXPECT_EQ(p.longest, ok ? 64u : 0u);
        EXPECT_EQ(p.shortest, ok ? 4u : 0u);
    }
}

// Each parameter pairs a media-function name with a token family.
class MainRoad : public ::testing::TestWithParam<std::tuple<std::string, Family>> {};

TEST_P(MainRoad, InProcess)
{
    const Family& family = std::get<1>(GetParam());
    auto card = sim::makeZulToken(tokenOptions(family));
    SimChannel channel(card);
    // A second token built with another option value. The callback swaps the channel to it, so
    // runMainRoad can change the card in mid-road.
    auto other = sim::makeZulToken(tokenOptions(family, 0x00C0FFEE));
    runMainRoad(plugin().model(std::get<0>(GetParam())), channel, *card, family,
                [&] { channel.setCard(other); });
}

TEST_P(MainRoad, FipsPinChangeInProcess)
{
    auto card = sim::makeZulToken(fipsOptions(std::get<1>(GetParam()), true));
    SimChannel channel(card);
    runFipsChange(plugin().model(std::get<0>(GetParam())), channel, *card);
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<std::string, Family>>& info)
{
    std::string model = std::get<0>(info.param);
    // Cuts the shared suffix, so a model "vikart_java_10_media_get_handle" with a family named F
    // becomes "vikart_java_10_F".
    model = model.substr(0, model.find("_media_get_handle"));
    return model + "_" + std::get<1>(info.param).name;
}

// Combine gives every model with both families, one test case each.
INSTANTIATE_TEST_SUITE_P(Models, MainRoad,
                         ::testing::Combine(::testing::ValuesIn(kJavaJokerModels), ::testing::Values(kJava, kJoker)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(ZulCarriers, MainRoad,
                         ::testing::Combine(::testing::ValuesIn(kZulCarrierModels), ::testing::Values(kJava, kJoker)),
                         caseName);

const Model& pulledModel()
{
    return plugin().model("vikart_java_10_media_get_handle");
}

// The family is captured by reference, so the maker must not outlive the Family it was given. Each
// call builds a new token.
TokenMaker freshToken(const Family& family, bool fips = false)
{
    return [&family, fips] { return sim::makeZulToken(fipsOptions(family, fips)); };
}

class Pulled : public ::testing::TestWithParam<Family> {};

// The card leaves at each command of a key-file write in turn: the host gets
// an error every time, and after the card is back a reconnect and a restore
// make the carrier work again.
TEST_P(Pulled, AtEachCommandOfAKeyFileWrite)
{
    pullAtEachCommandOfAWrite(pulledModel(), freshToken(GetParam()), 2, 2);
}

TEST_P(Pulled, AtEachCommandOfAPinChange)
{
    for (bool fips : {false, true}) {
    SCOPED_TRACE(fips ? "FIPS" : "plain");
    const TokenMaker token = freshToken(GetParam(), fips);
    // A dry run on a fresh token counts the commands one PIN change sends. More than one is needed
    // for a pull to fall in the middle of the change.
    std::size_t commands = 0;
    ASSERT_NO_FATAL_FAILURE(
        countCommands(pulledModel(), token, [](Carrier& c) { return c.changePin(kOtherPin); }, commands));
    ASSERT_GT(commands, 1u);
    for (std::size_t i = 0; i < commands; ++i) {
        SCOPED_TRACE("pulled at command " + std::to_string(i));
        // A new connection and token on each pass, so every pull starts from kUserPin.
        Connected k(pulledModel(), token());
        const std::size_t check = carrierCheckCommands(k.carrier, *k.card);
        // The card vanishes at the i-th command, counted from 0, after those already sent.
        k.card->pullAt(k.card->apduCount() + i);
        const int change = k.carrier.changePin(kOtherPin);
        k.card->reinserted();
        ASSERT_EQ(k.carrier.connect(&k.channel), 0);
        // The change either reached the card or not: one of the two PINs
        // works, and the host was told which, or holds no PIN.
        const char* now = pinAfterPulledChange(k.carrier, k.channel, change, kUserPin, kOtherPin, i >= check);
        // Compares pointers, so pinAfterPulledChange must return one of the two PIN pointers it
        // was given. A return of 0 must go with the new PIN working.
        EXPECT_EQ(change == 0, now == kOtherPin);
        // After reconnecting, the carrier must open the existing folder without creating it.
        ASSERT_EQ(k.carrier.openFolder("0001", false), 0);
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, Pulled, ::testing::Values(kJava, kJoker),
                         [](const ::testing::TestParamInfo<Family>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace standin
