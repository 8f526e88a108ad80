// TArcMend salvages the entries of a damaged ZIP archive held in memory.
// It never reads the archive's own central directory: it searches the bytes
// for local file headers, judges each one, reports it through OnFileFound,
// and writes the kept entries' local parts unchanged, followed by a central
// directory and end record of its own making. Offsets and sizes are 64-bit:
// ZIP64 entries are read, and the records that ZIP64 needs are written where
// a value outgrows its 32-bit field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Classes.h"
#include "salvage/EntryCheck.h"

// One salvaged entry. The body is, byte for byte, a central directory file
// header without its signature, so it is filled and written by block copies.
#pragma pack(push, 1)
struct TFileInfoBody {
    uint8_t VersionMadeBy;
    uint8_t HostSystem;
    uint16_t VersionNeeded;
    uint16_t Flags;
    uint16_t Method;
    uint16_t ModTime;
    uint16_t ModDate;
    uint32_t Crc32;
    // The 32-bit view of the sizes and the offset: 0xFFFFFFFF where the
    // value does not fit, as the central directory holds it.
    uint32_t CompressedSize;
    uint32_t UncompressedSize;
    uint16_t NameLength;
    uint16_t ExtraLength;
    uint16_t CommentLength;
    uint16_t DiskStart;
    uint16_t InternalAttr;
    uint32_t ExternalAttr;
    uint32_t LocalHeaderOffset;
};
#pragma pack(pop)

static_assert(sizeof(TFileInfoBody) == 42);
static_assert(offsetof(TFileInfoBody, VersionNeeded) == 2);
static_assert(offsetof(TFileInfoBody, Crc32) == 12);
static_assert(offsetof(TFileInfoBody, NameLength) == 24);
static_assert(offsetof(TFileInfoBody, ExternalAttr) == 34);
static_assert(offsetof(TFileInfoBody, LocalHeaderOffset) == 38);

// The whole record of one entry found, as the reports carry it. The 64-bit
// sizes and offset are carried beside the body and hide its 32-bit fields of
// the same names: Info.CompressedSize is the true value, while the body seen
// as TFileInfoBody holds its 32-bit view.
struct TFileInfo : TFileInfoBody {
    uint64_t CompressedSize = 0;
    uint64_t UncompressedSize = 0;
    uint64_t LocalHeaderOffset = 0;  // in the input
    // The data descriptor after the data: 0 (none), 16 or 24 (ZIP64) bytes.
    uint8_t DescriptorLength = 0;
    std::string Filename;  // the name's bytes as the archive holds them
};

// A kept entry as the rebuild needs it: 48 bytes and no allocation of its
// own, so that the records of millions of entries stay small. Its name is
// read from the input, which stays in place, when the directory is written.
struct TKeptEntry {
    uint64_t LocalHeaderOffset = 0;  // in the input
    uint64_t CompressedSize = 0;
    uint64_t UncompressedSize = 0;
    uint32_t Crc32 = 0;
    uint16_t VersionNeeded = 0;
    uint16_t Flags = 0;
    uint16_t Method = 0;
    uint16_t ModTime = 0;
    uint16_t ModDate = 0;
    uint16_t NameLength = 0;
    uint16_t ExtraLength = 0;
    uint8_t DescriptorLength = 0;
};
static_assert(sizeof(TKeptEntry) <= 48);

// Sender, the entry's name (valid during the call) and whether it was kept.
using TOnFileFoundEvent =
    std::function<void(TObject* Sender, const std::string& Filename, bool FileInfoIsOK)>;

// The same report with the entry's whole record and the reason for its
// verdict, for front ends that say more than the verdict. Raised just before
// OnFileFound, for every local file header found.
using TOnEntryJudgedEvent =
    std::function<void(const TFileInfo& Info, const TEntryVerdict& Verdict)>;

class TArcMend : public TComponent {
  public:
    using TComponent::TComponent;

    // Names longer than this are taken for a damaged header.
    static constexpr int MaxNameLength = 80;

    // Scans Input's whole content, reports every local file header found and
    // writes the repaired archive to Output from its current position on.
    // Writes nothing when no entry is kept.
    void Repair(const TCustomMemoryStream* Input, TStream* Output);

    const TOnFileFoundEvent& OnFileFound() const { return FOnFileFound; }
    void SetOnFileFound(TOnFileFoundEvent Value) { FOnFileFound = std::move(Value); }
    const TOnEntryJudgedEvent& OnEntryJudged() const { return FOnEntryJudged; }
    void SetOnEntryJudged(TOnEntryJudgedEvent Value) { FOnEntryJudged = std::move(Value); }
    // With a checker, the kept entries' data is checked after the scan, and
    // every report waits until then so that it carries the final verdict;
    // reports still come in the order of the headers. Not owned.
    void SetEntryChecker(TEntryChecker* Checker) { FChecker = Checker; }

  private:
    friend class TArcMendProbe;  // lets the tests drive the searches directly

    void Rebuild();
    void ScanEntries();
    void InitSkipTables();
    bool FindLocalHeader(int64_t& Cursor) const;
    bool FindDataDescriptor(int64_t& Cursor) const;
    bool IsUnannouncedZip64Descriptor(int64_t Descriptor) const;

    void Report(const TFileInfo& Info, const TEntryVerdict& Verdict);
    void Judged(const TFileInfo& Info, TEntryVerdict Verdict);
    // The full record of a kept entry, its name read from the input.
    TFileInfo Expand(const TKeptEntry& Entry) const;
    void CheckEntries();
    void AppendCentralHeader(std::vector<uint8_t>& Out, const TKeptEntry& Entry,
                             uint64_t OutputOffset) const;
    void WriteOut(const void* Bytes, int64_t Count);
    void CopyOut(int64_t InputOffset, int64_t Count);
    void WriteEndRecords(int64_t CentralDirStart, int64_t CentralDirEnd);

    const TCustomMemoryStream* FInput = nullptr;
    const uint8_t* FBuffer = nullptr;
    int64_t FBufferSize = 0;
    // Blocks of records rather than one array: growing it never copies the
    // records, nor holds the old array and the new one at once.
    std::deque<TKeptEntry> FEntries;
    TStream* FOutput = nullptr;
    TOnFileFoundEvent FOnFileFound;
    TOnEntryJudgedEvent FOnEntryJudged;
    TEntryChecker* FChecker = nullptr;
    // With a checker: every header found, in order, until its report is made.
    // A dropped entry's record is held here; a kept one's is FEntries[KeptIndex].
    struct TPendingReport {
        std::unique_ptr<TFileInfo> Dropped;
        size_t KeptIndex = 0;
        TEntryVerdict Verdict;
    };
    std::vector<TPendingReport> FPending;
    std::array<int32_t, 256> FHeaderSkip{};
    std::array<int32_t, 256> FDescriptorSkip{};
    bool FSkipTablesReady = false;  // filled once, on the first scan
};
