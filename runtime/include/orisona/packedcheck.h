#pragma once
// The hub client's check of a replacement (HubOptions::checkReplacement) for the packed weights
// the runtime makes: header-only, so that the runtime and the hub client keep out of each
// other's way and whoever links both (the app, orisona-llm) hands one to the other.
#include "orisona/hub.h"
#include "orisona/model.h"

namespace orisona {

inline ReplacementChecker packedWeightsChecker()
{
    return [](const std::filesystem::path& path, std::stop_token cancel) {
        const PackedWeightsCheck check = checkPackedWeights(path, cancel);
        ReplacementCheck out;
        out.reason = check.reason;
        switch (check.result) {
        case PackedWeightsCheck::Result::Sound:
            out.verdict = ReplacementCheck::Verdict::Sound;
            out.checksum = check.checksum;
            out.stamp = FileStamp { check.device, check.inode, check.size, check.modified };
            break;
        case PackedWeightsCheck::Result::Damaged:
            out.verdict = ReplacementCheck::Verdict::Damaged;
            break;
        case PackedWeightsCheck::Result::Unchecked:
            out.verdict = ReplacementCheck::Verdict::Unknown;
            break;
        }
        return out;
    };
}

} // namespace orisona
