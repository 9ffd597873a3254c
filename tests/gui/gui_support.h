#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <functional>

class QAbstractButton;

namespace guitest {

// The configuration directory of this test process (XDG_CONFIG_HOME), private to it.
QString configHome();
// The program's settings file inside configHome().
QString settingsFile();
// Removes the settings file so the next window starts as on a first run.
void forgetSettings();

// Processes events until `done` holds or the deadline passes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(5));

// What a modal window showed before it was answered.
struct ModalSeen
{
    bool shown = false;
    QString className;
    QString title;
    QString text;          // a message box's text, or the texts of a dialog's labels
    QStringList buttons;   // button texts in the order the window holds them
    Qt::WindowFlags flags;
    QString screenshot;    // set when a screenshot was requested and written
};

// Runs `trigger` (which opens a modal window and returns once it is closed);
// when the modal window appears, records it and presses the button whose
// text is `button` (empty: close the window with Escape).
ModalSeen answerModal(const std::function<void()>& trigger, const QString& button,
                      const QString& screenshotPath = QString());

// Writes a PNG of the widget to `path` inside the build tree's screenshot folder.
QString screenshot(QWidget* widget, const QString& name);

} // namespace guitest
