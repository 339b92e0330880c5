/*
 * Formats an engine state for debug output as its kind's name, plus the failure text when it
 * failed.
 */
#include "chat/enginestate.h"

#include <QMetaEnum>

QDebug operator<<(QDebug debug, const EngineState& state)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "EngineState("
                    << QMetaEnum::fromType<EngineState::Kind>().valueToKey(int(state.kind()));
    if (state.isFailed())
        debug << ", " << state.message();
    debug << ')';
    return debug;
}
