#include <QApplication>

#include <fcntl.h>
#include <unistd.h>

#include "Startup.h"
#include "VikartProperties.h"

namespace {

// The program writes no diagnostics. Descriptor 2 stays open on /dev/null so
// that the next file or socket cannot take its number and receive library
// warnings.
void silenceStandardError()
{
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        return;
    ::dup2(null, STDERR_FILENO);
    if (null != STDERR_FILENO)
        ::close(null);
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    applyStartupSettings();
    silenceStandardError();

    auto* window = new VikartProperties;
    window->show();
    app.exec();
    // Ends the watcher thread before the application object goes away.
    delete window;
    return 0;
}
