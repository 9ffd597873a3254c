#include "gui_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "Startup.h"

namespace guitest {
namespace {

QTemporaryDir* configDir = nullptr;

class QtEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // Children started by a test bring their own locale and settings.
        if (qEnvironmentVariableIsEmpty("MORVELA_TEST_CHILD")) {
            configDir = new QTemporaryDir;
            qputenv("XDG_CONFIG_HOME", configDir->path().toUtf8());
            qputenv("LC_ALL", "C");
        }
        if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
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
    char name[16] = "morvela-gui";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> app;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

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
    return QTest::qWaitFor(done, static_cast<int>(deadline.count()));
}

ModalSeen answerModal(const std::function<void()>& trigger, const QString& button, const QString& screenshotPath)
{
    ModalSeen seen;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        poll.stop();
        seen.shown = true;
        seen.className = QString::fromLatin1(modal->metaObject()->className());
        seen.title = modal->windowTitle();
        seen.text = textsOf(modal);
        seen.flags = modal->windowFlags();
        QAbstractButton* target = nullptr;
        for (QAbstractButton* b : modal->findChildren<QAbstractButton*>()) {
            seen.buttons << b->text();
            if (!button.isEmpty() && b->text() == button)
                target = b;
        }
        if (!screenshotPath.isEmpty())
            seen.screenshot = screenshot(modal, screenshotPath);
        if (target)
            target->click();
        else
            QTest::keyClick(modal, Qt::Key_Escape);
    });
    poll.start();
    trigger();
    poll.stop();
    return seen;
}

QString screenshot(QWidget* widget, const QString& name)
{
    const QString dir = QStringLiteral(MORVELA_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    return widget->grab().save(path, "PNG") ? path : QString();
}

} // namespace guitest
