// The scan: finds every local file header in the input and judges it, in
// the order of their offsets, handing each judged record to the caller.
//
// Contract:
// - Each header found is judged once; its record carries the verdict
//   (Reason) and, for a kept entry, where its local part ends.
// - A kept entry's bytes are skipped, so headers inside its data are not
//   judged; an entry whose long name awaits its data is the exception, since
//   verification may still drop it.
// - The surviving directory is asked only for what local headers cannot say
//   themselves: whether it holds a long name, and the sizes of a streamed
//   entry whose descriptor has no signature.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

#include "salvage/CentralWitness.h"
#include "salvage/DescriptorIndex.h"
#include "salvage/FileInfo.h"
#include "salvage/StreamEndFinder.h"
#include "zip/ExtraField.h"
#include "zip/SignatureSearch.h"

class TEntryScan {
  public:
    // The skip tables are TArcMend's, filled once for its life. StreamEnd may
    // be null (no stream is decoded then); it draws on Budget, the run's.
    // DataConfirmsNames: a check of the kept entries' data follows, which may
    // confirm a long name.
    TEntryScan(const uint8_t* Buffer, int64_t Size, const SignatureSearch::TSkipTable& HeaderSkip,
               const SignatureSearch::TSkipTable& DescriptorSkip, TCentralWitness& Witness,
               TStreamEndFinder* StreamEnd, TDecodeBudget& Budget, bool DataConfirmsNames);

    // Calls OnJudged(TFileInfo&) with each header's judged record, in the
    // order of the headers.
    template <typename TOnJudged>
    void Run(TOnJudged&& OnJudged);

    // The searches the scan moves by: the cursor is the last byte of the
    // 4-byte window looked at, and is left on the signature found.
    bool FindLocalHeader(int64_t& Cursor) const;
    bool FindDataDescriptor(int64_t& Cursor) const;

  private:
    // The steps of judging one entry, in order. Each returns Sound when the
    // entry passes it; End is where a kept entry's local part ends.
    TFileInfo ReadLocalHeader(int64_t Start) const;
    TVerdictReason JudgeEntry(TFileInfo& Info, int64_t& End);
    TVerdictReason JudgeParts(TFileInfo& Info, int64_t& End);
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

    const uint8_t* FBuffer;
    const int64_t FBufferSize;
    const SignatureSearch::TSkipTable& FHeaderSkip;
    const SignatureSearch::TSkipTable& FDescriptorSkip;
    TCentralWitness& FWitness;
    TStreamEndFinder* const FStreamEnd;
    TDecodeBudget& FBudget;
    const bool FDataConfirmsNames;
    TDescriptorIndex FDescriptors;
    // What the stream-end finder said for each stream it was asked about: by
    // its data start, method and the flags that change how it decodes.
    using TStreamTry = std::tuple<int64_t, uint16_t, uint16_t>;
    std::map<TStreamTry, std::optional<TStreamEnd>> FStreamEnds;
};

// A kept entry moves the cursor to the end of its local part, so the next
// window begins on the part's last 3 bytes; a dropped header moves it 4 bytes
// on. An entry whose long name awaits its data does not take its bytes from
// the scan yet: the headers inside them are judged as if it had been dropped,
// so verification never costs an entry the plain scan keeps.
template <typename TOnJudged>
void TEntryScan::Run(TOnJudged&& OnJudged) {
    int64_t Cursor = ZipLayout::SignatureLen - 1;  // the first window is the first 4 bytes
    while (FindLocalHeader(Cursor)) {
        const int64_t Start = Cursor;
        TFileInfo Info = ReadLocalHeader(Start);
        int64_t End = 0;
        Info.Reason = JudgeEntry(Info, End);
        if (Info.Kept()) {
            FWitness.AddKeptPart(static_cast<uint64_t>(Start), static_cast<uint64_t>(End));
        }
        Cursor = Info.Kept() && !Info.NameAwaitsData ? End : Start + ZipLayout::SignatureLen;
        OnJudged(Info);
    }
}
