#include "salvage/LocalPartCopy.h"

TLocalPartCopy::TLocalPartCopy(const TCustomMemoryStream& Input, TWriteBehindStream& Output)
    : FInput(Input), FOutput(Output), FStart(static_cast<uint64_t>(Output.Position())) {}

void TLocalPartCopy::Add(const TFileInfo& Entry) {
    if (FRunLength > 0 && FRunStart + FRunLength != Entry.LocalHeaderOffset) {
        Flush();
    }
    if (FRunLength == 0) {
        FRunStart = Entry.LocalHeaderOffset;
    }
    FRunLength += Entry.LocalPartLength();
    ++FCount;
    if (FRunLength >= RunPiece) {
        Flush();
    }
}

void TLocalPartCopy::Expect(const TEntryList& Entries) {
    Flush();
    std::vector<TWriteBehindStream::TRange> Ranges;
    Ranges.reserve(Entries.size());
    for (const TFileInfo& Entry : Entries) {
        Ranges.push_back({static_cast<int64_t>(Entry.LocalHeaderOffset),
                          static_cast<int64_t>(Entry.LocalPartLength())});
    }
    FNextDecided = FOutput.CopyTentatively(FInput, Ranges);
}

void TLocalPartCopy::Decide(const std::vector<char>& Kept) {
    FOutput.Decide(FNextDecided, Kept);
    FNextDecided += Kept.size();
    for (const char Keep : Kept) {
        FCount += Keep != 0 ? 1 : 0;
    }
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
