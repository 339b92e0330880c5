#pragma once

#include <QString>

// Identifies the model and sizes requests and replies.
struct ModelConfiguration {
    // Model hub repository, "owner/name".
    QString modelId;
    // Carried for display only.
    QString displayName;
    // Token budget of one request, prompt plus reply.
    int maxContextTokens = 0;
    // Most pieces one reply may have; also reserved out of maxContextTokens.
    int maxOutputTokens = 0;
    float temperature = 0.0f;

    // The configuration the application runs with.
    static ModelConfiguration application()
    {
        return { QStringLiteral("mlx-community/Llama-3.2-3B-Instruct-4bit"),
            QStringLiteral("Llama 3.2 3B Instruct (4-bit)"), 2048, 512, 0.6f };
    }

    friend bool operator==(const ModelConfiguration&, const ModelConfiguration&) = default;
};
