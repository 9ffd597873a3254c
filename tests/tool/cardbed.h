#pragma once
// The program's tests talk to simulated cards through a real pcscd with the
// virtual reader: one pcscd per test binary, one reader slot.

#include "sim/Tokens.h"

#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <ostream>
#include <memory>

// Readable texts in failure messages.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace bed {

// The program's text for an exchange that failed: a vanished card, or an
// answer without its status word.
inline const QString kExchangeError = QStringLiteral("Ошибка при взаимодействии с изделием.");

// A card refusing one command with a status word, and the text the program
// then shows.
struct Refusal
{
    const char *name;
    sim::CommandMatch match;
    uint16_t sw;
    QString text;
};

// The reader's PC/SC name, a Morvela reader.
QString reader();

// Plugs the card into the reader and waits until PC/SC reports it present.
void insert(std::shared_ptr<sim::Card> card);
// Unplugs it and waits until the reader is reported empty.
void remove();

// An administrator secrets file of the test's own, in force while it lives.
class AdminConf
{
public:
    // Both of the simulator's secrets.
    AdminConf();
    explicit AdminConf(const QByteArray &content);
    ~AdminConf();

private:
    void write(const QByteArray &content);
    QTemporaryDir m_dir;
};

} // namespace bed

namespace bed {

// Whether another PC/SC client can begin a transaction on the reader within
// a deadline, i.e. nobody left one open. When not, `releaseHolder` must end
// the holder (e.g. delete the token) so the waiting client can finish.
bool transactionFree(const std::function<void()> &releaseHolder);

} // namespace bed
