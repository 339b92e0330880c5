/*
 * Answers requests for items' places and texts: a notifier on standard input wakes readRequests,
 * which gathers bytes in m_pending, cuts them into lines and prints one reply per line. Each reply
 * comes from answer, which climbs to the root of the item tree, has collect gather the matches and
 * turns them into JSON. A name split across reads waits in m_pending for its newline.
 */
#include "uiprobe.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>

#include <cstdio>
#include <unistd.h>

namespace {

constexpr qsizetype kMaxLine = 256;

// Items named `name` that are shown: visible up the parent chain, not fully transparent, and
// at least partly inside the window.
void collect(QQuickItem* item, const QString& name, const QRectF& window, QList<QQuickItem*>& found)
{
    // Skips the whole subtree: opacity() is the item's own value, so children of a transparent
    // parent would otherwise pass.
    if (!item->isVisible() || item->opacity() <= 0.0)
        return;
    if (item->objectName() == name) {
        const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        if (box.intersects(window))
            found.append(item);
    }
    // Children are searched even when their parent lies outside the window, as they may be drawn
    // beyond its box.
    const QList<QQuickItem*> children = item->childItems();
    for (QQuickItem* child : children)
        collect(child, name, window, found);
}

} // namespace

UiProbe::UiProbe(QQuickWindow& window, QObject* parent)
    : QObject(parent)
    , m_window(window)
    , m_input(STDIN_FILENO, QSocketNotifier::Read)
{
    connect(&m_input, &QSocketNotifier::activated, this, &UiProbe::readRequests);
}

QByteArray UiProbe::answer(const QString& objectName) const
{
    QList<QQuickItem*> found;
    // Popups (menus) live in the overlay, a sibling of the content item under the root.
    QQuickItem* root = m_window.contentItem();
    while (root->parentItem())
        root = root->parentItem();
    collect(root, objectName, QRectF(0, 0, m_window.width(), m_window.height()), found);
    QJsonArray items;
    for (QQuickItem* item : std::as_const(found)) {
        const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        QJsonObject entry { { QStringLiteral("x"), box.x() }, { QStringLiteral("y"), box.y() },
            { QStringLiteral("width"), box.width() }, { QStringLiteral("height"), box.height() } };
        // The first valid property wins, even when its text is empty.
        for (const char* property : { "text", "content" }) {
            const QVariant value = item->property(property);
            if (value.isValid()) {
                entry.insert(QStringLiteral("text"), value.toString());
                break;
            }
        }
        items.append(entry);
    }
    const QJsonObject reply { { QStringLiteral("name"), objectName }, { QStringLiteral("items"), items } };
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

void UiProbe::readRequests()
{
    char buffer[512];
    const ssize_t size = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // At end of file the descriptor stays readable, so a notifier left enabled would keep firing.
    if (size <= 0) {
        // The other end closed: nothing more will come.
        m_input.setEnabled(false);
        return;
    }
    m_pending.append(buffer, size);
    qsizetype end;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QString name = QString::fromUtf8(m_pending.left(end)).trimmed();
        m_pending.remove(0, end + 1);
        const QByteArray line = "probe " + answer(name) + '\n';
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        // Output to a pipe is buffered, and the reader would wait for its answer.
        std::fflush(stdout);
    }
    // Only an unfinished line is left here: 300 bytes without a newline are dropped, and what
    // follows counts as a new name.
    if (m_pending.size() > kMaxLine)
        m_pending.clear();
}
