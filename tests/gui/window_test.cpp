// The window without tokens: forms, language choice and switch, the password rule.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStackedWidget>
#include <QCoreApplication>
#include <QTableWidget>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "TokenContainer.h"
#include "VikartProperties.h"
#include "gui_support.h"

namespace {

// The title is kept as raw UTF-8 bytes so it can be compared with windowTitle().toStdString(),
// which also yields UTF-8. The construction, restart, language-switch and child-process tests all
// share it.
const char russianTitle[] = "Morvela ZUL – управление и администрирование";

// Finds a descendant by type and object name. The lookup goes through QObject, so it also works
// for QAction. A missing object is only a non-fatal failure that names it, and the function then
// returns nullptr. Callers that must stop on a missing object add their own ASSERT_NE.
template <typename T>
T* child(QWidget* window, const char* name)
{
    T* found = window->findChild<T*>(QLatin1String(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Reads the "Language" key from the default settings store. An absent key gives an empty string,
// so a test can tell "never saved" from a saved code such as "en_EN".
QString storedLanguage()
{
    return QSettings().value(QStringLiteral("Language")).toString();
}

// Each test gets a fresh settings store and a newly built window. TearDown destroys the window
// before clearing the settings, so anything the window may save while closing is cleared too and
// cannot leak into the next test.
class WindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Settings are cleared before construction because the constructor reads the stored
        // language. A value left by an earlier test would change which language the window starts
        // in.
        guitest::forgetSettings();
        window = std::make_unique<VikartProperties>();
    }
    void TearDown() override
    {
        window.reset();
        guitest::forgetSettings();
    }
    QAction* action(const char* name) { return child<QAction>(window.get(), name); }
    QStackedWidget* pages() { return child<QStackedWidget>(window.get(), "mainStackedWidget"); }
    // Checks only the first three pages of the stacked widget. Any page after index 2 is not
    // looked at.
    void expectPagesEnabled(bool enabled)
    {
        for (int page = 0; page < 3; ++page)
            EXPECT_EQ(pages()->widget(page)->isEnabled(), enabled) << "page " << page;
    }

    std::unique_ptr<VikartProperties> window;
};

// The size checked is 685x495, but the position is computed as if the window were 640x480. For
// example, on a 1920x1080 virtual desktop the expected position is ((1920-640)/2, (1080-480)/2) =
// (640, 300). With no token, the status page is current and the token list has no selected row
// (-1). Russian is the checked language when nothing is stored.
TEST_F(WindowTest, OpensCentredOnStatusPageWithPagesDisabled)
{
    EXPECT_EQ(window->size(), QSize(685, 495));
    const QSize desktop = QGuiApplication::primaryScreen()->virtualSize();
    EXPECT_EQ(window->pos(), QPoint((desktop.width() - 640) / 2, (desktop.height() - 480) / 2));
    EXPECT_EQ(window->windowTitle().toStdString(), russianTitle);
    EXPECT_EQ(pages()->currentIndex(), 0);
    EXPECT_TRUE(child<QPushButton>(window.get(), "statusButton")->isChecked());
    EXPECT_EQ(child<QListWidget>(window.get(), "tokenList")->currentRow(), -1);
    expectPagesEnabled(false);
    EXPECT_TRUE(action("actionRussian")->isChecked());
    EXPECT_FALSE(action("actionEnglish")->isChecked());
}

// Qt's warnings while a window is built (the connection of slots by name
// warns of every slot it finds no signal for).
QStringList* startWarnings = nullptr;

// Debug and info messages are dropped, and everything from warning upward is collected.
// startWarnings must point at a live list for as long as this handler is installed.
void collectWarning(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        startWarnings->append(text);
}

// The handler is installed only around construction. The previous handler is restored before
// startWarnings is reset, because the list is local and would otherwise be written after it goes
// away. In the second half, a signal connected twice would open two boxes and make seen.size()
// equal 2.
TEST(WindowStart, WarnsOfNothingAndConnectsEachRegistrySignalOnce)
{
    guitest::forgetSettings();
    QStringList warnings;
    startWarnings = &warnings;
    const QtMessageHandler previous = qInstallMessageHandler(collectWarning);
    auto window = std::make_unique<VikartProperties>();
    qInstallMessageHandler(previous);
    startWarnings = nullptr;
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();

    // One report of the registry, one box.
    auto* registry = window->findChild<TokenContainer*>(QStringLiteral("tokenContainer"));
    ASSERT_NE(registry, nullptr);
    // The lambda emits the registry's error signal once. One answer naming the OK button is
    // supplied for the box it is expected to open.
    const std::vector<guitest::ModalSeen> seen = guitest::answerModals(
        [&] { emit registry->ErrorOccured(QStringLiteral("Fault"), QString()); },
        {guitest::Answer{QStringLiteral("OK"), {}, {}}});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text.toStdString(), "Fault");
    // This test has no fixture, so it repeats the fixture's teardown order by hand: the window
    // goes first, then the settings.
    window.reset();
    guitest::forgetSettings();
}

TEST_F(WindowTest, AboutDialogHasOnlyTitleAndSystemMenuAndClosesWithOK)
{
    const guitest::ModalSeen seen = guitest::answerModal([&] { action("actionAbout")->trigger(); }, QStringLiteral("OK"));
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.title.toStdString(), "О программе");
    // MORVELA_VERSION is pasted into the string literal at compile time, so the expected prefix
    // follows the build's version. Only the start of the text is compared.
    EXPECT_TRUE(seen.text.startsWith(QStringLiteral("Morvela ZUL – управление и администрирование,\nверсия " MORVELA_VERSION "\n")));
    EXPECT_EQ(seen.buttons, QStringList{QStringLiteral("OK")});
    EXPECT_TRUE(seen.flags & Qt::WindowTitleHint);
    EXPECT_TRUE(seen.flags & Qt::WindowSystemMenuHint);
    // Each unwanted hint is checked on its own and streamed into the failure message, so a failure
    // names the hint that is set.
    for (Qt::WindowType unwanted : {Qt::WindowContextHelpButtonHint, Qt::WindowMinimizeButtonHint,
                                    Qt::WindowMaximizeButtonHint})
        EXPECT_FALSE(seen.flags & unwanted) << unwanted;
}

TEST_F(WindowTest, EnglishKeepsStyleSheetsAndUntranslatedTexts)
{
    const QString windowStyle = window->styleSheet();
    const QString buttonStyle = child<QPushButton>(window.get(), "pinButton")->styleSheet();
    const QString headerStyle = child<QLabel>(window.get(), "header")->styleSheet();
    // This guards the comparisons below. If the style sheet were empty, it would equal itself
    // after the switch and the test would pass without checking anything.
    ASSERT_FALSE(windowStyle.isEmpty());

    action("actionEnglish")->trigger();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Morvela ZUL"));
    EXPECT_EQ(window->styleSheet(), windowStyle);
    EXPECT_EQ(child<QPushButton>(window.get(), "pinButton")->styleSheet(), buttonStyle);
    EXPECT_EQ(child<QLabel>(window.get(), "header")->styleSheet(), headerStyle);
    EXPECT_EQ(child<QPushButton>(window.get(), "pinOKButton")->text(), QStringLiteral("OK"));
    EXPECT_EQ(child<QPushButton>(window.get(), "pinButton")->text(), QStringLiteral("Change user password"));
}

TEST_F(WindowTest, SwitchingLanguageWithoutTokenClearsValuesAndKeepsPagesDisabled)
{
    auto* table = child<QTableWidget>(window.get(), "statusTable");
    // English is triggered twice to cover choosing the language that is already checked. Russian
    // then covers the switch back. In every round, column 1 of rows 0 to 3 must still hold an
    // item, and its text must be empty.
    for (const char* language : {"actionEnglish", "actionEnglish", "actionRussian"}) {
        action(language)->trigger();
        for (int row = 0; row < 4; ++row) {
            ASSERT_NE(table->item(row, 1), nullptr);
            EXPECT_TRUE(table->item(row, 1)->text().isEmpty());
        }
        expectPagesEnabled(false);
    }
}

// Every row name of the status table shows whole in the shown window, in
// both languages and with either name of row 3.
TEST_F(WindowTest, StatusTableNamesShowWhole)
{
    // The window is shown so the table is measured at its real laid-out geometry rather than the
    // geometry of an unshown widget.
    window->show();
    auto* table = child<QTableWidget>(window.get(), "statusTable");
    for (const char* language : {"actionRussian", "actionEnglish"}) {
        action(language)->trigger();
        for (const char* rowThree : {"Дата производства", "Количество файлов"}) {
            SCOPED_TRACE(language);
            // translate() with the "VikartProperties" context gives row 3's name in the language
            // now active. setItem replaces the item at (3, 0), and the table takes ownership of
            // the new one. processEvents lets the table lay itself out again before it is
            // measured.
            table->setItem(3, 0, new QTableWidgetItem(QCoreApplication::translate("VikartProperties", rowThree)));
            QCoreApplication::processEvents();
            guitest::expectNamesShowWhole(table);
        }
    }
}

// The about dialog exists hidden from the start. Its title must follow every switch even though it
// is never shown. Each language appears twice in a row, so a repeated trigger must leave the
// stored code, the checked actions and all titles unchanged.
TEST_F(WindowTest, LanguageSwitchIsSavedCheckedAndFollowedByHiddenAbout)
{
    auto* about = window->findChild<QDialog*>(QStringLiteral("aboutDialog"));
    ASSERT_NE(about, nullptr);
    ASSERT_FALSE(about->isVisible());

    // One row of the table below: the action to trigger, the code it must store ("en_EN" or
    // "ru_RU"), whether English ends up checked, and the expected window and about titles.
    struct Step
    {
        const char* action;
        const char* stored;
        bool english;
        const char* title;
        const char* aboutTitle;
    } steps[] = {
        {"actionEnglish", "en_EN", true, "Morvela ZUL", "About this program"},
        {"actionEnglish", "en_EN", true, "Morvela ZUL", "About this program"},
        {"actionRussian", "ru_RU", false, russianTitle, "О программе"},
        {"actionRussian", "ru_RU", false, russianTitle, "О программе"},
        {"actionEnglish", "en_EN", true, "Morvela ZUL", "About this program"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.action);
        action(s.action)->trigger();
        EXPECT_EQ(storedLanguage().toStdString(), s.stored);
        EXPECT_EQ(action("actionEnglish")->isChecked(), s.english);
        EXPECT_EQ(action("actionRussian")->isChecked(), !s.english);
        EXPECT_EQ(window->windowTitle().toStdString(), s.title);
        EXPECT_EQ(about->windowTitle().toStdString(), s.aboutTitle);
        EXPECT_EQ(child<QPushButton>(about, "aboutOKButton")->text(), QStringLiteral("OK"));
    }
}

// Rebuilding the window makes the constructor read the stored choice again. This is checked in
// both directions, English and then Russian.
TEST_F(WindowTest, ChosenLanguageSurvivesARestart)
{
    action("actionEnglish")->trigger();
    window.reset();
    window = std::make_unique<VikartProperties>();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Morvela ZUL"));
    EXPECT_TRUE(action("actionEnglish")->isChecked());
    EXPECT_FALSE(action("actionRussian")->isChecked());

    action("actionRussian")->trigger();
    window.reset();
    window = std::make_unique<VikartProperties>();
    EXPECT_EQ(window->windowTitle().toStdString(), russianTitle);
    EXPECT_TRUE(action("actionRussian")->isChecked());
}

// The pages of the stacked widget take its grey from its style sheet as soon
// as the window exists, in either start language, before any switch has
// applied the style sheets a second time.
struct BackgroundCase
{
    const char* name;
    // Written to the settings store before the window is built, so the constructor starts in this
    // language.
    const char* stored;  // the language of the settings store at start
};

// GoogleTest uses this to print the case by its name in failure messages instead of as raw bytes.
void PrintTo(const BackgroundCase& c, std::ostream* os)
{
    *os << c.name;
}

const BackgroundCase backgroundCases[] = {
    {"Russian", "ru_RU"},
    {"English", "en_EN"},
};

class StatusPageBackgroundTest : public ::testing::TestWithParam<BackgroundCase>
{
protected:
    // The test writes its own Language value, so only clearing afterwards is needed to keep it out
    // of later tests.
    void TearDown() override { guitest::forgetSettings(); }
};

TEST_P(StatusPageBackgroundTest, IsGreyRightAfterConstruction)
{
    const BackgroundCase& c = GetParam();
    QSettings().setValue(QStringLiteral("Language"), QLatin1String(c.stored));
    VikartProperties window;
    auto* statusPage = child<QWidget>(&window, "statusPage");
    ASSERT_NE(statusPage, nullptr);

    // grab() renders the window into an image without showing it on screen.
    const QImage image = window.grab().toImage();
    // The file name becomes start-Russian or start-English through the %1 argument.
    guitest::screenshot(&window, QStringLiteral("start-%1").arg(QLatin1String(c.name)));
    // Below the buttons nothing but the page itself is drawn.
    const QPoint spot = statusPage->mapTo(&window, QPoint(statusPage->width() / 2, statusPage->height() - 4));
    // Guards pixelColor(), which cannot read a point outside the image.
    ASSERT_TRUE(image.rect().contains(spot)) << spot.x() << "," << spot.y();
    // Both colours are compared as "#rrggbb" strings, so alpha is ignored and a failure prints
    // readable values. The expected grey is (222, 228, 228).
    EXPECT_EQ(image.pixelColor(spot).name().toStdString(), QColor(222, 228, 228).name().toStdString());
}

// The name generator gives instance names such as
// Cases/StatusPageBackgroundTest.IsGreyRightAfterConstruction/Russian.
INSTANTIATE_TEST_SUITE_P(Cases, StatusPageBackgroundTest, ::testing::ValuesIn(backgroundCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Start-up language: the locale is read once per process, so every case runs
// in a child of this test binary with its own locale and settings.
struct StartCase
{
    const char* name;
    const char* locale;
    const char* stored;  // nullptr: first run
    // Whether the child must see the English window title.
    bool englishTexts;
    // Whether the child must see actionEnglish checked. The stored case "en_US" shows this can
    // differ from the texts.
    bool englishChecked;
};

// Without a stored value, only the en_GB locale gives English, while de_DE, C and ru_RU give
// Russian. A stored value outranks the locale: ru_RU beats en_GB, and the unknown code xx_XX also
// gives Russian. "en_US" gives English texts with Russian checked, whereas "en_EN" checks English.
const StartCase startCases[] = {
    {"FirstRunEnGb", "en_GB.UTF-8", nullptr, true, true},
    {"FirstRunDeDe", "de_DE.UTF-8", nullptr, false, false},
    {"FirstRunC", "C", nullptr, false, false},
    {"FirstRunRuRu", "ru_RU.UTF-8", nullptr, false, false},
    {"StoredEnUsChecksRussian", "ru_RU.UTF-8", "en_US", true, false},
    {"StoredEnEn", "C", "en_EN", true, true},
    {"StoredRuRuBeatsLocale", "en_GB.UTF-8", "ru_RU", false, false},
    {"StoredUnknownCode", "en_GB.UTF-8", "xx_XX", false, false},
};

class StartLanguageTest : public ::testing::TestWithParam<StartCase>
{
};

// The settings file is placed under a temporary XDG_CONFIG_HOME, at Zelt/Morvela ZUL.conf. This
// same binary is then started as a child, filtered to StartLanguageChild, with the expectations
// passed as environment variables. Afterwards the file must be unchanged byte for byte, or still
// absent on a first run.
TEST_P(StartLanguageTest, ChoosesTextsAndCheckedActionWithoutWritingSettings)
{
    const StartCase& c = GetParam();
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    const QString file = config.path() + QStringLiteral("/Zelt/Morvela ZUL.conf");
    QByteArray before;
    if (c.stored) {
        QDir().mkpath(config.path() + QStringLiteral("/Zelt"));
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // The exact bytes written are kept so that any rewrite by the child, even one with equal
        // content but different formatting, makes the test fail.
        before = QByteArray("[General]\nLanguage=") + c.stored + "\n";
        out.write(before);
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MORVELA_TEST_CHILD"), QStringLiteral("1"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    // LC_ALL overrides every other locale variable, so the child's locale is exactly this case's
    // locale.
    env.insert(QStringLiteral("LC_ALL"), QString::fromLatin1(c.locale));
    env.insert(QStringLiteral("MORVELA_EXPECT_TEXTS"), QLatin1String(c.englishTexts ? "en" : "ru"));
    env.insert(QStringLiteral("MORVELA_EXPECT_CHECKED"), QLatin1String(c.englishChecked ? "en" : "ru"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=StartLanguageChild.*")});
    // A child that hangs fails the test after 30 seconds instead of blocking the run.
    ASSERT_TRUE(child.waitForFinished(30000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // A skipped child also exits with 0. The "[  PASSED  ] 1 test" line proves that the child test
    // really ran and passed.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();

    QFile after(file);
    if (c.stored) {
        ASSERT_TRUE(after.open(QIODevice::ReadOnly));
        EXPECT_EQ(after.readAll(), before);
    } else {
        EXPECT_FALSE(after.exists()) << "nothing is written at start";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartLanguageTest, ::testing::ValuesIn(startCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartLanguageChild, Run)
{
    const QString texts = qEnvironmentVariable("MORVELA_EXPECT_TEXTS");
    // When the whole binary runs normally, this variable is unset and the test skips itself. It
    // only does work when started by StartLanguageTest.
    if (texts.isEmpty())
        GTEST_SKIP() << "runs only as a child of StartLanguageTest";
    const bool englishChecked = qEnvironmentVariable("MORVELA_EXPECT_CHECKED") == QLatin1String("en");
    VikartProperties window;
    EXPECT_EQ(window.windowTitle().toStdString(), texts == QLatin1String("en") ? "Morvela ZUL" : russianTitle);
    EXPECT_EQ(window.findChild<QAction*>(QStringLiteral("actionEnglish"))->isChecked(), englishChecked);
    EXPECT_EQ(window.findChild<QAction*>(QStringLiteral("actionRussian"))->isChecked(), !englishChecked);
}

// No pcscd answers in this test's namespace: every token fails to connect.
TEST(TokenContainerWithoutService, ReportsAConnectionFailureAndListsNothing)
{
    TokenContainer registry;
    QSignalSpy added(&registry, &TokenContainer::signalTokenAdded);
    QSignalSpy errors(&registry, &TokenContainer::ErrorOccured);
    // Even though connecting fails, TokenAdded returns 1. No token is announced, and exactly one
    // error is reported, with an empty second argument.
    EXPECT_EQ(registry.TokenAdded(QStringLiteral("Zelt Morvela 00 00")), 1);
    EXPECT_EQ(added.count(), 0);
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).toString().toStdString(), "Ошибка при подключении к изделию.");
    EXPECT_TRUE(errors.at(0).at(1).toString().isEmpty());
}

TEST(TokenContainerWithoutToken, ReadsNothingButRefusesToReportWritesAsDone)
{
    TokenContainer registry;
    QSignalSpy errors(&registry, &TokenContainer::ErrorOccured);
    QSignalSpy removed(&registry, &TokenContainer::signalTokenRemoved);
    const QString reader = QStringLiteral("Zelt Morvela 00 00");

    QString model = QStringLiteral("kept");
    // Sentinel values let the test detect any write: getInfo must leave every out-parameter as it
    // was when no token is present.
    quint32 total = 7, free = 8;
    quint16 casing = 9, files = 10;
    QString id, date, product;
    QByteArray label("kept");
    EXPECT_EQ(registry.getInfo(reader, model, &total, &free, id, date, &casing, product, label, &files), 1);
    EXPECT_EQ(model, QStringLiteral("kept"));
    EXPECT_EQ(total, 7u);
    EXPECT_EQ(files, 10u);
    EXPECT_EQ(label, QByteArray("kept"));
    EXPECT_EQ(errors.count(), 0);

    // Removing a reader that was never added returns 1 and announces nothing.
    EXPECT_EQ(registry.TokenRemoved(reader), 1);
    EXPECT_EQ(removed.count(), 0);

    QString oldPin = QStringLiteral("Old123"), newPin = QStringLiteral("New123");
    // The two write operations return 0, unlike the reads above. Each reports the connection error
    // once, which gives the total of two errors.
    EXPECT_EQ(registry.changeUserPIN(reader, oldPin, newPin), 0);
    EXPECT_EQ(registry.Initialize(reader, QByteArray("label"), newPin), 0);
    ASSERT_EQ(errors.count(), 2);
    for (const QList<QVariant>& error : errors)
        EXPECT_EQ(error.at(0).toString().toStdString(), "Ошибка при подключении к изделию.");
}

// The program itself: after start-up nothing reaches standard error, and
// descriptor 2 stays taken (by /dev/null) instead of being handed out again.
TEST(ProgramStart, StandardErrorPointsAtDevNull)
{
    QTemporaryDir config;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A temporary config directory keeps the program away from the user's real settings.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    // The offscreen platform lets the program build its window without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(MORVELA_PROGRAM), QStringList());
    ASSERT_TRUE(program.waitForStarted());
    const QString fd2 = QStringLiteral("/proc/%1/fd/2").arg(program.processId());
    // /proc/<pid>/fd/2 is a link to whatever descriptor 2 refers to. It is polled because the
    // redirection happens some time after the process has started.
    EXPECT_TRUE(guitest::waitFor([&] { return QFile::symLinkTarget(fd2) == QLatin1String("/dev/null"); }))
        << QFile::symLinkTarget(fd2).toStdString();
    // The window is built after the redirection; its warnings must not show.
    guitest::waitFor([] { return false; }, std::chrono::milliseconds(500));
    program.kill();
    program.waitForFinished();
    // Standard error is read after the kill, so all of its output is captured, including anything
    // written before the redirection.
    EXPECT_FALSE(program.readAllStandardError().contains("connectSlotsByName"));
}

// The Exit action ends the process at once, watcher running, with status 0.
TEST(ExitAction, EndsTheProcessAtOnceWithStatusZero)
{
    QTemporaryDir config;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MORVELA_TEST_CHILD"), QStringLiteral("1"));
    env.insert(QStringLiteral("MORVELA_EXIT_CHILD"), QStringLiteral("1"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=ExitActionChild.*")});
    ASSERT_TRUE(child.waitForFinished(30000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // "still running" appears only if triggering Exit returned inside the child.
    EXPECT_FALSE(output.contains("still running")) << output.toStdString();
}

TEST(ExitActionChild, Run)
{
    if (qEnvironmentVariableIsEmpty("MORVELA_EXIT_CHILD"))
        GTEST_SKIP() << "runs only as a child of ExitAction";
    VikartProperties window;
    window.show();
    // The condition is never true, so this waits 300 ms with the window shown before triggering
    // Exit.
    guitest::waitFor([] { return false; }, std::chrono::milliseconds(300));
    window.findChild<QAction*>(QStringLiteral("actionExit"))->trigger();
    // This is reached only if the trigger returns, in which case the parent sees both this text
    // and a non-zero exit code.
    ADD_FAILURE() << "still running";
}

struct PasswordCase
{
    const char* password;
    bool accepted;
    const char* why;
};

// The cases show the rule. A password needs at least six characters. It needs a lower-case and an
// upper-case letter, taken from Latin a–z/A–Z or Cyrillic а–я/А–Я, without ё/Ё. It also needs a
// digit or a special character. №, !, backslash, the double quote, < and _ count as special, while
// space, ~ and ` do not. Length alone is not enough, as the 29-character case shows.
const PasswordCase passwordCases[] = {
    {"Tosku5", true, "the example"},
    {"abcDE1", true, "six characters, one digit"},
    {"abcDEf", false, "no digit or special character"},
    {"abcDE№", true, "№ counts as special"},
    {"abcDE!", true, "! counts as special"},
    {"abcDE\\", true, "backslash counts as special"},
    {"abcDE\"", true, "double quote counts as special"},
    {"abcDE<", true, "< counts as special"},
    {"abcDE ", false, "a space is not special"},
    {"abcDE~", false, "a tilde is not special"},
    {"abcDE`", false, "a backquote is not special"},
    {"ёABCD1", false, "ё is not a lower-case letter of the rule"},
    {"Ёabcd1", false, "Ё is not an upper-case letter of the rule"},
    {"яЯ1234", true, "Cyrillic range ends are letters"},
    {"аА____", true, "Cyrillic а and А"},
    {"aB1cD", false, "five characters"},
    {"", false, "empty"},
    {"ABCDE1", false, "no lower-case letter"},
    {"abcde1", false, "no upper-case letter"},
    {"ßÄÖäöü1", false, "letters of another alphabet count for nothing"},
    {"abcdefghijklmnopqrstuvwxyzABC", false, "long but no digit"},
};

class PasswordRuleTest : public ::testing::TestWithParam<PasswordCase>
{
};

TEST_P(PasswordRuleTest, AcceptsExactlyTheFourRules)
{
    const PasswordCase& c = GetParam();
    // The literals are UTF-8 bytes, so fromUtf8 is needed for the Cyrillic, №, ß and umlaut cases
    // to arrive as the intended characters.
    EXPECT_EQ(VikartProperties::checkPasswordRules(QString::fromUtf8(c.password)), c.accepted) << c.why;
}

// Without a name generator the instances are numbered 0 to 20. The streamed "why" text tells which
// case failed.
INSTANTIATE_TEST_SUITE_P(Cases, PasswordRuleTest, ::testing::ValuesIn(passwordCases));

} // namespace
