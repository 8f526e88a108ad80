// The kept entries' local parts copied to the output while the run goes on,
// in the output's order: as the scan keeps each entry, or, under a check, as
// tentative pieces from the moment the check is to begin, each then kept or
// withdrawn with its verdict (TWriteBehindStream). Parts that lie back to
// back in the input go as one run, handed over in pieces of at most RunPiece
// bytes so that the copy keeps up with the scan. From the first entry whose
// local header the writer may write anew (ArchiveWriter::
// MayRewriteLocalHeader) on, nothing more is copied: the writer does the
// rest.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Classes.h"
#include "salvage/ArchiveWriter.h"
#include "salvage/FileInfo.h"
#include "salvage/WriteBehind.h"

class TLocalPartCopy {
  public:
    static constexpr uint64_t RunPiece = uint64_t{1} << 20;

    // Copies to Output from its position on.
    TLocalPartCopy(const TCustomMemoryStream& Input, TWriteBehindStream& Output);

    // Entry's local part comes next in the output. One caller at a time,
    // for this and the calls below.
    void Add(const TFileInfo& Entry);
    // Under a check: the scan has kept Entry for now, and its check comes
    // later. Its header is read here, while the scan has its pages, for
    // whether the copy ahead must stop before it.
    void Found(const TFileInfo& Entry);
    // The local parts of Entries, each found before, come next, each to be
    // decided.
    void Expect(const TEntryList& Entries);
    // Keeps (Kept[I] != 0) or withdraws the next ones expected, in order;
    // those past the copy's stop are the writer's.
    void Decide(const std::vector<char>& Kept);
    // Hands over the run in progress.
    void Flush();
    // What has been kept, for the writer.
    ArchiveWriter::TCopiedParts Copied() const { return {FCount, FStart}; }

  private:
    const TCustomMemoryStream& FInput;
    TWriteBehindStream& FOutput;
    const uint64_t FStart;
    size_t FCount = 0;
    uint64_t FRunStart = 0;
    uint64_t FRunLength = 0;
    uint64_t FNextDecided = 0;  // the number of the next tentative piece
    uint64_t FUndecided = 0;    // tentative pieces handed over, not decided yet
    bool FStopped = false;      // an entry the writer may write anew was met
    // Under a check, the offset of the first entry found whose header the
    // writer may write anew: the copy ahead stops there.
    uint64_t FStopAt = UINT64_MAX;
};
