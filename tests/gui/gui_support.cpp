/*
 * Gives the GUI tests one Qt application under a private configuration directory, plus helpers
 * that answer or dismiss modal windows, take screenshots and check that table names fit their
 * cells. A global gtest environment builds the QApplication before the first test and destroys it,
 * then the temporary directory, after the last. answerModals() and UnexpectedModals both poll
 * QApplication::activeModalWidget() from timers, which keep firing inside the nested event loop a
 * modal window runs. The shared counter answering keeps the unexpected-window watcher quiet while
 * answerModals() is running. The settings helpers build their paths from XDG_CONFIG_HOME as the
 * environment set it.
 */
#include "gui_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QStyle>
#include <QTableWidget>
#include <QTest>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "Startup.h"

namespace guitest {
namespace {

// Owned by the environment; deleting it in TearDown removes the directory and whatever settings
// the run wrote there.
QTemporaryDir* configDir = nullptr;
// Above zero, UnexpectedModals leaves every modal window alone.
int answering = 0; // answerModals() calls in progress

class QtEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // Children started by a test bring their own locale and settings.
        if (qEnvironmentVariableIsEmpty("MORVELA_TEST_CHILD")) {
            // Set before the QApplication is built, so that it and applyStartupSettings() see
            // these values.
            configDir = new QTemporaryDir;
            qputenv("XDG_CONFIG_HOME", configDir->path().toUtf8());
            qputenv("LC_ALL", "C");
        }
        // With no X display and no chosen platform plugin, the offscreen plugin still lets windows
        // be shown and grabbed.
        if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv, so both are members that live as long as
        // the application.
        app = std::make_unique<QApplication>(argc, argv);
        applyStartupSettings();
    }

    void TearDown() override
    {
        app.reset();
        delete configDir;
        configDir = nullptr;
    }

private:
    int argc = 1;
    // A writable array, because argv holds non-const char pointers.
    char name[16] = "morvela-gui";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> app;
};

// Registered during static initialization, so gtest runs SetUp before the first test; gtest owns
// the environment from here on.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Message boxes give their main text; any other window gives its labels' texts joined by newlines
// in findChildren order, or an empty string if it has none.
QString textsOf(QWidget* window)
{
    if (auto* box = qobject_cast<QMessageBox*>(window))
        return box->text();
    QStringList texts;
    for (const QLabel* label : window->findChildren<QLabel*>())
        texts << label->text();
    return texts.join(QLatin1Char('\n'));
}

} // namespace

QString configHome()
{
    return qEnvironmentVariable("XDG_CONFIG_HOME");
}

QString settingsFile()
{
    return configHome() + QStringLiteral("/Zelt/Morvela ZUL.conf");
}

void forgetSettings()
{
    QFile::remove(settingsFile());
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline)
{
    // QTest::qWaitFor takes int milliseconds and returns as soon as done() holds.
    return QTest::qWaitFor(done, static_cast<int>(deadline.count()));
}

std::vector<ModalSeen> answerModals(const std::function<void()>& trigger, const std::vector<Answer>& answers)
{
    std::vector<ModalSeen> seen;
    QPointer<QWidget> answered; // a later box may be built at the same address
    QTimer poll;
    // The timer fires inside each modal window's own event loop, which is how windows opened by
    // trigger() get answered while trigger() is still blocked.
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        // A window already answered stays active until its close is processed; this comparison
        // skips it on the ticks in between.
        if (!modal || !modal->isVisible() || modal == answered)
            return;
        answered = modal;
        // A window beyond the given answers gets a default Answer with no button, so it is closed
        // with Escape.
        const Answer answer = seen.size() < answers.size() ? answers[seen.size()] : Answer{};
        ModalSeen s;
        s.shown = true;
        s.className = QString::fromLatin1(modal->metaObject()->className());
        s.title = modal->windowTitle();
        s.text = textsOf(modal);
        s.flags = modal->windowFlags();
        QAbstractButton* target = nullptr;
        // With duplicate button texts, the last matching button is the one clicked.
        for (QAbstractButton* b : modal->findChildren<QAbstractButton*>()) {
            s.buttons << b->text();
            if (!answer.button.isEmpty() && b->text() == answer.button)
                target = b;
        }
        if (!answer.screenshotName.isEmpty())
            s.screenshot = screenshot(modal, answer.screenshotName);
        seen.push_back(s);
        // before runs while the window is still open and already recorded.
        if (answer.before)
            answer.before();
        if (target)
            target->click();
        else
            QTest::keyClick(modal, Qt::Key_Escape);
    });
    poll.start();
    // Raised only around trigger(), the only time this poll can answer windows.
    ++answering;
    trigger();
    --answering;
    poll.stop();
    return seen;
}

struct UnexpectedModals::Watch
{
    QTimer poll;
    QStringList seen;
};

UnexpectedModals::UnexpectedModals()
    : watch(new Watch)
{
    // Polls every 50 ms for the lifetime of the object.
    watch->poll.setInterval(50);
    // Captures the Watch pointer rather than this; the timer, and its connection, are destroyed
    // together with Watch.
    QObject::connect(&watch->poll, &QTimer::timeout, [w = watch] {
        QWidget* modal = QApplication::activeModalWidget();
        if (answering || !modal || !modal->isVisible())
            return;
        w->seen << modal->windowTitle() + QStringLiteral(": ") + textsOf(modal);
        QTest::keyClick(modal, Qt::Key_Escape);
    });
    watch->poll.start();
}

UnexpectedModals::~UnexpectedModals()
{
    // Destroying Watch destroys its timer, which stops the polling.
    delete watch;
}

QStringList UnexpectedModals::seen() const
{
    return watch->seen;
}

ModalSeen answerModal(const std::function<void()>& trigger, const QString& button, const QString& screenshotName)
{
    const std::vector<ModalSeen> seen = answerModals(trigger, {Answer{button, screenshotName, {}}});
    // A second window for a single answer fails the test; the message shows the last window's
    // text.
    EXPECT_LE(seen.size(), 1u) << "unexpected further window: " << seen.back().text.toStdString();
    // With no window at all the result is a default ModalSeen, whose shown is false.
    return seen.empty() ? ModalSeen{} : seen.front();
}

QString screenshot(QWidget* widget, const QString& name)
{
    // The folder comes from a compile-time definition and is created on demand.
    const QString dir = QStringLiteral(MORVELA_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    // An empty result means grabbing or saving failed.
    return widget->grab().save(path, "PNG") ? path : QString();
}

void expectNamesShowWhole(const QTableWidget* table)
{
    ASSERT_NE(table, nullptr);
    ASSERT_TRUE(table->isVisible());
    QApplication::processEvents();   // the header sizes its sections on the next layout
    // Room for the cell's text margins: the focus frame margin plus one, on each side. A margin of
    // 2 reserves 2 * (2 + 1) = 6 pixels.
    const int margins = 2 * (table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1);
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem* name = table->item(row, 0);
        ASSERT_NE(name, nullptr) << "row " << row;
        SCOPED_TRACE(name->text().toStdString());
        EXPECT_FALSE(name->text().isEmpty());
        // The item's own font is used only when it sets one; otherwise the table's font.
        const QFont font = name->data(Qt::FontRole).isValid() ? name->font() : table->font();
        const int text = QFontMetrics(font).horizontalAdvance(name->text());
        const QRect cell = table->visualItemRect(name);
        EXPECT_GE(cell.width(), text + margins);
        // The whole cell must lie inside the viewport horizontally, so no part of a name is
        // scrolled or clipped away.
        EXPECT_GE(cell.left(), 0);
        EXPECT_LE(cell.right(), table->viewport()->width() - 1);
    }
}

} // namespace guitest
