#pragma once
// A file of a model's weights in the kernels' layout: everything the forward pass reads from the
// published model.safetensors (the quantized matrices in the kernels' packed layout, norm
// weights and unquantized matrices as float32), so that a model folder needs nothing else of the
// weights once it is written. The loader writes it once, from model.safetensors, and maps it on
// every load: warm, that takes milliseconds instead of seconds of repacking, and the weights
// live in the page cache (shared, reclaimable) instead of anonymous memory.
//
// Layout (little-endian):
//   0   "ORSNPKW1"                      8 bytes
//   8   u32 layout version, u32 entry count
//   16  u64 source file size, i64 source modification time (ns), u64 source fingerprint
//   40  u64 size of this file
//   48  u64 offset of the entry table
//   56  u64 sampled checksum, u64 full checksum (see below)
//   72  u32 the oldest layout version whose reader can read the file as it is (0: its own only)
//   76  zeros up to 4096
//   the data of each entry at a 4096-aligned offset, in the order written
//   the entry table, up to the end of the file; per entry: u32 name length, name, i64 rows,
//   i64 cols, u32 group size, u32 bits, u64 data offset, u64 data bytes. An entry of group size
//   0 and 32 bits is float32 [rows][cols]; any other is a quantized matrix in the kernels' layout.
// The source fields name the safetensors file it was made from (size, time, and a hash of its
// tensor table): while that file is there, a packed file made from another is not used. The
// file is read like any outside input: every offset and length is checked before use.
//
// Other layouts. Once model.safetensors is gone the file is the only copy of the weights, so a
// file of another layout is never taken for damage. A newer version that keeps what this one
// reads (bytes 0..72 and the entries as described here) says so at byte 72 and is read as it
// is; any other newer file is refused as newer and left alone. Every layout from
// kOldestStandaloneLayout on (the first that held a whole model) must stay readable by later
// versions (readsLayout()), or be converted by them from what it holds.
//
// Checksums (with both checksum fields read as zero): the sampled one covers the header (bytes
// 0..72 in layout 3; from layout 4 on bytes 0..76, so that a damaged byte 72 is not believed), the
// entry table and a sample of each entry's data (a 4 KiB block every 256 KiB and the entry's
// last 4 KiB), and is checked on every open: what can go wrong with a file written once, synced
// and renamed into place is a region lost or zeroed as a whole (a torn write, a file cut short,
// a bad sector), and any such region of 256 KiB or more is sampled, at 1/64 of the cost of a
// full pass. The full one covers every byte; verifyAll() checks it, once, before the file is
// trusted to replace the download it was made from.
//
// Thread contract: immutable after open(); const members may be used from any thread.
#include "kernels/quantized.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orisona {

class SafetensorsFile;

// Which file a packed weights file's descriptor names and its size and time (fstat).
struct PackedFileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::filesystem::file_time_type modified {};
    bool operator==(const PackedFileStamp&) const = default;
};

// fstat()/lstat() of a file (not followed if a symbolic link); nothing when it cannot be read.
std::optional<PackedFileStamp> packedFileStampOf(const std::filesystem::path& path);

struct PackedSource {
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::uint64_t fingerprint = 0;
};

// Identifies a safetensors file: its size, modification time and a hash of every tensor's
// name, dtype, shape and byte range.
PackedSource packedSourceOf(const SafetensorsFile& file);

class PackedWeightsFile {
public:
    // Bumped whenever the file's layout or the kernels' packed layout changes.
    static constexpr std::uint32_t kLayoutVersion = 3;
    // The first layout that held everything a model reads (and so could replace the download).
    static constexpr std::uint32_t kOldestStandaloneLayout = 3;
    // This version reads files of `layoutVersion` (as they are, or by converting them).
    static bool readsLayout(std::uint32_t layoutVersion) { return layoutVersion == kLayoutVersion; }

    // Why open() returned no file.
    enum class Refusal {
        None,
        Absent, // not there
        System, // could not be opened or mapped (permissions, address space): may be sound
        Damaged, // not well formed, or its sampled checksum does not hold
        OtherSource, // made from another model.safetensors than the one given
        NewerLayout, // written by a newer version in a layout this one cannot read
        OlderLayout, // an older layout that held a whole model, which this version does not read
        Obsolete, // a layout before kOldestStandaloneLayout: only ever made beside model.safetensors
    };
    // Group size and bits of a float32 entry.
    static constexpr int kFloatGroupSize = 0;
    static constexpr int kFloatBits = 32;

    // Maps the file if it exists, is well formed and passes the sampled checksum, and, with a
    // `source`, was made from that safetensors file; otherwise returns null with the reason in
    // *why and its kind in *refusal: one for the system's sake (the file could not be opened or
    // mapped: permissions, no address space) is not one for the file's content, and another
    // version's layout is neither. A newer version's file that says it keeps this layout is
    // mapped as it is.
    static std::unique_ptr<PackedWeightsFile> open(const std::filesystem::path& path, const PackedSource* source,
        std::string* why, Refusal* refusal = nullptr);

    ~PackedWeightsFile();
    PackedWeightsFile(const PackedWeightsFile&) = delete;
    PackedWeightsFile& operator=(const PackedWeightsFile&) = delete;

    // The data of `name` if the file holds it with exactly this shape and quantization
    // (kFloatGroupSize and kFloatBits for float32).
    std::span<const std::uint8_t> find(
        std::string_view name, std::int64_t rows, std::int64_t cols, int groupSize, int bits) const;

    std::size_t entryCount() const { return m_entries.size(); }
    // Calls fn(name, rows, cols, groupSize, bits, data) for every entry, in name order: what a
    // file holds, e.g. to write it again in another layout.
    template <class Fn> void forEachEntry(Fn&& fn) const
    {
        for (const Entry& e : m_entries)
            fn(e.name, e.rows, e.cols, e.groupSize, e.bits,
                std::span<const std::uint8_t>(m_base + e.offset, std::size_t(e.bytes)));
    }
    std::uint64_t fileSize() const { return m_size; }
    const std::filesystem::path& path() const { return m_path; }
    // The file's full checksum as its header records it, as 16 hexadecimal digits.
    std::string checksumText() const;
    // Reads every byte and compares the full checksum (about one pass over the file's memory
    // bandwidth). Returns false with the reason in *why; stops with "cancelled" once stop is
    // requested on `cancel`.
    bool verifyAll(std::string* why, std::stop_token cancel = {}) const;
    // fstat() of the descriptor the file was mapped from: the file that was read, whatever the
    // path names later.
    const PackedFileStamp& stamp() const { return m_stamp; }
    // The layout version in the file's header (above kLayoutVersion for a newer file that
    // this version can read as it is).
    std::uint32_t layoutVersion() const { return m_layoutVersion; }
    // Share of the mapping backed by 2 MiB page-table entries (Linux; 1 elsewhere). Streaming
    // weights through 4 KiB entries of a file mapping can be several times slower.
    double hugePageShare() const { return m_hugeShare; }

    // Bytes of the data of an entry of this shape; throws std::invalid_argument for shapes and
    // quantizations the kernels do not support.
    static std::uint64_t entryBytes(std::int64_t rows, std::int64_t cols, int groupSize, int bits);

    // Writes a file entry by entry, so that only one entry needs to be in memory at a time.
    // Into a temporary file of its own in the same folder (concurrent writers of one path each
    // publish a whole file); finish() syncs it and renames it over `path`. Destroyed without
    // finish(), it removes the temporary file. Members throw std::runtime_error with the reason.
    class Writer {
    public:
        Writer(const std::filesystem::path& path, const PackedSource& source);
        // A file that says it is of `layoutVersion`, readable as it is by readers of
        // `readableFrom` and later (what a newer version writes when it keeps this layout).
        Writer(const std::filesystem::path& path, const PackedSource& source, std::uint32_t layoutVersion,
            std::uint32_t readableFrom);
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        // `data` holds entryBytes(rows, cols, groupSize, bits) bytes.
        void add(const std::string& name, std::int64_t rows, std::int64_t cols, int groupSize, int bits,
            const std::uint8_t* data);
        void finish();

    private:
        struct State;
        std::unique_ptr<State> m_state;
    };

    // Writes quantized matrices as a whole file (a Writer in one call). `cancel` is checked
    // between pieces of 64 MiB; once stop is requested, the temporary file is removed and the
    // write throws.
    static void write(const std::filesystem::path& path, const PackedSource& source,
        std::span<const std::pair<std::string, const kernels::QuantizedMatrix*>> matrices,
        std::stop_token cancel = {});

private:
    struct Entry {
        std::string name;
        std::int64_t rows = 0, cols = 0;
        int groupSize = 0, bits = 0;
        std::uint64_t offset = 0, bytes = 0;
    };

    PackedWeightsFile() = default;
    bool map(int fd, std::string* why);
    void unmap();

    std::filesystem::path m_path;
    void* m_reserved = nullptr; // the whole reservation (unmapped at the end)
    std::size_t m_reservedBytes = 0;
    const std::uint8_t* m_base = nullptr;
    std::uint64_t m_size = 0;
    std::uint64_t m_tableAt = 0;
    std::uint64_t m_fullChecksum = 0;
    std::uint32_t m_layoutVersion = 0;
    PackedFileStamp m_stamp;
    double m_hugeShare = 1.0;
    std::vector<Entry> m_entries; // sorted by name
};

} // namespace orisona
