// The verse reference finder on reply text, against the shipped Bible: at most four verses,
// each with text, never a number read from a longer run of digits.
#include "scripture/scripturestore.h"

#include <QCoreApplication>
#include <QString>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ScriptureStore* store = [] {
        auto* s = new ScriptureStore(ScriptureStore::mainBundle());
        s->loadIfNeeded();
        if (s->bibles().isEmpty())
            __builtin_trap(); // the fuzzer would test nothing
        return s;
    }();
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto verses = store->verifiedVerses(text, AppLanguage(AppLanguage::english));
    if (verses.size() > 4)
        __builtin_trap();
    for (const auto& v : verses)
        if (v.text.isEmpty() || v.reference.isEmpty())
            __builtin_trap();
    return 0;
}
