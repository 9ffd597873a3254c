// Applet probing and token properties, through pcscd and simulated cards.
#include "cardbed.h"
#include "exception.h"
#include "reference.h"
#include "token.h"

#include <PCSC/winscard.h>

#include <QElapsedTimer>
#include <QTextCodec>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

using sim::Bytes;
using sim::hex;
using sim::operator+;

// Selection commands compared byte for byte with the card log, to count and order the applet
// probes.
const Bytes kSelectZul = hex("00 A4 04 00 08 A0 00 00 04 48 00 04 01");
const Bytes kSelectPica = hex("00 A4 04 00 08 A0 00 00 04 48 00 03 01");
const Bytes kSelectManager = hex("00 A4 04 00 07 A0 00 00 01 51 00 00");

// Counts log records whose command equals the given bytes exactly; each bool match adds 0 or 1.
std::size_t countCommand(const sim::ApduLog &log, const Bytes &command)
{
    std::size_t n = 0;
    for (const auto &r : log.records)
        n += r.command == command;
    return n;
}

// Every output starts from a value the card never gives, to see what was left untouched.
struct Info
{
    QString model = "untouched";
    uint32_t total = 0xDEADBEEF;
    uint32_t free = 0xDEADBEEF;
    QString id = "untouched";
    QString date = "untouched";
    uint16_t casing = 0xBEEF;
    QString product = "untouched";
    QByteArray label = "untouched";
    uint16_t files = 0xBEEF;

    // Sends every output through one getInfo call, so a test can tell which fields the token
    // wrote.
    void read(Token &token) { token.getInfo(model, &total, &free, id, date, &casing, product, label, &files); }
};

class TokenTest : public ::testing::Test
{
protected:
    void plug(std::shared_ptr<sim::Card> card)
    {
        m_card = std::move(card);
        bed::insert(m_card);
    }
    // The token is destroyed before the card is removed, so its connection is closed first.
    void TearDown() override
    {
        m_token.reset();
        bed::remove();
    }
    Token &token()
    {
        // Creates the token only on first use. Creating it is what probes the card for an applet,
        // so tests call token() once before taking a log start.
        if (!m_token)
            m_token = std::make_unique<Token>(bed::reader(), nullptr);
        return *m_token;
    }
    // Reads the properties and expects the error text; the transaction must be over.
    void expectInfoError(const QString &text)
    {
        Info info;
        try {
            info.read(token());
            ADD_FAILURE() << "no error";
        } catch (const Exception &e) {
            EXPECT_EQ(e.reason, text);
            EXPECT_TRUE(e.extendedReason.isEmpty());
        }
        EXPECT_TRUE(bed::transactionFree([this] { m_token.reset(); })) << "transaction left open";
    }

    std::shared_ptr<sim::Card> m_card;
    std::unique_ptr<Token> m_token;
};

// A Zul card must be accepted by its own selection alone, with no Pica selection. Creating the
// token takes at least 300 ms.
TEST_F(TokenTest, ZulCardIsTakenAtTheFirstSelection)
{
    plug(sim::makeZulToken());
    QElapsedTimer timer;
    timer.start();
    token();
    EXPECT_GE(timer.elapsed(), 300);
    const sim::ApduLog log = m_card->log();
    EXPECT_EQ(countCommand(log, kSelectZul), 1u) << log.describe();
    EXPECT_EQ(countCommand(log, kSelectPica), 0u) << log.describe();
    EXPECT_TRUE(bed::transactionFree([this] { m_token.reset(); }));
}

// The log holds exactly the failed Zul selection followed by the Pica selection, which the card
// accepts with 9000.
TEST_F(TokenTest, PicaCardIsTakenAfterTheZulSelectionFails)
{
    plug(sim::makePicaToken());
    token();
    const sim::ApduLog log = m_card->log();
    ASSERT_EQ(log.size(), 2u) << log.describe();
    EXPECT_EQ(log[0].command, kSelectZul);
    EXPECT_EQ(log[1].command, kSelectPica);
    EXPECT_EQ(log[1].sw(), 0x9000);
    EXPECT_TRUE(bed::transactionFree([this] { m_token.reset(); }));
}

// The constructor throws after trying both selections. No token exists, so the transaction check
// is given an empty callback.
TEST_F(TokenTest, CardWithoutKnownAppletIsNotAToken)
{
    plug(sim::makeForeignCard());
    try {
        token();
        ADD_FAILURE() << "a token for a foreign card";
    } catch (const Exception &e) {
        EXPECT_EQ(e.reason, QStringLiteral("Апплет не найден."));
        EXPECT_TRUE(e.extendedReason.isEmpty());
    }
    const sim::ApduLog log = m_card->log();
    ASSERT_EQ(log.size(), 2u) << log.describe();
    EXPECT_EQ(log[0].command, kSelectZul);
    EXPECT_EQ(log[1].command, kSelectPica);
    EXPECT_TRUE(bed::transactionFree([] {}));
}

TEST_F(TokenTest, DeletingTheTokenClosesItsConnections)
{
    plug(sim::makePicaToken());
    token();
    SCARDCONTEXT context = 0;
    // A second context opens the reader exclusively. While the token lives this must be refused
    // with a sharing violation, and after the token is destroyed it must succeed.
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    const QByteArray name = bed::reader().toUtf8();
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    EXPECT_EQ(SCardConnect(context, name.constData(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, &card, &protocol),
              LONG(SCARD_E_SHARING_VIOLATION));
    m_token.reset();
    EXPECT_EQ(SCardConnect(context, name.constData(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, &card, &protocol),
              SCARD_S_SUCCESS);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
}

TEST_F(TokenTest, ZulProperties)
{
    sim::ZulTokenOptions options;
    QTextCodec *cp1251 = QTextCodec::codecForName("CP1251");
    // The card's model field holds CP1251 text, then a zero byte, then more bytes. The expected
    // model stops at the zero, so anything after it must be ignored.
    options.model = ref::bytes(cp1251->fromUnicode(QStringLiteral("MV1 Модель"))) + hex("00 4A 55 4E 4B");
    options.info.productName = ref::bytes(cp1251->fromUnicode(QStringLiteral("Ключ"))) + hex("00 00");
    // Expected back as eight lowercase hex digits with leading zeros.
    options.info.serial = 0x00A1B2C3;
    options.info.casing = 0x0102;
    options.label = sim::fromString("My label");
    plug(sim::makeZulToken(options));
    token();
    // Taken after the probe, so the log below holds only what getInfo sent.
    const std::size_t start = m_card->apduCount();

    Info info;
    info.read(token());
    EXPECT_EQ(info.model, QStringLiteral("MV1 Модель"));
    EXPECT_EQ(info.product, QStringLiteral("Ключ"));
    EXPECT_EQ(info.id, QStringLiteral("00a1b2c3"));
    EXPECT_EQ(info.casing, 0x0102);
    EXPECT_EQ(info.label, QByteArray("My label"));
    // Zul cards give no file count, so the seeded value must remain.
    EXPECT_EQ(info.files, 0xBEEF);
    {
        // The applet's state is read under the card's lock.
        auto lock = m_card->lock();
        auto &zul = m_card->applet<sim::ZulApplet>();
        EXPECT_EQ(info.total, zul.info.totalMemory);
        EXPECT_EQ(info.free, zul.freeMemory());
    }
    const sim::ApduLog log = m_card->log().since(start);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].command, kSelectManager);
    EXPECT_EQ(log[1].command, hex("00 CA 00 01 00"));
    EXPECT_TRUE(bed::transactionFree([this] { m_token.reset(); }));
}

TEST_F(TokenTest, ManufacturingDateIsTheLocalDay)
{
    sim::ZulTokenOptions options;
    options.info.manufactured = 1262304000;  // 2010-01-01 00:00 UTC
    plug(sim::makeZulToken(options));
    // TZ is saved so it can be put back, or unset if it was absent, after the loop.
    const char *saved = getenv("TZ");
    const std::string restore = saved ? saved : "";
    struct Case
    {
        const char *tz;
        const char *date;
    };
    // The same card moment is formatted as a day.month.year string in the zone set just before.
    // EST5 moves it to the previous day, and the zones east of UTC keep the UTC day.
    for (const Case &c : {Case{"UTC0", "01.01.2010"}, Case{"EST5", "31.12.2009"}, Case{"MSK-3", "01.01.2010"}}) {
        setenv("TZ", c.tz, 1);
        tzset();
        Info info;
        info.read(token());
        EXPECT_EQ(info.date, QString::fromLatin1(c.date)) << c.tz;
    }
    if (saved)
        setenv("TZ", restore.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Each case replaces the card's answer to one item read, picked by P2, and checks how getInfo
// reads it. Per the cases, inside item 07 tag 01 is the identifier, tag 06 the casing and tag 07
// the product name.
TEST_F(TokenTest, ZulAnswersReadWithTheirOwnRules)
{
    plug(sim::makeZulToken());
    token();
    struct Case
    {
        const char *name;
        uint8_t p2;
        Bytes answer;
        std::function<void(const Info &)> check;
    };
    // In the last case, outer item 07 holds 01 01 07 followed by 06 02 with one byte left. Only
    // the complete 01 item survives, its single byte read as the leading byte of the identifier,
    // and the incomplete casing item leaves casing untouched.
    const std::vector<Case> cases = {
        {"inner list without date", 0x07, hex("07 0E 01 04 00 00 00 2A 06 02 00 01 07 02 41 00 90 00"),
         [](const Info &i) {
             EXPECT_EQ(i.id, QStringLiteral("0000002a"));
             EXPECT_EQ(i.casing, 1);
             EXPECT_EQ(i.product, QStringLiteral("A"));
             EXPECT_EQ(i.date, QStringLiteral("untouched"));
         }},
        {"empty item list 07", 0x07, hex("90 00"),
         [](const Info &i) {
             EXPECT_EQ(i.id, QStringLiteral("untouched"));
             EXPECT_EQ(i.date, QStringLiteral("untouched"));
             EXPECT_EQ(i.casing, 0xBEEF);
             EXPECT_EQ(i.product, QStringLiteral("untouched"));
         }},
        {"short value read as leading bytes", 0x13, hex("13 02 01 02 90 00"),
         [](const Info &i) { EXPECT_EQ(i.total, 0x01020000u); }},
        {"first item whatever its tag", 0x14, hex("55 04 00 00 12 34 14 04 00 00 00 01 90 00"),
         [](const Info &i) { EXPECT_EQ(i.free, 0x1234u); }},
        {"empty item list 13", 0x13, hex("90 00"), [](const Info &i) { EXPECT_EQ(i.total, 0xDEADBEEFu); }},
        {"empty item list 14", 0x14, hex("90 00"), [](const Info &i) { EXPECT_EQ(i.free, 0xDEADBEEFu); }},
        {"malformed list keeps its whole items", 0x07, hex("07 05 01 01 07 06 02 90 00"),
         [](const Info &i) {
             EXPECT_EQ(i.id, QStringLiteral("07000000"));
             EXPECT_EQ(i.casing, 0xBEEF);
         }},
    };
    for (const Case &c : cases) {
        // Clears the previous case's injected answer so that only this case's answer applies.
        m_card->clearFaults();
        m_card->answerWith(sim::CommandMatch(0x80, 0x02).withP1(0x01).withP2(c.p2), c.answer);
        Info info;
        // A reply with no items must leave every field from that read at its seed value.
        info.read(token());
        SCOPED_TRACE(c.name);
        c.check(info);
    }
}

TEST_F(TokenTest, ZulLabelFile)
{
    plug(sim::makeZulToken());
    token();
    // A failing read gives an empty label.
    m_card->failWith(sim::CommandMatch(0x80, 0x1C), 0x6982);
    Info info;
    info.read(token());
    EXPECT_TRUE(info.label.isEmpty());

    // A label file that cannot be selected leaves the label untouched.
    m_card->clearFaults();
    {
        auto lock = m_card->lock();
        // Removing the file with id 0x0002 under this folder makes the label file impossible to
        // select. The loop stops right after erase, because the iterator is no longer valid.
        auto &children = m_card->applet<sim::ZulApplet>().find({0x6666, 0x5000})->children;
        for (auto it = children.begin(); it != children.end(); ++it) {
            if ((*it)->fid == 0x0002) {
                children.erase(it);
                break;
            }
        }
    }
    Info untouched;
    untouched.read(token());
    EXPECT_EQ(untouched.label, QByteArray("untouched"));
}

TEST_F(TokenTest, ZulRefusalsStopWithTheirTexts)
{
    plug(sim::makeZulToken());
    token();
    const QString selectError = QStringLiteral("Ошибка при выборе апплета.");
    // Per the cases, occurrence(1) and occurrence(2) pick the first and second applet selection
    // that getInfo sends, the card manager and then the Zul applet. Each refusal must stop the
    // read with its own text.
    const std::vector<bed::Refusal> cases = {
        {"card manager", sim::CommandMatch(0x00, 0xA4).withP1(0x04).occurrence(1), 0x6A82, selectError},
        {"Zul applet", sim::CommandMatch(0x00, 0xA4).withP1(0x04).occurrence(2), 0x6A82, selectError},
        {"item 13", sim::CommandMatch(0x80, 0x02).withP2(0x13), 0x6A88, QStringLiteral("Произошла ошибка.")},
        {"item 14", sim::CommandMatch(0x80, 0x02).withP2(0x14), 0x6300, QStringLiteral("Неверный пароль.")},
        {"item 07", sim::CommandMatch(0x80, 0x02).withP2(0x07), 0x6A88, QStringLiteral("Произошла ошибка.")},
    };
    for (const bed::Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        m_card->clearFaults();
        m_card->failWith(c.match, c.sw);
        expectInfoError(c.text);
        // Makes a token again if the check above destroyed it, so the next case starts from a
        // probed token.
        token();
    }
}

TEST_F(TokenTest, PicaProperties)
{
    sim::PicaTokenOptions options;
    options.identifierHigh = 0x1234ABCD;
    options.identifierLow = 0x0000000A;
    options.label = sim::fromString("Pica label");
    plug(sim::makePicaToken(options));
    Info info;
    info.read(token());
    EXPECT_EQ(info.model, QStringLiteral("Morvela MX"));
    EXPECT_EQ(info.product, QStringLiteral("Morvela MX"));
    // The identifier is the high part and then the low part, each as eight uppercase hex digits.
    EXPECT_EQ(info.id, QStringLiteral("1234ABCD0000000A"));
    EXPECT_EQ(info.label, QByteArray("Pica label"));
    // Pica cards give no total memory, date or casing, so those seeds must remain.
    EXPECT_EQ(info.total, 0xDEADBEEFu);
    EXPECT_EQ(info.date, QStringLiteral("untouched"));
    EXPECT_EQ(info.casing, 0xBEEF);
    {
        auto lock = m_card->lock();
        auto &pica = m_card->applet<sim::PicaApplet>();
        EXPECT_EQ(info.free, pica.freeMemory());
        EXPECT_EQ(info.files, pica.fileCount());
    }
    // Skips the two selections made while probing, leaving exactly the four commands getInfo
    // sends.
    const sim::ApduLog log = m_card->log().since(2);
    ASSERT_EQ(log.size(), 4u) << log.describe();
    EXPECT_EQ(log[0].command, kSelectManager);
    EXPECT_EQ(log[1].command, kSelectPica);
    EXPECT_EQ(log[2].command, hex("80 30 30 00"));
    EXPECT_EQ(log[3].command, hex("80 30 10 00"));
}

TEST_F(TokenTest, PicaAnswersReadWithTheirOwnRules)
{
    plug(sim::makePicaToken());
    token();
    // A status record of five bytes: the file count is whole, the rest zero.
    m_card->answerWith(sim::CommandMatch(0x80, 0x30).withP1(0x30), hex("00 00 00 01 02 90 00"));
    Info info;
    info.read(token());
    EXPECT_EQ(info.files, 0x0102);
    // With only five bytes, the free memory and identifier read as zero instead of staying at
    // their seeds.
    EXPECT_EQ(info.free, 0u);
    EXPECT_EQ(info.id, QStringLiteral("0000000000000000"));

    // A refused status record leaves its values; a refused label read empties the label.
    m_card->clearFaults();
    m_card->failWith(sim::CommandMatch(0x80, 0x30).withP1(0x30), 0x6709);
    m_card->failWith(sim::CommandMatch(0x80, 0x30).withP1(0x10), 0x6709);
    Info refused;
    refused.read(token());
    EXPECT_EQ(refused.files, 0xBEEF);
    EXPECT_EQ(refused.free, 0xDEADBEEFu);
    EXPECT_EQ(refused.id, QStringLiteral("untouched"));
    // The model does not come from the refused records, so it is still set.
    EXPECT_EQ(refused.model, QStringLiteral("Morvela MX"));
    EXPECT_TRUE(refused.label.isEmpty());

    // A refused selection of the Pica applet: its own text.
    m_card->clearFaults();
    // The second selection in getInfo is the Pica applet. Its refusal has a text of its own,
    // unlike the Zul selection refusals.
    m_card->failWith(sim::CommandMatch(0x00, 0xA4).withP1(0x04).occurrence(2), 0x6701);
    expectInfoError(QStringLiteral("Файл не найден."));
}

} // namespace

namespace {

TEST_F(TokenTest, CardPulledWhileReadingPropertiesIsAnError)
{
    struct Case
    {
        const char *name;
        std::function<std::shared_ptr<sim::Card>()> make;
        std::size_t commands;
    };
    // The counts match the commands getInfo sends to each card kind, for example the four that
    // PicaProperties logs for Pica.
    const Case cases[] = {
        {"Zul", [] { return sim::makeZulToken(); }, 8},
        {"Pica", [] { return sim::makePicaToken(); }, 4},
    };
    for (const Case &c : cases) {
        for (std::size_t i = 0; i < c.commands; ++i) {
            SCOPED_TRACE(std::string(c.name) + ", pulled at command " + std::to_string(i));
            // Each round starts from a new card and token. The old token is destroyed before its
            // card is removed.
            m_token.reset();
            if (m_card)
                bed::remove();
            plug(c.make());
            token();
            // Counted from after the probe, so the card disappears at command i of getInfo. Every
            // position must end with the interaction error and not with partly read properties.
            m_card->pullAt(m_card->apduCount() + i);
            Info info;
            try {
                info.read(token());
                ADD_FAILURE() << "properties read from a pulled card";
            } catch (const Exception &e) {
                EXPECT_EQ(e.reason, QStringLiteral("Ошибка при взаимодействии с изделием."));
            }
        }
    }
}

} // namespace
