#pragma once

#include "globalhotkey.h"

#include <QAbstractNativeEventFilter>
#include <QList>

#include <cstdint>

struct xcb_connection_t;

// Control-Alt-B on X11: a passive grab of the key on every root window, in the four variants of
// NumLock and CapsLock (the X server matches modifiers exactly), and a native event filter that
// turns the press into `activated`. Another program holding the key (BadAccess) is reported
// through `unavailable`; the grabs that did succeed stay.
class X11GlobalHotKey : public GlobalHotKey, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit X11GlobalHotKey(QObject* parent = nullptr);
    ~X11GlobalHotKey() override;

    void start() override;
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    xcb_connection_t* m_connection = nullptr;
    QList<uint32_t> m_roots;
    QList<uint8_t> m_keycodes;
    uint16_t m_ignoredModifiers = 0; // CapsLock and NumLock
    uint32_t m_lastReleaseTime = 0;
    bool m_filterInstalled = false;
};
