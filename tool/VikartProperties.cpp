#include "VikartProperties.h"

#include <QApplication>
#include <QByteArray>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListWidgetItem>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStyle>
#include <QTableWidgetItem>
#include <QTextCodec>
#include <QVBoxLayout>

#include <cstdlib>

#include "TokenListItem.h"

namespace {

const char languageKey[] = "Language";
const char catalogPrefix[] = ":/morvelaproperties_";
const char englishCatalog[] = ":/morvelaproperties_en";

constexpr Qt::WindowFlags fixedDialogFlags = Qt::WindowTitleHint | Qt::WindowSystemMenuHint;

// Besides the reader name (the user role), a list entry keeps the registry's
// identity of the token it was made for.
constexpr int entryRole = Qt::UserRole + 1;

bool showsFileCount(const QString& readerName)
{
    return readerName.startsWith(QLatin1String("Zelt ZAO Morvela Pica"))
        || readerName.startsWith(QLatin1String("Zelt ZAO Morvela MX 0"));
}

QString iconOf(const QString& readerName, const QString& cardModel)
{
    if (readerName.startsWith(QLatin1String("Zelt Morvela")))
        return cardModel.startsWith(QLatin1String("MV1")) ? QStringLiteral(":/Images/MorvelaLilIcon.png")
                                                          : QStringLiteral(":/Images/MorvelaGRIcon.png");
    if (readerName.startsWith(QLatin1String("Quorrin Token MV")) || readerName.startsWith(QLatin1String("Pym ifdh")))
        return QStringLiteral(":/Images/TokenIcon.png");
    if (showsFileCount(readerName))
        return QStringLiteral(":/Images/Morvela_Pica.png");
    return QStringLiteral(":/Images/SmartCardIcon.png");
}

QTextCodec* cp1251()
{
    return QTextCodec::codecForName("CP1251");
}

// What getInfo reads; every field starts empty or 0 before each read.
struct TokenInfo
{
    QString cardModel;
    quint32 totalMemory = 0;
    quint32 freeMemory = 0;
    QString tokenID;
    QString manufacturingDate;
    quint16 casing = 0;
    QString productName;
    QByteArray label;
    quint16 filesAmount = 0;
};

// Polishes a widget and everything in it again with the style sheets that
// apply now.
void repolish(QWidget* widget)
{
    QList<QWidget*> widgets = widget->findChildren<QWidget*>();
    widgets.prepend(widget);
    for (QWidget* w : widgets) {
        w->style()->unpolish(w);
        w->style()->polish(w);
    }
}

} // namespace

VikartProperties::VikartProperties(QWidget* parent, Qt::WindowFlags flags)
    : QMainWindow(parent, flags)
{
    QString tag;
    chooseLanguage(tag);

    const QSize desktop = QGuiApplication::primaryScreen()->virtualSize();
    move((desktop.width() - width()) / 2, (desktop.height() - height()) / 2);

    connect(&tokenWatcher, &TokenWatcher::tokenAdded, &tokenContainer, &TokenContainer::TokenAdded);
    connect(&tokenWatcher, &TokenWatcher::tokenRemoved, &tokenContainer, &TokenContainer::TokenRemoved);
    // The registry's signals reach the on_tokenContainer_ slots through the
    // form's connection by name, which finds the registry as a named child of
    // the window (connected by hand as well, each slot would run twice). The
    // member is destroyed before the window's children are, so it leaves the
    // window first and is never deleted by it.
    tokenContainer.setObjectName(QStringLiteral("tokenContainer"));
    tokenContainer.setParent(this);

    aboutDialog = new QDialog(this, fixedDialogFlags);
    aboutUi.setupUi(aboutDialog);
    ui.setupUi(this);
    // Adding the first page to the stacked widget shows it, so that page is
    // polished before the form's style sheets are set. A sheet set on the
    // still unpolished stacked widget repolishes nothing, and the polish at
    // show skips the page polished already: it would keep the window's white
    // until a language switch. The other pages are first polished when shown.
    repolish(ui.mainStackedWidget->widget(0));

    setLanguageChecked(tag == QLatin1String("En"));

    ui.statusTable->verticalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    ui.statusTable->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);

    for (int page = 0; page < 3; ++page)
        ui.mainStackedWidget->widget(page)->setEnabled(false);

    tokenWatcher.start(QThread::InheritPriority);
}

VikartProperties::~VikartProperties()
{
    // Stop the watcher before the registry its reports go to is destroyed.
    tokenWatcher.stop();
}

void VikartProperties::chooseLanguage(QString& tag)
{
    tag = QStringLiteral("Ru");
    QSettings settings;
    QString language;
    if (settings.contains(languageKey)) {
        language = settings.value(languageKey).toString();
        if (language == QLatin1String("en_EN"))
            tag = QStringLiteral("En");
    } else {
        language = QLocale::system().name();
        if (language.startsWith(QLatin1String("en")))
            tag = QStringLiteral("En");
    }
    // A code without a catalog leaves the translator empty: Russian.
    translator.load(QLatin1String(catalogPrefix) + language);
    QCoreApplication::installTranslator(&translator);
}

void VikartProperties::retranslateForms()
{
    ui.retranslateUi(this);
    aboutUi.retranslateUi(aboutDialog);
}

void VikartProperties::setLanguageChecked(bool english)
{
    ui.actionEnglish->setChecked(english);
    ui.actionRussian->setChecked(!english);
}

QString VikartProperties::selectedReader() const
{
    const QList<QListWidgetItem*> selected = ui.tokenList->selectedItems();
    return selected.isEmpty() ? QString() : selected.first()->data(Qt::UserRole).toString();
}

quint64 VikartProperties::selectedEntry() const
{
    const QList<QListWidgetItem*> selected = ui.tokenList->selectedItems();
    return selected.isEmpty() ? 0 : selected.first()->data(entryRole).toULongLong();
}

QListWidgetItem* VikartProperties::itemOfEntry(const QString& readerName, quint64 entry) const
{
    for (int row = 0; row < ui.tokenList->count(); ++row) {
        QListWidgetItem* item = ui.tokenList->item(row);
        if (item->data(Qt::UserRole).toString() == readerName && item->data(entryRole).toULongLong() == entry)
            return item;
    }
    return nullptr;
}

void VikartProperties::showMessage(const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, tr("Morvela ZUL"), text, QMessageBox::Ok, this);
    box.exec();
}

void VikartProperties::on_tokenContainer_signalTokenAdded(QString readerName)
{
    const quint64 entry = tokenContainer.entryOf(readerName);
    TokenInfo info;
    tokenContainer.getInfo(readerName, info.cardModel, &info.totalMemory, &info.freeMemory, info.tokenID,
                           info.manufacturingDate, &info.casing, info.productName, info.label, &info.filesAmount);
    // A failed read shows its error in a box whose event loop may have seen
    // the token leave (and another arrive): list only a token still there.
    if (entry == 0 || tokenContainer.entryOf(readerName) != entry)
        return;

    const QIcon icon(iconOf(readerName, info.cardModel));
    const QString label = cp1251()->toUnicode(info.label.trimmed());

    auto* item = new QListWidgetItem;
    item->setData(Qt::UserRole, readerName);
    item->setData(entryRole, entry);
    auto* widget = new TokenListItem(icon, label, info.tokenID.toUpper());
    item->setSizeHint(widget->sizeHint());
    ui.tokenList->addItem(item);
    ui.tokenList->setItemWidget(item, widget);

    if (ui.tokenList->count() == 1)
        ui.tokenList->setCurrentItem(item);
}

void VikartProperties::on_tokenContainer_signalTokenRemoved(QString readerName)
{
    for (int row = 0; row < ui.tokenList->count();) {
        if (ui.tokenList->item(row)->data(Qt::UserRole).toString() != readerName) {
            ++row;
            continue;
        }
        // Unselect first: the list would otherwise select a neighbour and
        // read its token although no entry was chosen.
        if (ui.tokenList->item(row)->isSelected())
            ui.tokenList->selectionModel()->clear();
        // Deleting the item also deletes its widget.
        delete ui.tokenList->takeItem(row);
    }
}

void VikartProperties::on_tokenList_itemSelectionChanged()
{
    QTableWidget* table = ui.statusTable;
    const QString readerName = selectedReader();
    const bool selected = !ui.tokenList->selectedItems().isEmpty();
    for (int page = 0; page < 3; ++page)
        ui.mainStackedWidget->widget(page)->setEnabled(selected);
    if (!selected) {
        for (int row = 0; row < 4; ++row)
            table->setItem(row, 1, new QTableWidgetItem(QString()));
        return;
    }

    const quint64 entry = selectedEntry();
    TokenInfo info;
    tokenContainer.getInfo(readerName, info.cardModel, &info.totalMemory, &info.freeMemory, info.tokenID,
                           info.manufacturingDate, &info.casing, info.productName, info.label, &info.filesAmount);
    // After an error box the token may be gone; the slots that ran inside it
    // have shown what is there now.
    if (selectedReader() != readerName || selectedEntry() != entry || tokenContainer.entryOf(readerName) != entry)
        return;

    table->setItem(0, 1, new QTableWidgetItem(info.tokenID.toUpper()));
    table->setItem(1, 1, new QTableWidgetItem(info.productName));
    table->setItem(2, 1, new QTableWidgetItem(info.freeMemory == 0x7FFF
                                                  ? tr("Более 32КБ")
                                                  : QString::number(info.freeMemory) + tr(" Байт")));
    if (showsFileCount(readerName)) {
        table->setItem(3, 0, new QTableWidgetItem(tr("Количество файлов")));
        table->setItem(3, 1, new QTableWidgetItem(QString::number(info.filesAmount)));
    } else {
        table->setItem(3, 0, new QTableWidgetItem(tr("Дата производства")));
        table->setItem(3, 1, new QTableWidgetItem(info.manufacturingDate));
    }
}

void VikartProperties::on_statusRefreshButton_clicked()
{
    on_tokenList_itemSelectionChanged();
}

void VikartProperties::on_statusButton_clicked()
{
    if (ui.mainStackedWidget->currentIndex() != 0)
        on_tokenList_itemSelectionChanged();
    ui.mainStackedWidget->setCurrentIndex(0);
}

void VikartProperties::on_copyToClipboardButton_clicked()
{
    QString text;
    const QTableWidget* table = ui.statusTable;
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem* name = table->item(row, 0);
        const QTableWidgetItem* value = table->item(row, 1);
        text += (name ? name->text() : QString()) + QLatin1String(": ") + (value ? value->text() : QString())
            + QLatin1Char('\n');
    }
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

void VikartProperties::on_tokenContainer_ErrorOccured(QString reason, QString extendedReason)
{
    showMessage(extendedReason.isEmpty() ? reason : extendedReason);
}

void VikartProperties::on_pinButton_clicked()
{
    ui.pinOldPin->setText(QString());
    ui.pinNewPin->setText(QString());
    ui.pinNewPinRepeat->setText(QString());
    ui.mainStackedWidget->setCurrentIndex(1);
}

void VikartProperties::on_initializeButton_clicked()
{
    ui.initializeLabel->setText(QString());
    ui.initializeNewUserPin->setText(QString());
    ui.initializeNewUserPinRepeat->setText(QString());
    ui.mainStackedWidget->setCurrentIndex(2);
}

bool VikartProperties::checkPasswordRules(const QString& password)
{
    static const QString special = QStringLiteral("!@#$%^&*()_+-=!\"№;%:?*()_+-=//[]{};'\\:\"|,./<>?|");
    auto inRange = [](QChar c, char16_t first, char16_t last) { return c.unicode() >= first && c.unicode() <= last; };

    if (password.size() <= 5)
        return false;
    bool lower = false;
    bool upper = false;
    bool digitOrSpecial = false;
    for (const QChar c : password) {
        lower = lower || inRange(c, u'a', u'z') || inRange(c, u'а', u'я');
        upper = upper || inRange(c, u'A', u'Z') || inRange(c, u'А', u'Я');
        digitOrSpecial = digitOrSpecial || inRange(c, u'0', u'9') || special.contains(c);
    }
    return lower && upper && digitOrSpecial;
}

void VikartProperties::showPasswordRules()
{
    QDialog dialog(this, fixedDialogFlags);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(tr("Пароль должен удовлетворять следующим требованиям:\n"
                                    "\n"
                                    "1. длина не менее 6 символов;\n"
                                    "2. обязательно наличие хотя бы одной строчной буквы (русской или английской);\n"
                                    "3. обязательно наличие хотя бы одной прописной буквы (русской или английской);\n"
                                    "4. обязательно наличие хотя бы одной цифры, либо символа, не принадлежащего к "
                                    "алфавитно-цифровому набору.\n"
                                    "\n"
                                    "Пример: Tosku5."),
                                 &dialog));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, Qt::Horizontal, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    dialog.exec();
}

void VikartProperties::on_pinOKButton_clicked()
{
    const QString readerName = selectedReader();
    if (ui.tokenList->selectedItems().isEmpty())
        return;
    const quint64 entry = selectedEntry();
    QString oldPin = ui.pinOldPin->text();
    QString newPin = ui.pinNewPin->text();
    const QString repeat = ui.pinNewPinRepeat->text();
    if (newPin != repeat) {
        showMessage(tr("Введенные значения паролей не совпадают."));
        return;
    }
    if (!checkPasswordRules(newPin)) {
        showPasswordRules();
        return;
    }
    // The password goes to the token the user chose, never to another one
    // that took its reader name.
    if (!tokenContainer.requireEntry(readerName, entry))
        return;
    if (tokenContainer.changeUserPIN(readerName, oldPin, newPin))
        showMessage(tr("Смена пароля пользователя прошла успешно."));
}

void VikartProperties::on_initializeOKButton_clicked()
{
    if (ui.tokenList->selectedItems().isEmpty())
        return;
    const QString readerName = selectedReader();
    const quint64 entry = selectedEntry();
    const QString labelText = ui.initializeLabel->text();
    const QByteArray label = cp1251()->fromUnicode(labelText).left(32);
    const QString pin = ui.initializeNewUserPin->text();
    if (pin != ui.initializeNewUserPinRepeat->text()) {
        showMessage(tr("Введенные значения паролей не совпадают."));
        return;
    }
    if (!checkPasswordRules(pin)) {
        showPasswordRules();
        return;
    }
    // What would stop the run before the card is a reason not to warn.
    if (!tokenContainer.requireEntry(readerName, entry) || !tokenContainer.checkInitialize(readerName, pin))
        return;

    QMessageBox warning(QMessageBox::Information, tr("Morvela ZUL"),
                        tr("Внимание! В процессе инициализации все данные из памяти электронного ключа будут удалены."),
                        QMessageBox::NoButton, this);
    QPushButton* proceed = warning.addButton(tr("Продолжить"), QMessageBox::YesRole);
    warning.addButton(tr("Отмена"), QMessageBox::NoRole);
    warning.exec();
    if (warning.clickedButton() != proceed)
        return;
    // The warning's event loop may have seen the token leave and another
    // take its reader name: that one is not erased.
    if (!tokenContainer.requireEntry(readerName, entry))
        return;

    ui.centralWidget->setEnabled(false);
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    qint32 done = tokenContainer.requireEntry(readerName, entry);
    if (done)
        done = tokenContainer.Initialize(readerName, label, pin);
    ui.centralWidget->setEnabled(true);
    if (!done)
        return;

    showMessage(tr("Инициализация завершена успешно."));
    // The list may have changed while the card was busy or the box was open.
    if (QListWidgetItem* item = itemOfEntry(readerName, entry)) {
        if (auto* widget = static_cast<TokenListItem*>(ui.tokenList->itemWidget(item)))
            widget->setLabel(labelText);
    }
}

void VikartProperties::on_actionExit_triggered(bool)
{
    std::_Exit(0);
}

void VikartProperties::on_actionEnglish_triggered(bool)
{
    // Installing twice would stack the same translator and outlive one removal.
    QCoreApplication::removeTranslator(&translator);
    translator.load(QLatin1String(englishCatalog));
    QCoreApplication::installTranslator(&translator);
    retranslateForms();
    on_statusRefreshButton_clicked();
    QSettings().setValue(languageKey, QStringLiteral("en_EN"));
    setLanguageChecked(true);
}

void VikartProperties::on_actionRussian_triggered(bool)
{
    QCoreApplication::removeTranslator(&translator);
    retranslateForms();
    on_statusRefreshButton_clicked();
    QSettings().setValue(languageKey, QStringLiteral("ru_RU"));
    setLanguageChecked(false);
}

void VikartProperties::on_actionAbout_triggered(bool)
{
    aboutDialog->exec();
}
