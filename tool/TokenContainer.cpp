/*
 * Keeps one Token per reader name: each is created when the watcher reports a card, deleted when
 * it reports removal, and tagged with a fresh non-zero number from lastEntry. The operation slots
 * reach a reader's tokens through forEachToken, which turns the first Exception into one
 * ErrorOccured signal and FALSE. Initialize, checkInitialize and changeUserPIN report a reader
 * without a token through reportMissing; getInfo returns TRUE for it and says nothing. Each
 * token's progress signals are passed on unchanged.
 */
#include "TokenContainer.h"

#include "exception.h"
#include "token.h"

#include <QCoreApplication>

namespace {
constexpr qint32 kTrue = 1;
constexpr qint32 kFalse = 0;
} // namespace

TokenContainer::TokenContainer(QObject* parent)
    : QObject(parent)
{
}

TokenContainer::~TokenContainer() = default;

// Returns TRUE even when the Token constructor throws; then nothing is appended and nothing
// connected, so the reader stays without a token.
qint32 TokenContainer::TokenAdded(QString ReaderName)
{
    try {
        auto* token = new Token(ReaderName, this);
        // The pre-increment makes the first number 1, so 0 can stand for no token in entryOf and
        // requireEntry.
        tokens.append({ReaderName, token, ++lastEntry});
        connect(token, &Token::resetProgress, this, &TokenContainer::on_resetProgress);
        connect(token, &Token::setProgressBoundaries, this, &TokenContainer::on_setProgressBoundaries);
        connect(token, &Token::setProgress, this, &TokenContainer::on_setProgress);
        emit signalTokenAdded(ReaderName);
    } catch (const Exception& e) {
        // A card without a known applet is not ours: ignore it silently.
        if (e.reason != tr("Апплет не найден."))
            emit ErrorOccured(e.reason, e.extendedReason);
    }
    return kTrue;
}

qint32 TokenContainer::TokenRemoved(QString ReaderName)
{
    // Removes every entry with this name and emits signalTokenRemoved once for each; i stays put
    // after takeAt because the next entry moves into slot i. A name with no entry emits nothing.
    for (int i = 0; i < tokens.size();) {
        if (tokens.at(i).readerName != ReaderName) {
            ++i;
            continue;
        }
        delete tokens.takeAt(i).token;
        emit signalTokenRemoved(ReaderName);
    }
    return kTrue;
}

template <typename Operation>
qint32 TokenContainer::forEachToken(const QString& readerName, bool& found, Operation operation)
{
    found = false;
    for (int i = 0; i < tokens.size(); ++i) {
        if (tokens.at(i).readerName != readerName)
            continue;
        // Set before the operation runs, so a throwing operation still counts as found and the
        // caller returns FALSE instead of reporting a missing token.
        found = true;
        try {
            operation(*tokens.at(i).token);
        } catch (const Exception& e) {
            // The message box opened for this signal may change the list.
            emit ErrorOccured(e.reason, e.extendedReason);
            return kFalse;
        }
    }
    return kTrue;
}

qint32 TokenContainer::reportMissing()
{
    emit ErrorOccured(QCoreApplication::translate("SCCommunicator", "Ошибка при подключении к изделию."), QString());
    return kFalse;
}

quint64 TokenContainer::entryOf(const QString& readerName) const
{
    // The first entry with the name wins.
    for (const Entry& e : tokens)
        if (e.readerName == readerName)
            return e.entry;
    return 0;
}

qint32 TokenContainer::requireEntry(const QString& readerName, quint64 entry)
{
    // Entry 0 never matches because numbers start at 1; e.g. an item that recorded 3 while the
    // reader now holds 4 after a swap gives FALSE and the connection error.
    if (entry != 0 && entryOf(readerName) == entry)
        return kTrue;
    return reportMissing();
}

qint32 TokenContainer::checkInitialize(QString readerName, QString userPin)
{
    bool found;
    const qint32 result = forEachToken(readerName, found, [&](Token& token) { token.checkInitialize(userPin); });
    // A reader without a token gets the connection error instead of the TRUE that forEachToken
    // returns when nothing matched.
    return found ? result : reportMissing();
}

qint32 TokenContainer::Initialize(QString readerName, QByteArray label, QString userPin)
{
    bool found;
    const qint32 result = forEachToken(readerName, found, [&](Token& token) { token.Initialize(label, userPin); });
    return found ? result : reportMissing();
}

qint32 TokenContainer::getInfo(QString readerName, QString& cardModel, quint32* totalMemory, quint32* freeMemory,
                               QString& tokenID, QString& manufacturingDate, quint16* casing, QString& productName,
                               QByteArray& label, quint16* filesAmount)
{
    bool found;
    // No found check: for a reader without a token this returns TRUE and leaves every output as it
    // was.
    return forEachToken(readerName, found, [&](Token& token) {
        token.getInfo(cardModel, totalMemory, freeMemory, tokenID, manufacturingDate, casing, productName, label,
                      filesAmount);
    });
}

qint32 TokenContainer::changeUserPIN(QString readerName, QString& oldPIN, QString& newPIN)
{
    bool found;
    const qint32 result = forEachToken(readerName, found, [&](Token& token) { token.changeUserPIN(oldPIN, newPIN); });
    return found ? result : reportMissing();
}

void TokenContainer::on_resetProgress()
{
    // Forwarded so that the window connects once to the registry, not to each token.
    emit resetProgress();
}

void TokenContainer::on_setProgressBoundaries(int min, int max)
{
    emit setProgressBoundaries(min, max);
}

void TokenContainer::on_setProgress(int progress)
{
    emit setProgress(progress);
}
