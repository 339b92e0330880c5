// The update server's feed. An offer is always newer than the running version and never
// carries an address other than https.
#include "services/updatechecker.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto offer = UpdateChecker::readFeed(body, u"1.4.2");
    if (offer) {
        if (!UpdateChecker::isNewer(offer->version, u"1.4.2"))
            __builtin_trap();
        if (offer->url && offer->url->scheme() != QLatin1String("https"))
            __builtin_trap();
    }
    return 0;
}
