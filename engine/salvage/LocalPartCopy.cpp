/*
 * Copies local parts byte for byte along two paths: Add gathers neighbours into a run that Flush
 * writes, while Expect hands over a batch of tentative pieces that Decide settles. Both paths
 * share FCount and FStopped, which is never reset, so nothing after the first stop is copied.
 */
#include "salvage/LocalPartCopy.h"

#include <algorithm>

TLocalPartCopy::TLocalPartCopy(const TCustomMemoryStream& Input, TWriteBehindStream& Output)
    : FInput(Input), FOutput(Output), FStart(static_cast<uint64_t>(Output.Position())) {}

void TLocalPartCopy::Add(const TFileInfo& Entry) {
    if (FStopped || ArchiveWriter::MayRewriteLocalHeader(FInput.Memory(), Entry)) {
        Flush();
        FStopped = true;
        return;
    }
    // A gap in the input ends the run: parts at 0 to 100 and 100 to 250 join, but one at 260
    // starts anew.
    if (FRunLength > 0 && FRunStart + FRunLength != Entry.LocalHeaderOffset) {
        Flush();
    }
    if (FRunLength == 0) {
        FRunStart = Entry.LocalHeaderOffset;
    }
    FRunLength += Entry.LocalPartLength();
    ++FCount;
    // Tested after adding, so a part is never split: 1,000,000 bytes plus 100,000 go out as one
    // run of 1,100,000.
    if (FRunLength >= RunPiece) {
        Flush();
    }
}

void TLocalPartCopy::Found(const TFileInfo& Entry) {
    if (FStopAt == UINT64_MAX && Entry.Kept() &&
        ArchiveWriter::MayRewriteLocalHeader(FInput.Memory(), Entry)) {
        FStopAt = Entry.LocalHeaderOffset;
    }
}

// The headers are not read again here: the pages the scan let go of would
// come back all at once for the whole batch.
void TLocalPartCopy::Expect(const TEntryList& Entries) {
    // Bytes still held in a run precede this batch in the output.
    Flush();
    std::vector<TWriteBehindStream::TRange> Ranges;
    Ranges.reserve(Entries.size());
    for (const TFileInfo& Entry : Entries) {
        FStopped = FStopped || Entry.LocalHeaderOffset >= FStopAt;
        if (FStopped) {
            break;
        }
        Ranges.push_back({static_cast<int64_t>(Entry.LocalHeaderOffset),
                          static_cast<int64_t>(Entry.LocalPartLength())});
    }
    if (Ranges.empty()) {
        return;
    }
    // Both fields are overwritten, so the batch before must be fully decided by now.
    FNextDecided = FOutput.CopyTentatively(FInput, Ranges);
    FUndecided = Ranges.size();
}

void TLocalPartCopy::Decide(const std::vector<char>& Kept) {
    // Verdicts may outnumber pieces when Expect stopped early: with 5 verdicts and 3 pieces, only
    // the first 3 count.
    const size_t Handed = static_cast<size_t>(std::min<uint64_t>(Kept.size(), FUndecided));
    if (Handed == 0) {
        return;
    }
    if (Handed == Kept.size()) {
        FOutput.Decide(FNextDecided, Kept);
    } else {
        FOutput.Decide(FNextDecided,
                       {Kept.begin(), Kept.begin() + static_cast<std::ptrdiff_t>(Handed)});
    }
    FNextDecided += Handed;
    FUndecided -= Handed;
    FCount += static_cast<size_t>(std::count_if(Kept.begin(),
                                                Kept.begin() + static_cast<std::ptrdiff_t>(Handed),
                                                [](char Keep) { return Keep != 0; }));
}

void TLocalPartCopy::Flush() {
    if (FRunLength == 0) {
        return;
    }
    if (FOutput.CopyFrom(FInput, static_cast<int64_t>(FRunStart),
                         static_cast<int64_t>(FRunLength)) != static_cast<int64_t>(FRunLength)) {
        throw Exception("Stream write error");
    }
    FRunStart += FRunLength;
    FRunLength = 0;
}
