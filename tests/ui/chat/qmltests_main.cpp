// Qt Quick Test runner for the chat screens: every test file runs against real services over a
// temporary folder with a staged engine (see uifixture.h), reachable from QML as the
// `OrisonaDesk.Services` singletons and the `Fixture` singleton of `OrisonaDesk.Testing`.
#include "fixturecontrol.h"

#include <QCoreApplication>
#include <QQmlEngine>
#include <QtQuickTest>

ORISONA_IMPORT_UI_MODULE()

namespace {

// Owned by the application object, so the services outlive every test engine.
class FixtureHolder : public QObject {
public:
    explicit FixtureHolder(QObject* parent)
        : QObject(parent)
        , control(&fixture, this)
    {
    }
    UiFixture fixture;
    FixtureControl control;
};

} // namespace

class Setup : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void applicationAvailable()
    {
        auto* holder = new FixtureHolder(QCoreApplication::instance());
        registerUiServices(holder->fixture.services());
        qmlRegisterSingletonInstance("OrisonaDesk.Testing", 1, 0, "Fixture", &holder->control);
    }
    void qmlEngineAvailable(QQmlEngine* engine) { prepareUiEngine(*engine); }
};

QUICK_TEST_MAIN_WITH_SETUP(chatscreens, Setup)

#include "qmltests_main.moc"
