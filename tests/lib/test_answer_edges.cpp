// Card answers malformed at their very edge: a length or a field that runs
// one byte past what the card sent, a tag cut after its first byte, a token
// at the first byte of a text. Each is refused as malformed (0x6281), or
// where a finder catches that, leaves what it names unpaired; none reads past
// the answer (the fuzz replays run the same inputs under ASan).
#include "crypto_checks.h"
#include "javajoker_containers.h"
#include "javajoker_fixture.h"
#include "zul_containers.h"

#include "bertlv.h"
#include "libapdu.internal"

#include "sim/CardCrypto.h"
#include "sim/CardRsa.h"
#include "sim/GostApplet.h"
#include "sim/IdprotectApplet.h"
#include "sim/Tokens.h"
#include "sim/VikartTokens.h"

#include <gtest/gtest.h>

namespace simtoken {
namespace {

using libapdu::path;
using sim::Bytes;
using sim::hex;
using sim::operator+;

const Bytes kPin = sim::fromString("12345678");

// ------------------------------------------------ Gost private link

constexpr std::uint32_t kPrivateLink = 0x8000BADA;
const path kProtectedFile{0xE00E, 0x0B00, 0xCC01, 0xF001};

std::unique_ptr<libapdu::IToken> gostSession(const std::shared_ptr<sim::Card>& card)
{
    auto token = openToken(card);
    token->selectApplet(libapdu::AppletGost);
    token->pin()->select(token->pin()->pathUser());
    token->pin()->login(kPin);
    return token;
}

// The link of a read-protected file names its content object in two bytes;
// one byte names none, and the file is not read from the object that holds
// no content.
TEST(GostPrivateLink, OneByteIsMalformed)
{
    auto card = sim::makeGostToken();
    const Bytes content = pattern(16);
    {
        auto token = gostSession(card);
        const libapdu::CAdapter a = libapdu::TokenToAdapter(token.get());
        libapdu::CFileInfo folder;
        folder.type = 2;
        libapdu::FileCreatePath(a, path(kProtectedFile.begin(), kProtectedFile.end() - 1), folder);
        libapdu::FileCreateAndWrite(a, kProtectedFile, libapdu::FileMakeFileInfo(a, 16, true),
                                    libapdu::bytes(content.begin(), content.end()));
    }
    Bytes* link = nullptr;
    {
        auto lock = card->lock();
        for (auto& [handle, object] : card->applet<sim::GostApplet>().objects) {
            auto it = object.attributes.find(kPrivateLink);
            if (it != object.attributes.end())
                link = &it->second;
        }
    }
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(link->size(), 2u);
    {
        auto token = gostSession(card);
        EXPECT_EQ(readAll(*token->fs(), kProtectedFile), content);
        EXPECT_NE(token->fs()->info().readAccess, 0);
    }
    const Bytes whole = *link;
    for (const Bytes& cut : {Bytes{whole[0]}, Bytes{whole[1]}}) {
        SCOPED_TRACE(sim::toHex(cut));
        auto before = gostSession(card);
        before->fs()->select(kProtectedFile);
        {
            auto lock = card->lock();
            *link = cut;
        }
        // Read by a new session, and checked again by the write of the
        // one that had selected the file before its link changed.
        auto token = gostSession(card);
        EXPECT_EQ(codeOf([&] { token->fs()->select(kProtectedFile); }), 0x6281u);
        EXPECT_EQ(codeOf([&] { before->fs()->write(libapdu::bytes(16, 0xEE), 0); }), 0x6281u);
        {
            auto lock = card->lock();
            *link = whole;
        }
    }
    auto token = gostSession(card);
    EXPECT_EQ(readAll(*token->fs(), kProtectedFile), content);
}

// ------------------------------------------------ Java and Joker decipher

class DecipherElement : public JavaJokerToken {
};

INSTANTIATE_TEST_SUITE_P(Families, DecipherElement, ::testing::Values(kJava, kJoker),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(DecipherElement, OneByteMoreThanTheCardSent)
{
    const auto& k = sim::sharedRsaKey(1024, 0);
    open();
    addCertificate(applet(), 0x1001, k.certificate, certRecord(hex("01")));
    addKey(applet(), 0x3001, k, keyRecord(hex("01")));
    token->pin()->select(token->pin()->pathUser());
    token->pin()->login(kPin);
    const path container{0x3F00, 0x6666, 0x5000, 0x0220, 0x3001};
    token->crypto()->select(container);
    const Bytes block = pattern(128);
    const Bytes c = sim::rsaPublicRaw(k.certificate, plainBlock(k));
    expectDecipherAnswers(*card, *token->crypto(), command(0x0C), c, {
        {"one-byte length, one past", hex("10 05 AA BB CC DD"), 0x6281, {}},
        {"one-byte length, exact", hex("10 04 AA BB CC DD"), 0, hex("AA BB CC DD")},
        {"two-byte length, one past", hex("10 FF 00 81") + block, 0x6281, {}},
        {"two-byte length, exact", hex("10 FF 00 80") + block, 0, block},
        {"after another element, one past", hex("22 01 05 10 04 AA BB CC"), 0x6281, {}},
        {"another element one past, then the result", hex("22 04 05 10 02 AA"), 0x6281, {}},
    });
    expectRoundTrip(*token->crypto(), k);
}

// ------------------------------------------------ Zul container index

path keyPath(std::uint16_t id, unsigned short k)
{
    return path{0x3F00, 0x6666, 0x6000, id, k};
}

// A key file's token at the first byte of the index has no "=" before it:
// the key gets no name, so it pairs with no certificate, not with a name
// found after its token.
TEST(ZulContainerIndex, TokenAtTheFirstByte)
{
    const auto& k = sim::sharedRsaKey(1024, 0);
    for (sim::VikartModel m : {sim::VikartModel::zul16, sim::VikartModel::zul32, sim::VikartModel::zul46}) {
        sim::VikartZulTokenOptions o;
        o.model = m;
        auto card = sim::makeVikartZulToken(o);
        auto& z = card->applet<sim::VikartZulApplet>();
        setKeySizes(z, {0x0080, 0x0080});
        addZulCertificate(z, 0x0001, zulCertFile(k.certificate, "k"));
        setIndex(z, "&1001=k&1002");
        addZulKey(z, 0x1001, 0, &k);
        addZulKey(z, 0x1002, 1, &k);
        auto token = openToken(card);
        token->selectApplet(libapdu::AppletZul);
        // 1002 is named k and pairs with the certificate; 1001 stays alone.
        EXPECT_EQ(token->crypto()->list(0x1001), (std::vector<path>{keyPath(0x1002, 1), keyPath(0x1001, 0)}));
        token->crypto()->select(keyPath(0x1001, 0));
        EXPECT_TRUE(token->crypto()->info().objectId.empty());
        EXPECT_TRUE(token->crypto()->info().certificate.empty());
        token->crypto()->select(keyPath(0x1002, 1));
        EXPECT_EQ(token->crypto()->info().objectId, libapdu::bytes{'k'});
    }
}

// ------------------------------------------------ BER-TLV

// An element whose first tag byte opens a longer tag and is the last byte.
TEST(BerTlvEdge, EndsRightAfterTheLongTagByte)
{
    using libapdu::CBERTLV;
    struct Case {
        const char* what;
        Bytes data;
        bool skip;   // an element 80 before the cut one
    } cases[] = {
        {"alone", hex("1F"), false},
        {"after an element", hex("80 01 AA 1F"), true},
        {"three-byte tag cut after its second byte", hex("80 01 AA 1F 81"), true},
        {"tag without length", hex("80 01 AA 1F 41"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Exactly the data's size, so that nothing past it is there to read.
        const std::vector<unsigned char> data(c.data.begin(), c.data.end());
        const CBERTLV root = CBERTLV::root(data.data(), static_cast<std::uint32_t>(data.size()));
        CBERTLV e;
        if (c.skip) {
            ASSERT_EQ(root.find(0x80, nullptr, e), CBERTLV::found);
            CBERTLV next;
            EXPECT_EQ(root.find(0x80, &e, next), CBERTLV::malformed);
        }
        EXPECT_EQ(root.find(0x9F1F, nullptr, e), CBERTLV::malformed);
        EXPECT_THROW(root.getChild(0x4F), CBERTLV::NotFound);
    }
}

// The same cut in the answers the Idprotect family reads with it: a decipher
// answer and the key exchange of its secure messaging.
TEST(BerTlvEdge, IdprotectAnswersCutAfterTheLongTagByte)
{
    const auto& k = sim::sharedRsaKey(1024, 0);
    auto card = sim::makeIdprotectToken();
    card->applet<sim::IdprotectApplet>().addKey(0x01, k);
    auto token = openToken(card);
    token->selectApplet(libapdu::AppletIdprotect);
    token->pin()->select(token->pin()->pathUser());
    token->pin()->login(kPin);
    token->crypto()->select({0x3F00, 0x3000, 0x3002, 0x0201});
    const Bytes c = sim::rsaPublicRaw(k.certificate, plainBlock(k));
    expectDecipherAnswers(*card, *token->crypto(), sim::CommandMatch(0x00, 0x2A), c, {
        {"long-tag byte alone", hex("1F"), 0x6281, {}},
        {"long-tag byte after another element", hex("81 01 AA 1F"), 0x6281, {}},
    });
    expectRoundTrip(*token->crypto(), k);

    // The PIN change asks for the card's key-exchange values first.
    for (const Bytes& offer : {hex("1F"), hex("80 01 02 1F")}) {
        SCOPED_TRACE(sim::toHex(offer));
        card->clearLog();
        card->answerWith(sim::CommandMatch(0x80, 0x48), offer + hex("90 00"));
        EXPECT_EQ(codeOf([&] { token->pin()->change(sim::fromString("87654321")); }), 0x6281u);
        EXPECT_EQ(card->log().count(0x80, 0x86), 0u);
        card->clearFaults();
    }
}

}  // namespace
}  // namespace simtoken
