/*
 * Declares the main window, which owns the token registry and its watcher, the translator and the
 * generated forms of the main and about dialogs. Slots named on_<object>_<signal> follow the
 * pattern Qt uses to connect slots by object name, so renaming a widget or member can break its
 * connection without any compile error.
 */
#pragma once

#include <QMainWindow>
#include <QString>
#include <QTranslator>

#include "TokenContainer.h"
#include "TokenWatcher.h"
#include "ui_VikartPropertyClass.h"
#include "ui_aboutDialog.h"

// Forward declarations suffice because only pointers of these types appear here.
class QDialog;
class QListWidgetItem;

// The program's one window: the token list, the property table and the
// password and initialization pages.
class VikartProperties : public QMainWindow
{
    Q_OBJECT

public:
    explicit VikartProperties(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~VikartProperties() override;

    // The rule every new user password must satisfy.
    static bool checkPasswordRules(const QString& password);

private slots:
    void on_tokenContainer_signalTokenAdded(QString readerName);
    void on_tokenContainer_signalTokenRemoved(QString readerName);
    void on_initializeButton_clicked();
    void on_initializeOKButton_clicked();
    void on_pinButton_clicked();
    void on_pinOKButton_clicked();
    void on_statusButton_clicked();
    void on_tokenList_itemSelectionChanged();
    void on_statusRefreshButton_clicked();
    void on_copyToClipboardButton_clicked();
    void on_actionExit_triggered(bool checked = false);
    void on_actionEnglish_triggered(bool checked = false);
    void on_actionRussian_triggered(bool checked = false);
    void on_actionAbout_triggered(bool checked = false);
    void on_tokenContainer_ErrorOccured(QString reason, QString extendedReason);

private:
    void chooseLanguage(QString& tag);
    void retranslateForms();
    void setLanguageChecked(bool english);
    QString selectedReader() const;
    // The registry's identity of the selected entry's token, 0 when none.
    quint64 selectedEntry() const;
    QListWidgetItem* itemOfEntry(const QString& readerName, quint64 entry) const;
    void showMessage(const QString& text);
    void showPasswordRules();

    // Members are constructed in declaration order and destroyed in reverse, so tokenWatcher is
    // built after tokenContainer and destroyed before it; reordering these changes that lifetime.
    TokenContainer tokenContainer;
    TokenWatcher tokenWatcher;
    QTranslator translator;
    QDialog* aboutDialog;
    Ui::aboutDialog aboutUi;
    Ui::VikartPropertyClass ui;
};
