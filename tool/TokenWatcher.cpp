/*
 * Runs a polling loop in its own thread. Every 200 ms it lists the PC/SC readers, asks each for
 * its state, and compares the readers that have an ATR with the names it already reported,
 * emitting tokenRemoved and tokenAdded for the difference. The context is established on demand
 * and dropped when the service goes away, and then every known reader is reported removed. stop()
 * sets a flag under the mutex and wakes pause(), so the loop ends after the current poll and
 * releases the context.
 */
#include "TokenWatcher.h"

#include <QMutexLocker>

#include <vector>

namespace {

constexpr unsigned long pollIntervalMs = 200;
constexpr DWORD statusTimeoutMs = 2000;

bool serviceGone(LONG rv)
{
    // Only these codes drop the context; any other error skips the report, and known stays as it
    // was until a later poll.
    return rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED || rv == SCARD_E_INVALID_HANDLE;
}

} // namespace

TokenWatcher::TokenWatcher(QObject* parent)
    : QThread(parent)
{
}

TokenWatcher::~TokenWatcher()
{
    stop();
}

void TokenWatcher::stop()
{
    {
        QMutexLocker lock(&stopMutex);
        stopping = true;
        stopCondition.wakeAll();
    }
    // The mutex is released first, because pause() must take it to see the flag before run() can
    // return.
    wait();
}

bool TokenWatcher::pause()
{
    QMutexLocker lock(&stopMutex);
    // The flag is tested under the mutex before sleeping, so a stop() that comes between polls is
    // never missed.
    if (!stopping)
        stopCondition.wait(&stopMutex, pollIntervalMs);
    return !stopping;
}

void TokenWatcher::run()
{
    do {
        if (!hasContext)
            hasContext = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) == SCARD_S_SUCCESS;
        if (!hasContext)
            continue;

        QStringList present;
        const LONG rv = readPresent(present);
        if (rv == SCARD_S_SUCCESS) {
            report(present);
        } else if (serviceGone(rv)) {
            // A restarted service never answers an old context again; the
            // cards it knew are gone with it.
            releaseContext();
            report(QStringList());
        }
    } while (pause());
    releaseContext();
}

LONG TokenWatcher::readPresent(QStringList& present)
{
    std::vector<char> names;
    LONG rv;
    // The list can grow between asking for its length and reading it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD length = 0;
        rv = SCardListReaders(context, nullptr, nullptr, &length);
        if (rv == SCARD_S_SUCCESS) {
            // The extra zero byte keeps the name scan below inside the buffer.
            names.assign(length + 1, '\0');
            rv = SCardListReaders(context, nullptr, names.data(), &length);
        }
        // After three short buffers rv stays INSUFFICIENT_BUFFER and is returned like any other
        // error.
        if (rv != SCARD_E_INSUFFICIENT_BUFFER)
            break;
    }
    // No readers is an empty, successful result, so every known name is then reported removed.
    if (rv == SCARD_E_NO_READERS_AVAILABLE)
        return SCARD_S_SUCCESS;
    if (rv != SCARD_S_SUCCESS)
        return rv;

    std::vector<SCARD_READERSTATE> states;
    // The buffer holds names that each end in a zero byte, and an empty name closes the list.
    for (const char* name = names.data(); *name; name += qstrlen(name) + 1) {
        SCARD_READERSTATE state{};
        state.szReader = name;
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        states.push_back(state);
    }
    if (states.empty())
        return SCARD_S_SUCCESS;

    // Every current state is UNAWARE, so the call returns at once; the
    // time-out only keeps a stuck service from blocking stop().
    rv = SCardGetStatusChange(context, statusTimeoutMs, states.data(), static_cast<DWORD>(states.size()));
    if (rv != SCARD_S_SUCCESS)
        return rv;
    for (const SCARD_READERSTATE& state : states) {
        if (state.cbAtr != 0)
            present.append(QString::fromUtf8(state.szReader));
    }
    return SCARD_S_SUCCESS;
}

void TokenWatcher::report(const QStringList& present)
{
    // Removals are emitted before additions, and a name that is both known and present emits
    // nothing.
    for (int i = 0; i < known.size();) {
        if (present.contains(known.at(i))) {
            ++i;
            continue;
        }
        const QString name = known.takeAt(i);
        emit tokenRemoved(name);
    }
    for (const QString& name : present) {
        if (!known.contains(name)) {
            known.append(name);
            emit tokenAdded(name);
        }
    }
}

void TokenWatcher::releaseContext()
{
    if (hasContext)
        SCardReleaseContext(context);
    hasContext = false;
}
