#pragma once

#include <QByteArray>
#include <QString>

// Overwrites a byte string that held a key, a PIN or a password encoding and
// empties it. The bytes are detached first so a shared copy is not left
// behind unwiped by copy-on-write.
void wipeBytes(QByteArray &bytes);
void wipeString(QString &text);

// Wipes the byte string when the scope is left, on every way out.
class WipeOnExit
{
public:
    explicit WipeOnExit(QByteArray &bytes) : m_bytes(bytes) {}
    ~WipeOnExit() { wipeBytes(m_bytes); }
    WipeOnExit(const WipeOnExit &) = delete;
    WipeOnExit &operator=(const WipeOnExit &) = delete;

private:
    QByteArray &m_bytes;
};
