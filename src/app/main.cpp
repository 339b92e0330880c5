// OrisonaDesk's entry point: builds the app's services once and runs the terminal front end
// until the tray popover takes its place.
#include "appenvironment.h"
#include "consolechat.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("OrisonaDesk"));
    QCoreApplication::setApplicationName(QStringLiteral("OrisonaDesk"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORISONA_VERSION));

    // --scripted-engine: canned replies instead of the local model (no download, no model).
    const bool scripted = QCoreApplication::arguments().contains(QStringLiteral("--scripted-engine"));
    AppEnvironment environment(
        scripted ? AppEnvironment::EngineKind::Scripted : AppEnvironment::EngineKind::LocalModel);
    ConsoleChat console(environment);
    console.start();
    return app.exec();
}
