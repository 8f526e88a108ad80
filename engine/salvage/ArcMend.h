// TArcMend salvages the entries of a damaged ZIP archive held in memory.
// It never trusts the archive's own central directory: it searches the bytes
// for local file headers, judges each one, reports it through OnFileFound,
// and writes the kept entries' local parts unchanged, followed by a central
// directory and end record of its own making. What survives of the old
// directory is read only as a second witness (Witnesses.cpp). Offsets and sizes are 64-bit:
// ZIP64 entries are read, and the records that ZIP64 needs are written where
// a value outgrows its 32-bit field.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/Classes.h"
#include "salvage/CentralDirectory.h"
#include "salvage/CentralWitness.h"
#include "salvage/DescriptorIndex.h"
#include "salvage/EntryCheck.h"
#include "salvage/FileInfo.h"
#include "salvage/StreamEnd.h"
#include "zip/ExtraField.h"

// Sender, the entry's name (valid during the call) and whether it was kept.
using TOnFileFoundEvent =
    std::function<void(TObject* Sender, const std::string& Filename, bool FileInfoIsOK)>;

// The same report with the entry's whole record and the reason for its
// verdict, for front ends that say more than the verdict. Raised just before
// OnFileFound, for every local file header found and every entry recovered
// from the directory.
using TOnEntryJudgedEvent = std::function<void(const TEntryReport& Report)>;

class TArcMend : public TComponent {
  public:
    using TComponent::TComponent;

    // Names longer than this are taken for a damaged header unless the
    // entry's end, the input's central directory or (with a checker) the
    // entry's data confirms them.
    static constexpr int MaxNameLength = 80;

    // Scans Input's whole content, reports every local file header found and
    // writes the repaired archive to Output from its current position on.
    // Writes nothing when no entry is kept.
    void Repair(const TCustomMemoryStream* Input, TStream* Output);

    void SetOnFileFound(TOnFileFoundEvent Value) { FOnFileFound = std::move(Value); }
    void SetOnEntryJudged(TOnEntryJudgedEvent Value) { FOnEntryJudged = std::move(Value); }
    // With a checker, the kept entries' data is checked in batches as the
    // scan goes, and a header's report waits for the check of every kept
    // entry before it, so that it carries the final verdict; reports still
    // come in the order of the headers, and the entries recovered from the
    // directory after them all. Not owned.
    void SetEntryChecker(TEntryChecker* Checker) { FChecker = Checker; }
    // With a finder, a streamed entry whose descriptor has no signature and
    // no central header is read to the end of its compressed stream, which
    // its descriptor must follow. Not owned.
    void SetStreamEndFinder(TStreamEndFinder* Finder) { FStreamEnd = Finder; }

  private:
    friend class TArcMendProbe;  // lets the tests drive the searches directly

    void Rebuild();
    void ScanEntries();
    void InitSkipTables();
    bool FindLocalHeader(int64_t& Cursor) const;
    bool FindDataDescriptor(int64_t& Cursor) const;

    // The steps of judging one entry, in order. Each returns Sound when the
    // entry passes it; End is where a kept entry's local part ends.
    TFileInfo ReadLocalHeader(int64_t Start) const;
    TVerdictReason JudgeEntry(TFileInfo& Info, int64_t& End);
    TVerdictReason JudgeParts(TFileInfo& Info, int64_t& End);
    TVerdictReason CheckName(const TFileInfo& Info) const;
    TVerdictReason ConfirmLongName(TFileInfo& Info, TVerdictReason PartsReason, int64_t End);
    TVerdictReason ReadZip64Sizes(TFileInfo& Info, const std::optional<TExtraBlock>& Zip64) const;
    TVerdictReason ReadDescriptor(TFileInfo& Info, bool HasZip64Block, int64_t& End);
    int64_t FindOwnDescriptor(int64_t DataStart, bool& Wide);
    int64_t FindUnsignedDescriptor(TFileInfo& Info, bool HasZip64Block);
    int64_t FindDescriptorAfterStream(TFileInfo& Info, bool HasZip64Block);
    bool TakeUnsignedDescriptor(TFileInfo& Info, int64_t At, bool Wide, uint32_t Crc32,
                                uint64_t CompressedSize, uint64_t UncompressedSize) const;
    bool IsUnannouncedZip64Descriptor(int64_t Descriptor) const;
    bool IsRecordAt(int64_t Offset) const;
    std::string_view NameOf(const TFileInfo& Info) const;

    // What each kept entry's central header carries: from the input's
    // matching central header, or its local Unicode-path block.
    void CollectWitnesses();
    TCarriedMetadata CarriedMetadata(size_t Index, std::vector<uint8_t>& Extra) const;
    // With a checker: the directory's headers that no kept entry matched,
    // whose data lies where no kept entry does and verifies, are kept with
    // a local header written anew.
    void RecoverFromDirectory();
    bool OverlapsKept(uint64_t Begin, uint64_t End) const;
    // Where a kept entry's name lies in the input, and where its local part
    // ends there.
    const uint8_t* NameBytes(const TFileInfo& Entry) const;
    uint64_t InputEnd(const TFileInfo& Entry) const;

    void Report(const TFileInfo& Info, const TEntryVerdict& Verdict, const uint8_t* Name = nullptr);
    void Judged(const TFileInfo& Info, TEntryVerdict Verdict);
    void CheckPending(bool ScanDone);
    void WriteOut(const void* Bytes, int64_t Count);
    void CopyOut(int64_t InputOffset, int64_t Count);

    const TCustomMemoryStream* FInput = nullptr;
    const uint8_t* FBuffer = nullptr;
    int64_t FBufferSize = 0;
    TEntryList FEntries;
    TStream* FOutput = nullptr;
    TOnFileFoundEvent FOnFileFound;
    TOnEntryJudgedEvent FOnEntryJudged;
    std::string FFilename;  // the reported name; reused, so reports allocate nothing per entry
    TEntryChecker* FChecker = nullptr;
    TStreamEndFinder* FStreamEnd = nullptr;
    // With a checker: the headers found since the last check, in order, until
    // their reports are made; a kept one's record is in FEntries, from
    // FChecked on, a dropped one's is held here. The check runs on batches of
    // kept entries, and a batch is checked early when too many dropped
    // headers wait behind it, so that neither costs memory per header.
    struct TPendingReport {
        bool Kept = false;
        TFileInfo Info;  // of a dropped header
        TEntryVerdict Verdict;
    };
    static constexpr size_t CheckBatch = 16384;
    static constexpr size_t MaxHeldDropped = 16384;
    std::deque<TPendingReport> FPending;
    size_t FHeldDropped = 0;
    size_t FChecked = 0;       // FEntries before it carry their final verdicts
    uint64_t FLastHeader = 0;  // the offset of the latest header judged
    TCentralWitness FWitness;
    TDescriptorIndex FDescriptors;
    // What the stream-end finder said for each data start it was asked about.
    using TStreamTry = std::tuple<int64_t, uint16_t, uint16_t>;  // data start, method, flags
    std::map<TStreamTry, std::optional<TStreamEnd>> FStreamEnds;
    uint64_t FStreamBudget = 0;        // input bytes the stream route may still decode
    std::vector<uint64_t> FCentralOf;  // per kept entry: its central header's offset, or NoMatch
    // The entries whose local header is written anew, by their offset in
    // the input: where their data begins, and their central header.
    struct TRebuiltPart {
        uint64_t DataOffset = 0;
        uint64_t CentralOffset = 0;
    };
    std::map<uint64_t, TRebuiltPart> FRebuilt;
    std::array<int32_t, 256> FHeaderSkip{};
    std::array<int32_t, 256> FDescriptorSkip{};
    bool FSkipTablesReady = false;  // filled once, on the first scan
};
