#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class Token;

// One Token per reader that holds a card with a known applet, keyed by the
// reader name. Turns every failure of a token into one ErrorOccured signal.
//
// The slot results are pcsc-lite's BOOL (1 true, 0 false) and the numbers its
// DWORD and WORD, fixed at 32 and 16 bits.
class TokenContainer : public QObject
{
    Q_OBJECT

public:
    explicit TokenContainer(QObject* parent = nullptr);
    ~TokenContainer() override;

signals:
    void signalTokenAdded(QString ReaderName);
    void signalTokenRemoved(QString ReaderName);
    void ErrorOccured(QString reason, QString extendedReason);
    void resetProgress();
    void setProgressBoundaries(int min, int max);
    void setProgress(int progress);

public slots:
    qint32 TokenAdded(QString ReaderName);
    qint32 TokenRemoved(QString ReaderName);
    qint32 Initialize(QString readerName, QByteArray label, QString userPin);
    qint32 getInfo(QString readerName, QString& cardModel, quint32* totalMemory, quint32* freeMemory,
                   QString& tokenID, QString& manufacturingDate, quint16* casing, QString& productName,
                   QByteArray& label, quint16* filesAmount);
    qint32 changeUserPIN(QString readerName, QString& oldPIN, QString& newPIN);

public:
    // The identity of the token that now stands for the reader, 0 when none:
    // every token gets its own number, so a token swapped in under the same
    // reader name is told from the one that left.
    quint64 entryOf(const QString& readerName) const;
    // TRUE when `entry` still stands for the reader; otherwise the vanished
    // token is reported with ErrorOccured and the result is FALSE.
    qint32 requireEntry(const QString& readerName, quint64 entry);
    // The checks an initialization makes before it sends anything (the
    // administrator secret, the password's length); FALSE after ErrorOccured.
    qint32 checkInitialize(QString readerName, QString userPin);

private slots:
    void on_resetProgress();
    void on_setProgressBoundaries(int min, int max);
    void on_setProgress(int progress);

private:
    struct Entry
    {
        QString readerName;
        Token* token;
        quint64 entry;
    };

    // Runs `operation` on the tokens of the reader; false after the first failure.
    template <typename Operation>
    qint32 forEachToken(const QString& readerName, bool& found, Operation operation);
    // A write on a reader whose token has gone must not look like success.
    qint32 reportMissing();

    QList<Entry> tokens;
    quint64 lastEntry = 0;
};
