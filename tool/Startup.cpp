/*
 * Sets the widget style, the names the settings store uses and the window icon, once at start-up.
 */
#include "Startup.h"

#include <QApplication>
#include <QIcon>

void applyStartupSettings()
{
    QApplication::setStyle(QStringLiteral("Windows"));
    QCoreApplication::setOrganizationName(QStringLiteral("Zelt"));
    QCoreApplication::setApplicationName(QStringLiteral("Morvela ZUL"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/Images/icon.png")));
}
