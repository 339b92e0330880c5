// OrisonaDesk's entry point. The composition root grows here as the app's layers arrive.
#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("OrisonaDesk"));
    QCoreApplication::setApplicationName(QStringLiteral("OrisonaDesk"));
    QTextStream(stdout) << "OrisonaDesk: the user interface is not built yet.\n";
    return 0;
}
