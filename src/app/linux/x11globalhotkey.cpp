#include "x11globalhotkey.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <memory>

namespace {

constexpr xcb_keysym_t kKeysymB = 0x0062; // XK_b
constexpr xcb_keysym_t kKeysymNumLock = 0xff7f; // XK_Num_Lock
constexpr uint16_t kModifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1; // Control and Alt
constexpr uint8_t kBadAccess = 10;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using XcbReply = std::unique_ptr<T, FreeDeleter>;

// The modifier bit that carries Num_Lock in the current modifier map (0 if none does).
uint16_t numLockMask(xcb_connection_t* connection, xcb_key_symbols_t* symbols)
{
    XcbReply<xcb_keycode_t> numLockCodes(xcb_key_symbols_get_keycode(symbols, kKeysymNumLock));
    if (!numLockCodes)
        return 0;
    XcbReply<xcb_get_modifier_mapping_reply_t> map(
        xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr));
    if (!map)
        return 0;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.get());
    const int perModifier = map->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t code = codes[modifier * perModifier + i];
            for (const xcb_keycode_t* n = numLockCodes.get(); code && *n != XCB_NO_SYMBOL; ++n) {
                if (*n == code)
                    return uint16_t(1u << modifier);
            }
        }
    }
    return 0;
}

} // namespace

X11GlobalHotKey::X11GlobalHotKey(QObject* parent)
    : GlobalHotKey(parent)
{
}

X11GlobalHotKey::~X11GlobalHotKey()
{
    if (m_filterInstalled && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

void X11GlobalHotKey::start()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !x11 || !x11->connection()) {
        Q_EMIT unavailable(QStringLiteral("there is no X11 connection"));
        return;
    }
    m_connection = x11->connection();
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(m_connection);
    if (!symbols) {
        Q_EMIT unavailable(QStringLiteral("the X server's key map could not be read"));
        return;
    }
    if (XcbReply<xcb_keycode_t> codes { xcb_key_symbols_get_keycode(symbols, kKeysymB) }) {
        for (const xcb_keycode_t* c = codes.get(); *c != XCB_NO_SYMBOL; ++c)
            m_keycodes.append(*c);
    }
    m_ignoredModifiers = XCB_MOD_MASK_LOCK | numLockMask(m_connection, symbols);
    xcb_key_symbols_free(symbols);
    if (m_keycodes.isEmpty()) {
        Q_EMIT unavailable(QStringLiteral("the keyboard map has no B key"));
        return;
    }

    const uint16_t lock = XCB_MOD_MASK_LOCK;
    const uint16_t numLock = m_ignoredModifiers & ~lock;
    const uint16_t variants[] = { 0, lock, numLock, uint16_t(lock | numLock) };
    QList<xcb_void_cookie_t> cookies;
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_connection)); it.rem;
         xcb_screen_next(&it)) {
        m_roots.append(it.data->root);
        for (xcb_keycode_t code : m_keycodes) {
            for (uint16_t extra : variants) {
                // owner_events false: the press goes to the root even while one of our own
                // windows has the focus, so the popover's text field never sees it.
                cookies.append(xcb_grab_key_checked(m_connection, 0, it.data->root, kModifiers | extra, code,
                    XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
            }
        }
    }
    int refused = 0;
    QString otherError;
    for (xcb_void_cookie_t cookie : cookies) {
        if (XcbReply<xcb_generic_error_t> error { xcb_request_check(m_connection, cookie) }) {
            if (error->error_code == kBadAccess)
                ++refused;
            else
                otherError
                    = QStringLiteral("the X server refused the key grab (error %1)").arg(error->error_code);
        }
    }
    QCoreApplication::instance()->installNativeEventFilter(this);
    m_filterInstalled = true;
    if (refused == cookies.size())
        Q_EMIT unavailable(QStringLiteral("another program holds Control-Alt-B"));
    else if (refused > 0)
        Q_EMIT unavailable(
            QStringLiteral("another program holds Control-Alt-B with some NumLock/CapsLock states"));
    else if (!otherError.isEmpty())
        Q_EMIT unavailable(otherError);
    else
        Q_EMIT registered();
}

bool X11GlobalHotKey::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const uint8_t type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
        return false;
    // Press and release events share one layout.
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    if (!m_roots.contains(key->event) || !m_keycodes.contains(key->detail)
        || (key->state & ~m_ignoredModifiers & 0xff) != kModifiers)
        return false;
    if (type == XCB_KEY_RELEASE) {
        m_lastReleaseTime = key->time;
    } else if (key->time != m_lastReleaseTime) {
        // Auto-repeat sends a release and a press with the same time stamp: only a fresh press counts.
        Q_EMIT activated();
    }
    // Not consumed: Qt still reads the event's time stamp, which the popover's activation request
    // then carries (window managers refuse activations older than the last user input). The event
    // is for the root window, which Qt has no window for, so nothing else happens to it.
    return false;
}
