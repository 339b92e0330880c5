#pragma once

#include "chat/chatviewmodel.h"
#include "chat/llmengine.h"

#include <QObject>
#include <QPointer>

// When the model is loaded, decided in one place. A load starts at launch and whenever the network
// returns (load(), called by the application), the first time the popover is shown (popoverShown())
// and when the user retries after a failed load (the controller's loadRetryRequested). Each runs the
// engine's loadModel, which does nothing while a load runs or once loaded and starts a fresh cycle on
// a failed engine: that is why only the popover's first showing loads, so that opening the popover
// again after a failure does not retry behind the user's back.
//
// Main thread only. The loads run on without being awaited; the views follow them through the
// engine's state.
class ModelLoadPolicy : public QObject {
    Q_OBJECT
public:
    // `chat` is not owned; its engine is the one loaded (nothing happens without one).
    explicit ModelLoadPolicy(ChatViewModel* chat, QObject* parent = nullptr);

public Q_SLOTS:
    // Starts a load of the chat's engine.
    void load();
    // The popover has been shown: loads the first time only.
    void popoverShown();

private:
    QPointer<ChatViewModel> m_chat;
    bool m_popoverWasShown = false;
};
