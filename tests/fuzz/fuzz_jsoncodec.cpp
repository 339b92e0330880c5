// The store files: conversations.json and journal.json. What decodes must encode, and decode
// again to the same records.
#include "model/jsoncodec.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray json(reinterpret_cast<const char*>(data), qsizetype(size));
    if (const auto conversations = JsonCodec::decodeConversations(json)) {
        const auto encoded = JsonCodec::encode(*conversations);
        if (!encoded)
            return 0; // a date that is not a finite number cannot be written back
        const auto again = JsonCodec::decodeConversations(*encoded);
        if (!again || JsonCodec::encode(*again) != encoded)
            __builtin_trap();
    }
    if (const auto entries = JsonCodec::decodeJournalEntries(json)) {
        const auto encoded = JsonCodec::encode(*entries);
        if (!encoded)
            return 0;
        const auto again = JsonCodec::decodeJournalEntries(*encoded);
        if (!again || JsonCodec::encode(*again) != encoded)
            __builtin_trap();
    }
    (void)JsonCodec::decodeChatMessage(json);
    return 0;
}
