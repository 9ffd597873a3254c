#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <ostream>
#include <functional>
#include <vector>

class QAbstractButton;
class QTableWidget;

// Readable texts in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace guitest {

// The configuration directory of this test process (XDG_CONFIG_HOME), private to it.
QString configHome();
// The program's settings file inside configHome().
QString settingsFile();
// Removes the settings file so the next window starts as on a first run.
void forgetSettings();

// Each row name (column 0) of a shown table is drawn whole: its cell lies in
// the viewport and leaves room for the item's text margins and the text.
void expectNamesShowWhole(const QTableWidget* table);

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

// How to answer one modal window: press the button with this text (empty:
// close the window with Escape), after running `before` while it is open.
struct Answer
{
    QString button;
    QString screenshotName;
    std::function<void()> before;
};

// Runs `trigger`, which may open modal windows one after another and returns
// once the last is closed; answers them in order and records what each
// showed. Windows beyond the answers given are recorded and closed with
// Escape, so a test sees an unexpected box instead of hanging.
std::vector<ModalSeen> answerModals(const std::function<void()>& trigger, const std::vector<Answer>& answers);

// The same for exactly one expected modal window.
ModalSeen answerModal(const std::function<void()>& trigger, const QString& button,
                      const QString& screenshotName = QString());

// Closes modal windows that appear while no answerModals() runs, so that an
// unexpected message box fails the test instead of hanging it.
class UnexpectedModals
{
public:
    UnexpectedModals();
    ~UnexpectedModals();
    // The texts of the windows closed so far.
    QStringList seen() const;

private:
    struct Watch;
    Watch* watch;
};

// Writes a PNG of the widget to `path` inside the build tree's screenshot folder.
QString screenshot(QWidget* widget, const QString& name);

} // namespace guitest
