// OrisonaDesk's entry point: builds the app's services once and runs the terminal front end
// until the tray popover takes its place.
#include "appenvironment.h"
#include "consolechat.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("OrisonaDesk"));
    QCoreApplication::setApplicationName(QStringLiteral("OrisonaDesk"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORISONA_VERSION));
    if (app.arguments().contains(QStringLiteral("--version"))) {
        std::printf("OrisonaDesk %s\n", ORISONA_VERSION);
        return 0;
    }

    AppEnvironment environment;
    ConsoleChat console(environment);
    console.start();
    return app.exec();
}
