#pragma once

#include <QMetaType>
#include <QObject>

#include <algorithm>

// How far a model load has come: which phase, and bytes done of the bytes the download needs
// (known from the hub's listing before the first byte). A value, published by the engine while
// it loads so a view can draw a real progress bar.
class EngineLoadProgress {
    Q_GADGET
    Q_PROPERTY(Phase phase READ phase CONSTANT)
    Q_PROPERTY(qint64 bytesDone READ bytesDone CONSTANT)
    Q_PROPERTY(qint64 bytesTotal READ bytesTotal CONSTANT)
    Q_PROPERTY(double fraction READ fraction CONSTANT)

public:
    // None: no load has run. Listing: asking the hub what the model consists of. Downloading
    // and Verifying: fetching and checking files. Loading: reading the files into memory.
    // Done: the last load has ended (successfully or not).
    enum class Phase { None, Listing, Downloading, Verifying, Loading, Done };
    Q_ENUM(Phase)

    EngineLoadProgress() = default;
    EngineLoadProgress(Phase phase, qint64 bytesDone, qint64 bytesTotal)
        : m_phase(phase)
        , m_bytesDone(bytesDone)
        , m_bytesTotal(bytesTotal)
    {
    }

    Phase phase() const { return m_phase; }
    qint64 bytesDone() const { return m_bytesDone; }
    qint64 bytesTotal() const { return m_bytesTotal; }
    // bytesDone / bytesTotal in [0, 1]; 0 while the total is unknown.
    double fraction() const
    {
        return m_bytesTotal > 0 ? std::clamp(double(m_bytesDone) / double(m_bytesTotal), 0.0, 1.0) : 0.0;
    }

    friend bool operator==(const EngineLoadProgress&, const EngineLoadProgress&) = default;

private:
    Phase m_phase = Phase::None;
    qint64 m_bytesDone = 0;
    qint64 m_bytesTotal = 0;
};

Q_DECLARE_METATYPE(EngineLoadProgress)
