// The repair of one archive file into another, with what the run found.
//
// The run searches the input's bytes for local file headers, judges each
// entry, and writes the kept ones, unchanged, into a new archive with a
// central directory of its own making. The output is written to a temporary
// file beside it, flushed and renamed over it only when the repair is
// complete. Names, paths and texts are bytes as the archive and the file
// system hold them (UTF-8 for the texts). Every member has an initializer,
// so that designated initializers may leave any out: {.verify = true}.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace arcmend {

// One local file header found, or one entry rebuilt from the archive's
// central directory, with its verdict.
struct entry {
    // The name's bytes as the archive holds them; empty when they could not
    // be read (a reason that begins with "name-").
    std::string name{};
    std::uint64_t offset = 0;  // of the local header in the input
    std::uint16_t method = 0;  // the compression method's number
    std::uint16_t flags = 0;   // the general purpose flags
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint32_t crc32 = 0;
    bool kept = false;     // the verdict: kept in the output ("ok") or left out ("corrupted")
    bool checked = false;  // the data was decoded and compared (verify)
    // The reason's stable code ("sound", "verified", "crc-mismatch", ...: the
    // table in the README) and its sentence.
    std::string reason{};
    std::string reason_text{};
    // What the reason alone does not say (a decoder's message, the sizes or
    // CRC-32s compared); often empty.
    std::string detail{};
    // The codes of a kept entry's warnings ("name-not-utf8", ...).
    std::vector<std::string> warnings{};
};

// The counts of a run, as the JSON report's summary gives them.
struct entry_counts {
    std::int64_t found = 0;        // entries reported
    std::int64_t ok = 0;           // kept
    std::int64_t corrupted = 0;    // found - ok
    std::int64_t verified = 0;     // kept, their data decoded and compared
    std::int64_t not_checked = 0;  // ok - verified
};

// What a dropped entry gave back into the partial output (options::partial).
struct partial_entry {
    std::uint64_t offset = 0;  // of its local header in the input
    std::string name{};        // its name's bytes
    std::uint64_t bytes = 0;   // the bytes of data given back
};

// What one completed run found and wrote.
struct result {
    std::filesystem::path input{};
    std::filesystem::path output{};  // empty for a dry run
    // The second archive of what the dropped entries gave back; empty when
    // options::partial was not asked for or no entry gave anything back.
    std::filesystem::path partial_output{};
    std::vector<entry> entries{};  // in the order of the headers in the input
    entry_counts counts{};
    std::vector<partial_entry> given_back{};
    // The JSON report of the run, as `arcmend --report FILE` writes it for
    // this one archive (the fields are described in docs/report.md).
    std::string report{};
};

struct options {
    bool verify = false;   // decode every entry that looks sound and check its size and CRC-32
    bool partial = false;  // write what dropped entries still give back beside the output
    bool dry_run = false;  // judge and report the entries, write nothing
    int jobs = 0;          // worker threads for verify; 0: one per core
    // Set from another thread or a signal handler to stop the run: it ends
    // at its next check with arcmend::cancelled. Not owned.
    const std::atomic<bool>* cancel = nullptr;
    // Called on the calling thread once per entry, in the order of the
    // result's entries, as soon as its verdict is final.
    std::function<void(const entry& found)> on_entry{};
    // Called on the calling thread as the search moves on: its position in
    // the input, and the input's size.
    std::function<void(std::uint64_t position, std::uint64_t size)> on_progress{};
};

// Repairs the archive at input into output, or, when output is empty, into
// the input's name with "_fixed.zip" in place of its extension. With
// options::partial, what the dropped entries give back goes into a second
// archive, the output's name with "_partial" before its extension. Throws
// arcmend::error when the run fails, arcmend::cancelled when it is stopped;
// an exception that a callback throws ends the run and comes out as it is.
result repair_file(const std::filesystem::path& input, const std::filesystem::path& output = {},
                   const options& how = {});

}  // namespace arcmend
