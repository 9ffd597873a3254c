// User password change on simulated Zul and Pica cards.
#include "reference.h"
#include "tokentest.h"

#include <functional>

namespace {

using sim::Bytes;
using sim::hex;
using sim::operator+;
using bed::kExchangeError;
using tokentest::Fixture;

// Expected texts for a refused proof and for a token with no tries left. Both card types must
// return these same strings.
const QString kWrongPassword = QStringLiteral("Неверный пароль.");
const QString kBlocked = QStringLiteral(
    "Электронный ключ заблокирован в результате превышения допустимого числа неудачных попыток ввода пароля "
    "пользователя. Выполните инициализацию устройства.");

// Token options whose user password is the bytes of the C string.
sim::ZulTokenOptions zulWithPassword(const char *password)
{
    sim::ZulTokenOptions options;
    options.userPassword = sim::fromString(password);
    return options;
}

// The 20-byte salt file under the PIN folder, read under the card lock.
Bytes saltOnCard(sim::Card &card)
{
    auto lock = card.lock();
    return card.applet<sim::ZulApplet>().find({0x6666, 0x5000, 0x000F})->content;
}

// The stored value of PIN object 11. A change replaces it with pinKey of the new password and the
// new salt.
Bytes keyOnCard(sim::Card &card)
{
    auto lock = card.lock();
    return card.applet<sim::ZulApplet>().find({0x6666, 0x5000})->object(0x11)->value;
}

using ZulPassword = Fixture;

TEST_F(ZulPassword, ProvesTheOldPasswordAndStoresTheNewKey)
{
    // On 2000-01-01 the day count is 10957, 0x2ACD, which is the "2A CD" the change must write to
    // file 0005.
    plug(sim::makeZulToken(zulWithPassword("Old1pass")), QDate(2000, 1, 1));
    const Bytes oldSalt = saltOnCard(*m_card);
    QString oldPin = QStringLiteral("Old1pass"), newPin = QStringLiteral("Новый1пароль");
    m_token->changeUserPIN(oldPin, newPin);

    const sim::ApduLog log = sent();
    // The order is select, salt read, challenge, proof, new salt, new key, then two file writes
    // and the final 80 1D. The salt is written before the key.
    const std::string problem = sim::checkScript(log.records, {
        "00 A4 04 00 08 A0 00 00 04 48 00 04 01",
        "80 03 08 0C 06 66 66 50 00 00 0F",
        "80 1C 00 00 04 0E 02 00 00 14",
        "80 12 00 00 08",
        "80 10 00 11 0A 10 08 ??{8}",
        "80 1B 00 00 1A 0E 02 00 00 10 14 ??{20}",
        "80 18 00 11 1A 10 18 ??{24}",
        "80 03 08 0C 06 66 66 50 00 00 06",
        "80 1B 00 00 07 0E 02 00 00 10 01 00",
        "80 03 08 0C 06 66 66 50 00 00 05",
        "80 1B 00 00 08 0E 02 00 00 10 02 2A CD",
        "80 03 00 0C",
        "80 1D 00 00 12 10 10 ??{16}",
    });
    ASSERT_EQ(problem, "") << log.describe();
    for (const auto &r : log.records)
        EXPECT_EQ(r.sw(), 0x9000) << sim::describe(r);

    // Salt read, challenge answered: the proof is the MAC of the challenge
    // under the key of the old password and the old salt.
    EXPECT_EQ(ref::slice(log[2].response, 0, 20), oldSalt);
    const Bytes challenge = ref::slice(log[3].response, 0, 8);
    // The proof at offset 7 is the MAC of the 8-byte challenge alone, one block, under the key of
    // the old password and old salt.
    EXPECT_EQ(ref::slice(log[4].command, 7, 8), ref::mac(challenge, ref::pinKey(oldPin, oldSalt)));

    // The new salt at offset 11 must differ from the old one and be what the card now stores. The
    // 24 key bytes at offset 7 of log[6] must derive from it.
    const Bytes newSalt = ref::slice(log[5].command, 11, 20);
    EXPECT_NE(newSalt, oldSalt);
    EXPECT_EQ(saltOnCard(*m_card), newSalt);
    EXPECT_EQ(ref::slice(log[6].command, 7, 24), ref::pinKey(newPin, newSalt));
    EXPECT_EQ(keyOnCard(*m_card), ref::pinKey(newPin, newSalt));
    {
        auto lock = m_card->lock();
        auto &zul = m_card->applet<sim::ZulApplet>();
        EXPECT_EQ(zul.find({0x6666, 0x5000, 0x0006})->content, hex("00"));
        EXPECT_EQ(zul.find({0x6666, 0x5000, 0x0005})->content, hex("2A CD"));
        // The 16 bytes after the 7-byte prefix of log[12], the last command, become the volatile
        // stamp.
        EXPECT_EQ(zul.volatileStamp, ref::slice(log[12].command, 7, 16));
    }
    EXPECT_TRUE(transactionEnded());
}

TEST_F(ZulPassword, NewPasswordWorksAndEveryChangeDrawsANewSalt)
{
    plug(sim::makeZulToken(zulWithPassword("first")));
    QString first = "first", second = "second";
    m_token->changeUserPIN(first, second);
    const Bytes salt1 = saltOnCard(*m_card), key1 = keyOnCard(*m_card);
    QString again = "second";
    // Changing to the same password still draws a new salt, so both the salt and the key differ.
    m_token->changeUserPIN(second, again);
    EXPECT_NE(saltOnCard(*m_card), salt1);
    EXPECT_NE(keyOnCard(*m_card), key1);
    // The card verified the proof of "second" twice, the old one no more.
    QString old = "first";
    EXPECT_EQ(errorOf([&] { m_token->changeUserPIN(old, again); }), kWrongPassword);
}

TEST_F(ZulPassword, DayOfTheChange)
{
    struct Case
    {
        QDate day;
        Bytes stored;
    };
    // At the epoch the count is 0, and a change to the same password still rewrites the date file.
    for (const Case &c : {Case{QDate(1970, 1, 1), hex("00 00")}, Case{QDate(2000, 1, 1), hex("2A CD")},
                          Case{QDate(2026, 12, 16), sim::be16(uint16_t(QDate(1970, 1, 1).daysTo(QDate(2026, 12, 16))))}}) {
        plug(sim::makeZulToken(zulWithPassword("pw")), c.day);
        QString oldPin = "pw", newPin = "pw";
        m_token->changeUserPIN(oldPin, newPin);
        auto lock = m_card->lock();
        EXPECT_EQ(m_card->applet<sim::ZulApplet>().find({0x6666, 0x5000, 0x0005})->content, c.stored)
            << c.day.toString(Qt::ISODate).toStdString();
    }
}

TEST_F(ZulPassword, RefusedProofStopsBeforeAnythingIsWritten)
{
    struct Case
    {
        const char *name;
        uint8_t triesLeft;
        QString text;
    };
    // With 15 tries a wrong password is refused. With 0 tries even the right one is refused, with
    // the blocked text.
    for (const Case &c : {Case{"wrong password", 15, kWrongPassword}, Case{"blocked token", 0, kBlocked}}) {
        SCOPED_TRACE(c.name);
        sim::ZulTokenOptions options = zulWithPassword("right");
        options.userTriesLeft = c.triesLeft;
        plug(sim::makeZulToken(options));
        const Bytes salt = saltOnCard(*m_card), key = keyOnCard(*m_card);
        QString oldPin = c.triesLeft ? "wrong" : "right", newPin = "new";
        EXPECT_EQ(errorOf([&] { m_token->changeUserPIN(oldPin, newPin); }), c.text);
        // Neither the salt write, 80 1B, nor the key command, 80 18, may go out once the proof is
        // refused.
        EXPECT_EQ(sent().count(0x80, 0x1B), 0u) << sent().describe();
        EXPECT_EQ(sent().count(0x80, 0x18), 0u);
        EXPECT_EQ(saltOnCard(*m_card), salt);
        EXPECT_EQ(keyOnCard(*m_card), key);
        EXPECT_TRUE(transactionEnded());
    }
}

// Any failure between the salt write and the card taking the new key, while
// the card still answers, puts the old salt back with a second write: the
// old password keeps working and the same change succeeds when tried again.
TEST_F(ZulPassword, FailureBeforeTheNewKeyIsTakenPutsTheOldSaltBack)
{
    struct Case
    {
        const char *name;
        std::function<void(sim::Card &)> fault;
        QString text;
    };
    // Faults on the answer of the first salt write (an error status, or an answer cut to one byte)
    // and on the new key command.
    const std::vector<Case> cases = {
        {"salt written, its answer an error",
         [](sim::Card &c) { c.answerWith(sim::CommandMatch(0x80, 0x1B).occurrence(1), hex("65 81")); },
         QStringLiteral("Произошла ошибка.")},
        {"salt written, its answer cut short",
         [](sim::Card &c) { c.truncateAnswer(sim::CommandMatch(0x80, 0x1B).occurrence(1), 1); }, kExchangeError},
        {"new key refused", [](sim::Card &c) { c.failWith(sim::CommandMatch(0x80, 0x18), 0x6A84); },
         QStringLiteral("Произошла ошибка.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        plug(sim::makeZulToken(zulWithPassword("keep")));
        const Bytes salt = saltOnCard(*m_card), key = keyOnCard(*m_card);
        c.fault(*m_card);
        QString oldPin = "keep", newPin = "next";
        EXPECT_EQ(errorOf([&] { m_token->changeUserPIN(oldPin, newPin); }), c.text);
        const sim::ApduLog log = sent();
        // Exactly two 80 1B commands: the new salt and the rollback. The rollback is the last
        // command and carries the old salt.
        EXPECT_EQ(log.count(0x80, 0x1B), 2u) << log.describe();
        EXPECT_EQ(log.back().command, hex("80 1B 00 00 1A 0E 02 00 00 10 14") + salt);
        EXPECT_EQ(saltOnCard(*m_card), salt);
        EXPECT_EQ(keyOnCard(*m_card), key);
        EXPECT_TRUE(transactionEnded());

        // The same card, with its faults cleared, is plugged again. The old password must still
        // prove itself, and the retried change draws a fresh salt.
        m_card->clearFaults();
        plug(m_card);
        QString again = "keep", next = "next";
        EXPECT_EQ(errorOf([&] { m_token->changeUserPIN(again, next); }), QString());
        EXPECT_NE(saltOnCard(*m_card), salt);
    }
}

TEST_F(ZulPassword, OtherRefusalsStopWithTheAppletsText)
{
    // occurrence(3) of 80 1B is the date file write, after the salt and file 0006. A 0x6300 on the
    // final command yields the wrong-password text.
    const std::vector<bed::Refusal> cases = {
        {"applet selection", sim::CommandMatch(0x00, 0xA4).withP1(0x04), 0x6A82,
         QStringLiteral("Ошибка при выборе апплета.")},
        {"salt file selection", sim::CommandMatch(0x80, 0x03).occurrence(1), 0x6A82, QStringLiteral("Произошла ошибка.")},
        {"challenge", sim::CommandMatch(0x80, 0x12), 0x6983, kBlocked},
        {"date file write", sim::CommandMatch(0x80, 0x1B).occurrence(3), 0x6A84, QStringLiteral("Произошла ошибка.")},
        {"volatile update", sim::CommandMatch(0x80, 0x1D), 0x6300, kWrongPassword},
    };
    for (const bed::Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        plug(sim::makeZulToken(zulWithPassword("pw")));
        QString oldPin = "pw", newPin = "new";
        expectStopsAt(c, [&] { m_token->changeUserPIN(oldPin, newPin); });
    }
}

TEST_F(ZulPassword, MalformedChallengeIsAnExchangeError)
{
    plug(sim::makeZulToken(zulWithPassword("pw")));
    // Three data bytes instead of an 8-byte challenge, so the run must stop before any proof (80
    // 10) is sent.
    m_card->answerWith(sim::CommandMatch(0x80, 0x12), hex("01 02 03 90 00"));
    QString oldPin = "pw", newPin = "new";
    EXPECT_EQ(errorOf([&] { m_token->changeUserPIN(oldPin, newPin); }),
              QStringLiteral("Ошибка при взаимодействии с изделием."));
    EXPECT_EQ(sent().count(0x80, 0x10), 0u);
}

TEST_F(ZulPassword, CardPulledAtAnyCommandIsNeverASuccess)
{
    // Thirteen commands, the length of the script in the first test.
    constexpr std::size_t kCommands = 13;
    for (std::size_t i = 0; i < kCommands; ++i) {
        SCOPED_TRACE("pulled at command " + std::to_string(i));
        plug(sim::makeZulToken(zulWithPassword("pw")));
        // Even indexes pull before execution and odd ones after, and each run must send exactly i
        // + 1 commands.
        m_card->pullAt(m_start + i, i % 2 ? sim::PullTiming::afterExecuting : sim::PullTiming::beforeExecuting);
        QString oldPin = "pw", newPin = "new";
        EXPECT_EQ(errorOf([&] { m_token->changeUserPIN(oldPin, newPin); }), kExchangeError);
        EXPECT_EQ(sent().size(), i + 1);
    }
}

using PicaPassword = Fixture;

sim::PicaTokenOptions picaWithPin(const char *pin)
{
    sim::PicaTokenOptions options;
    options.userPin = sim::fromString(pin);
    return options;
}

TEST_F(PicaPassword, VerifiesThenChanges)
{
    plug(sim::makePicaToken(picaWithPin("1234")));
    QString oldPin = "1234", newPin = "Пароль";
    m_token->changeUserPIN(oldPin, newPin);
    const QByteArray utf8 = newPin.toUtf8();
    // The old PIN is proved with P1 10 and the new one set with P1 20, each framed as 00, length,
    // UTF-8 bytes. The 6-letter new PIN is 12 bytes, giving "0E 00 0C".
    const std::string problem = sim::checkScript(sent().records, {
        "00 A4 04 00 08 A0 00 00 04 48 00 03 01",
        "80 10 10 00 06 00 04 31 32 33 34",
        "80 10 20 00 0E 00 0C " + sim::toHex(ref::bytes(utf8)),
    });
    EXPECT_EQ(problem, "");
    auto lock = m_card->lock();
    EXPECT_EQ(m_card->applet<sim::PicaApplet>().user.value, ref::bytes(utf8));
}

TEST_F(PicaPassword, RefusedVerificationStopsBeforeTheChange)
{
    struct Case
    {
        const char *name;
        uint8_t triesLeft;
        const char *old;
        QString text;
    };
    // A wrong PIN with tries left, and the right PIN with none. Either way only the P1 10 command
    // is sent and the stored PIN stays.
    for (const Case &c : {Case{"wrong", 10, "9999", kWrongPassword}, Case{"blocked", 0, "1234", kBlocked}}) {
        SCOPED_TRACE(c.name);
        sim::PicaTokenOptions options = picaWithPin("1234");
        options.userTriesLeft = c.triesLeft;
        plug(sim::makePicaToken(options));
        QString oldPin = c.old, newPin = "5678";
        EXPECT_EQ(errorOf([&] { m_token->changeUserPIN(oldPin, newPin); }), c.text);
        EXPECT_EQ(sent().count(0x80, 0x10), 1u) << sent().describe();
        EXPECT_EQ(sent().back().command[2], 0x10);
        auto lock = m_card->lock();
        EXPECT_EQ(m_card->applet<sim::PicaApplet>().user.value, sim::fromString("1234"));
    }
    EXPECT_TRUE(transactionEnded());
}

TEST_F(PicaPassword, EmptyOldPasswordIsAZeroBytePin)
{
    plug(sim::makePicaToken(picaWithPin("1234")));
    QString oldPin, newPin = "5678";
    errorOf([&] { m_token->changeUserPIN(oldPin, newPin); });
    ASSERT_GE(sent().size(), 2u);
    // An empty old password is sent as a zero length field, "00 00", and not refused locally. The
    // outcome of the call is not checked, only that command.
    EXPECT_EQ(sent()[1].command, hex("80 10 10 00 02 00 00"));
}

TEST_F(PicaPassword, NewPinTooLongIsRefusedBeforeItIsSent)
{
    plug(sim::makePicaToken(picaWithPin("1234")));
    QString oldPin = "1234", newPin(254, QChar('x'));
    // Unlike initialization, the length is checked after verification: the select and verify go
    // out, but the change does not.
    EXPECT_EQ(errorOf([&] { m_token->changeUserPIN(oldPin, newPin); }), QStringLiteral("Неверная длина ПИН-кода."));
    EXPECT_EQ(sent().size(), 2u) << sent().describe();
    auto lock = m_card->lock();
    EXPECT_EQ(m_card->applet<sim::PicaApplet>().user.value, sim::fromString("1234"));
}

TEST_F(PicaPassword, CardPulledAtAnyCommandIsNeverASuccess)
{
    for (std::size_t i = 0; i < 3; ++i) {
        // All three commands are tried with both pull timings, six runs in all.
        for (auto timing : {sim::PullTiming::beforeExecuting, sim::PullTiming::afterExecuting}) {
            SCOPED_TRACE("pulled at command " + std::to_string(i));
            plug(sim::makePicaToken(picaWithPin("1234")));
            m_card->pullAt(m_start + i, timing);
            QString oldPin = "1234", newPin = "5678";
            EXPECT_EQ(errorOf([&] { m_token->changeUserPIN(oldPin, newPin); }), kExchangeError);
        }
    }
}

} // namespace
