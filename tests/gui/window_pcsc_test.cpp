// The real window against a pcscd of the test's own with simulated tokens.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextCodec>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TokenContainer.h"
#include "TokenListItem.h"
#include "VikartProperties.h"
#include "gui_support.h"
#include "pcsc/GtestSupport.h"
#include "pcsc/PcscdFixture.h"
#include "sim/Tokens.h"

namespace {

using namespace std::chrono_literals;
using guitest::Answer;
using guitest::ModalSeen;

// Reader entries, named as the icon rules of the list expect.
enum Entry : std::size_t {
    // Each value indexes friendlyNames below, so both lists must keep the same order; the fixture
    // uses slot 0 of an entry throughout these tests.
    zeltMorvela,
    morvelaMx,
    quorrin,
    pym,
    morvelaPica,
    generic,
    // The entry whose name holds non-ASCII characters, so name matching is tested beyond ASCII.
    cyrillic,
};
// Given to the pcscd fixture once per suite; the fixture turns these into the reader names that
// readerName() returns.
const std::vector<std::string> friendlyNames = {
    "Zelt Morvela", "Zelt ZAO Morvela MX", "Quorrin Token MV", "Pym ifdh", "Zelt ZAO Morvela Pica", "Generic Reader",
    "Zelt Morvela Ключ",
};

// Expected text of the box shown when the user PIN has no tries left, compared byte for byte.
const char blockedText[] =
    "Электронный ключ заблокирован в результате превышения допустимого числа неудачных попыток ввода пароля "
    "пользователя. Выполните инициализацию устройства.";
// Expected text of the rules window; PasswordPage uses it to tell that plain dialog apart from the
// message boxes.
const char rulesText[] =
    "Пароль должен удовлетворять следующим требованиям:\n\n1. длина не менее 6 символов;\n"
    "2. обязательно наличие хотя бы одной строчной буквы (русской или английской);\n"
    "3. обязательно наличие хотя бы одной прописной буквы (русской или английской);\n"
    "4. обязательно наличие хотя бы одной цифры, либо символа, не принадлежащего к алфавитно-цифровому набору.\n\n"
    "Пример: Tosku5.";

// Comparisons and failure messages go through std::string, so gtest prints the UTF-8 text
// readably.
std::string text(const QString& s)
{
    return s.toStdString();
}

// Copies the simulator's bytes into a QByteArray; the size is cast to int, QByteArray's length
// type.
QByteArray bytesOf(const sim::Bytes& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()));
}

// Decodes text that the card stores as CP1251 bytes, such as the product name.
QString fromCp1251(const sim::Bytes& bytes)
{
    return QTextCodec::codecForName("CP1251")->toUnicode(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()));
}

class WindowOnReaders : public ::testing::Test
{
protected:
    // Writes an admin.conf holding the test administrator secrets as hex and points
    // MORVELA_ADMIN_CONF at it before pcscd starts; the file lasts until TearDownTestSuite.
    static void SetUpTestSuite()
    {
        adminConf = std::make_unique<QTemporaryDir>();
        const QString path = adminConf->path() + QStringLiteral("/admin.conf");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("zul-admin-key = " + bytesOf(sim::testAdminKey()).toHex() + "\n");
        file.write("pica-admin-pin = " + bytesOf(sim::testPicaAdminPin()).toHex() + "\n");
        file.close();
        qputenv("MORVELA_ADMIN_CONF", path.toUtf8());

        // One pcscd serves the whole suite; each test leaves its readers empty in TearDown.
        pcscd = std::make_unique<pcsctest::PcscdFixture>(friendlyNames);
        pcscd->start();
    }
    static void TearDownTestSuite()
    {
        pcscd.reset();
        adminConf.reset();
    }

    // Each test begins with no saved settings and a new window. The watcher for unexpected windows
    // exists before the window does, so a box the window opens while it starts is caught too.
    void SetUp() override
    {
        guitest::forgetSettings();
        unexpected = std::make_unique<guitest::UnexpectedModals>();
        window = std::make_unique<VikartProperties>();
        window->show();
        list = window->findChild<QListWidget*>(QStringLiteral("tokenList"));
        table = window->findChild<QTableWidget*>(QStringLiteral("statusTable"));
        // Both widgets are found by object name; if either is missing, the test ends here.
        ASSERT_TRUE(list && table);
    }
    void TearDown() override
    {
        // Any window the watcher had to close fails the test, listing each title and text.
        EXPECT_TRUE(unexpected->seen().isEmpty()) << text(unexpected->seen().join(QLatin1Char('|')));
        unexpected.reset();
        window.reset();
        // Cards are removed only after the window is destroyed, so no window is left to react to
        // their removal.
        pcsctest::removeAllCards(*pcscd);
        guitest::forgetSettings();
    }

    // Every test here uses slot 0 of an entry.
    std::string reader(std::size_t entry) const { return pcscd->readerName(entry, 0); }
    QString readerName(std::size_t entry) const { return QString::fromStdString(reader(entry)); }

    // Inserts a card and waits until the window lists it.
    void insert(std::shared_ptr<sim::Card> card, std::size_t entry, int listed = 1)
    {
        // The card goes into slot 0 of the entry.
        pcscd->insert(std::move(card), entry, 0);
        // listed is the total the list must reach, not an increment: a second token passes 2. On
        // timeout the message adds the tail of pcscd's log.
        ASSERT_TRUE(guitest::waitFor([&] { return list->count() == listed; }, 10s))
            << "listed " << list->count() << " of " << listed << "\n" << pcscd->logTail();
    }

    // List entries carry their reader name in Qt::UserRole data; the result is nullptr when no
    // entry matches.
    QListWidgetItem* itemOf(std::size_t entry) const
    {
        for (int row = 0; row < list->count(); ++row)
            if (list->item(row)->data(Qt::UserRole).toString() == readerName(entry))
                return list->item(row);
        return nullptr;
    }
    TokenListItem* widgetOf(std::size_t entry) const
    {
        QListWidgetItem* item = itemOf(entry);
        // The row's widget is taken to be a TokenListItem; static_cast does not check this.
        return item ? static_cast<TokenListItem*>(list->itemWidget(item)) : nullptr;
    }

    // Column 1 holds the values and column 0 the names; a missing item reads as an empty string.
    QString value(int row) const { return table->item(row, 1) ? table->item(row, 1)->text() : QString(); }
    QString name(int row) const { return table->item(row, 0) ? table->item(row, 0)->text() : QString(); }

    template <typename T>
    T* child(const char* objectName) const
    {
        // findChild searches the whole widget tree below the window.
        return window->findChild<T*>(QLatin1String(objectName));
    }
    void click(const char* objectName) { child<QPushButton>(objectName)->click(); }
    // Sets the text without key events; the page reads the fields when its OK button is pressed.
    void type(const char* objectName, const QString& value) { child<QLineEdit>(objectName)->setText(value); }

    // Fills the password page and presses OK, answering every box with OK.
    std::vector<ModalSeen> changePassword(const QString& oldPin, const QString& newPin, const QString& repeat)
    {
        // Opens the password page before filling it.
        click("pinButton");
        type("pinOldPin", oldPin);
        type("pinNewPin", newPin);
        type("pinNewPinRepeat", repeat);
        // Two OK answers cover the result box and one more; any further window is still recorded
        // and closed with Escape, so the caller can check the count.
        return guitest::answerModals([&] { click("pinOKButton"); },
                                     {Answer{QStringLiteral("OK"), {}, {}}, Answer{QStringLiteral("OK"), {}, {}}});
    }

    static std::unique_ptr<pcsctest::PcscdFixture> pcscd;
    static std::unique_ptr<QTemporaryDir> adminConf;
    std::unique_ptr<guitest::UnexpectedModals> unexpected;
    std::unique_ptr<VikartProperties> window;
    QListWidget* list = nullptr;
    QTableWidget* table = nullptr;
};

std::unique_ptr<pcsctest::PcscdFixture> WindowOnReaders::pcscd;
std::unique_ptr<QTemporaryDir> WindowOnReaders::adminConf;

std::shared_ptr<sim::Card> zulToken(const std::string& model = "MV1.0", const std::string& label = "Zul token")
{
    sim::ZulTokenOptions options;
    // An empty model string gives a card without a model, as the icon cases use.
    options.model = sim::fromString(model);
    // Labels are stored on the card as CP1251 bytes.
    const QByteArray cp1251 = QTextCodec::codecForName("CP1251")->fromUnicode(QString::fromStdString(label));
    options.label = sim::Bytes(cp1251.begin(), cp1251.end());
    return sim::makeZulToken(options);
}

// One row of the icon test: the test name suffix, the reader entry, whether a Pica token goes in
// instead of a Zul token, the Zul model and the resource path of the expected picture.
struct IconCase
{
    const char* name;
    Entry entry;
    bool pica;
    const char* model;
    const char* icon;
};

// In the first entry and the Cyrillic one, model MV1.0 gets one picture and any other or no model
// another; the other reader kinds each expect their own picture whatever the model.
const IconCase iconCases[] = {
    {"ZeltMorvelaMv1", zeltMorvela, false, "MV1.0", ":/Images/MorvelaLilIcon.png"},
    {"ZeltMorvelaOtherModel", zeltMorvela, false, "MV2.0", ":/Images/MorvelaGRIcon.png"},
    {"ZeltMorvelaNoModel", zeltMorvela, false, "", ":/Images/MorvelaGRIcon.png"},
    {"CyrillicReaderName", cyrillic, false, "MV1.0", ":/Images/MorvelaLilIcon.png"},
    {"Quorrin", quorrin, false, "MV1.0", ":/Images/TokenIcon.png"},
    {"Pym", pym, false, "MV1.0", ":/Images/TokenIcon.png"},
    {"MorvelaMx", morvelaMx, true, "", ":/Images/Morvela_Pica.png"},
    {"MorvelaPica", morvelaPica, true, "", ":/Images/Morvela_Pica.png"},
    {"GenericReader", generic, false, "MV1.0", ":/Images/SmartCardIcon.png"},
};

class TokenListIcons : public WindowOnReaders, public ::testing::WithParamInterface<IconCase>
{
};

TEST_P(TokenListIcons, TokenAppearsWithItsIconAndLeaves)
{
    const IconCase& c = GetParam();
    // The default listed count of 1 holds because each test starts with an empty list.
    insert(c.pica ? sim::makePicaToken() : zulToken(c.model), c.entry);
    TokenListItem* item = widgetOf(c.entry);
    ASSERT_NE(item, nullptr) << "listed under another name than " << reader(c.entry);
    // The first token listed becomes the current row.
    EXPECT_EQ(list->currentRow(), 0) << "the first token is selected";

    // QIcon scales the resource to fit 65 x 35; comparing QImages compares the pixels.
    const QPixmap expected = QIcon(QString::fromLatin1(c.icon)).pixmap(QSize(65, 35));
    bool found = false;
    for (const QLabel* label : item->findChildren<QLabel*>()) {
        // Labels without a picture return a null pixmap and are skipped; every label that shows
        // one must match.
        const QPixmap shown = label->pixmap(Qt::ReturnByValue);
        if (!shown.isNull()) {
            found = true;
            // Fitted into 65 x 35 with the picture's proportions.
            EXPECT_EQ(shown.height(), 35);
            EXPECT_LE(shown.width(), 65);
            EXPECT_EQ(shown.toImage(), expected.toImage()) << "expected " << c.icon;
        }
    }
    EXPECT_TRUE(found) << "no icon shown";

    // Removing the card must empty the list again.
    pcscd->remove(c.entry, 0);
    EXPECT_TRUE(guitest::waitFor([&] { return list->count() == 0; }, 10s));
}

// Each case's name becomes the test name suffix, such as
// Readers/TokenListIcons.TokenAppearsWithItsIconAndLeaves/GenericReader.
INSTANTIATE_TEST_SUITE_P(Readers, TokenListIcons, ::testing::ValuesIn(iconCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowOnReaders, ForeignCardIsIgnoredSilently)
{
    std::shared_ptr<sim::Card> card = sim::makeForeignCard();
    // Inserted directly rather than through insert(), since the list is expected to stay empty.
    pcscd->insert(card, generic, 0);
    // The registry probes the card in the GUI thread, within one event: once
    // the card has seen commands, the probe and any box it opened are over.
    const ModalSeen seen =
        guitest::answerModal([&] { guitest::waitFor([&] { return card->apduCount() > 0; }, 10s); }, QString());
    EXPECT_GT(card->apduCount(), 0u) << "the card was never probed";
    EXPECT_FALSE(seen.shown) << text(seen.text);
    EXPECT_EQ(list->count(), 0);
}

TEST_F(WindowOnReaders, SecondTokenIsAppendedUnselectedAndRemovalClearsTheTable)
{
    // The label carries spaces on both sides to check they are dropped.
    insert(zulToken("MV1.0", "  First  "), zeltMorvela);
    // Waits for two entries, the Pica token being the second.
    insert(sim::makePicaToken(), morvelaMx, 2);
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_EQ(text(widgetOf(zeltMorvela)->label()), "First") << "white space around a label is dropped";
    EXPECT_EQ(text(widgetOf(zeltMorvela)->serial()), "0000002A");

    // Selecting the Pica token fills the table with its rows, whose row 3 is the files row.
    list->setCurrentItem(itemOf(morvelaMx));
    EXPECT_EQ(text(name(3)), "Количество файлов");
    pcscd->remove(morvelaMx, 0);
    ASSERT_TRUE(guitest::waitFor([&] { return list->count() == 1; }, 10s));
    // Removing the selected token empties every value but keeps the row names.
    for (int row = 0; row < 4; ++row)
        EXPECT_TRUE(value(row).isEmpty()) << "row " << row;
    EXPECT_EQ(text(name(3)), "Количество файлов") << "row 3 keeps its last name";
    auto* pages = child<QStackedWidget>("mainStackedWidget");
    // The first three pages of the stacked widget are disabled once no token remains.
    for (int page = 0; page < 3; ++page)
        EXPECT_FALSE(pages->widget(page)->isEnabled());
}

TEST_F(WindowOnReaders, SwappedTokenIsReadAgain)
{
    insert(zulToken("MV1.0", "Before"), zeltMorvela);
    ASSERT_EQ(text(widgetOf(zeltMorvela)->label()), "Before");
    // Swaps the card under the same reader name, so the list keeps one entry and only its label
    // changes.
    pcscd->swap(zulToken("MV1.0", "After"), zeltMorvela, 0);
    ASSERT_TRUE(guitest::waitFor(
        [&] { return list->count() == 1 && widgetOf(zeltMorvela) && widgetOf(zeltMorvela)->label() == "After"; },
        10s));
}

// One row of the property test: the name suffix, the reader entry, the token type and whether the
// English interface is chosen first.
struct PropertyCase
{
    const char* name;
    Entry entry;
    bool pica;
    bool english;
};

// The last case puts a Pica token into the generic reader, where row 3 becomes the date row with
// an empty value.
const PropertyCase propertyCases[] = {
    {"ZulRussian", zeltMorvela, false, false},
    {"ZulEnglish", zeltMorvela, false, true},
    {"PicaRussian", morvelaMx, true, false},
    {"PicaEnglish", morvelaMx, true, true},
    {"PicaInOtherReaderShowsDate", generic, true, false},
};

class PropertyTable : public WindowOnReaders, public ::testing::WithParamInterface<PropertyCase>
{
};

TEST_P(PropertyTable, ShowsTheTokenAndCopiesIt)
{
    const PropertyCase& c = GetParam();
    // The language is chosen before the token arrives, so the table is first filled in that
    // language.
    if (c.english)
        child<QAction>("actionEnglish")->trigger();
    std::shared_ptr<sim::Card> card = c.pica ? sim::makePicaToken() : zulToken();
    insert(card, c.entry);

    QString serial, product, freeMemory, row3Name, row3Value;
    const QString bytes = c.english ? QStringLiteral("Bytes") : QStringLiteral(" Байт");
    if (c.pica) {
        // Holds the card's lock while its applet is read.
        auto lock = card->lock();
        auto& pica = card->applet<sim::PicaApplet>();
        // Two identifiers, each printed as eight zero-padded hex digits and upper-cased: high 0x1
        // and low 0xAB give 00000001000000AB.
        serial = QStringLiteral("%1%2").arg(pica.identifierHigh, 8, 16, QLatin1Char('0'))
                     .arg(pica.identifierLow, 8, 16, QLatin1Char('0')).toUpper();
        product = QStringLiteral("Morvela MX");
        // The suffix differs by language as the window prints it: 1000 gives "1000 Байт" in
        // Russian but "1000Bytes" in English.
        freeMemory = QString::number(pica.freeMemory()) + bytes;
        // The files row appears only for a Pica token in a Pica reader; in the generic reader row
        // 3 is the date row with no value.
        const bool files = c.entry != generic;
        row3Name = files ? (c.english ? QStringLiteral("Files amount") : QStringLiteral("Количество файлов"))
                         : (c.english ? QStringLiteral("Manufacturing date") : QStringLiteral("Дата производства"));
        row3Value = files ? QString::number(pica.fileCount()) : QString();
    } else {
        auto lock = card->lock();
        auto& zul = card->applet<sim::ZulApplet>();
        // Eight zero-padded upper-case hex digits: serial 42 gives 0000002A.
        serial = QStringLiteral("%1").arg(zul.info.serial, 8, 16, QLatin1Char('0')).toUpper();
        product = fromCp1251(zul.info.productName);
        freeMemory = QString::number(zul.freeMemory()) + bytes;
        row3Name = c.english ? QStringLiteral("Manufacturing date") : QStringLiteral("Дата производства");
        // The card stores seconds since the epoch; the table shows the local date as dd.MM.yyyy.
        row3Value = QDateTime::fromSecsSinceEpoch(zul.info.manufactured).toString(QStringLiteral("dd.MM.yyyy"));
    }
    const QStringList names = c.english
        ? QStringList{QStringLiteral("Serial number"), QStringLiteral("Model"), QStringLiteral("Free memory"), row3Name}
        : QStringList{QStringLiteral("Серийный номер"), QStringLiteral("Модель"), QStringLiteral("Доступно памяти"),
                      row3Name};
    const QStringList values{serial, product, freeMemory, row3Value};
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(text(name(row)), text(names[row])) << "row " << row;
        EXPECT_EQ(text(value(row)), text(values[row])) << "row " << row;
    }

    guitest::expectNamesShowWhole(table);

    // Cleared first, so text left over from an earlier test cannot pass the check.
    QApplication::clipboard()->clear();
    click("copyToClipboardButton");
    QString expected;
    for (int row = 0; row < 4; ++row)
        expected += names[row] + QStringLiteral(": ") + values[row] + QLatin1Char('\n');
    EXPECT_EQ(text(QApplication::clipboard()->text(QClipboard::Clipboard)), text(expected));

    // Named per case, such as main-ZulEnglish.
    guitest::screenshot(window.get(), QStringLiteral("main-%1").arg(QLatin1String(c.name)));
}

INSTANTIATE_TEST_SUITE_P(Tokens, PropertyTable, ::testing::ValuesIn(propertyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowOnReaders, FreeMemoryAtTheLimitAndRefreshRereads)
{
    std::shared_ptr<sim::Card> card = zulToken();
    insert(card, zeltMorvela);
    // Exactly 32767 free bytes shows the over-32 KB text in either language; one less or one more
    // shows the number of bytes.
    struct Case
    {
        quint32 free;
        bool english;
        const char* shown;
    } cases[] = {
        {32767, false, "Более 32КБ"},
        {32766, false, "32766 Байт"},
        {32767, true, "More than 32 KB"},
        {32766, true, "32766Bytes"},
        {32768, false, "32768 Байт"},
    };
    for (const Case& m : cases) {
        {
            auto lock = card->lock();
            auto& zul = card->applet<sim::ZulApplet>();
            // Sets the total so that free memory comes out as m.free, as long as used memory stays
            // unchanged.
            zul.info.totalMemory = zul.usedMemory() + m.free;
        }
        // The language action alone must bring the new free memory into row 2, without Refresh.
        child<QAction>(m.english ? "actionEnglish" : "actionRussian")->trigger();
        EXPECT_EQ(text(value(2)), m.shown);
        {
            auto lock = card->lock();
            auto& zul = card->applet<sim::ZulApplet>();
            // A different value, so the check after Refresh can only pass if the card is read
            // again.
            zul.info.totalMemory = zul.usedMemory() + 1000;
        }
        click("statusRefreshButton");
        EXPECT_EQ(text(value(2)), m.english ? "1000Bytes" : "1000 Байт");
    }
}

TEST_F(WindowOnReaders, ReadFailureIsShownAndTheTableKeepsWhatWasRead)
{
    std::shared_ptr<sim::Card> card = zulToken();
    insert(card, zeltMorvela);
    // From now on the card answers the matched command with an error status, until clearFaults().
    card->failWith(sim::CommandMatch(0x80, 0x02).withP2(0x14), 0x6F00);
    // Refresh hits the failing command, and the one error box is answered with OK.
    const ModalSeen seen = guitest::answerModal([&] { click("statusRefreshButton"); }, QStringLiteral("OK"));
    EXPECT_TRUE(seen.shown);
    EXPECT_EQ(text(seen.title), "Morvela ZUL");
    EXPECT_EQ(text(seen.text), "Произошла ошибка.");
    // After the failed read row 2 is expected to show zero bytes.
    EXPECT_EQ(text(value(2)), "0 Байт");
    card->clearFaults();
}

struct PasswordCase
{
    const char* name;
    bool pica;
    const char* oldPin;
    const char* newPin;
    const char* repeat;
    std::uint8_t triesLeft;  // of the user PIN before the change
    const char* message;     // the one window's text
    bool sent;               // the card saw a password command
};

// Zul tokens start with 15 user PIN tries and Pica tokens with 10; 0 tries gives the blocked text.
// Cases with sent false fail the window's own checks, so no command reaches the card.
const PasswordCase passwordCases[] = {
    {"ZulSuccess", false, "12345678", "Tosku5", "Tosku5", 15, "Смена пароля пользователя прошла успешно.", true},
    {"ZulWrongOld", false, "87654321", "Tosku5", "Tosku5", 15, "Неверный пароль.", true},
    {"ZulBlocked", false, "12345678", "Tosku5", "Tosku5", 0, blockedText, true},
    {"PicaSuccess", true, "12345678", "Tosku5", "Tosku5", 10, "Смена пароля пользователя прошла успешно.", true},
    {"PicaWrongOld", true, "87654321", "Tosku5", "Tosku5", 10, "Неверный пароль.", true},
    {"PicaBlocked", true, "12345678", "Tosku5", "Tosku5", 0, blockedText, true},
    {"Mismatch", false, "12345678", "Tosku5", "Tosku6", 15, "Введенные значения паролей не совпадают.", false},
    {"MismatchInCaseOnly", false, "12345678", "Tosku5", "tOSKU5", 15, "Введенные значения паролей не совпадают.",
     false},
    {"TooShort", false, "12345678", "Tos5", "Tos5", 15, rulesText, false},
    {"NoDigit", false, "12345678", "Toskuu", "Toskuu", 15, rulesText, false},
    {"NoUpper", false, "12345678", "tosku5", "tosku5", 15, rulesText, false},
    {"NoLower", false, "12345678", "TOSKU5", "TOSKU5", 15, rulesText, false},
};

class PasswordPage : public WindowOnReaders, public ::testing::WithParamInterface<PasswordCase>
{
};

TEST_P(PasswordPage, ChecksTheRulesThenAsksTheCard)
{
    const PasswordCase& c = GetParam();
    std::shared_ptr<sim::Card> card;
    if (c.pica) {
        sim::PicaTokenOptions options;
        options.userTriesLeft = c.triesLeft;
        card = sim::makePicaToken(options);
    } else {
        sim::ZulTokenOptions options;
        options.userTriesLeft = c.triesLeft;
        card = sim::makeZulToken(options);
    }
    // Each token type goes into a reader of its own kind.
    insert(card, c.pica ? morvelaMx : zeltMorvela);
    // Only commands sent after this point count toward sent.
    const std::size_t before = card->apduCount();

    const std::vector<ModalSeen> seen =
        changePassword(QString::fromUtf8(c.oldPin), QString::fromUtf8(c.newPin), QString::fromUtf8(c.repeat));
    // Every case ends in exactly one window, whatever the outcome.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(text(seen[0].text), c.message);
    EXPECT_EQ(seen[0].buttons, QStringList{QStringLiteral("OK")});
    // The rules text comes in a plain QDialog with no title; every other result comes in a box
    // with the program's title.
    if (QString::fromUtf8(c.message) == QString::fromUtf8(rulesText)) {
        EXPECT_EQ(seen[0].className, QStringLiteral("QDialog"));
        EXPECT_TRUE(seen[0].title.isEmpty());
    } else {
        EXPECT_EQ(text(seen[0].title), "Morvela ZUL");
    }
    // The card saw a password command exactly when sent says so.
    EXPECT_EQ(card->apduCount() > before, c.sent);
    EXPECT_EQ(child<QLineEdit>("pinNewPin")->text(), QString::fromUtf8(c.newPin)) << "the fields keep their contents";
}

INSTANTIATE_TEST_SUITE_P(Cases, PasswordPage, ::testing::ValuesIn(passwordCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowOnReaders, ChangedPasswordIsTheOneTheCardAsksNext)
{
    insert(zulToken(), zeltMorvela);
    click("pinButton");
    // The password page must be showing and grabbable before the first change.
    EXPECT_FALSE(guitest::screenshot(window.get(), QStringLiteral("password-page")).isEmpty());
    std::vector<ModalSeen> seen = changePassword(QStringLiteral("12345678"), QStringLiteral("Tosku5"),
                                                 QStringLiteral("Tosku5"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(text(seen[0].text), "Смена пароля пользователя прошла успешно.");
    // The old password no longer works once it has been changed.
    seen = changePassword(QStringLiteral("12345678"), QStringLiteral("Other7"), QStringLiteral("Other7"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(text(seen[0].text), "Неверный пароль.");
    // The new password is accepted, so the first change reached the card.
    seen = changePassword(QStringLiteral("Tosku5"), QStringLiteral("Other7"), QStringLiteral("Other7"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(text(seen[0].text), "Смена пароля пользователя прошла успешно.");
}

class InitializationPage : public WindowOnReaders, public ::testing::WithParamInterface<bool>
{
};

TEST_P(InitializationPage, WarnsThenInitializesAndRelabels)
{
    const bool pica = GetParam();
    std::shared_ptr<sim::Card> card = pica ? sim::makePicaToken() : zulToken();
    const Entry entry = pica ? morvelaMx : zeltMorvela;
    insert(card, entry);

    click("initializeButton");
    // € exists in CP1251 but ✓ and 漢 do not, so the encoded label ends in two question marks.
    const QString label = QStringLiteral("Новый ключ € ✓漢");
    type("initializeLabel", label);
    type("initializeNewUserPin", QStringLiteral("Tosku5"));
    type("initializeNewUserPinRepeat", QStringLiteral("Tosku5"));
    // Named per applet: initialization-page-zul or initialization-page-pica.
    guitest::screenshot(window.get(), QStringLiteral("initialization-page-%1").arg(pica ? "pica" : "zul"));

    // Cancel and Escape leave the card untouched.
    for (const QString& button : {QStringLiteral("Отмена"), QString()}) {
        const std::size_t before = card->apduCount();
        const ModalSeen seen = guitest::answerModal([&] { click("initializeOKButton"); }, button);
        EXPECT_EQ(text(seen.title), "Morvela ZUL");
        EXPECT_EQ(text(seen.text),
                  "Внимание! В процессе инициализации все данные из памяти электронного ключа будут удалены.");
        EXPECT_TRUE(seen.buttons.contains(QStringLiteral("Продолжить")) && seen.buttons.contains(QStringLiteral("Отмена")))
            << text(seen.buttons.join(QLatin1Char('|')));
        EXPECT_EQ(card->apduCount(), before);
        EXPECT_EQ(child<QLineEdit>("initializeLabel")->text(), label);
    }

    // Continue on the warning, with a screenshot of it, then OK on the result box.
    const std::vector<ModalSeen> seen = guitest::answerModals(
        [&] { click("initializeOKButton"); },
        {Answer{QStringLiteral("Продолжить"), QStringLiteral("initialization-warning"), {}},
         Answer{QStringLiteral("OK"), {}, {}}});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(text(seen[1].text), "Инициализация завершена успешно.");
    // The list shows the label as typed, characters missing from CP1251 included.
    EXPECT_EQ(widgetOf(entry)->label(), label) << "the list shows the label as typed";
    // The central widget is enabled again once the run is over.
    EXPECT_TRUE(window->centralWidget()->isEnabled());

    const QByteArray written = QTextCodec::codecForName("CP1251")->fromUnicode(label);
    ASSERT_TRUE(written.endsWith("??")) << "characters outside CP1251 become question marks";
    {
        auto lock = card->lock();
        sim::Bytes onCard;
        if (pica) {
            onCard = card->applet<sim::PicaApplet>().label;
        } else {
            // The label is read from the file at this path in the simulator's file tree.
            const sim::ZulNode* file = card->applet<sim::ZulApplet>().find({0x6666, 0x5000, 0x0002});
            ASSERT_NE(file, nullptr);
            onCard = file->content;
        }
        const QByteArray stored = bytesOf(onCard);
        // The stored bytes only have to begin with the encoded label; anything after it is
        // ignored.
        EXPECT_TRUE(stored.startsWith(written)) << stored.toHex().toStdString();
    }

    // The new password is the card's now.
    const std::vector<ModalSeen> changed =
        changePassword(QStringLiteral("Tosku5"), QStringLiteral("Other7"), QStringLiteral("Other7"));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(text(changed[0].text), "Смена пароля пользователя прошла успешно.");
}

// Runs with false as Zul and true as Pica, named that way.
INSTANTIATE_TEST_SUITE_P(Applets, InitializationPage, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Pica" : "Zul"); });

// Without the administrator secret the run stops before the card is touched
// and before the erase warning, and the English interface says so in English.
TEST_P(InitializationPage, WithoutTheAdministratorSecretStopsInEnglish)
{
    const bool pica = GetParam();
    std::shared_ptr<sim::Card> card = pica ? sim::makePicaToken() : zulToken();
    insert(card, pica ? morvelaMx : zeltMorvela);

    // The directory and its file last until the end of the test.
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/admin.conf");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A file with only a comment line, so it holds neither secret.
    file.write("# no secrets here\n");
    file.close();
    // The suite's value is kept and put back right after the run.
    const QByteArray kept = qgetenv("MORVELA_ADMIN_CONF");
    qputenv("MORVELA_ADMIN_CONF", path.toUtf8());

    // English is chosen before the page opens, so the message must come in English.
    child<QAction>("actionEnglish")->trigger();
    click("initializeButton");
    type("initializeLabel", QStringLiteral("Label"));
    type("initializeNewUserPin", QStringLiteral("Tosku5"));
    type("initializeNewUserPinRepeat", QStringLiteral("Tosku5"));
    const std::size_t before = card->apduCount();
    const std::vector<ModalSeen> seen = guitest::answerModals(
        [&] { click("initializeOKButton"); }, {Answer{QStringLiteral("OK"), {}, {}}});
    qputenv("MORVELA_ADMIN_CONF", kept);

    ASSERT_EQ(seen.size(), 1u) << "no erase warning comes first";
    const QString expected = (pica ? QStringLiteral("Initialization is not possible: the administrator PIN is not set in file %1.")
                                   : QStringLiteral("Initialization is not possible: the administrator key is not set in file %1."))
                                 .arg(path);
    EXPECT_EQ(text(seen[0].text), text(expected));
    // The command count did not change, so the refusal came before any card work.
    EXPECT_EQ(card->apduCount(), before) << "nothing reaches the card";
}

TEST_F(WindowOnReaders, InitializationOfATokenThatLeftIsNotReportedAsDone)
{
    std::shared_ptr<sim::Card> card = zulToken();
    insert(card, zeltMorvela);
    click("initializeButton");
    type("initializeLabel", QStringLiteral("Gone"));
    type("initializeNewUserPin", QStringLiteral("Tosku5"));
    type("initializeNewUserPinRepeat", QStringLiteral("Tosku5"));

    // The card leaves while the warning is open; the watcher's report waits
    // in the queue until the window lets events through before the card work.
    // The pause is on purpose: it blocks the GUI thread past a poll of the
    // watcher, so that the report is queued, not yet taken, when the box
    // closes; nothing in this thread could see it queued without taking it.
    auto pull = [&] {
        pcscd->remove(zeltMorvela, 0);
        QThread::msleep(600);
    };
    // pull runs while the warning is still open, before Continue is clicked.
    const std::vector<ModalSeen> seen = guitest::answerModals(
        [&] { click("initializeOKButton"); },
        {Answer{QStringLiteral("Продолжить"), {}, pull}, Answer{QStringLiteral("OK"), {}, {}}});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(text(seen[1].text), "Инициализация завершена успешно.");
    // The run ends with the connection error, not the success text.
    EXPECT_EQ(text(seen[1].text), "Ошибка при подключении к изделию.");
    // The removal is processed after the boxes, and the list ends up empty.
    EXPECT_EQ(list->count(), 0);
}

// Another token put under the same reader name while the warning is open is
// not erased: the run is refused as for a token that left.
TEST_F(WindowOnReaders, InitializationRefusesATokenSwappedInDuringTheWarning)
{
    insert(zulToken("MV1.0", "First"), zeltMorvela);
    click("initializeButton");
    type("initializeLabel", QStringLiteral("Meant for the first"));
    type("initializeNewUserPin", QStringLiteral("Tosku5"));
    type("initializeNewUserPinRepeat", QStringLiteral("Tosku5"));

    std::shared_ptr<sim::Card> second = zulToken("MV1.0", "Second");
    std::size_t before = 0;
    auto swap = [&] {
        // Another token takes the same reader name while the warning is open.
        pcscd->swap(second, zeltMorvela, 0);
        // The box's own event loop takes the watcher's reports.
        EXPECT_TRUE(guitest::waitFor(
            [&] { return list->count() == 1 && widgetOf(zeltMorvela) && widgetOf(zeltMorvela)->label() == "Second"; },
            10s));
        // Counted after the list shows the new token, so only commands sent after that point, such
        // as those of an initialization, would raise it.
        before = second->apduCount();
    };
    const std::vector<ModalSeen> seen = guitest::answerModals(
        [&] { click("initializeOKButton"); },
        {Answer{QStringLiteral("Продолжить"), {}, swap}, Answer{QStringLiteral("OK"), {}, {}}});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(text(seen[1].text), "Ошибка при подключении к изделию.");
    // A swapped-in token gets no command at all once the warning is answered.
    EXPECT_EQ(second->apduCount(), before) << "nothing reached the token swapped in";
    EXPECT_EQ(text(widgetOf(zeltMorvela)->label()), "Second");
    EXPECT_TRUE(window->centralWidget()->isEnabled());
    {
        auto lock = second->lock();
        const sim::ZulNode* file = second->applet<sim::ZulApplet>().find({0x6666, 0x5000, 0x0002});
        ASSERT_NE(file, nullptr);
        // The new token's label file still holds its own label, so it was not erased.
        EXPECT_EQ(bytesOf(file->content), QByteArray("Second"));
    }
}

// The initialized token leaves, or another takes its reader name, while the
// success box is open: its list entry is looked up again after the box and
// not found, and no other entry takes the new label.
struct LeaveCase
{
    const char* name;
    bool another;  // a token in another reader stays listed
    bool swapped;  // a new token takes the reader name
};

// Lets gtest print a case by its name.
void PrintTo(const LeaveCase& c, std::ostream* os)
{
    *os << c.name;
}

const LeaveCase leaveCases[] = {
    {"Alone", false, false},
    {"BesideAnother", true, false},
    {"SwappedForAnother", false, true},
    {"SwappedBesideAnother", true, true},
};

class TokenLeavesDuringTheSuccessBox : public WindowOnReaders, public ::testing::WithParamInterface<LeaveCase>
{
};

TEST_P(TokenLeavesDuringTheSuccessBox, NoEntryTakesTheLabel)
{
    const LeaveCase& c = GetParam();
    insert(zulToken("MV1.0", "First"), zeltMorvela);
    if (c.another)
        insert(sim::makePicaToken(), morvelaMx, 2);
    // The token about to be initialized must be the current entry.
    ASSERT_EQ(list->currentItem(), itemOf(zeltMorvela));
    click("initializeButton");
    type("initializeLabel", QStringLiteral("Relabelled"));
    type("initializeNewUserPin", QStringLiteral("Tosku5"));
    type("initializeNewUserPinRepeat", QStringLiteral("Tosku5"));

    // The entries left after the leave: another and swapped gives 2, alone and removed gives 0.
    const int listedAfter = int(c.another) + int(c.swapped);
    auto leave = [&] {
        if (c.swapped)
            pcscd->swap(zulToken("MV1.0", "Second"), zeltMorvela, 0);
        else
            pcscd->remove(zeltMorvela, 0);
        // The box's own event loop takes the watcher's reports.
        EXPECT_TRUE(guitest::waitFor(
            [&] {
                return list->count() == listedAfter
                    && (c.swapped ? widgetOf(zeltMorvela) && widgetOf(zeltMorvela)->label() == "Second"
                                  : itemOf(zeltMorvela) == nullptr);
            },
            10s));
    };
    const std::vector<ModalSeen> seen = guitest::answerModals(
        [&] { click("initializeOKButton"); },
        {Answer{QStringLiteral("Продолжить"), {}, {}}, Answer{QStringLiteral("OK"), {}, leave}});
    ASSERT_EQ(seen.size(), 2u);
    // The card work itself succeeded before the token left.
    EXPECT_EQ(text(seen[1].text), "Инициализация завершена успешно.");
    EXPECT_EQ(list->count(), listedAfter);
    if (c.swapped) {
        ASSERT_NE(widgetOf(zeltMorvela), nullptr);
        EXPECT_EQ(text(widgetOf(zeltMorvela)->label()), "Second");
    } else {
        EXPECT_EQ(itemOf(zeltMorvela), nullptr);
    }
    if (c.another) {
        ASSERT_NE(widgetOf(morvelaMx), nullptr);
        // The other token keeps its own label and does not take the new one.
        EXPECT_EQ(text(widgetOf(morvelaMx)->label()), "Pica token");
    }
    EXPECT_TRUE(window->centralWidget()->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Cases, TokenLeavesDuringTheSuccessBox, ::testing::ValuesIn(leaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A new token whose first read fails and which leaves while the error box is
// open is not listed afterwards; when it comes back it is listed once.
TEST_F(WindowOnReaders, TokenThatLeavesDuringItsReadErrorLeavesNoEntry)
{
    std::shared_ptr<sim::Card> card = zulToken();
    card->failWith(sim::CommandMatch(0x80, 0x02).withP2(0x14), 0x6F00);
    // The token registry is a child found by object name.
    auto* registry = child<TokenContainer>("tokenContainer");
    ASSERT_NE(registry, nullptr);
    // Set by pull once the registry no longer knows the reader; trigger waits on it.
    bool pulled = false;
    auto pull = [&] {
        pcscd->remove(zeltMorvela, 0);
        // The box's own event loop takes the watcher's report of the removal.
        EXPECT_TRUE(guitest::waitFor([&] { return registry->entryOf(readerName(zeltMorvela)) == 0; }, 10s));
        pulled = true;
    };
    const std::vector<ModalSeen> seen = guitest::answerModals(
        [&] {
            // Inserted without waiting for the list, since the first read fails and opens its
            // error box.
            pcscd->insert(card, zeltMorvela, 0);
            // Seen here only after the box closed and the slot that opened it returned.
            guitest::waitFor([&] { return pulled; }, 10s);
        },
        {Answer{QStringLiteral("OK"), {}, pull}});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(text(seen[0].text), "Произошла ошибка.");
    EXPECT_EQ(list->count(), 0);

    // The card reads normally again, and the same card goes back into the same reader.
    card->clearFaults();
    insert(card, zeltMorvela);
    // A later token in another reader is listed after every report that came
    // before it: by then a second entry for the first would show.
    insert(sim::makePicaToken(), morvelaMx, 2);
    // Counts the entries carrying this reader name; exactly one is expected.
    int entries = 0;
    for (int row = 0; row < list->count(); ++row)
        entries += list->item(row)->data(Qt::UserRole).toString() == readerName(zeltMorvela);
    EXPECT_EQ(entries, 1);
}

// The same in the property table: a token that leaves while its read error
// is shown leaves the table empty, not filled with nothing read.
TEST_F(WindowOnReaders, TableOfATokenThatLeavesDuringItsReadErrorStaysEmpty)
{
    std::shared_ptr<sim::Card> card = zulToken();
    insert(card, zeltMorvela);
    // The fault is set after the card was listed, so only the refresh fails.
    card->failWith(sim::CommandMatch(0x80, 0x02).withP2(0x14), 0x6F00);
    auto pull = [&] {
        pcscd->remove(zeltMorvela, 0);
        EXPECT_TRUE(guitest::waitFor([&] { return list->count() == 0; }, 10s));
    };
    // Refresh fails, and pull runs while the error box is open.
    const std::vector<ModalSeen> seen = guitest::answerModals([&] { click("statusRefreshButton"); },
                                                              {Answer{QStringLiteral("OK"), {}, pull}});
    ASSERT_EQ(seen.size(), 1u);
    // After the box closes, no value of the departed token is left in the table.
    for (int row = 0; row < 4; ++row)
        EXPECT_TRUE(value(row).isEmpty()) << "row " << row << ": " << text(value(row));
    // The first three pages stay disabled as after any removal.
    auto* pages = child<QStackedWidget>("mainStackedWidget");
    for (int page = 0; page < 3; ++page)
        EXPECT_FALSE(pages->widget(page)->isEnabled());
}

TEST_F(WindowOnReaders, TokensComeBackAfterPcscdRestarts)
{
    insert(zulToken(), zeltMorvela);
    insert(sim::makePicaToken(), morvelaMx, 2);
    // Stopping the service must take every listed token away.
    pcscd->stop();
    EXPECT_TRUE(guitest::waitFor([&] { return list->count() == 0; }, 10s)) << "tokens of the stopped service leave";
    pcscd->start();
    // Once pcscd runs again, both tokens are listed again; on timeout the message adds pcscd's log
    // tail.
    EXPECT_TRUE(guitest::waitFor([&] { return list->count() == 2; }, 10s)) << pcscd->logTail();
    EXPECT_NE(itemOf(zeltMorvela), nullptr);
    EXPECT_NE(itemOf(morvelaMx), nullptr);
}

TEST_F(WindowOnReaders, ScreenshotsInBothLanguages)
{
    // A Cyrillic label goes through CP1251 on the card and back.
    insert(zulToken("MV1.0", "Мой ключ"), zeltMorvela);
    EXPECT_EQ(text(widgetOf(zeltMorvela)->label()), "Мой ключ");
    insert(sim::makePicaToken(), morvelaMx, 2);
    EXPECT_FALSE(guitest::screenshot(window.get(), QStringLiteral("main-russian")).isEmpty());
    // Screenshots of the main page, the password page and the initialization page in English
    // follow.
    child<QAction>("actionEnglish")->trigger();
    EXPECT_FALSE(guitest::screenshot(window.get(), QStringLiteral("main-english")).isEmpty());
    click("pinButton");
    EXPECT_FALSE(guitest::screenshot(window.get(), QStringLiteral("password-page-english")).isEmpty());
    click("initializeButton");
    EXPECT_FALSE(guitest::screenshot(window.get(), QStringLiteral("initialization-page-english")).isEmpty());
}

} // namespace
