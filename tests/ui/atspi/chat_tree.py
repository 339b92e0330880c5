#!/usr/bin/python3
"""The chat as a screen reader meets it: the app's AT-SPI tree with a question and a reply.

Run by run_chat_tree.sh inside its own X server, D-Bus session and accessibility bus. Starts
orisona-desk with the scripted engine on an onboarded profile, opens the popover (a second start
does that), presses a quick prompt through its AT-SPI "Press" action, waits for the reply and
checks the nodes Orca reads: the header's buttons and status, the greeting, the question, the
reply, its verse card and its controls; that the finished reply was announced as Orca hears
announcements (a notification node shown with the reply's words: object:state-changed:showing);
and that a header button's "Press" opens the history drawer.

usage: chat_tree.py <orisona-desk binary>
"""
import re
import os
import subprocess
import sys
import tempfile
import time

import pyatspi
from gi.repository import GLib

APP = sys.argv[1]
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def nodes(root):
    """Every node below root (root included), depth first, skipping dead ones."""
    out = []
    stack = [root]
    while stack:
        node = stack.pop()
        try:
            out.append((node.getRoleName(), node.name or "", node))
            children = [node.getChildAtIndex(i) for i in range(node.childCount)]
        except Exception:
            continue
        stack.extend(reversed([c for c in children if c is not None]))
    return out


def showing(node):
    states = node.getState()
    return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)


# Every object:state-changed:showing the app sends while the test listens, read at once (the node
# may be gone later): (shown, role, name, the names of its children).
showings = []


def on_showing(event):
    try:
        node = event.source
        children = [node.getChildAtIndex(i) for i in range(node.childCount)]
        showings.append((event.detail1 == 1, node.getRoleName(), node.name or "",
                         [c.name or "" for c in children if c is not None]))
    except Exception:
        pass


def pump_events():
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


# Every wait is for a state the app reaches by itself; how long that takes depends on the load of
# the machine (and the sanitizer build), so the bound only ends a hang. A wait ends at once when
# the app has ended.
HANG_GUARD_S = 180
app_process = None


def wait_for(predicate, what, seconds=HANG_GUARD_S):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        pump_events()
        value = predicate()
        if value:
            return value
        if app_process is not None and app_process.poll() is not None:
            check(False, what + " (the app ended with %d)" % app_process.returncode)
            return None
        time.sleep(0.2)
    check(False, what + " (waited %d s)" % seconds)
    return None


def press(node):
    """Runs the node's AT-SPI "Press" action, as a screen reader's activate command does."""
    actions = node.queryAction()
    names = [actions.getName(i) for i in range(actions.nActions)]
    check("Press" in names, "'%s' offers Press (%s)" % (node.name, names))
    if "Press" in names:
        actions.doAction(names.index("Press"))


def find_app():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name in ("OrisonaDesk", "orisona-desk"):
            return app
    return None


# Qt's names for its roles on the bus differ between versions: accept either spelling.
ROLES = {"label": ("label", "static"), "alert": ("alert", "notification"), "push button": ("push button", "button")}


def is_role(actual, wanted):
    return actual in ROLES.get(wanted, (wanted,))


def named(app, role, name=None, prefix=None):
    for r, n, node in nodes(app):
        if is_role(r, role) and (name is None or n == name) and (prefix is None or n.startswith(prefix)) and showing(node):
            return node
    return None


home = tempfile.mkdtemp(prefix="orisona-atspi-")
for sub in ("config/OrisonaDesk", "data", "cache", "runtime"):
    os.makedirs(os.path.join(home, sub), exist_ok=True)
os.chmod(os.path.join(home, "runtime"), 0o700)
with open(os.path.join(home, "config/OrisonaDesk/OrisonaDesk.conf"), "w") as f:
    f.write("[General]\nuser.hasOnboarded=true\nprofile.name=Ruth\n")
env = dict(os.environ)
env.update({
    "HOME": home, "XDG_CONFIG_HOME": home + "/config", "XDG_DATA_HOME": home + "/data",
    "XDG_CACHE_HOME": home + "/cache", "XDG_RUNTIME_DIR": home + "/runtime",
    "QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
    "LANG": "en_US.UTF-8", "LANGUAGE": "en_US", "LC_ALL": "en_US.UTF-8",
})
env.pop("WAYLAND_DISPLAY", None)


def registry_answers():
    try:
        pyatspi.Registry.getDesktop(0).childCount
        return True
    except Exception:
        return False


# The registry runs (D-Bus starts it on the first call) before the app registers with it.
if not wait_for(registry_answers, "the accessibility registry answers"):
    sys.exit(1)
# Listening before the app starts: Qt's bridge sends only the events someone listens to, and
# learns of the listeners when it registers.
pyatspi.Registry.registerEventListener(on_showing, "object:state-changed:showing")

app_process = subprocess.Popen([APP, "--scripted-engine"], env=env, stdout=open(home + "/app.log", "w"), stderr=subprocess.STDOUT)
try:
    app = wait_for(find_app, "the app appears on the accessibility bus")
    if app is None:
        sys.exit(1)
    # A second start opens the running app's popover (the app answers once its event loop runs,
    # which it does by the time it is on the bus).
    subprocess.run([APP], env=env, timeout=HANG_GUARD_S, check=True)

    # Before the question: the header, the greeting, the quick prompts, the field and send.
    for name in ("Journal", "Conversation history", "Settings", "Send message"):
        check(wait_for(lambda: named(app, "push button", name), "button " + name) is not None,
              "button '%s'" % name)
    check(named(app, "heading", "OrisonaDesk") is not None, "heading 'OrisonaDesk'")
    status = wait_for(lambda: named(app, "label", prefix="Status: "), "header status")
    check(status is not None, "header status: %s" % (status.name if status else None))
    greeting = wait_for(lambda: named(app, "label", prefix="Orisona: "), "greeting")
    check(greeting is not None and len(greeting.name) > len("Orisona: ") + 10,
          "greeting read as a label: %r" % (greeting.name[:60] if greeting else None))
    field = named(app, "text", "Ask about scripture…") or named(app, "entry", "Ask about scripture…")
    check(field is not None, "the question field is named 'Ask about scripture…'")
    prompt = wait_for(lambda: named(app, "push button", "Find Peace"), "quick prompt")

    # The model loads (scripted), then the quick prompt asks its question.
    wait_for(lambda: prompt is not None and prompt.getState().contains(pyatspi.STATE_SENSITIVE),
             "the quick prompts become enabled")
    press(prompt)
    question = wait_for(lambda: named(app, "label", prefix="You: "), "the question")
    check(question is not None and question.name.startswith("You: Share a few Bible verses"),
          "the question read as 'You: …': %r" % (question.name[:60] if question else None))

    wait_for(lambda: named(app, "push button", "Copy") is not None and named(app, "label", prefix="You: ") is not None
             and len([1 for r, n, node in nodes(app) if is_role(r, "label") and n.startswith("Orisona: ")]) == 1
             and named(app, "push button", "Send message") is not None, "the reply finishes")
    replies = [n for r, n, node in nodes(app) if is_role(r, "label") and n.startswith("Orisona: ") and showing(node)]
    # The greeting makes way for the conversation: one reply now.
    check(len(replies) == 1, "the reply read as a label (%d found)" % len(replies))
    reply = replies[-1] if replies else ""
    cards = [n for r, n, node in nodes(app) if is_role(r, "push button") and n.startswith("Verified verse, ") and showing(node)]
    check(len(cards) >= 1, "verse cards read (as buttons that open the passage): %r" % [c[:50] for c in cards])
    for name in ("Copy", "Read aloud"):
        check(named(app, "push button", name) is not None, "reply control '%s'" % name)

    # The finished reply reaches assistive technology wherever the focus is: a notification shown
    # with the reply's words, the moment Orca speaks ("notification, Orisona replied, …").
    words = reply[len("Orisona: "):]
    announced = wait_for(lambda: [s for s in showings if s[0] and s[1] == "notification"],
                         "a notification is shown when the reply finishes")
    check(bool(announced) and announced[-1][2] == "Orisona replied" and announced[-1][3] == [words],
          "the announcement holds the reply: %r" % ([(a[2], [c[:60] for c in a[3]]) for a in announced or []]))
    check(len(announced or []) == 1, "one announcement for one reply (%d)" % len(announced or []))

    # A verse card's "Press" opens its chapter: the reader's heading, the cited verse read with its
    # number; "Back to the chat" returns to the reply.
    card = named(app, "push button", prefix="Verified verse, ")
    if card is not None:
        press(card)
    def cited_verses():
        return [n for r, n, node in nodes(app) if is_role(r, "list item") and n.startswith("Verse ")
                and ", cited: " in n and showing(node)]
    cited = wait_for(cited_verses, "the reader opens on the cited verse")
    check(bool(cited), "the cited verse is read with its number: %r" % [c[:60] for c in cited or []])
    headings = [n for r, n, node in nodes(app) if is_role(r, "heading") and showing(node)]
    check(any(re.match(r"^.+ \d+$", h) for h in headings), "the chapter's heading: %r" % headings)
    back = named(app, "push button", "Back to the chat")
    check(back is not None, "the reader's button 'Back to the chat'")
    if back is not None:
        press(back)
    check(wait_for(lambda: named(app, "label", prefix="Orisona: "), "back in the chat") is not None,
          "'Back to the chat' shows the reply again")

    # A header button works through "Press" too: the history drawer opens on its search field.
    history = named(app, "push button", "Conversation history")
    if history is not None:
        press(history)
    check(wait_for(lambda: named(app, "text", "Search conversations") or named(app, "entry", "Search conversations"),
                   "the history drawer opens") is not None,
          "Press on 'Conversation history' opens the drawer")

    print("\n--- the tree, as a screen reader walks it ---")
    for r, n, node in nodes(app):
        if n and showing(node):
            print("%-14s %s" % (r, n[:100].replace("\n", " ")))
finally:
    app_process.terminate()
    try:
        app_process.wait(10)
    except subprocess.TimeoutExpired:
        app_process.kill()

if failures:
    print("--- the app's output ---")
    print(open(home + "/app.log").read()[-3000:])
    print("%d check(s) failed" % len(failures))
    sys.exit(1)
print("all checks passed")
