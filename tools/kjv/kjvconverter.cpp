// orisona-kjv: writes the app's shipped Bible text (bible_en_kjv.json) from the King James
// module of an installed SWORD library (Debian: sword-text-kjv).
//
// Output: a JSON array of the 66 books in canonical order; each book is {"a": label, "c":
// chapters}, where the label is the book's OSIS abbreviation ("Gen" … "Rev"), each chapter is
// an array of verse strings and verse v is element v−1. One chapter per line, so that a
// change to the text shows as a readable diff.
//
// The result is checked before anything is written: 66 books, 1,189 chapters, 31,102 verses,
// no empty verse, no markup ("<", ">", "&", "\\"), no pilcrow, no stray white space. On any failure
// the tool exits non-zero and leaves an existing output file untouched.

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

constexpr int expectedBooks = 66;
constexpr int expectedChapters = 1189;
constexpr long expectedVerses = 31102;

struct Book {
    std::string label;
    std::vector<std::vector<std::string>> chapters;
};

int usage()
{
    std::cerr << "usage: orisona-kjv [--module NAME] [--sword-path DIR] OUTPUT.json\n"
                 "  --module      SWORD module to read (default engKJV2006eb, Debian's sword-text-kjv)\n"
                 "  --sword-path  SWORD library folder holding mods.d/ (default: SWORD's own search)\n";
    return 2;
}

// Problems a verse's plain text must not have; empty when it is clean.
std::string verseProblem(const std::string& text)
{
    if (text.empty())
        return "empty verse";
    if (text.find_first_of("<>&\\") != std::string::npos)
        return "markup left in the text";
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

    std::unique_ptr<sword::SWMgr> manager = swordPath.empty()
        ? std::make_unique<sword::SWMgr>()
        : std::make_unique<sword::SWMgr>(swordPath.c_str());
    sword::SWModule* module = manager->getModule(moduleName.c_str());
    if (!module) {
        std::cerr << "orisona-kjv: SWORD module " << moduleName
                  << " not found (install sword-text-kjv, or pass --module/--sword-path)\n";
        return 1;
    }

    std::unique_ptr<sword::VerseKey> key(dynamic_cast<sword::VerseKey*>(module->createKey()));
    if (!key) {
        std::cerr << "orisona-kjv: " << moduleName << " is not a Bible text module\n";
        return 1;
    }
    key->setIntros(false);
    const sword::VersificationMgr::System* system
        = sword::VersificationMgr::getSystemVersificationMgr()->getVersificationSystem(
            key->getVersificationSystem());
    if (!system) {
        std::cerr << "orisona-kjv: unknown versification " << key->getVersificationSystem() << "\n";
        return 1;
    }

    const int oldTestamentBooks = system->getBMAX()[0];
    std::vector<Book> books;
    int chapterCount = 0;
    long verseCount = 0;
    int failures = 0;
    for (int b = 0; b < system->getBookCount(); ++b) {
        const sword::VersificationMgr::Book* info = system->getBook(b);
        Book book;
        book.label = info->getOSISName();
        for (int c = 1; c <= info->getChapterMax(); ++c) {
            std::vector<std::string> verses;
            for (int v = 1; v <= info->getVerseMax(c); ++v) {
                key->setTestament(b < oldTestamentBooks ? 1 : 2);
                key->setBook(char(b < oldTestamentBooks ? b + 1 : b - oldTestamentBooks + 1));
                key->setChapter(c);
                key->setVerse(v);
                module->setKey(*key);
                std::string text, error;
                if (kjv::plainVerseText(module->getRawEntry(), text, error))
                    error = verseProblem(text);
                if (!error.empty()) {
                    std::cerr << "orisona-kjv: " << book.label << " " << c << ":" << v << ": " << error
                              << "\n";
                    ++failures;
                }
                verses.push_back(std::move(text));
                ++verseCount;
            }
            book.chapters.push_back(std::move(verses));
            ++chapterCount;
        }
        books.push_back(std::move(book));
    }

    if (books.size() != expectedBooks || chapterCount != expectedChapters || verseCount != expectedVerses) {
        std::cerr << "orisona-kjv: expected " << expectedBooks << " books, " << expectedChapters
                  << " chapters, " << expectedVerses << " verses; the module has " << books.size() << ", "
                  << chapterCount << ", " << verseCount << "\n";
        ++failures;
    }
    if (failures > 0) {
        std::cerr << "orisona-kjv: " << failures << " problem(s); " << outputPath << " not written\n";
        return 1;
    }

    std::string json = "[\n";
    for (size_t b = 0; b < books.size(); ++b) {
        json += "{\"a\":";
        kjv::appendJsonString(json, books[b].label);
        json += ",\"c\":[\n";
        const auto& chapters = books[b].chapters;
        for (size_t c = 0; c < chapters.size(); ++c) {
            json += '[';
            for (size_t v = 0; v < chapters[c].size(); ++v) {
                if (v > 0)
                    json += ',';
                kjv::appendJsonString(json, chapters[c][v]);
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
            std::cerr << "orisona-kjv: cannot write " << temporaryPath << "\n";
            std::remove(temporaryPath.c_str());
            return 1;
        }
    }
    if (std::rename(temporaryPath.c_str(), outputPath.c_str()) != 0) {
        std::cerr << "orisona-kjv: cannot replace " << outputPath << ": " << std::strerror(errno) << "\n";
        std::remove(temporaryPath.c_str());
        return 1;
    }
    std::cout << "orisona-kjv: wrote " << outputPath << ": " << books.size() << " books, " << chapterCount
              << " chapters, " << verseCount << " verses, " << json.size() << " bytes\n";
    return 0;
}
