// The test bed through a real pcscd: insertion, ATR and protocol, exchanges
// reaching the simulated card, removal, a card pulled mid-exchange, control
// codes, two reader entries, pcscd restarts within a test, waits that
// outlast a step of the wall clock, and a teardown that empties every reader.

#include "pcsc/GtestSupport.h"
#include "pcsc/PcscdFixture.h"
#include "sim/Tokens.h"

#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace pcsctest {
namespace {

using sim::operator+;

const sim::Bytes selectZul = sim::hex("00 A4 04 00 08 A0 00 00 04 48 00 04 01");
const sim::Bytes selectPica = sim::hex("00 A4 04 00 08 A0 00 00 04 48 00 03 01");

using Clock = std::chrono::steady_clock;

// Sets a sysctl of the test's own network namespace and puts the old value back.
class Sysctl {
public:
    Sysctl(const std::string& name, const std::string& value) : path_("/proc/sys/net/ipv4/" + name)
    {
        std::ifstream in(path_);
        std::getline(in, old_);
        if (!in || !write(value))
            throw std::runtime_error("cannot set " + path_);
    }
    ~Sysctl() { write(old_); }
    Sysctl(const Sysctl&) = delete;
    Sysctl& operator=(const Sysctl&) = delete;

private:
    bool write(const std::string& value)
    {
        std::ofstream out(path_);
        out << value << '\n';
        out.flush();
        return bool(out);
    }
    std::string path_;
    std::string old_;
};

class TestBed : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pcscd = new PcscdFixture({"Zelt ZAO Morvela MX", "Second Reader"});
        pcscd->start();
    }
    static void TearDownTestSuite()
    {
        delete pcscd;
        pcscd = nullptr;
    }
    void TearDown() override { removeAllCards(*pcscd); }
    static PcscdFixture* pcscd;
};
PcscdFixture* TestBed::pcscd = nullptr;

TEST_F(TestBed, ReadersCarryTheConfiguredNames)
{
    Context ctx;
    const auto readers = ctx.readers();
    for (const char* name : {"Zelt ZAO Morvela MX 00 00", "Zelt ZAO Morvela MX 00 01", "Second Reader 00 00",
                             "Second Reader 00 01"})
        EXPECT_NE(std::find(readers.begin(), readers.end(), name), readers.end()) << name;
    EXPECT_EQ(pcscd->readerName(1, 1), "Second Reader 00 01");
}

TEST_F(TestBed, InsertedCardShowsItsAtrAndSpeaksT1)
{
    auto card = sim::makeZulToken();
    pcscd->insert(card);
    EXPECT_EQ(readerAtr(pcscd->readerName()), card->atr());

    Connection c(pcscd->readerName());
    ASSERT_EQ(c.rv, SCARD_S_SUCCESS) << pcscText(c.rv);
    EXPECT_EQ(c.protocol(), DWORD(SCARD_PROTOCOL_T1));
    EXPECT_EQ(c.transmit(selectZul), sim::hex("90 00"));
    EXPECT_EQ(c.transmit(sim::hex("80 02 01 13")), sim::hex("13 04 00 00 80 00 90 00"));

    const sim::ApduLog log = card->log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].command, selectZul);
    EXPECT_EQ(log[1].response, sim::hex("13 04 00 00 80 00 90 00"));
}

TEST_F(TestBed, CardsStayInTheirOwnReader)
{
    auto zul = sim::makeZulToken();
    auto pica = sim::makePicaToken();
    pcscd->insert(zul, 0, 1);
    pcscd->insert(pica, 1, 0);
    EXPECT_TRUE(readerAtr(pcscd->readerName(0, 0)).empty());
    EXPECT_EQ(readerAtr(pcscd->readerName(0, 1)), zul->atr());
    EXPECT_EQ(readerAtr(pcscd->readerName(1, 0)), pica->atr());
    Connection c(pcscd->readerName(1, 0));
    ASSERT_EQ(c.rv, SCARD_S_SUCCESS) << pcscText(c.rv);
    EXPECT_EQ(c.transmit(selectPica), sim::hex("90 00"));
    EXPECT_EQ(pica->log().size(), 1u);
    EXPECT_EQ(zul->log().size(), 0u);
}

TEST_F(TestBed, RemovalAndSwapAreNoticed)
{
    auto zul = sim::makeZulToken();
    pcscd->insert(zul);
    Connection c(pcscd->readerName());
    ASSERT_EQ(c.rv, SCARD_S_SUCCESS) << pcscText(c.rv);

    pcscd->remove();
    EXPECT_TRUE(readerAtr(pcscd->readerName()).empty());
    LONG rv = 0;
    c.transmit(selectZul, &rv);
    EXPECT_NE(rv, SCARD_S_SUCCESS);

    auto pica = sim::makePicaToken();
    pcscd->insert(zul);
    pcscd->swap(pica);
    EXPECT_EQ(readerAtr(pcscd->readerName()), pica->atr());
}

TEST_F(TestBed, CardPulledMidExchangeFailsTheExchange)
{
    auto card = sim::makeZulToken();
    VpcdCard& slot = pcscd->insert(card);
    card->pullOn({0x80, 0x12});
    Connection c(pcscd->readerName());
    ASSERT_EQ(c.rv, SCARD_S_SUCCESS) << pcscText(c.rv);
    EXPECT_EQ(c.transmit(selectZul), sim::hex("90 00"));

    // pcsc-lite reports the vanished answer as success with no bytes, then errors.
    LONG rv = 0;
    EXPECT_TRUE(c.transmit(sim::hex("80 12 00 00 08"), &rv).empty());
    if (rv == SCARD_S_SUCCESS)
        c.transmit(sim::hex("80 12 00 00 08"), &rv);
    EXPECT_NE(rv, SCARD_S_SUCCESS);
    EXPECT_FALSE(slot.inserted());
    EXPECT_TRUE(waitForCard(pcscd->readerName(), CardState::empty));
    EXPECT_TRUE(card->log().back().pulled);

    // Put back, the card answers again.
    pcscd->insert(card);
    Connection again(pcscd->readerName());
    ASSERT_EQ(again.rv, SCARD_S_SUCCESS) << pcscText(again.rv);
    EXPECT_EQ(again.transmit(selectZul), sim::hex("90 00"));
}

TEST_F(TestBed, ResetDropsTheSecurityState)
{
    auto card = sim::makePicaToken();
    pcscd->insert(card);
    const sim::Bytes setLabel = sim::hex("80 30 20 00 20") + sim::fromString("new");
    {
        Connection c(pcscd->readerName());
        ASSERT_EQ(c.rv, SCARD_S_SUCCESS) << pcscText(c.rv);
        c.transmit(selectPica);
        EXPECT_EQ(c.transmit(sim::hex("80 10 10 00 0A 02 08") + sim::testPicaAdminPin()), sim::hex("90 00"));
        EXPECT_EQ(c.transmit(setLabel), sim::hex("90 00"));
        c.disconnect(SCARD_RESET_CARD);
    }
    Connection c(pcscd->readerName());
    ASSERT_EQ(c.rv, SCARD_S_SUCCESS) << pcscText(c.rv);
    c.transmit(selectPica);
    EXPECT_EQ(c.transmit(setLabel), sim::hex("67 09"));
    EXPECT_EQ(card->applet<sim::PicaApplet>().label, sim::fromString("new"));
}

TEST_F(TestBed, PcscdRestartsWithinATest)
{
    auto card = sim::makeZulToken();
    pcscd->insert(card);
    Context before;
    pcscd->stop();
    EXPECT_FALSE(pcscd->running());
    pcscd->start();

    // The old context is dead for good; a new one sees the token again.
    DWORD len = 0;
    EXPECT_NE(SCardListReaders(before.get(), nullptr, nullptr, &len), SCARD_S_SUCCESS);
    ASSERT_TRUE(waitForCard(pcscd->readerName(), CardState::present));
    Connection c(pcscd->readerName());
    ASSERT_EQ(c.rv, SCARD_S_SUCCESS) << pcscText(c.rv);
    EXPECT_EQ(c.transmit(selectZul), sim::hex("90 00"));
}

// While pcscd restarts every inserted card reconnects every 10 ms from an
// ephemeral port. None may take a port a new vpcd is about to listen on, nor
// connect to its own port, or pcscd drops that reader. A narrow ephemeral
// range around the vpcd ports makes such a collision likely at every restart.
TEST_F(TestBed, RestartsWithCardsInNeverLoseAReader)
{
    const unsigned low = pcscd->port(0, 0) - 8u;
    const unsigned high = pcscd->port(pcscd->entries() - 1, 1) + 8u;
    Sysctl range("ip_local_port_range", std::to_string(low) + " " + std::to_string(high));
    for (std::size_t e = 0; e < pcscd->entries(); ++e)
        for (int s = 0; s < 2; ++s)
            pcscd->insert(sim::makeZulToken(), e, s);
    for (int round = 0; round < 10; ++round) {
        pcscd->stop();
        std::this_thread::sleep_for(50ms); // the cards knock on closed ports meanwhile
        ASSERT_NO_THROW(pcscd->start(5s)) << "restart " << round;
        for (std::size_t e = 0; e < pcscd->entries(); ++e)
            for (int s = 0; s < 2; ++s)
                ASSERT_TRUE(waitForCard(pcscd->readerName(e, s), CardState::present))
                    << pcscd->readerName(e, s) << " after restart " << round << "\n" << pcscd->logTail();
    }
}

// A port nobody listens on, and the only ephemeral port: a connect there meets
// itself. The card refuses that connection instead of serving nobody.
TEST_F(TestBed, CardRefusesAConnectionToItself)
{
    const std::uint16_t lonely = 36500; // no vpcd port, not reserved
    Sysctl range("ip_local_port_range", std::to_string(lonely) + " " + std::to_string(lonely));
    VpcdCard card(lonely, sim::makeZulToken());
    EXPECT_THROW(card.insert(300ms), std::runtime_error);
    EXPECT_FALSE(card.connected());
}

// pcsc-lite times SCardGetStatusChange on the wall clock: a wait whose wall
// clock steps forward before the awaited change arrives still sees the change.
TEST_F(TestBed, WaitOutlastsAStepOfTheWallClock)
{
    using Forward = void (*)(long long);
    const auto forward = reinterpret_cast<Forward>(dlsym(RTLD_DEFAULT, "morvela_wallclock_forward"));
    if (!forward)
        GTEST_SKIP() << "needs the wall-clock shim preloaded (the _wallclock entry)";
    for (CardState awaited : {CardState::present, CardState::empty}) {
        auto waiting = std::async(std::launch::async, [&] {
            return waitForCard(pcscd->readerName(), awaited, 5s);
        });
        // The wait is inside pcsc-lite when the clock steps (the only point of
        // this pause: a step before the call began would show nothing).
        std::this_thread::sleep_for(300ms);
        forward(3600);
        const auto begin = Clock::now();
        if (awaited == CardState::present)
            pcscd->slot().insert(sim::makeZulToken());
        else
            pcscd->slot().remove();
        EXPECT_TRUE(waiting.get()) << (awaited == CardState::present ? "insertion" : "removal") << " not seen";
        EXPECT_LT(Clock::now() - begin, 3s);
    }
}

// A TearDown takes every card out even when one reader stays full; that one
// is a failure of its own case, and every other reader is empty afterwards.
TEST_F(TestBed, RemovingAllGoesOnPastAReaderThatStaysFull)
{
    // A card the fixture does not know keeps "Zelt ZAO Morvela MX 00 01" full.
    VpcdCard stray(pcscd->port(0, 1), sim::makeZulToken());
    stray.insert();
    ASSERT_TRUE(waitForCard(pcscd->readerName(0, 1), CardState::present));
    pcscd->slot(0, 1); // the fixture waits for this reader as well
    pcscd->insert(sim::makeZulToken(), 0, 0);
    pcscd->insert(sim::makePicaToken(), 1, 0);

    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter capture(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        removeAllCards(*pcscd, 1s);
    }
    ASSERT_EQ(failures.size(), 1);
    EXPECT_THAT(failures.GetTestPartResult(0).message(), ::testing::HasSubstr(pcscd->readerName(0, 1)));
    for (auto [e, s] : {std::pair<std::size_t, int>{0, 0}, {1, 0}}) {
        EXPECT_FALSE(pcscd->slot(e, s).inserted());
        EXPECT_TRUE(waitForCard(pcscd->readerName(e, s), CardState::empty)) << pcscd->readerName(e, s);
    }
    stray.remove();
}

} // namespace
} // namespace pcsctest
