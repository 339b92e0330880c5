#pragma once
// What both prompt-cache benches need: timing, the residency of a file's mappings in this
// process (to page them out as the kernel does to memory idle for about a minute), and the
// filled profile of the app's system prompt.
#include "chat/conversationcontext.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

struct Range {
    std::uintptr_t begin, end;
};

// The mappings of `file` in this process.
inline std::vector<Range> mappingsOf(const std::filesystem::path& file)
{
    std::vector<Range> out;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const std::string name = std::filesystem::absolute(file).lexically_normal().string();
    while (std::getline(maps, line)) {
        if (line.size() < name.size() || line.compare(line.size() - name.size(), name.size(), name) != 0)
            continue;
        Range r {};
        std::sscanf(line.c_str(), "%lx-%lx", &r.begin, &r.end);
        out.push_back(r);
    }
    return out;
}

// The share of the ranges' pages that are in memory.
inline double residentShare(const std::vector<Range>& ranges)
{
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    std::size_t total = 0, resident = 0;
    for (const Range& r : ranges) {
        std::vector<unsigned char> v((r.end - r.begin + page - 1) / page);
        if (::mincore(reinterpret_cast<void*>(r.begin), r.end - r.begin, v.data()) != 0)
            continue;
        total += v.size();
        for (unsigned char c : v)
            resident += c & 1;
    }
    return total ? double(resident) / double(total) : 0.0;
}

inline void pageOut(const std::vector<Range>& ranges)
{
    for (const Range& r : ranges)
        ::madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_PAGEOUT);
}

// A filled profile, as a user who completed the profile screen has it.
inline std::optional<QString> profileSummary()
{
    return ConversationContext::profileSummary(QStringLiteral("Ruth"),
        QStringLiteral("I am a nurse and a mother of two; I lead a small Bible study group on Thursdays and I "
                       "am learning to trust God through a hard season."));
}

} // namespace bench
