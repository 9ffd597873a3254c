#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

#include <winscard.h>

// Polls PC/SC and reports, by reader name, each reader that gained or lost a
// card. Runs in its own thread; never talks to a card.
class TokenWatcher : public QThread
{
    Q_OBJECT

public:
    explicit TokenWatcher(QObject* parent = nullptr);
    ~TokenWatcher() override;

    // Ends the thread and waits for it; safe to call more than once.
    void stop();

signals:
    void tokenAdded(QString readerName);
    void tokenRemoved(QString readerName);

protected:
    void run() override;

private:
    // Fills `present` with the readers that report an ATR, in reader-list order.
    LONG readPresent(QStringList& present);
    void report(const QStringList& present);
    void releaseContext();
    // Sleeps one poll interval; false once stop() was called.
    bool pause();

    QStringList known;
    SCARDCONTEXT context = 0;
    bool hasContext = false;

    QMutex stopMutex;
    QWaitCondition stopCondition;
    bool stopping = false;
};
