#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "services/updatechecker.h"

// The update row of the settings screen: the check button's state and the result line beside it.
//
// `checking` is true while a check started here runs; `showedCheck` turns true once one has
// ended. The result line reads the checker, so a newer version found elsewhere (the launch check)
// shows at once. One instance per showing of the settings screen, so the line starts empty each
// time unless a newer version is known. Main thread only.
class SettingsUpdateCheck : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(UpdateChecker* updates READ updates WRITE setUpdates NOTIFY updatesChanged)
    Q_PROPERTY(bool checking READ checking NOTIFY checkingChanged)
    Q_PROPERTY(bool showedCheck READ showedCheck NOTIFY showedCheckChanged)
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY checkingChanged)
    Q_PROPERTY(QString resultText READ resultText NOTIFY resultChanged)
    Q_PROPERTY(Result result READ result NOTIFY resultChanged)
    Q_PROPERTY(bool downloadAvailable READ downloadAvailable NOTIFY resultChanged)

public:
    enum Result { NoResult, Available, UpToDate };
    Q_ENUM(Result)

    struct Line {
        Result result = NoResult;
        QString text;
        bool operator==(const Line&) const = default;
    };
    // The result line: "v<version> available" while a version is known (whatever happened here),
    // else "Up to date" once a check started here has ended, else nothing.
    static Line resultLine(const QString& availableVersion, bool showedCheck);

    explicit SettingsUpdateCheck(QObject* parent = nullptr);

    UpdateChecker* updates() const { return m_updates; }
    void setUpdates(UpdateChecker* updates);
    bool checking() const { return m_checking; }
    bool showedCheck() const { return m_showedCheck; }
    QString buttonText() const;
    Result result() const { return line().result; }
    QString resultText() const { return line().text; }
    bool downloadAvailable() const { return result() == Available; }

    // Starts a check unless one started here is still running; `checking` stays true until it
    // ends. Awaitable from C++.
    QCoro::Task<> runCheck();
    Q_INVOKABLE void check();
    // Hands the checker's download address to the desktop's URL handler (https only). Returns
    // whether it was handed over.
    Q_INVOKABLE bool openDownload() const;

Q_SIGNALS:
    void updatesChanged();
    void checkingChanged();
    void showedCheckChanged();
    void resultChanged();

private:
    Line line() const;

    QPointer<UpdateChecker> m_updates;
    QMetaObject::Connection m_versionConnection;
    bool m_checking = false;
    bool m_showedCheck = false;
};
