/*
 * Connects the base class's reference reading to ScriptureStore for one answer language. The base
 * is given the main names once, at construction, while each later name lookup goes back to the
 * store.
 */
#include "scripturereferences.h"

#include "scripture/scripturestore.h"

namespace {

// Each book's main name in `language` (its own table when it has one).
std::vector<std::vector<std::string>> mainNames(AppLanguage language)
{
    const QList<QStringList>& table = ScriptureStore::bookNames(language);
    std::vector<std::vector<std::string>> names;
    // An empty row still adds an empty name, so positions in the result match the table's rows.
    for (const QStringList& row : table)
        names.push_back({ row.isEmpty() ? std::string() : row.front().toStdString() });
    return names;
}

} // namespace

ScriptureReferences::ScriptureReferences(AppLanguage language)
    : orisona::NamedBookReferences(mainNames(language))
    , m_language(language)
{
}

std::optional<int> ScriptureReferences::bookNamed(std::string_view name) const
{
    const QString text = QString::fromUtf8(name.data(), qsizetype(name.size()));
    if (const auto book = ScriptureStore::bookNamed(text, m_language))
        return book->index;
    return std::nullopt;
}
