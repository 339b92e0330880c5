#pragma once

#include "i18n/applanguage.h"
#include "orisona/lookup.h"

// The verse references a reply writes, read for lookup decoding with the book names verse
// verification accepts in the answer language (ScriptureStore::bookNamed), and cited with that
// language's main book names. Safe to call from any thread: it reads constant tables only.
class ScriptureReferences : public orisona::NamedBookReferences {
public:
    explicit ScriptureReferences(AppLanguage language);

protected:
    std::optional<int> bookNamed(std::string_view name) const override;

private:
    AppLanguage m_language;
};
