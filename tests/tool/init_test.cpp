// Token initialization on simulated Zul and Pica cards.
#include "reference.h"
#include "tokentest.h"
#include "adminconfig.h"

#include <QTextCodec>

namespace {

using sim::Bytes;
using sim::hex;
using sim::operator+;
using bed::kExchangeError;
using tokentest::Fixture;

// Hex of the bytes with a leading space, or nothing when empty, so appending to a script line
// never leaves a stray space. An empty label ends its line at the length byte.
std::string hexOf(const QByteArray &bytes)
{
    return bytes.isEmpty() ? std::string() : " " + sim::toHex(ref::bytes(bytes));
}

// One byte in hex. The value is cut to 8 bits, so it must stay under 256; a 32-byte label gives 32
// + 19 = 51, "33".
std::string byteHex(int value)
{
    return sim::toHex(Bytes{uint8_t(value)});
}

// The commands of a Zul initialization, with the bytes that are random or
// secret left open; they are checked by recomputation.
std::vector<std::string> zulScript(bool command05, const QByteArray &label, uint16_t days)
{
    // The select and the item query start every run. With command05, a challenge and the command
    // that answers it come next.
    std::vector<std::string> script = {
        "00 A4 04 00 08 A0 00 00 04 48 00 04 01",
        "80 02 01 16",
    };
    if (command05) {
        script.push_back("80 12 00 00 08");
        script.push_back("80 0E 00 00 0A 0D 08 ??{8}");
    }
    // The label file's lengths follow the label: for the 5-byte CP1251 label the total is 24,
    // "18", and "05" appears twice before the bytes. The date file line ends with the day count in
    // big-endian order.
    const std::vector<std::string> rest = {
        "80 12 00 00 08",
        "80 11 00 00 11 04 05 00 00 00 00 00 0D 08 ??{8}",
        "80 03 00 0C",
        "80 09 01 00 12 01 01 01 02 02 66 66 03 02 00 00 04 05 00 00 00 00 00",
        "80 09 01 00 0E 01 01 01 02 02 50 01 03 02 00 00 04 01 FF",
        "80 03 08 0C 02 66 66",
        "80 09 01 00 12 01 01 01 02 02 50 00 03 02 00 00 04 05 00 00 00 00 00",
        "80 09 01 00 10 01 01 02 02 02 00 0F 03 02 00 14 04 03 00 FF 00",
        "80 1B 00 00 1A 0E 02 00 00 10 14 ??{20}",
        "80 0A 00 00 30 18 01 00 19 01 11 1A 03 03 00 00 06 01 1F 04 06 00 FF 11 FF FF 21 10 18 ??{24}",
        "80 0A 00 00 16 18 01 00 19 01 63 1A 03 02 00 00 06 01 10 04 01 FF 10 03 11 21 FF",
        "80 09 01 00 " + byteHex(label.size() + 19) + " 01 01 02 02 02 00 02 03 02 00 " + byteHex(label.size())
            + " 04 04 00 FF 11 11 10 " + byteHex(label.size()) + hexOf(label),
        "80 09 01 00 11 01 01 02 02 02 00 04 03 02 00 00 04 04 11 11 11 11",
        "80 09 01 00 15 01 01 02 02 02 00 05 03 02 00 02 04 04 00 FF 11 11 10 02 " + sim::toHex(sim::be16(days)),
        "80 09 01 00 14 01 01 02 02 02 00 06 03 02 00 01 04 04 00 FF 11 11 10 01 00",
        "80 09 01 00 14 01 01 02 02 02 00 07 03 02 00 01 04 04 00 FF 11 11 10 01 02",
        "80 09 01 00 11 01 01 02 02 02 00 08 03 02 00 06 04 04 00 FF 63 63",
        "80 09 01 00 14 01 01 02 02 02 00 09 03 02 00 01 04 04 00 FF 11 11 10 01 00",
        "80 03 08 0C 04 66 66 50 00",
        "80 09 01 00 0E 01 01 01 02 02 02 20 03 02 00 00 04 01 00",
        "80 03 08 0C 04 66 66 50 00",
        "80 06 00 00 03 04 01 00",
        "80 09 01 00 16 01 01 02 02 02 00 0A 03 02 00 06 04 01 00 10 06 05 00 01 00 05 01",
        "80 03 08 0C 02 66 66",
        "80 06 00 00 03 04 01 00",
        "80 03 00 0C",
        "80 06 00 00 04 04 02 00 00",
        "80 1D 00 00 12 10 10 ??{16}",
    };
    script.insert(script.end(), rest.begin(), rest.end());
    return script;
}

// One expected node: its path from the root, whether it is a folder, its access bytes and, for
// files only, the content size.
struct Node
{
    sim::Path path;
    bool folder;
    Bytes access;
    std::size_t size;
};

// The layout an initialization leaves, exactly.
void expectInitializedLayout(sim::Card &card, const QString &password, const QByteArray &label, uint16_t days)
{
    // The whole check runs under the card lock, so the simulator's tree is read in one consistent
    // state.
    auto lock = card.lock();
    auto &zul = card.applet<sim::ZulApplet>();
    const std::vector<Node> nodes = {
        {{0x6666}, true, hex("00 00 00 00 00"), 0},
        {{0x6666, 0x5001}, true, hex("FF"), 0},
        {{0x6666, 0x5000}, true, hex("00 00 00 00 00"), 0},
        {{0x6666, 0x5000, 0x000F}, false, hex("00 FF 00"), 20},
        {{0x6666, 0x5000, 0x0002}, false, hex("00 FF 11 11"), std::size_t(label.size())},
        {{0x6666, 0x5000, 0x0004}, false, hex("11 11 11 11"), 0},
        {{0x6666, 0x5000, 0x0005}, false, hex("00 FF 11 11"), 2},
        {{0x6666, 0x5000, 0x0006}, false, hex("00 FF 11 11"), 1},
        {{0x6666, 0x5000, 0x0007}, false, hex("00 FF 11 11"), 1},
        {{0x6666, 0x5000, 0x0008}, false, hex("00 FF 63 63"), 6},
        {{0x6666, 0x5000, 0x0009}, false, hex("00 FF 11 11"), 1},
        {{0x6666, 0x5000, 0x0220}, true, hex("00"), 0},
        {{0x6666, 0x5000, 0x000A}, false, hex("00"), 6},
    };
    // ASSERT_NE returns from this helper only. A missing node skips the rest of this call while
    // the calling test goes on.
    for (const Node &n : nodes) {
        const sim::ZulNode *node = zul.find(n.path);
        ASSERT_NE(node, nullptr) << "missing " << sim::toHex(sim::be16(n.path.back()));
        EXPECT_EQ(node->isFolder(), n.folder) << sim::toHex(sim::be16(n.path.back()));
        EXPECT_EQ(node->access, n.access) << sim::toHex(sim::be16(n.path.back()));
        if (!n.folder) {
            EXPECT_EQ(node->content.size(), n.size) << sim::toHex(sim::be16(n.path.back()));
        }
    }
    // The child counts make the list exact. Ten children under 5000 means no file beyond the ten
    // listed was created, and neither the root nor 6666 holds objects.
    EXPECT_EQ(zul.root().children.size(), 1u);
    EXPECT_EQ(zul.find({0x6666})->children.size(), 2u);
    EXPECT_EQ(zul.find({0x6666, 0x5000})->children.size(), 10u);
    EXPECT_TRUE(zul.find({0x6666, 0x5001})->children.empty());
    EXPECT_TRUE(zul.find({0x6666, 0x5000, 0x0220})->children.empty());
    EXPECT_TRUE(zul.root().objects.empty());
    EXPECT_TRUE(zul.find({0x6666})->objects.empty());

    const sim::ZulNode &folder = *zul.find({0x6666, 0x5000});
    EXPECT_EQ(zul.find({0x6666, 0x5000, 0x0002})->content, ref::bytes(label));
    EXPECT_EQ(zul.find({0x6666, 0x5000, 0x0005})->content, sim::be16(days));
    EXPECT_EQ(zul.find({0x6666, 0x5000, 0x0006})->content, hex("00"));
    EXPECT_EQ(zul.find({0x6666, 0x5000, 0x0007})->content, hex("02"));
    EXPECT_EQ(zul.find({0x6666, 0x5000, 0x0009})->content, hex("00"));
    EXPECT_EQ(zul.find({0x6666, 0x5000, 0x000A})->content, hex("05 00 01 00 05 01"));
    ASSERT_EQ(folder.objects.size(), 2u);
    const Bytes salt = zul.find({0x6666, 0x5000, 0x000F})->content;
    // object() is reached through a const_cast because folder is held as a const reference.
    const sim::ZulObject *pin = const_cast<sim::ZulNode &>(folder).object(0x11);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->kind, sim::ZulObject::Kind::pin);
    EXPECT_EQ(pin->kindValue, hex("03 00 00"));
    EXPECT_EQ(pin->attribute, 0x1F);
    EXPECT_EQ(pin->access, hex("00 FF 11 FF FF 21"));
    // The stored PIN value is recomputed from the password and the salt found on the card, so the
    // check holds whatever salt was drawn.
    EXPECT_EQ(pin->value, ref::pinKey(password, salt));
    const sim::ZulObject *data = const_cast<sim::ZulNode &>(folder).object(0x63);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->kind, sim::ZulObject::Kind::data);
    EXPECT_EQ(data->kindValue, hex("02 00 00"));
    EXPECT_EQ(data->attribute, 0x10);
    EXPECT_EQ(data->access, hex("FF"));
    EXPECT_EQ(data->value, hex("11 21 FF"));
}

// Each Zul test gets a default-constructed bed::AdminConf alongside the fixture. Tests that need
// other contents build their own locally.
class ZulInit : public Fixture
{
protected:
    bed::AdminConf m_conf;
};

TEST_F(ZulInit, BuildsTheLayoutCommandByCommand)
{
    // The first label is encoded in CP1251, 5 bytes for 5 characters, so the lengths in the script
    // and layout count bytes.
    QTextCodec *cp1251 = QTextCodec::codecForName("CP1251");
    struct Case
    {
        const char *name;
        uint8_t adminState;
        bool initialized;
        QByteArray label;
    };
    const Case cases[] = {
        {"initialized token, no command 05", 0, true, cp1251->fromUnicode(QStringLiteral("Метка"))},
        {"empty token with command 05, empty label", 1, false, QByteArray()},
        {"32-byte label", 0, true, QByteArray(32, 'L')},
    };
    // Days since 1970-01-01: for 2026-12-16 this is 20454 + 349 = 20803, written as "51 43".
    const QDate day(2026, 12, 16);
    const uint16_t days = uint16_t(QDate(1970, 1, 1).daysTo(day));
    // Each case plugs a fresh simulated token with its own admin state and initialized flag, so
    // logs and layouts never carry over between cases.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::ZulTokenOptions options;
        options.info.adminState = c.adminState;
        options.initialized = c.initialized;
        plug(sim::makeZulToken(options), day);
        const QString password = QStringLiteral("Новый5пароль");
        m_token->Initialize(c.label, password);

        const sim::ApduLog log = sent();
        // checkScript returns an empty string on a full match; otherwise the log is described.
        // Every answer must then be 9000, success.
        ASSERT_EQ(sim::checkScript(log.records, zulScript(c.adminState == 1, c.label, days)), "") << log.describe();
        for (const auto &r : log.records)
            EXPECT_EQ(r.sw(), 0x9000) << sim::describe(r);

        // MACs of the administrative commands, recomputed over their first
        // generation header and the challenge the card gave.
        const Bytes key = sim::testAdminKey();
        // at indexes the first challenge, because 0 is the select and 1 the item query.
        std::size_t at = 2;
        if (c.adminState == 1) {
            // The MAC sits at offset 7 of the 80 0E command, after its 5-byte header and "0D 08".
            // It is computed over a header other than the one sent.
            const Bytes challenge = ref::slice(log[at].response, 0, 8);
            EXPECT_EQ(ref::slice(log[at + 1].command, 7, 8),
                      ref::mac(hex("80 05 00 00 0A 0D 08") + challenge, key));
            at += 2;
        }
        const Bytes challenge = ref::slice(log[at].response, 0, 8);
        // Offset 14 skips the 5-byte header and the 9 data bytes that come before the MAC.
        EXPECT_EQ(ref::slice(log[at + 1].command, 14, 8),
                  ref::mac(hex("80 02 00 00 11 04 05 00 00 00 00 00 0D 08") + challenge, key));

        // The salt written is the one the PIN key is derived from.
        const Bytes salt = ref::slice(log[at + 8].command, 11, 20);
        EXPECT_EQ(ref::slice(log[at + 9].command, log[at + 9].command.size() - 24, 24), ref::pinKey(password, salt));
        expectInitializedLayout(*m_card, password, c.label, days);
        {
            auto lock = m_card->lock();
            auto &zul = m_card->applet<sim::ZulApplet>();
            // The finalization bytes of the three folders, and the 16 bytes at offset 7 of the
            // last command as the volatile stamp, are what the run must leave.
            EXPECT_EQ(zul.find({0x6666, 0x5000})->finalization, hex("00"));
            EXPECT_EQ(zul.find({0x6666})->finalization, hex("00"));
            EXPECT_EQ(zul.root().finalization, hex("00 00"));
            EXPECT_EQ(zul.volatileStamp, ref::slice(log.back().command, 7, 16));
        }
        // The card transaction must be closed after a successful run as well.
        EXPECT_TRUE(transactionEnded());
    }
}

TEST_F(ZulInit, NewPasswordOpensTheTokenAndRunsDrawNewSalts)
{
    plug(sim::makeZulToken());
    m_token->Initialize("one", QStringLiteral("Secret1"));
    Bytes firstKey;
    {
        auto lock = m_card->lock();
        // The PIN key of the first run, read under the card lock.
        firstKey = m_card->applet<sim::ZulApplet>().find({0x6666, 0x5000})->object(0x11)->value;
    }
    // The same password again: a differing key shows that a new salt was drawn.
    m_token->Initialize("two", QStringLiteral("Secret1"));
    {
        auto lock = m_card->lock();
        EXPECT_NE(m_card->applet<sim::ZulApplet>().find({0x6666, 0x5000})->object(0x11)->value, firstKey);
    }
    QString oldPin = QStringLiteral("Secret1"), newPin = QStringLiteral("Secret2");
    // errorOf returns an empty string when nothing is thrown, so a change with the initialized
    // password must succeed.
    EXPECT_EQ(errorOf([&] { m_token->changeUserPIN(oldPin, newPin); }), QString());
}

TEST_F(ZulInit, ItemSixteenDecidesCommandFive)
{
    struct Case
    {
        const char *name;
        Bytes answer;
        bool command05;
    };
    // Only the first value byte counts: 01 there selects command 05, while 01 after it or no value
    // does not. The tag byte is not checked, as the last case shows.
    const Case cases[] = {
        {"01 first", hex("16 01 01 90 00"), true},
        {"01 after the first byte", hex("16 02 00 01 90 00"), false},
        {"empty value", hex("16 00 90 00"), false},
        {"no item at all", hex("90 00"), false},
        {"other tag, 01", hex("99 01 01 90 00"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        plug(sim::makeZulToken());
        m_card->answerWith(sim::CommandMatch(0x80, 0x02).withP2(0x16), c.answer);
        {
            // The card wants command 05 exactly when the answer says so.
            auto lock = m_card->lock();
            // The simulated card is set to expect command 05 exactly when the case does, so every
            // case can finish without error.
            m_card->applet<sim::ZulApplet>().info.adminState = c.command05 ? 1 : 0;
        }
        EXPECT_EQ(errorOf([&] { m_token->Initialize("x", QStringLiteral("pw")); }), QString());
        // Command 05 brings a second challenge, so two 80 12 commands are sent instead of one.
        EXPECT_EQ(sent().count(0x80, 0x0E), c.command05 ? 1u : 0u);
        EXPECT_EQ(sent().count(0x80, 0x12), c.command05 ? 2u : 1u);
    }
}

TEST_F(ZulInit, RefusalStopsTheRunAtOnce)
{
    // Each refusal names the command to fail, with occurrence(3) as the third match, the status
    // word to answer, and the text the run must stop with.
    const std::vector<bed::Refusal> cases = {
        {"applet selection", sim::CommandMatch(0x00, 0xA4).withP1(0x04), 0x6A82,
         QStringLiteral("Ошибка при выборе апплета.")},
        {"item 16", sim::CommandMatch(0x80, 0x02), 0x6A88, QStringLiteral("Произошла ошибка.")},
        {"command 02", sim::CommandMatch(0x80, 0x11), 0x6300, QStringLiteral("Неверный пароль.")},
        {"third file", sim::CommandMatch(0x80, 0x09).occurrence(3), 0x6A84, QStringLiteral("Произошла ошибка.")},
        {"last finalization", sim::CommandMatch(0x80, 0x06).occurrence(3), 0x6983,
         QStringLiteral("Электронный ключ заблокирован в результате превышения допустимого числа неудачных попыток "
                        "ввода пароля пользователя. Выполните инициализацию устройства.")},
    };
    for (const bed::Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        plug(sim::makeZulToken());
        expectStopsAt(c, [&] { m_token->Initialize("x", QStringLiteral("pw")); });
    }
}

TEST_F(ZulInit, WrongAdministratorKeyIsRefusedByTheCard)
{
    // A key the simulated card does not accept. The run must stop at the 80 11 command, before any
    // 80 09 creates a file.
    bed::AdminConf wrong("zul-admin-key = 000102030405060708090a0b0c0d0e0f1011121314151617\n");
    plug(sim::makeZulToken());
    EXPECT_EQ(errorOf([&] { m_token->Initialize("x", QStringLiteral("pw")); }), QStringLiteral("Неверный пароль."));
    EXPECT_EQ(sent().back().command[1], 0x11);
    EXPECT_EQ(sent().count(0x80, 0x09), 0u);
}

TEST_F(ZulInit, CardPulledAtAnyCommandIsNeverASuccess)
{
    // Every command of the script without command 05 is tried as the pull point.
    const std::size_t commands = zulScript(false, "x", 0).size();
    for (std::size_t i = 0; i < commands; ++i) {
        SCOPED_TRACE("pulled at command " + std::to_string(i));
        plug(sim::makeZulToken());
        // Even indexes pull before the card executes the command and odd ones after, covering both
        // a lost command and a lost answer. Indexes count from m_start.
        m_card->pullAt(m_start + i, i % 2 ? sim::PullTiming::afterExecuting : sim::PullTiming::beforeExecuting);
        EXPECT_EQ(errorOf([&] { m_token->Initialize("x", QStringLiteral("pw")); }), kExchangeError);
        // The pulled command is the last one sent: nothing is retried or sent after the failure.
        EXPECT_EQ(sent().size(), i + 1);
    }
}

class PicaInit : public Fixture
{
protected:
    bed::AdminConf m_conf;
};

TEST_F(PicaInit, SetsLabelAndUserPin)
{
    // A 5-byte label, an empty one and a 32-byte one, each on a fresh token.
    for (const QByteArray &label : {QByteArray("Label"), QByteArray(), QByteArray(32, 'P')}) {
        plug(sim::makePicaToken());
        const QString password = QStringLiteral("Пин1234");
        m_token->Initialize(label, password);
        const QByteArray utf8 = password.toUtf8();
        // The PIN field is length + 2, 00, length, then the UTF-8 bytes. This 7-character password
        // is 10 bytes, so the field starts "0C 00 0A".
        const std::string pin = byteHex(utf8.size() + 2) + " 00 " + byteHex(utf8.size()) + " " + sim::toHex(ref::bytes(utf8));
        // The same PIN field goes out twice, with 80 50 and then 80 10, after the administrator
        // PIN and the label.
        const std::string problem = sim::checkScript(sent().records, {
            "00 A4 04 00 08 A0 00 00 04 48 00 03 01",
            "80 10 10 00 0A 02 08 " + sim::toHex(sim::testPicaAdminPin()),
            "80 30 20 00 20" + hexOf(label),
            "80 50 10 00 " + pin,
            "80 10 10 00 " + pin,
            "80 20 70 00",
            "80 10 30 00 00",
        });
        EXPECT_EQ(problem, "") << sent().describe();
        auto lock = m_card->lock();
        auto &pica = m_card->applet<sim::PicaApplet>();
        EXPECT_EQ(pica.label, ref::bytes(label));
        EXPECT_EQ(pica.user.value, ref::bytes(password.toUtf8()));
        EXPECT_TRUE(pica.objects.empty());
        // Initialization must leave no objects and the user PIN unverified.
        EXPECT_FALSE(pica.isVerified(sim::PicaApplet::userRef));
    }
    EXPECT_TRUE(transactionEnded());
}

TEST_F(PicaInit, RefusedAdministratorPinStopsBeforeTheLabel)
{
    // Eight bytes the simulated card refuses as the administrator PIN. Only the select and that
    // command go out.
    bed::AdminConf wrong("pica-admin-pin = 3030303030303030\n");
    plug(sim::makePicaToken());
    EXPECT_EQ(errorOf([&] { m_token->Initialize("new", QStringLiteral("1234")); }), QStringLiteral("Неверный пароль."));
    EXPECT_EQ(sent().size(), 2u) << sent().describe();
    auto lock = m_card->lock();
    // The simulated token's default label shows that no label was written.
    EXPECT_EQ(m_card->applet<sim::PicaApplet>().label, sim::fromString("Pica token"));
}

// Lengths are checked before the first command: the administrator PIN is
// not spent and the label stays; a password that fits works afterwards.
TEST_F(PicaInit, UserPinTooLongIsRefusedBeforeAnythingIsSent)
{
    // 128 characters but 255 UTF-8 bytes: 4 for the first two letters, 250 for the 125 two-byte
    // letters and 1 for the digit. This shows the limit counts bytes, not characters.
    const QString cyrillic = QStringLiteral("Аа") + QString(125, QChar(0x044F)) + QStringLiteral("1");
    ASSERT_EQ(cyrillic.toUtf8().size(), 255);
    // 254 ASCII bytes are refused too, since the PIN field's first length byte is the size plus 2,
    // and 256 does not fit in one byte.
    for (const QString &pin : {QString(300, QChar('1')), QString(254, QChar('1')), cyrillic}) {
        SCOPED_TRACE(pin.size());
        plug(sim::makePicaToken());
        EXPECT_EQ(errorOf([&] { m_token->Initialize("new", pin); }), QStringLiteral("Неверная длина ПИН-кода."));
        EXPECT_TRUE(sent().empty()) << sent().describe();
        {
            auto lock = m_card->lock();
            EXPECT_EQ(m_card->applet<sim::PicaApplet>().label, sim::fromString("Pica token"));
        }
        // The first 8 characters fit and succeed on the same token, so the refused attempt spent
        // no administrator try.
        EXPECT_EQ(errorOf([&] { m_token->Initialize("new", pin.left(8)); }), QString());
    }
}

TEST_F(PicaInit, CardPulledAtAnyCommandIsNeverASuccess)
{
    // Seven commands, as in the script of SetsLabelAndUserPin, with both pull timings alternating.
    for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE("pulled at command " + std::to_string(i));
        plug(sim::makePicaToken());
        m_card->pullAt(m_start + i, i % 2 ? sim::PullTiming::afterExecuting : sim::PullTiming::beforeExecuting);
        EXPECT_EQ(errorOf([&] { m_token->Initialize("x", QStringLiteral("1234")); }), kExchangeError);
    }
}

using InitSecrets = Fixture;

TEST_F(InitSecrets, MissingSecretStopsBeforeAnythingIsSent)
{
    struct Case
    {
        const char *name;
        bool zul;
        QByteArray conf;  // empty: no file at all
        QString text;
    };
    const QString noKey =
        QStringLiteral("Инициализация невозможна: ключ администратора не задан в файле %1.");
    const QString noPin =
        QStringLiteral("Инициализация невозможна: ПИН-код администратора не задан в файле %1.");
    // A Zul key of 8 bytes instead of 24 counts as missing. Each card type looks only for its own
    // secret and ignores the other one.
    const std::vector<Case> cases = {
        {"Zul, no file", true, QByteArray(), noKey},
        {"Zul, only the Pica PIN", true, "pica-admin-pin = 0011223344556677\n", noKey},
        {"Zul, short key", true, "zul-admin-key = 0011223344556677\n", noKey},
        {"Pica, no file", false, QByteArray(), noPin},
        {"Pica, only the Zul key", false, "zul-admin-key = 000102030405060708090a0b0c0d0e0f1011121314151617\n", noPin},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<bed::AdminConf> conf;
        // An empty conf writes nothing and points the environment variable at a path that does not
        // exist. It is unset at the end of each case so later cases see no override.
        if (!c.conf.isEmpty())
            conf = std::make_unique<bed::AdminConf>(c.conf);
        else
            setenv("MORVELA_ADMIN_CONF", "/nonexistent/admin.conf", 1);
        plug(c.zul ? sim::makeZulToken() : sim::makePicaToken());
        const QString error = errorOf([&] { m_token->Initialize("x", QStringLiteral("1234")); });
        // The error text names the configuration path as adminconfig::path() reports it.
        EXPECT_EQ(error, c.text.arg(adminconfig::path()));
        // Nothing reaches the card, so no administrator key or PIN try is spent.
        EXPECT_TRUE(sent().empty()) << sent().describe();
        unsetenv("MORVELA_ADMIN_CONF");
    }
}

} // namespace
