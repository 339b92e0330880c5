#pragma once

#include <QObject>
#include <QSocketNotifier>

class QQuickWindow;

// A read-only look into the popover's item tree for the end-to-end test, which drives the app
// from outside with real X input and needs to know where things are and what they say. Reads
// one object name per line on standard input and answers one JSON line on standard output,
// prefixed "probe ": {"name", "items": [{"x", "y", "width", "height" (window coordinates),
// "text" (its `text` or `content`, if any)}, one per item of that name shown now, in tree order]}.
// Only started by a hidden command-line option; it changes nothing in the app.
class UiProbe : public QObject {
    Q_OBJECT
public:
    explicit UiProbe(QQuickWindow& window, QObject* parent = nullptr);

    // The answer for `objectName` (without the prefix), as it would be printed.
    QByteArray answer(const QString& objectName) const;

private:
    void readRequests();

    QQuickWindow& m_window;
    QSocketNotifier m_input;
    QByteArray m_pending;
};
