#pragma once

#include "globalhotkey.h"

#include <QStringList>

#include <memory>
#include <vector>

// Tries several ways of getting the key in turn and keeps the first that works: under XWayland
// the desktop's portal comes first (an X grab there sees keys only while an X window has the
// focus) and the X grab is the fallback. `unavailable` comes once, with every reason, when none
// works.
class FirstAvailableHotKey : public GlobalHotKey {
    Q_OBJECT
public:
    explicit FirstAvailableHotKey(
        std::vector<std::unique_ptr<GlobalHotKey>> candidates, QObject* parent = nullptr);

    void start() override;

private:
    void tryNext();

    std::vector<std::unique_ptr<GlobalHotKey>> m_candidates;
    size_t m_next = 0;
    QStringList m_reasons;
};
