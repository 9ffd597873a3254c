// Key containers and the label of the Idprotect applet through the plug-in's
// APDU sender and the stand-in host's transmit callback: the decipher built
// in the extended form goes out as chained short blocks, and every form
// (blocks, GET RESPONSE, label read and update) has to pass the sender's
// classification and reach the simulated card as a wire APDU.
#include "SimChannel.h"
#include "StandInHost.h"

#include "sender.h"

#include "sim/CardCrypto.h"
#include "sim/CardRsa.h"
#include "sim/IdprotectApplet.h"

#include <gtest/gtest.h>

#include <functional>

namespace standin {
namespace {

using sim::hex;
using sim::operator+;

const Bytes kPin = sim::fromString("12345678");

// An Idprotect token session whose sender is the plug-in's, over the
// stand-in host's callback.
class IdprotectSession {
protected:
    void open(const std::function<void(sim::IdprotectApplet&)>& fill = {})
    {
        sim::IdprotectTokenOptions o;
        o.userPin = kPin;
        card = sim::makeIdprotectToken(o);
        if (fill)
            fill(card->applet<sim::IdprotectApplet>());
        channel = std::make_unique<SimChannel>(card);
        host.channel = channel.get();
        const Bytes atr = card->atr();
        std::unique_ptr<libapdu::ISender> s(
            new CCryptoProAPDUSender(&hostTransmit, &host, libapdu::bytes(atr.begin(), atr.end())));
        token = libapdu::IToken::create(s);
        token->selectApplet(libapdu::AppletIdprotect);
        token->pin()->select(token->pin()->pathUser());
        token->pin()->login(libapdu::bytes(kPin.begin(), kPin.end()));
    }

    std::shared_ptr<sim::Card> card;
    std::unique_ptr<SimChannel> channel;
    TSupSysEContext_ host;
    std::unique_ptr<libapdu::IToken> token;
};

class IdprotectThroughTheSender : public IdprotectSession, public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        key = &sim::sharedRsaKey(GetParam(), 0);
        open([this](sim::IdprotectApplet& a) { a.addKey(0x01, *key); });
    }

    const sim::RsaTestKey* key = nullptr;
};

class IdprotectLabelThroughTheSender : public IdprotectSession, public ::testing::Test {
protected:
    void SetUp() override { open(); }
};

INSTANTIATE_TEST_SUITE_P(KeySizes, IdprotectThroughTheSender, ::testing::Values(1024, 2048),
                         [](const auto& i) { return "Rsa" + std::to_string(i.param); });

TEST_P(IdprotectThroughTheSender, DeciphersAgainstOpenSsl)
{
    const libapdu::path p{0x3F00, 0x3000, 0x3002, 0x0201};
    ASSERT_EQ(token->crypto()->list(0x1001), std::vector<libapdu::path>{p});
    token->crypto()->select(p);
    EXPECT_EQ(token->crypto()->info().keyLength, GetParam() / 8);
    for (int round = 0; round < 2; ++round) {
        const Bytes m = sim::plainBlock(*key);
        const Bytes c = sim::rsaPublicRaw(key->certificate, m);
        card->clearLog();
        const libapdu::bytes out = token->crypto()->decrypt(libapdu::bytes(c.begin(), c.end()));
        EXPECT_EQ(Bytes(out.begin(), out.end()), m);
        const std::size_t blocks = GetParam() == 1024 ? 1 : 2;
        EXPECT_EQ(card->log().count(0x00, 0x2A) + card->log().count(0x10, 0x2A), blocks) << card->log().describe();
        EXPECT_EQ(card->log().count(0x00, 0xC0), GetParam() == 1024 ? 0u : 1u);
    }
}

TEST_F(IdprotectLabelThroughTheSender, WritesAndReadsTheLongestLabel)
{
    const Bytes label = sim::fromString("Token label of 32 bytes, longest");
    ASSERT_EQ(label.size(), 32u);
    token->label()->write(libapdu::bytes(label.begin(), label.end()));
    const libapdu::bytes back = token->label()->read();
    EXPECT_EQ(Bytes(back.begin(), back.end()), label);
    EXPECT_EQ(card->applet<sim::IdprotectApplet>().find({0x3F00, 0x3000, 0xC000})->content, label);
}

}  // namespace
}  // namespace standin
