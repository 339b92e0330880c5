// Qt Quick tests of the history drawer, journal and settings views. Every test file imports the
// real services (OrisonaDesk.Services) built over a temporary folder and `Fixture`
// (OrisonaDesk.TestFixture) to seed data and read what the services stored.
#include "screenfixture.h"
#include "uiservices.h"

#include <QQmlEngine>
#include <QtQuickTest>

#include <memory>

ORISONA_IMPORT_UI_MODULE()

class Setup : public QObject {
    Q_OBJECT
public Q_SLOTS:
    void applicationAvailable()
    {
        m_fixture = std::make_unique<ScreenFixture>();
        if (!m_fixture->isValid())
            qFatal("the test services could not be built (temporary folder or local feed server)");
        registerUiServices(m_fixture->services());
        qmlRegisterSingletonInstance("OrisonaDesk.TestFixture", 1, 0, "Fixture", m_fixture.get());
        m_fixture->captureOpenedUrls(
            { QStringLiteral("https"), QStringLiteral("http"), QStringLiteral("file") });
    }

    void qmlEngineAvailable(QQmlEngine* engine) { prepareUiEngine(*engine); }

    void cleanupTestCase() { }

private:
    std::unique_ptr<ScreenFixture> m_fixture;
};

QUICK_TEST_MAIN_WITH_SETUP(screens, Setup)
#include "screens_qml_main.moc"
