// orisona-bible: writes one of the app's shipped Bible texts (bible_en_kjv.json,
// bible_es_rv1909.json) from a Bible module of an installed SWORD library (Debian:
// sword-text-kjv, sword-text-sparv).
//
// Output: a JSON array of the 66 books in canonical order; each book is {"a": label, "c":
// chapters}, where the label is the book's OSIS abbreviation ("Gen" … "Rev"), each chapter is
// an array of verse strings and verse v is element v−1. One chapter per line, so that a
// change to the text shows as a readable diff.
//
// The result is checked before anything is written: the module's versification has 66 books,
// 1,189 chapters and 31,102 verses; every chapter holds exactly the verses its versification
// gives it, save the short chapters the module's profile below lists; no verse is empty; no
// markup ("<", ">", "&", "\\"), Strong's number, pilcrow or stray white space is left. On any
// failure the tool exits non-zero and leaves an existing output file untouched.

#include "osistext.h"

#include <swmgr.h>
#include <swmodule.h>
#include <versekey.h>
#include <versificationmgr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// The totals of the KJV versification, which both shipped modules declare.
constexpr int expectedBooks = 66;
constexpr int expectedChapters = 1189;
constexpr long expectedVerseSlots = 31102;

// A chapter the module fills only up to `verses`: its versification's later slots are empty,
// since the edition numbers those verses at the start of the next chapter.
struct ShortChapter {
    const char* book; // OSIS abbreviation
    int chapter;
    int verses;
};

// What the tool knows about a module beyond its versification.
struct Profile {
    const char* module;
    std::vector<ShortChapter> shortChapters;
};

// The Reina-Valera 1909 module (ebible.org's text, laid on KJV slots) keeps the edition's own
// chapter divisions where they differ from the KJV's: these chapters end early and the next
// chapter starts with the verses the KJV numbers here. Where the edition has more verses than
// the KJV slots, the module joins the surplus into the chapter's last slot; that is left as
// the module has it.
const std::vector<Profile>& profiles()
{
    static const std::vector<Profile> known = {
        { "engKJV2006eb", {} },
        { "spaRV1909eb",
          {
              { "Num", 12, 15 },
              { "Num", 29, 39 },
              { "1Sam", 23, 28 },
              { "2Sam", 20, 25 },
              { "2Chr", 33, 24 },
              { "Job", 35, 15 },
              { "Job", 38, 38 },
              { "Job", 40, 19 },
              { "Hos", 11, 11 },
              { "Jonah", 1, 16 },
              { "Acts", 19, 40 },
              { "2Cor", 13, 13 },
          } },
    };
    return known;
}

struct Book {
    std::string label;
    std::vector<std::vector<std::string>> chapters;
};

int usage()
{
    std::cerr << "usage: orisona-bible [--module NAME] [--sword-path DIR] OUTPUT.json\n"
                 "  --module      SWORD module to read (default engKJV2006eb, Debian's sword-text-kjv;\n"
                 "                spaRV1909eb is Debian's sword-text-sparv)\n"
                 "  --sword-path  SWORD library folder holding mods.d/ (default: SWORD's own search)\n";
    return 2;
}

bool containsStrongsNumber(const std::string& text)
{
    // "H1234", "G0025", "strong:H1234": the numbers as the modules write them in their
    // attributes. (The text itself has "strong:" without a number, in Josh 23:9.)
    for (size_t i = 0; i + 1 < text.size(); ++i)
        if ((text[i] == 'H' || text[i] == 'G') && text[i + 1] >= '0' && text[i + 1] <= '9')
            return true;
    return false;
}

// Problems a verse's plain text must not have; empty when it is clean.
std::string verseProblem(const std::string& text)
{
    if (text.empty())
        return "empty verse";
    if (text.find_first_of("<>&\\") != std::string::npos)
        return "markup left in the text";
    if (containsStrongsNumber(text))
        return "Strong's number left in the text";
    if (text.find("\xC2\xB6") != std::string::npos)
        return "pilcrow left in the text";
    if (text.front() == ' ' || text.back() == ' ' || text.find("  ") != std::string::npos)
        return "stray white space";
    for (unsigned char c : text)
        if (c < 0x20)
            return "control character";
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    std::string moduleName = "engKJV2006eb";
    std::string swordPath;
    std::string outputPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--module" && i + 1 < argc)
            moduleName = argv[++i];
        else if (arg == "--sword-path" && i + 1 < argc)
            swordPath = argv[++i];
        else if (!arg.empty() && arg[0] != '-' && outputPath.empty())
            outputPath = arg;
        else
            return usage();
    }
    if (outputPath.empty())
        return usage();

    const Profile* profile = nullptr;
    for (const Profile& known : profiles())
        if (moduleName == known.module)
            profile = &known;
    if (!profile) {
        std::cerr << "orisona-bible: no profile for module " << moduleName << " (known: ";
        for (const Profile& known : profiles())
            std::cerr << known.module << (&known == &profiles().back() ? ")\n" : ", ");
        return 1;
    }

    std::unique_ptr<sword::SWMgr> manager = swordPath.empty()
        ? std::make_unique<sword::SWMgr>()
        : std::make_unique<sword::SWMgr>(swordPath.c_str());
    sword::SWModule* module = manager->getModule(moduleName.c_str());
    if (!module) {
        std::cerr << "orisona-bible: SWORD module " << moduleName
                  << " not found (install its Debian package, or pass --sword-path)\n";
        return 1;
    }

    std::unique_ptr<sword::VerseKey> key(dynamic_cast<sword::VerseKey*>(module->createKey()));
    if (!key) {
        std::cerr << "orisona-bible: " << moduleName << " is not a Bible text module\n";
        return 1;
    }
    key->setIntros(false);
    const sword::VersificationMgr::System* system
        = sword::VersificationMgr::getSystemVersificationMgr()->getVersificationSystem(
            key->getVersificationSystem());
    if (!system) {
        std::cerr << "orisona-bible: unknown versification " << key->getVersificationSystem() << "\n";
        return 1;
    }

    const int oldTestamentBooks = system->getBMAX()[0];
    std::vector<Book> books;
    std::vector<bool> shortChapterSeen(profile->shortChapters.size(), false);
    int chapterCount = 0;
    long slotCount = 0;
    long verseCount = 0;
    int failures = 0;
    for (int b = 0; b < system->getBookCount(); ++b) {
        const sword::VersificationMgr::Book* info = system->getBook(b);
        Book book;
        book.label = info->getOSISName();
        for (int c = 1; c <= info->getChapterMax(); ++c) {
            std::vector<std::string> verses;
            std::vector<std::string> errors;
            for (int v = 1; v <= info->getVerseMax(c); ++v) {
                key->setTestament(b < oldTestamentBooks ? 1 : 2);
                key->setBook(char(b < oldTestamentBooks ? b + 1 : b - oldTestamentBooks + 1));
                key->setChapter(c);
                key->setVerse(v);
                module->setKey(*key);
                std::string text, error;
                if (bible::plainVerseText(module->getRawEntry(), text, error))
                    error = verseProblem(text);
                errors.push_back(std::move(error));
                verses.push_back(std::move(text));
                ++slotCount;
            }

            // Empty slots at the chapter's end are allowed where the profile says the chapter
            // is short, and are left out; every other problem is reported.
            size_t filled = verses.size();
            while (filled > 0 && verses[filled - 1].empty())
                --filled;
            if (filled < verses.size()) {
                bool listed = false;
                for (size_t s = 0; s < profile->shortChapters.size(); ++s) {
                    const ShortChapter& entry = profile->shortChapters[s];
                    if (book.label == entry.book && c == entry.chapter && size_t(entry.verses) == filled) {
                        listed = true;
                        shortChapterSeen[s] = true;
                    }
                }
                if (listed) {
                    verses.resize(filled);
                    errors.resize(filled);
                }
            }
            for (size_t v = 0; v < errors.size(); ++v) {
                if (errors[v].empty())
                    continue;
                std::cerr << "orisona-bible: " << book.label << " " << c << ":" << v + 1 << ": " << errors[v]
                          << "\n";
                ++failures;
            }
            verseCount += long(verses.size());
            book.chapters.push_back(std::move(verses));
            ++chapterCount;
        }
        books.push_back(std::move(book));
    }

    if (books.size() != expectedBooks || chapterCount != expectedChapters || slotCount != expectedVerseSlots) {
        std::cerr << "orisona-bible: expected " << expectedBooks << " books, " << expectedChapters
                  << " chapters, " << expectedVerseSlots << " verses; the module's versification has "
                  << books.size() << ", " << chapterCount << ", " << slotCount << "\n";
        ++failures;
    }
    for (size_t s = 0; s < profile->shortChapters.size(); ++s) {
        if (shortChapterSeen[s])
            continue;
        const ShortChapter& entry = profile->shortChapters[s];
        std::cerr << "orisona-bible: " << entry.book << " " << entry.chapter << " was expected to end at verse "
                  << entry.verses << "\n";
        ++failures;
    }
    if (failures > 0) {
        std::cerr << "orisona-bible: " << failures << " problem(s); " << outputPath << " not written\n";
        return 1;
    }

    std::string json = "[\n";
    for (size_t b = 0; b < books.size(); ++b) {
        json += "{\"a\":";
        bible::appendJsonString(json, books[b].label);
        json += ",\"c\":[\n";
        const auto& chapters = books[b].chapters;
        for (size_t c = 0; c < chapters.size(); ++c) {
            json += '[';
            for (size_t v = 0; v < chapters[c].size(); ++v) {
                if (v > 0)
                    json += ',';
                bible::appendJsonString(json, chapters[c][v]);
            }
            json += c + 1 < chapters.size() ? "],\n" : "]\n";
        }
        json += b + 1 < books.size() ? "]},\n" : "]}\n";
    }
    json += "]\n";

    // Write beside the target and rename, so a failed write never leaves half a file.
    const std::string temporaryPath = outputPath + ".tmp";
    {
        std::ofstream out(temporaryPath, std::ios::binary | std::ios::trunc);
        out.write(json.data(), std::streamsize(json.size()));
        out.close();
        if (!out) {
            std::cerr << "orisona-bible: cannot write " << temporaryPath << "\n";
            std::remove(temporaryPath.c_str());
            return 1;
        }
    }
    if (std::rename(temporaryPath.c_str(), outputPath.c_str()) != 0) {
        std::cerr << "orisona-bible: cannot replace " << outputPath << ": " << std::strerror(errno) << "\n";
        std::remove(temporaryPath.c_str());
        return 1;
    }
    std::cout << "orisona-bible: wrote " << outputPath << ": " << books.size() << " books, " << chapterCount
              << " chapters, " << verseCount << " verses, " << json.size() << " bytes\n";
    return 0;
}
