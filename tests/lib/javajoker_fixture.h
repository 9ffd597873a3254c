// A Java or Joker token session over a simulated token whose applet keeps
// its own files, PIN objects and keys.
#ifndef TESTS_LIB_JAVAJOKER_FIXTURE_H
#define TESTS_LIB_JAVAJOKER_FIXTURE_H

#include "sim_sender.h"

#include "sim/Tokens.h"

#include <gtest/gtest.h>

#include <ostream>

namespace simtoken {

struct Family {
    const char* name;
    unsigned short appletId;
    sim::ZulApplet::Generation generation;
};

inline void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

inline const Family kJava{"Java", libapdu::AppletJava, sim::ZulApplet::Generation::java};
inline const Family kJoker{"Joker", libapdu::AppletJoker, sim::ZulApplet::Generation::zul};

class JavaJokerToken : public ::testing::TestWithParam<Family> {
protected:
    // Options of the simulated token; change them before open().
    sim::ZulTokenOptions options;

    void open()
    {
        options.generation = GetParam().generation;
        card = sim::makeZulToken(options);
        token = openToken(card, &sender);
        token->selectApplet(GetParam().appletId);
        card->clearLog();
        sender->capacities.clear();
    }

    sim::ZulApplet& applet() { return card->applet<sim::ZulApplet>(); }

    // Commands of one logical command code the card received since the last
    // clearLog (the code's CLA and INS come from the simulated applet).
    std::size_t sent(std::uint8_t code)
    {
        auto ci = applet().claIns(code);
        return card->log().count(ci.first, ci.second);
    }
    std::vector<sim::ApduRecord> records(std::uint8_t code)
    {
        auto ci = applet().claIns(code);
        return card->log().with(ci.first, ci.second);
    }
    // Matches the commands of one logical command code.
    sim::CommandMatch command(std::uint8_t code)
    {
        auto ci = applet().claIns(code);
        return sim::CommandMatch(ci.first, ci.second);
    }

    std::shared_ptr<sim::Card> card;
    std::unique_ptr<libapdu::IToken> token;
    SimSender* sender = nullptr;
};

}  // namespace simtoken

#endif
