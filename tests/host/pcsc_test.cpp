// The main road through pcscd: the stand-in's transmit callback forwards
// every APDU record to a vpcd reader with SCardTransmit, where a simulated
// token answers.
#include "IdprotectScenario.h"
#include "Scenario.h"

#include "pcsc/PcscdFixture.h"

#include <gtest/gtest.h>

#include <winscard.h>

namespace standin {
namespace {

// The stand-in's channel to a real reader.
class PcscChannel : public Channel {
public:
    explicit PcscChannel(std::string reader) : m_reader(std::move(reader)) {}
    ~PcscChannel() override { disconnect(); }

    std::uint32_t transmit(const Bytes& command, Bytes& answer) override
    {
        if (!m_card) {
            const LONG rc = connect();
            if (rc != SCARD_S_SUCCESS)
                return static_cast<std::uint32_t>(rc);
        }
        const SCARD_IO_REQUEST* pci = m_protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        std::uint8_t buffer[65538];
        DWORD length = sizeof buffer;
        const LONG rc = SCardTransmit(m_card, pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                                      buffer, &length);
        if (rc != SCARD_S_SUCCESS) {
            // The next command opens a new connection.
            disconnect();
            return static_cast<std::uint32_t>(rc);
        }
        answer.assign(buffer, buffer + length);
        // A card that left during the exchange answers nothing.
        if (answer.size() < 2)
            disconnect();
        return 0;
    }

    void disconnect()
    {
        if (m_card)
            SCardDisconnect(m_card, SCARD_LEAVE_CARD);
        m_card = 0;
        if (m_context)
            SCardReleaseContext(m_context);
        m_context = 0;
    }

private:
    LONG connect()
    {
        LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_context);
        if (rc != SCARD_S_SUCCESS)
            return rc;
        rc = SCardConnect(m_context, m_reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                          &m_card, &m_protocol);
        if (rc != SCARD_S_SUCCESS)
            m_card = 0;
        return rc;
    }

    std::string m_reader;
    SCARDCONTEXT m_context = 0;
    SCARDHANDLE m_card = 0;
    DWORD m_protocol = 0;
};

// Loaded for the life of the process, as a host keeps its plug-ins.
Plugin& plugin()
{
    static Plugin* p = new Plugin(MORVELA_PLUGIN);
    return *p;
}

class ThroughPcscd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bed = new pcsctest::PcscdFixture();
        bed->start();
    }
    static void TearDownTestSuite()
    {
        delete bed;
        bed = nullptr;
    }
    static pcsctest::PcscdFixture* bed;
};

pcsctest::PcscdFixture* ThroughPcscd::bed = nullptr;

TEST_F(ThroughPcscd, MainRoadOnJavaAndJoker)
{
    const std::pair<std::string, Family> runs[] = {
        {"vikart_java_10_media_get_handle", kJava},
        {"morvela_mx_media_get_handle", kJoker},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.second.name);
        auto card = sim::makeZulToken(tokenOptions(run.second));
        bed->swap(card);
        PcscChannel channel(bed->readerName());
        auto other = sim::makeZulToken(tokenOptions(run.second, 0x00C0FFEE));
        runMainRoad(plugin().model(run.first), channel, *card, run.second, [&] {
            bed->swap(other);
            channel.disconnect();
        });
        channel.disconnect();
        auto fips = sim::makeZulToken(fipsOptions(run.second, true));
        bed->swap(fips);
        runFipsChange(plugin().model(run.first), channel, *fips);
        channel.disconnect();
    }
}

TEST_F(ThroughPcscd, MainRoadOnIdprotect)
{
    auto card = sim::makeIdprotectToken(idprotectOptions());
    bed->swap(card);
    PcscChannel channel(bed->readerName());
    auto other = sim::makeIdprotectToken(idprotectOptions(0x00C0FFEE));
    runIdprotectRoad(plugin().model("athena_idprotect_media_get_handle"), channel, *card, [&] {
        bed->swap(other);
        channel.disconnect();
    });
    channel.disconnect();
}

TEST_F(ThroughPcscd, CardPulledDuringAWriteThenBack)
{
    Registry::clear();
    auto card = sim::makeZulToken(tokenOptions(kJoker));
    bed->swap(card);
    PcscChannel channel(bed->readerName());
    Carrier c(plugin().model("vikart_java_10b_media_get_handle"));
    ASSERT_EQ(c.registerCarrier(), 0);
    ASSERT_EQ(c.connect(&channel), 0);
    ASSERT_EQ(c.login(kUserPin), 0);
    ASSERT_EQ(c.openFolder("0001", true), 0);
    ASSERT_EQ(c.openFile(6, true), 0);
    const Bytes data = pattern(296, 3);
    const auto update = card->applet<sim::ZulApplet>().claIns(0x15);
    card->pullOn(sim::CommandMatch(update.first, update.second).occurrence(1));
    EXPECT_NE(c.write(data), 0);
    ASSERT_TRUE(pcsctest::waitForCard(bed->readerName(), pcsctest::CardState::empty));
    bed->insert(card);
    // The host saw the card leave and come back: a new connection.
    channel.disconnect();
    ASSERT_EQ(c.connect(&channel), 0);
    ASSERT_EQ(c.restore(), 0);
    ASSERT_EQ(c.openFolder("0001", false), 0);
    ASSERT_EQ(c.openFile(6, false), 0);
    ASSERT_EQ(c.write(data), 0);
    Bytes back;
    ASSERT_EQ(c.read(back, 296), 0);
    EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace standin
