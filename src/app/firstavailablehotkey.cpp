/*
 * Works through a list of hot keys in order. A candidate's success and its key presses are passed
 * on as this object's own signals, while a failure stores its reason and moves on to the next
 * candidate.
 */
#include "firstavailablehotkey.h"

FirstAvailableHotKey::FirstAvailableHotKey(
    std::vector<std::unique_ptr<GlobalHotKey>> candidates, QObject* parent)
    : GlobalHotKey(parent)
    , m_candidates(std::move(candidates))
{
}

void FirstAvailableHotKey::start()
{
    m_next = 0;
    m_reasons.clear();
    tryNext();
}

void FirstAvailableHotKey::tryNext()
{
    // An empty candidate list ends here too, with no reasons gathered, hence the fallback text.
    if (m_next == m_candidates.size()) {
        Q_EMIT unavailable(m_reasons.isEmpty() ? QStringLiteral("no way to register it")
                                               : m_reasons.join(QStringLiteral("; ")));
        return;
    }
    // The index advances and the signals are connected before start(), because a candidate may
    // fail inside that call and re-enter tryNext().
    GlobalHotKey* candidate = m_candidates[m_next++].get();
    connect(candidate, &GlobalHotKey::activated, this, &GlobalHotKey::activated);
    connect(candidate, &GlobalHotKey::registered, this, &GlobalHotKey::registered);
    connect(candidate, &GlobalHotKey::unavailable, this, [this, candidate](const QString& reason) {
        // A candidate that failed is silenced, so a late press from it cannot toggle twice.
        candidate->disconnect(this);
        m_reasons.append(reason);
        tryNext();
    });
    candidate->start();
}
