// The adapters that the label and key-container facets keep name the facets
// their applet holds once it is built, on every family's simulated token.
#include "sim_sender.h"

#include "appcry/cry_common.h"
#include "applabel/label_common.h"
#include "libapdu.internal"

#include "sim/IdprotectApplet.h"
#include "sim/Tokens.h"
#include "sim/VikartTokens.h"

#include <gtest/gtest.h>

#include <functional>

namespace simtoken {
namespace {

// One family to check: the name shown in the trace, the applet id given to selectApplet, and a
// factory that is called once per case, so each case opens its own token over the card it returns.
struct AppletCase {
    const char* name;
    unsigned short id;
    std::function<std::shared_ptr<sim::Card>()> token;
};

// Options for a Zul-family token: only generation and fips are set, and every other field keeps
// its default.
sim::ZulTokenOptions javaFamily(sim::ZulApplet::Generation g, bool fips)
{
    sim::ZulTokenOptions o;
    o.generation = g;
    o.fips = fips;
    return o;
}

// The same for the Vikart tokens: model and fips are set, and the rest stay at their defaults.
sim::VikartZulTokenOptions vikart(sim::VikartModel m, bool fips)
{
    sim::VikartZulTokenOptions o;
    o.model = m;
    o.fips = fips;
    return o;
}

// Every token the test walks. Several entries share an applet id but build the token differently
// (Java with and without FIPS, four Zul models), so one applet id is checked over each build. A
// row added here is checked with no other change.
const AppletCase kApplets[] = {
    {"DataStore", libapdu::AppletDataStore, [] { return sim::makePicaToken(); }},
    {"Gost", libapdu::AppletGost, [] { return sim::makeGostToken(); }},
    {"Idprotect", libapdu::AppletIdprotect, [] { return sim::makeIdprotectToken(); }},
    {"Java", libapdu::AppletJava,
     [] { return sim::makeZulToken(javaFamily(sim::ZulApplet::Generation::java, false)); }},
    {"Java FIPS", libapdu::AppletJava,
     [] { return sim::makeZulToken(javaFamily(sim::ZulApplet::Generation::java, true)); }},
    {"Joker", libapdu::AppletJoker,
     [] { return sim::makeZulToken(javaFamily(sim::ZulApplet::Generation::zul, false)); }},
    {"Zul16", libapdu::AppletZul, [] { return sim::makeVikartZulToken(vikart(sim::VikartModel::zul16, false)); }},
    {"Zul32", libapdu::AppletZul, [] { return sim::makeVikartZulToken(vikart(sim::VikartModel::zul32, false)); }},
    {"Zul46", libapdu::AppletZul, [] { return sim::makeVikartZulToken(vikart(sim::VikartModel::zul46, false)); }},
    {"Zul46b FIPS", libapdu::AppletZul,
     [] { return sim::makeVikartZulToken(vikart(sim::VikartModel::zul46b, true)); }},
    {"T5", libapdu::AppletT5, [] { return sim::makeT5Token(); }},
};

// Each pointer names the facet that the applet holds in that slot now.
void expectLive(const libapdu::CAdapter& held, const libapdu::CAdapter& applet)
{
    // Pairs of a facet pointer from the held adapter and the pointer in the adapter built now.
    // They are compared by address only, so equality means the held adapter names the very objects
    // the applet holds, not earlier facets.
    const std::pair<const void*, const void*> slots[] = {
        {held.fs, applet.fs},         {held.pin, applet.pin},     {held.info, applet.info},
        {held.crypto, applet.crypto}, {held.label, applet.label},
    };
    // These names follow the order of slots, so a failure says which facet differs. The two arrays
    // must stay in step.
    const char* names[] = {"file system", "PIN", "information", "key containers", "label"};
    for (std::size_t i = 0; i < std::size(slots); ++i)
        EXPECT_EQ(slots[i].first, slots[i].second) << names[i];
}

// The access byte of a PIN is the low byte of its path's last id; an empty
// path names no PIN.
TEST(FileHelpers, PinAccessFromThePath)
{
    // A one-id path whose id already fits in a byte is its own access byte.
    EXPECT_EQ(libapdu::PinExtractAccess({0x11}), 0x11);
    // Only the last id counts, and only its low byte: 0x0102 gives 0x02, and the 0x3F00 before it
    // plays no part.
    EXPECT_EQ(libapdu::PinExtractAccess({0x3F00, 0x0102}), 0x02);
    // An empty path raises rather than returning. codeOf turns that into the code, which must be
    // 0x6B00.
    EXPECT_EQ(codeOf([] { libapdu::PinExtractAccess({}); }), 0x6B00u);
}

TEST(Adapters, LabelAndKeyContainerFacetsNameTheLiveFacets)
{
    // For each family the applet is selected first, and only then is the token turned into an
    // adapter. The facets that keep their own adapter must match that one pointer for pointer.
    for (const AppletCase& c : kApplets) {
        SCOPED_TRACE(c.name);
        auto token = openToken(c.token());
        token->selectApplet(c.id);
        const libapdu::CAdapter now = libapdu::TokenToAdapter(token.get());
        // Only a label facet of type CLabelCommon keeps an adapter. Any other type, or a null
        // facet (dynamic_cast of null yields null), is skipped, not failed.
        if (auto* label = dynamic_cast<libapdu::CLabelCommon*>(token->label())) {
            SCOPED_TRACE("label facet");
            expectLive(label->adapter(), now);
        }
        // The same check for key-container facets of type CCrySelecting.
        if (auto* crypto = dynamic_cast<libapdu::CCrySelecting*>(token->crypto())) {
            SCOPED_TRACE("key-container facet");
            expectLive(crypto->adapter(), now);
        }
    }
}

}  // namespace
}  // namespace simtoken
