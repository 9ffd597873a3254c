#pragma once

#include <QString>

// The program's one failure type: thrown by value, caught by the token
// registry, shown to the user in a message box.
class Exception
{
public:
    explicit Exception(const QString &reason, const QString &extendedReason = QString())
        : reason(reason), extendedReason(extendedReason)
    {
    }

    QString reason;
    QString extendedReason;
};
