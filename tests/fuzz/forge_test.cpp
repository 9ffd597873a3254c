// The replayed card's forged MACs pass the library's checks: a session under
// secure messaging is recorded against a simulated FIPS token, the MACs of
// its answers are zeroed, and the answers are replayed through the harnesses'
// sender. Forged, the session ends as it did on the card; not forged, the
// MAC check refuses the first wrapped answer.
#include "common/ReplaySender.h"

#include "javajoker_containers.h"
#include "sim_sender.h"
#include "zul_containers.h"

#include "sim/CardRsa.h"
#include "sim/Tokens.h"
#include "sim/VikartTokens.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using fuzz::Bytes;

const Bytes kPin{'1', '2', '3', '4', '5', '6', '7', '8'};
const Bytes kNewPin{'8', '7', '6', '5', '4', '3', '2', '1'};

struct Exchange {
    Bytes command, answer;
};

// The session owns its sender: the exchanges go to a log of the test's.
class Recorder : public libapdu::ISender {
public:
    Recorder(std::shared_ptr<sim::Card> card, std::vector<Exchange>& log) : m_sim(std::move(card)), m_log(log) {}
    void send(const libapdu::bytes& command, libapdu::bytes& response) override
    {
        m_sim.send(command, response);
        m_log.push_back({command, response});
    }
    libapdu::bytes atr() override { return m_sim.atr(); }

private:
    simtoken::SimSender m_sim;
    std::vector<Exchange>& m_log;
};

// What a session ends with: the deciphered block, or the code it raised.
struct Outcome {
    Bytes result;
    unsigned code = 0;
};

// Operations of one session; the PINs it uses go to the forger, if any.
using Session = std::function<Bytes(libapdu::IToken&, fuzz::AnswerForger*)>;

void login(libapdu::IToken& token, fuzz::AnswerForger* forger)
{
    if (forger)
        forger->pin(kPin);
    token.pin()->select(token.pin()->pathUser());
    token.pin()->login(libapdu::bytes(kPin.begin(), kPin.end()));
}

Outcome run(std::unique_ptr<libapdu::ISender> sender, unsigned short applet, const Session& session,
            fuzz::AnswerForger* forger)
{
    std::unique_ptr<libapdu::IToken> token = libapdu::IToken::create(sender);
    Outcome o;
    try {
        token->selectApplet(applet);
        o.result = session(*token, forger);
    } catch (const CAException& e) {
        o.code = e.errorCode();
    }
    return o;
}

struct Case {
    const char* name;
    unsigned short applet;
    std::function<std::shared_ptr<sim::Card>()> card;
    bool decipher;   // else a PIN change
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

std::shared_ptr<sim::Card> javaCard(sim::ZulApplet::Generation generation)
{
    sim::ZulTokenOptions o;
    o.generation = generation;
    o.fips = true;
    std::shared_ptr<sim::Card> card = sim::makeZulToken(o);
    const sim::RsaTestKey& k = sim::sharedRsaKey(1024, 0);
    sim::ZulApplet& z = card->applet<sim::ZulApplet>();
    simtoken::addCertificate(z, 0x1001, k.certificate, simtoken::certRecord(sim::hex("01")));
    simtoken::addKey(z, 0x3001, k, simtoken::keyRecord(sim::hex("01")));
    return card;
}

std::shared_ptr<sim::Card> zul4Card()
{
    sim::VikartZulTokenOptions o;
    o.model = sim::VikartModel::zul46b;
    o.fips = true;
    std::shared_ptr<sim::Card> card = sim::makeVikartZulToken(o);
    const sim::RsaTestKey& k = sim::sharedRsaKey(1024, 0);
    sim::VikartZulApplet& z = card->applet<sim::VikartZulApplet>();
    simtoken::addFipsCertificate(z, 0x1001, k.certificate, simtoken::fipsCertRecord(sim::hex("01")));
    simtoken::addFipsKey(z, 0x3001, k, simtoken::fipsKeyRecord(sim::hex("01")));
    return card;
}

class ForgedAnswers : public ::testing::TestWithParam<Case> {};

TEST_P(ForgedAnswers, PassTheMacCheckAndUnforgedOnesDoNot)
{
    const Case& c = GetParam();
    const sim::RsaTestKey& k = sim::sharedRsaKey(1024, 0);
    const Bytes plain = sim::plainBlock(k);
    const Bytes block = sim::rsaPublicRaw(k.certificate, plain);
    const Session session = [&](libapdu::IToken& token, fuzz::AnswerForger* forger) {
        login(token, forger);
        if (!c.decipher) {
            if (forger)
                forger->pin(kNewPin);
            token.pin()->change(libapdu::bytes(kNewPin.begin(), kNewPin.end()));
            return Bytes();
        }
        const std::vector<libapdu::path> paths = token.crypto()->list(0x1001);
        if (paths.empty())
            return Bytes();
        token.crypto()->select(paths.front());
        const libapdu::bytes r = token.crypto()->decrypt(libapdu::bytes(block.begin(), block.end()));
        return Bytes(r.begin(), r.end());
    };

    std::vector<Exchange> log;
    auto recorder = std::make_unique<Recorder>(c.card(), log);
    const Bytes atr = recorder->atr();
    const Outcome real = run(std::move(recorder), c.applet, session, nullptr);
    ASSERT_EQ(real.code, 0u);
    if (c.decipher) {
        ASSERT_EQ(real.result, plain);
    }

    const fuzz::AnswerForger scheme(fuzz::AnswerForger::schemeOf(c.applet));
    unsigned macs = 0;
    for (bool forge : {true, false}) {
        SCOPED_TRACE(forge ? "forged" : "not forged");
        fuzz::Output input;
        for (const Exchange& e : log) {
            Bytes answer = e.answer;
            if (scheme.wrapped(e.command)) {
                input.byte(forge ? 1 : 0);
                // The 8 bytes before the status word are the MAC (Java and
                // Joker T, Zul the 8E value the simulator puts last).
                if (answer.size() >= 12) {
                    std::fill(answer.end() - 10, answer.end() - 2, 0x00);
                    ++macs;
                }
            }
            input.chunk(answer);
        }
        fuzz::Input answers(input.bytes());
        fuzz::AnswerForger forger(fuzz::AnswerForger::schemeOf(c.applet));
        const Outcome replayed = run(std::make_unique<fuzz::ReplaySender>(answers, atr, &forger), c.applet, session,
                                     &forger);
        if (forge) {
            EXPECT_EQ(replayed.code, 0u);
            EXPECT_EQ(replayed.result, real.result);
        } else {
            EXPECT_EQ(replayed.code, 0x6281u);
        }
    }
    EXPECT_GT(macs, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Families, ForgedAnswers,
    ::testing::Values(
        Case{"JavaDecipher", libapdu::AppletJava, [] { return javaCard(sim::ZulApplet::Generation::java); }, true},
        Case{"JokerDecipher", libapdu::AppletJoker, [] { return javaCard(sim::ZulApplet::Generation::zul); }, true},
        Case{"JavaPinChange", libapdu::AppletJava, [] { return javaCard(sim::ZulApplet::Generation::java); }, false},
        Case{"JokerPinChange", libapdu::AppletJoker, [] { return javaCard(sim::ZulApplet::Generation::zul); }, false},
        Case{"Zul4Decipher", libapdu::AppletZul, zul4Card, true}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
