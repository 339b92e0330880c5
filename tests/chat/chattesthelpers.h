/*
 * Drains a generation stream into one value a test can compare, and prints an engine state in
 * failed QCOMPARE checks.
 */
#pragma once

#include "chat/enginestate.h"
#include "chat/generationstream.h"

#include <QCoroTask>
#include <QStringList>
#include <QTest>

#include <optional>

struct StreamResult {
    QStringList pieces;
    std::optional<EngineError> error;
    QString text() const { return pieces.join(QString()); }
};

inline QCoro::Task<StreamResult> readAll(GenerationStream stream)
{
    StreamResult result;
    while (auto piece = co_await stream.next())
        result.pieces << *piece;
    /* Read once next() has returned nothing, so after the last piece. */
    result.error = stream.error();
    co_return result;
}

inline char* toString(const EngineState& state)
{
    QString text;
    QDebug(&text) << state;
    /* Qt Test frees this with delete[]. */
    return qstrdup(text.toUtf8().constData());
}
