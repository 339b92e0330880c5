// Drafts from the verse a reply quotes, on a two-book Bible tokenized by a tiny model's
// tokenizer: a reference and then a quotation, a quotation without a reference, one that
// departs from the verse (and one that comes back to it), the citation after a quotation, in
// English and in Spanish; the references read at the end of a reply; and the policy that stops
// a draft where a verse ends unless replies go on quoting there.
#include "orisona/lookup.h"
#include "orisona/tokenizer.h"

#include "tinymodels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orisona {
namespace {

using testing_support::tinyModel;

// Book 0 and book 1, one chapter each (two for book 1 in English), in the app's JSON layout.
const char* const kEnglish = R"([
{"a":"Gen","c":[["In the beginning God created the heaven and the earth.","And the earth was without form, and void."]]},
{"a":"Ps","c":[["The LORD is my shepherd; I shall not want.","He maketh me to lie down in green pastures: he leadeth me beside the still waters."],
               ["God is our refuge and strength, a very present help in trouble."]]}])";
const char* const kSpanish = R"([
{"a":"Gen","c":[["En el principio creó Dios los cielos y la tierra.","Y la tierra estaba desordenada y vacía."]]},
{"a":"Ps","c":[["Jehová es mi pastor; nada me faltará.","En lugares de delicados pastos me hará yacer: junto á aguas de reposo me pastoreará."]]}])";

const std::vector<std::vector<std::string>> kEnglishNames = { { "Genesis", "Gen" }, { "Psalm", "Psalms", "Ps" } };
const std::vector<std::vector<std::string>> kSpanishNames = { { "Génesis", "Genesis" }, { "Salmos", "Salmo", "Psalm" } };

enum class Language { English, Spanish };

struct QuoteCase {
    const char* name;
    Language language;
    std::string reply; // the reply so far, pushed token by token
    Draft::Source source;
    std::string draftStart; // what the draft's text begins with
    std::string beforeNextVerse; // the draft's text up to the next verse; empty: not checked
};

void PrintTo(const QuoteCase& c, std::ostream* os)
{
    *os << c.name;
}

class VerseDrafts : public testing::TestWithParam<QuoteCase> { };

TEST_P(VerseDrafts, DraftsTheQuotedVerse)
{
    const QuoteCase& c = GetParam();
    const auto dir = tinyModel("gqa");
    REQUIRE_MODEL(dir);
    const Tokenizer tokenizer = Tokenizer::fromFile(dir / "tokenizer.json");
    const bool english = c.language == Language::English;
    auto corpus = LookupCorpus::fromBible(tokenizer, english ? kEnglish : kSpanish);
    ASSERT_TRUE(corpus);
    auto references = std::make_shared<NamedBookReferences>(english ? kEnglishNames : kSpanishNames);
    Drafter drafter(corpus, references, &tokenizer);
    // A request before the reply, then the reply as the generator pushes it.
    drafter.reset(tokenizer.encode("<question>\n\n", false));
    for (TokenId t : tokenizer.encode(c.reply, false))
        drafter.push(t);

    const Draft draft = drafter.draft(400);
    EXPECT_EQ(draft.source, c.source);
    const std::string text = tokenizer.decode(draft.tokens);
    EXPECT_TRUE(text.starts_with(c.draftStart)) << "drafted: '" << text << "'";
    if (!c.beforeNextVerse.empty()) {
        ASSERT_LT(draft.nextVerse, draft.tokens.size()) << "drafted: '" << text << "'";
        EXPECT_EQ(tokenizer.decode(std::span(draft.tokens).first(draft.nextVerse)), c.beforeNextVerse);
    }
}

INSTANTIATE_TEST_SUITE_P(Quotations, VerseDrafts,
    testing::Values(
        // The reference comes first: at the opening mark the cited verse is drafted whole, its
        // first word as it follows a quotation mark.
        QuoteCase { "reference_then_quote", Language::English, "Psalm 1:2 says, \"", Draft::Source::Reference,
            "He maketh me to lie down in green pastures", "" },
        QuoteCase { "reference_range_then_quote", Language::English, "In Psalms 2:1-3 we read: \"",
            Draft::Source::Reference, "God is our refuge and strength", "" },
        // The opening written: the verse goes on from there.
        QuoteCase { "reference_opening_written", Language::English, "Psalm 1:2 says, \"He",
            Draft::Source::Verse, " maketh me to lie down", "" },
        // No reference: once the words match a verse, the verse goes on, and into the next one,
        // whose first token is marked.
        QuoteCase { "quote_without_reference", Language::English, "Jesus' own psalm: \"The LORD is my",
            Draft::Source::Verse, " shepherd; I shall not want. He maketh",
            " shepherd; I shall not want." },
        // Past any n-gram length the verse is still followed.
        QuoteCase { "long_quote", Language::English,
            "\"In the beginning God created the heaven and the earth. And the earth was with",
            Draft::Source::Verse, "out form, and void.", "" },
        // The quotation departs: nothing of the verse is drafted any more.
        QuoteCase { "quote_departs", Language::English, "\"The LORD is my shepherd; I shall never lack anything",
            Draft::Source::None, "", "" },
        // It departs and comes back: followed again after a few matching tokens.
        QuoteCase { "quote_departs_and_returns", Language::English, "\"The LORD is my shepherd, I shall not",
            Draft::Source::Verse, " want.", "" },
        // A reference the reply closed, "(Psalm 1:1)", cites the quotation before it, not the
        // next one.
        QuoteCase { "closed_reference_then_quote", Language::English, "(Psalm 1:2) Also: \"",
            Draft::Source::None, "", "" },
        QuoteCase { "reference_outside_the_text", Language::English, "Psalm 9:9 says, \"", Draft::Source::None,
            "", "" },
        // The quotation has ended: its citation follows.
        QuoteCase { "citation_after_quote", Language::English, "As it says, \"The LORD is my shepherd; I shall not want.\"",
            Draft::Source::Citation, " (Psalm 1:1)", "" },
        QuoteCase { "citation_of_a_range", Language::English,
            "\"The LORD is my shepherd; I shall not want. He maketh me to lie down in green pastures\"",
            Draft::Source::Citation, " (Psalm 1:1-2)", "" },
        // Spanish replies quote the Reina-Valera and cite with Spanish names.
        QuoteCase { "spanish_reference_then_quote", Language::Spanish, "Salmos 1:1 dice: \"",
            Draft::Source::Reference, "Jehová es mi pastor; nada me faltará.", "" },
        QuoteCase { "spanish_quote_without_reference", Language::Spanish, "Como dice el salmo: \"Jehová es mi",
            Draft::Source::Verse, " pastor; nada me faltará. En lugares", " pastor; nada me faltará." },
        QuoteCase { "spanish_citation_after_quote", Language::Spanish, "\"Jehová es mi pastor; nada me faltará.\"",
            Draft::Source::Citation, " (Salmos 1:1)", "" }),
    [](const testing::TestParamInfo<QuoteCase>& info) { return std::string(info.param.name); });

// A model's head may be wider than its tokenizer's vocabulary: such an id reads as no text
// instead of ending the generation with the tokenizer's error.
TEST(VerseDraftsEdge, IdsOutsideTheVocabularyReadAsNoText)
{
    const auto dir = tinyModel("gqa");
    REQUIRE_MODEL(dir);
    const Tokenizer tokenizer = Tokenizer::fromFile(dir / "tokenizer.json");
    auto corpus = LookupCorpus::fromBible(tokenizer, kEnglish);
    Drafter drafter(corpus, std::make_shared<NamedBookReferences>(kEnglishNames), &tokenizer);
    drafter.reset({});
    for (TokenId t : tokenizer.encode("\"The LORD is my shepherd; I shall not want", false))
        drafter.push(t);
    EXPECT_NO_THROW(drafter.push(TokenId(tokenizer.vocabSize() + 7)));
    EXPECT_NO_THROW(drafter.draft(16));
}

struct ReferenceCase {
    const char* text;
    std::optional<VerseReferences::Verse> cited;
};

TEST(NamedBookReferences, ReadsTheReferenceAtTheEnd)
{
    const NamedBookReferences references(
        { { "Genesis" }, { "Psalms", "Psalm" }, { "1 John", "First John" }, { "Song of Solomon" } });
    const std::vector<ReferenceCase> cases = {
        { "as Psalm 23:1", VerseReferences::Verse { 1, 23, 1 } },
        { "(psalms 46:1-3", VerseReferences::Verse { 1, 46, 1 } },
        { "Psalm 46:1\xE2\x80\x93" "3", VerseReferences::Verse { 1, 46, 1 } },
        { "in 1 John 4:7", VerseReferences::Verse { 2, 4, 7 } },
        { "First John 4.19", VerseReferences::Verse { 2, 4, 19 } },
        { "the Song of Solomon 2:4", VerseReferences::Verse { 3, 2, 4 } },
        { "Genesis 1,1", VerseReferences::Verse { 0, 1, 1 } },
        { "\"Genesis 1:1", VerseReferences::Verse { 0, 1, 1 } },
        { "Psalm 23", std::nullopt }, // no verse yet
        { "Psalm 23:1 says", std::nullopt }, // not at the end
        { "Psalm 23:", std::nullopt },
        { "Psalm 1234:5", std::nullopt },
        { "verse 3:16", std::nullopt }, // no book
        { "3:16", std::nullopt },
        { "", std::nullopt },
    };
    for (const ReferenceCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(references.citedAtEnd(c.text), c.cited);
    }
    EXPECT_EQ(references.citation({ 2, 4, 7 }, 8), "1 John 4:7-8");
    EXPECT_EQ(references.citation({ 1, 23, 1 }, 1), "Psalms 23:1");
    EXPECT_EQ(references.citation({ 9, 1, 1 }, 1), "");
    EXPECT_EQ(NamedBookReferences::parseTable("Genesis|Gen\r\n\nExodus\n"),
        (std::vector<std::vector<std::string>> { { "Genesis", "Gen" }, { "Exodus" } }));
}

TEST(LookupCorpus, VerseIndex)
{
    const auto dir = tinyModel("gqa");
    REQUIRE_MODEL(dir);
    const Tokenizer tokenizer = Tokenizer::fromFile(dir / "tokenizer.json");
    auto corpus = LookupCorpus::fromBible(tokenizer, kEnglish);
    ASSERT_TRUE(corpus && corpus->hasVerses());
    // Every verse found where it starts, and nothing outside the text.
    for (const auto& [book, chapter, verse] : std::vector<std::tuple<int, int, int>> {
             { 0, 1, 1 }, { 0, 1, 2 }, { 1, 1, 1 }, { 1, 1, 2 }, { 1, 2, 1 } }) {
        const auto start = corpus->verseStart(book, chapter, verse);
        ASSERT_TRUE(start);
        EXPECT_TRUE(corpus->startsVerse(*start));
        const auto place = corpus->verseAt(*start + 2);
        ASSERT_TRUE(place);
        EXPECT_EQ(std::tie(place->book, place->chapter, place->verse), std::tie(book, chapter, verse));
    }
    for (const auto& [book, chapter, verse] : std::vector<std::tuple<int, int, int>> {
             { 0, 1, 3 }, { 0, 2, 1 }, { 2, 1, 1 }, { -1, 1, 1 }, { 0, 0, 1 }, { 0, 1, 0 } })
        EXPECT_FALSE(corpus->verseStart(book, chapter, verse));
    // The chapters are still what plain passages would be: a Bible that is not one is refused.
    EXPECT_THROW(LookupCorpus::fromBible(tokenizer, R"({"a": 1})"), std::runtime_error);
}

TEST(DraftPolicy, StopsAtTheVerseEndUnlessRepliesGoOn)
{
    Draft draft;
    draft.source = Draft::Source::Verse;
    draft.matchLength = 40;
    draft.tokens = std::vector<TokenId>(16, 1);
    draft.nextVerse = 5;
    DraftPolicy policy;
    for (int n = 1; n <= DraftPolicy::kMaxPass; ++n)
        policy.notePass(n, 1.0 + 0.03 * (n - 1));
    // Quotations that always reach the verse's end and never go on: drafts end there.
    Draft next = draft;
    for (int i = 0; i < 40; ++i) {
        policy.record(draft, 16, 5);
        next.nextVerse = 0; // a draft that starts with the next verse, refused
        policy.record(next, 4, 0);
    }
    EXPECT_EQ(policy.choose(draft), 5);
    // Replies that go on into the next verse: the draft does too.
    for (int i = 0; i < 80; ++i)
        policy.record(draft, 16, 16);
    EXPECT_EQ(policy.choose(draft), 16);
}

} // namespace
} // namespace orisona
