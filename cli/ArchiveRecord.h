// What a run found in one archive, kept for the JSON report: the same
// records and verdicts that the text lines are made from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "salvage/ArcMend.h"

struct TEntryRecord {
    uint64_t Offset = 0;  // of the local header, in the input
    std::string Name;     // the name's bytes as the archive holds them
    uint16_t Method = 0;
    uint16_t Flags = 0;
    uint64_t CompressedSize = 0;
    uint64_t UncompressedSize = 0;
    uint32_t Crc32 = 0;
    TEntryVerdict Verdict;

    static TEntryRecord From(const TFileInfo& Info, const TEntryVerdict& Verdict) {
        return {Info.LocalHeaderOffset, Info.Filename,         Info.Method, Info.Flags,
                Info.CompressedSize,    Info.UncompressedSize, Info.Crc32,  Verdict};
    }
};

struct TArchiveRecord {
    std::string Input;
    std::string Output;
    bool DryRun = false;
    bool Completed = false;
    std::string Error;  // why the run failed, when it did
    std::vector<TEntryRecord> Entries;
};
