#include "salvage/CentralWitness.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "salvage/NameRules.h"
#include "zip/CentralForm.h"

using namespace ZipLayout;

void TCentralWitness::Reset(const uint8_t* Buffer, int64_t Size) {
    FPlaces = nullptr;
    FShift = 0;
    FBuffer = Buffer;
    FSize = Size;
    FFound = {};
    FPartBegin = {};
    FPartMaxEnd = {};
    FByOffset = {};
    FByRecorded = {};
    FIndexed = false;
    FSorted = true;
    FSearchedAll = false;
    FEndShift = std::nullopt;
    FEndShiftKnown = false;
    SignatureSearch::FillSkipTable(FSkip, CentralHeaderSignature);
    SignatureSearch::FillSkipTable(FEndSkip, EndOfCentralDirSignature);
}

void TCentralWitness::Collect(int64_t Begin, int64_t End) {
    if (FSearchedAll) {
        return;
    }
    // The search sees the stretch and the 3 bytes after it, so that it finds
    // exactly the signatures that begin inside it; each header is then read
    // against the whole input.
    const int64_t Limit = std::min(FSize, End + SignatureLen - 1);
    int64_t Cursor = Begin + SignatureLen - 1;
    while (SignatureSearch::Find(FBuffer, Limit, FSkip, CentralHeaderSignature, SignatureLen,
                                 Cursor)) {
        if (const auto Found = CentralHeaderReader::Read(FBuffer, FSize, Cursor)) {
            FFound.push_back({HashName(NameOf(*Found)),
                              HashContent(Found->Crc32, Found->CompressedSize,
                                          Found->UncompressedSize, Found->Method),
                              PlaceOf(Found->DiskStart, Found->LocalHeaderOffset), Found->Offset});
            FSorted = false;
            FIndexed = false;
        }
        Cursor += 2 * SignatureLen - 1;  // the next window begins 1 byte on
    }
}

uint64_t TCentralWitness::PlaceOf(uint32_t Disk, uint64_t Offset) const {
    if (FPlaces == nullptr) {
        return Offset;
    }
    return FPlaces->PlaceOnDisk(Disk, Offset).value_or(NoPlace);
}

std::optional<uint64_t> TCentralWitness::LocalHeaderPlace(const TCentralHeader& Header) const {
    const uint64_t Recorded = PlaceOf(Header.DiskStart, Header.LocalHeaderOffset);
    if (Recorded == NoPlace || Recorded > static_cast<uint64_t>(FSize)) {
        return std::nullopt;
    }
    const int64_t Local = static_cast<int64_t>(Recorded) + FShift;
    if (Local < 0 || Local > FSize - LocalHeaderLen) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(Local);
}

void TCentralWitness::CollectBetween(const TEntryList& Entries) {
    if (FSearchedAll) {
        return;
    }
    int64_t GapStart = 0;
    for (const TFileInfo& Entry : Entries) {
        // No header begins in the empty gap between parts back to back.
        if (GapStart < static_cast<int64_t>(Entry.LocalHeaderOffset)) {
            Collect(GapStart, static_cast<int64_t>(Entry.LocalHeaderOffset));
        }
        GapStart = static_cast<int64_t>(Entry.LocalHeaderOffset + Entry.LocalPartLength());
    }
    Collect(GapStart, FSize);
}

void TCentralWitness::SearchAll() {
    if (FSearchedAll) {
        return;
    }
    FFound.clear();
    Collect(0, FSize);
    FSearchedAll = true;
    FIndexed = false;
}

bool TCentralWitness::HoldsName(std::string_view Name, uint64_t ExceptBegin, uint64_t ExceptEnd) {
    bool Held = false;
    ForEachNamed(Name, [&](const TCentralHeader& Header) {
        Held = Held || IsWitness(Header, ExceptBegin, ExceptEnd);
    });
    return Held;
}

void TCentralWitness::AddKeptPart(uint64_t Begin, uint64_t End) {
    // Parts back to back, as an archive's entries lie, are held as one.
    if (!FPartMaxEnd.empty() && Begin == FPartMaxEnd.back()) {
        FPartMaxEnd.back() = std::max(FPartMaxEnd.back(), End);
        return;
    }
    FPartMaxEnd.push_back(FPartMaxEnd.empty() ? End : std::max(FPartMaxEnd.back(), End));
    FPartBegin.push_back(Begin);
}

void TCentralWitness::SetKeptParts(const TEntryList& Entries) {
    FPartBegin.clear();
    FPartMaxEnd.clear();
    for (const TFileInfo& Entry : Entries) {
        AddKeptPart(Entry.LocalHeaderOffset, Entry.LocalHeaderOffset + Entry.LocalPartLength());
    }
}

bool TCentralWitness::MeetsKeptPart(uint64_t Begin, uint64_t End) const {
    // The parts that begin before End; the largest end among them says
    // whether one reaches past Begin.
    const auto Before = std::lower_bound(FPartBegin.begin(), FPartBegin.end(), End);
    if (Before == FPartBegin.begin()) {
        return false;
    }
    return FPartMaxEnd[static_cast<size_t>(Before - FPartBegin.begin()) - 1] > Begin;
}

bool TCentralWitness::IsWitness(const TCentralHeader& Header, uint64_t ExceptBegin,
                                uint64_t ExceptEnd) const {
    const uint64_t Begin = Header.Offset;
    const uint64_t End = Header.End();
    if (Begin < ExceptEnd && End > ExceptBegin) {
        return false;
    }
    return !MeetsKeptPart(Begin, End);
}

void TCentralWitness::IndexByOffset() {
    if (FIndexed) {
        return;
    }
    FByOffset.clear();
    FByRecorded.clear();
    for (const TFound& Found : FFound) {
        FByOffset.emplace_back(Found.Offset, Header(Found.Offset).End());
        FByRecorded.emplace_back(Found.RecordedOffset, Found.Offset);
    }
    std::sort(FByOffset.begin(), FByOffset.end());
    for (size_t I = 1; I < FByOffset.size(); ++I) {
        FByOffset[I].second = std::max(FByOffset[I].second, FByOffset[I - 1].second);
    }
    std::sort(FByRecorded.begin(), FByRecorded.end());
    FIndexed = true;
}

bool TCentralWitness::InDirectory(uint64_t Offset) {
    if (Offset + SignatureLen <= static_cast<uint64_t>(FSize)) {
        const uint32_t Signature = Get32(FBuffer + Offset);
        if (Signature == CentralHeaderSignature || Signature == EndOfCentralDirSignature ||
            Signature == Zip64EndOfCentralDirSignature || Signature == Zip64EndLocatorSignature) {
            return true;
        }
    }
    IndexByOffset();
    // The headers that begin at or before Offset; the largest end among them
    // says whether one reaches it.
    const auto After =
        std::upper_bound(FByOffset.begin(), FByOffset.end(), std::pair{Offset, UINT64_MAX});
    return After != FByOffset.begin() && std::prev(After)->second >= Offset;
}

bool TCentralWitness::HoldsShorterName(std::string_view Name, const TFileInfo& Entry) {
    if (Entry.HasDescriptor()) {
        return false;
    }
    bool Held = false;
    ForEachRecording(Entry.LocalHeaderOffset, [&](const TCentralHeader& Found) {
        const std::string_view Shorter = NameOf(Found);
        Held =
            Held || (Shorter.size() < Name.size() && Name.starts_with(Shorter) &&
                     Found.Crc32 == Entry.Crc32 && Found.CompressedSize == Entry.CompressedSize &&
                     Found.UncompressedSize == Entry.UncompressedSize &&
                     Found.Method == Entry.Method && IsWitness(Found));
    });
    return Held;
}

// The local header offset a writer records is the entry's own, or moved by
// a prefix the writer did not know of (a self-extractor's program), which
// the end record shows: where the directory it describes lies, less where
// it says the directory lies.
std::optional<int64_t> TCentralWitness::EndRecordShift() {
    if (FEndShiftKnown) {
        return FEndShift;
    }
    FEndShiftKnown = true;
    const int64_t At = LastEndRecord(0);
    if (At < 0) {
        return FEndShift;
    }
    uint64_t DirSize = Get32(FBuffer + At + EndCentralDirSizeOffset);
    uint64_t DirOffset = Get32(FBuffer + At + EndCentralDirOffsetOffset);
    int64_t DirEnd = At;
    if (DirSize == Zip64Overflow || DirOffset == Zip64Overflow) {
        // The ZIP64 end record right before its locator, as writers put it.
        const int64_t Locator = At - Zip64LocatorLen;
        const int64_t Record = Locator - Zip64EndLen;
        if (Record < 0 || Get32(FBuffer + Locator) != Zip64EndLocatorSignature ||
            Get32(FBuffer + Record) != Zip64EndOfCentralDirSignature) {
            return FEndShift;
        }
        DirSize = Get64(FBuffer + Record + Zip64EndCentralDirSizeOffset);
        DirOffset = Get64(FBuffer + Record + Zip64EndCentralDirOffsetOffset);
        DirEnd = Record;
    }
    const uint32_t DirDisk = DirEnd == At ? Get16(FBuffer + At + EndCentralDirDiskOffset)
                                          : Get32(FBuffer + DirEnd + Zip64EndCentralDirDiskOffset);
    DirOffset = PlaceOf(DirDisk, DirOffset);
    if (DirSize <= static_cast<uint64_t>(DirEnd) && DirOffset <= static_cast<uint64_t>(FSize)) {
        FEndShift = DirEnd - static_cast<int64_t>(DirSize) - static_cast<int64_t>(DirOffset);
    }
    return FEndShift;
}

bool TCentralWitness::ConfirmsSizes(std::string_view Name, const TFileInfo& Entry, uint64_t End) {
    bool Confirmed = false;
    ForEachRecording(Entry.LocalHeaderOffset, [&](const TCentralHeader& Found) {
        Confirmed = Confirmed || (NameOf(Found) == Name && Found.Crc32 == Entry.Crc32 &&
                                  Found.CompressedSize == Entry.CompressedSize &&
                                  Found.UncompressedSize == Entry.UncompressedSize &&
                                  Found.Method == Entry.Method &&
                                  IsWitness(Found, Entry.LocalHeaderOffset, End));
    });
    return Confirmed;
}

// Whether the header is a witness is left to the recovery: until the check
// is done, the kept parts may hold entries that it drops.
bool TCentralWitness::RecordsLocalHeader(uint64_t Offset) {
    bool Recorded = false;
    ForEachRecording(Offset, [&](const TCentralHeader& Found) {
        Recorded = Recorded || NameRules::CheckName(FBuffer, FSize, Found.NameOffset(),
                                                    Found.NameLength) == TVerdictReason::Sound;
    });
    return Recorded;
}

void TCentralWitness::Match(TEntryList& Entries, TReleaseBehind* Behind) {
    FShift = 0;
    if (FFound.empty()) {
        return;
    }
    Sort();
    SetKeptParts(Entries);
    const auto Agrees = [&](const TFileInfo& Entry, const TFound& Found) {
        const TCentralHeader Header = this->Header(Found.Offset);
        return IsWitness(Header) && Header.Crc32 == Entry.Crc32 &&
               Header.CompressedSize == Entry.CompressedSize &&
               Header.UncompressedSize == Entry.UncompressedSize && Header.Method == Entry.Method &&
               Header.NameLength == Entry.NameLength &&
               std::memcmp(FBuffer + Header.NameOffset(), FBuffer + Entry.NameOffset(),
                           Entry.NameLength) == 0;
    };
    // The headers an entry may match: its name's and data's, which lie
    // together in the index.
    const auto Range = [&](const TFileInfo& Entry) {
        const std::string_view Name(reinterpret_cast<const char*>(FBuffer + Entry.NameOffset()),
                                    Entry.NameLength);
        const uint32_t Name32 = HashName(Name);
        const uint32_t Content =
            HashContent(Entry.Crc32, Entry.CompressedSize, Entry.UncompressedSize, Entry.Method);
        const auto Order = [&](const TFound& Found) {
            const std::strong_ordering ByName = CompareName(Found, Name32, Name);
            return ByName != 0 ? ByName : Found.ContentHash <=> Content;
        };
        const auto Begin = std::partition_point(
            FFound.begin(), FFound.end(), [&](const TFound& Found) { return Order(Found) < 0; });
        const auto End = std::partition_point(
            Begin, FFound.end(), [&](const TFound& Found) { return Order(Found) == 0; });
        return std::pair{static_cast<size_t>(Begin - FFound.begin()),
                         static_cast<size_t>(End - FFound.begin())};
    };
    // Entries of the same name, CRC-32, sizes and method agree with the same
    // headers, so the first header an entry agrees with stands for its
    // group: Claims counts the group's entries, 2 for two or more, or for a
    // group of more than one header. A byte per header, nothing per entry.
    constexpr size_t None = SIZE_MAX;
    const auto FirstAgreeing = [&](const TFileInfo& Entry, bool& Several) {
        const auto [Begin, End] = Range(Entry);
        size_t First = None;
        Several = false;
        for (size_t At = Begin; At < End && !Several; ++At) {
            if (Agrees(Entry, FFound[At])) {
                Several = First != None;
                First = First == None ? At : First;
            }
        }
        return First;
    };
    // Each pass reads the entries' names, in the input's order: the pages
    // behind it may go.
    const auto Passed = [Behind](const TFileInfo& Entry) {
        if (Behind != nullptr) {
            Behind->Passed(Entry.LocalHeaderOffset);
        }
    };
    std::vector<uint8_t> Claims(FFound.size(), 0);
    for (const TFileInfo& Entry : Entries) {
        Passed(Entry);
        bool Several = false;
        if (const size_t First = FirstAgreeing(Entry, Several); First != None) {
            Claims[First] = Several ? 2 : static_cast<uint8_t>(std::min(Claims[First] + 1, 2));
        }
    }
    // An entry that alone agrees with one header alone takes it; these
    // matches show the shift.
    std::vector<bool> Used(FFound.size(), false);
    std::map<int64_t, size_t> Shifts;  // how often each shift is seen among unique matches
    if (Behind != nullptr) {
        Behind->NewPass();
    }
    for (TFileInfo& Entry : Entries) {
        Passed(Entry);
        bool Several = false;
        const size_t First = FirstAgreeing(Entry, Several);
        if (First != None && !Several && Claims[First] == 1) {
            Used[First] = true;
            Entry.CentralOffset = FFound[First].Offset;
            ++Shifts[static_cast<int64_t>(Entry.LocalHeaderOffset - FFound[First].RecordedOffset)];
        }
    }
    size_t Seen = 0;
    for (const auto& [Value, Count] : Shifts) {
        if (Count > Seen) {
            FShift = Value;
            Seen = Count;
        }
    }
    // Among duplicates, an entry takes the header that records its own
    // offset, moved by the shift; where none does, or several do that say
    // different things of it, the entry is left unmatched rather than given
    // another entry's metadata.
    const auto RecordedBefore = [](const TFound& Found, uint64_t Offset) {
        return Found.RecordedOffset < Offset;
    };
    for (TFileInfo& Entry : Entries) {
        if (Entry.CentralOffset != TFileInfo::NoCentral) {
            continue;
        }
        const auto [Begin, End] = Range(Entry);
        const uint64_t Recorded = Entry.LocalHeaderOffset - static_cast<uint64_t>(FShift);
        size_t Chosen = None;
        bool Differ = false;
        const auto RangeEnd = FFound.begin() + static_cast<std::ptrdiff_t>(End);
        for (auto Own = std::lower_bound(FFound.begin() + static_cast<std::ptrdiff_t>(Begin),
                                         RangeEnd, Recorded, RecordedBefore);
             Own != RangeEnd && Own->RecordedOffset == Recorded; ++Own) {
            const auto At = static_cast<size_t>(Own - FFound.begin());
            if (Used[At] || !Agrees(Entry, *Own)) {
                continue;
            }
            if (Chosen == None) {
                Chosen = At;
            } else {
                Differ =
                    Differ || !SameMetadata(Header(FFound[Chosen].Offset), Header(Own->Offset));
            }
        }
        if (Chosen != None && !Differ) {
            Entry.CentralOffset = FFound[Chosen].Offset;
            Used[Chosen] = true;
        }
    }
}

// Whether two headers give an entry the same metadata: what a new central
// header takes from the one matched.
bool TCentralWitness::SameMetadata(const TCentralHeader& A, const TCentralHeader& B) const {
    const auto Rest = [&](const TCentralHeader& Header) {
        return std::string_view(reinterpret_cast<const char*>(FBuffer + Header.ExtraOffset()),
                                Header.End() - Header.ExtraOffset());
    };
    return A.MadeBy == B.MadeBy && A.InternalAttr == B.InternalAttr &&
           A.ExternalAttr == B.ExternalAttr && A.ExtraLength == B.ExtraLength && Rest(A) == Rest(B);
}

std::vector<uint64_t> TCentralWitness::Offsets() const {
    std::vector<uint64_t> Result;
    Result.reserve(FFound.size());
    for (const TFound& Found : FFound) {
        Result.push_back(Found.Offset);
    }
    std::sort(Result.begin(), Result.end());
    return Result;
}

TCentralHeader TCentralWitness::Header(uint64_t Offset) const {
    return *CentralHeaderReader::Read(FBuffer, FSize, static_cast<int64_t>(Offset));
}

std::optional<TCentralHeader> TCentralWitness::Matched(const TFileInfo& Entry) const {
    if (Entry.CentralOffset == TFileInfo::NoCentral) {
        return std::nullopt;
    }
    return Header(Entry.CentralOffset);
}

// The header whose name the entry takes: its own local header, or for a
// local header written anew, the central header it is made from.
std::pair<const uint8_t*, uint16_t> TCentralWitness::OwnExtra(const TFileInfo& Entry) const {
    if (Entry.LocalHeaderRewritten) {
        const TCentralHeader Central = Header(Entry.CentralOffset);
        return {FBuffer + Central.ExtraOffset(), Central.ExtraLength};
    }
    return {FBuffer + Entry.ExtraOffset(), Entry.ExtraLength};
}

std::optional<TExtraBlock> TCentralWitness::OwnUnicodePath(const TFileInfo& Entry) const {
    const auto [Extra, Length] = OwnExtra(Entry);
    const std::string_view Name(reinterpret_cast<const char*>(FBuffer + Entry.NamePlace()),
                                Entry.NameLength);
    std::optional<TExtraBlock> Found;
    size_t Count = 0;
    ExtraField::Walk(Extra, Length, [&](const TExtraBlock& Block) {
        if (Block.Id == UnicodePathExtraId && ++Count == 1) {
            Found = Block;
        }
    });
    // Two blocks: readers may take either name.
    if (Count != 1 || !NameRules::UnicodePathName(*Found, Name) ||
        HoldsEndRecordSignature(BlockBytes(*Found))) {
        return std::nullopt;
    }
    return Found;
}

std::string_view TCentralWitness::NameReadersUse(const TFileInfo& Entry) const {
    const std::string_view Name(reinterpret_cast<const char*>(FBuffer + Entry.NamePlace()),
                                Entry.NameLength);
    if (const std::optional<TExtraBlock> Own = OwnUnicodePath(Entry)) {
        return *NameRules::UnicodePathName(*Own, Name);
    }
    return Name;
}

std::span<const uint8_t> TCentralWitness::CarriedExtra(const TFileInfo& Entry,
                                                       std::vector<uint8_t>& Scratch) const {
    Scratch.clear();
    // The one Unicode-path block carried is the entry's own, whose name it
    // was reported under (NameReadersUse).
    const std::optional<TExtraBlock> Own = OwnUnicodePath(Entry);
    bool OwnCarried = false;
    const auto IsOwn = [&](const TExtraBlock& Block) {
        return Own && Block.Length == Own->Length &&
               std::memcmp(Block.Data, Own->Data, Block.Length) == 0;
    };
    std::vector<uint8_t> Form;
    if (const std::optional<TCentralHeader> Central = Matched(Entry)) {
        // Every block that parses, but ZIP64's, which the writer makes anew.
        ExtraField::Walk(
            FBuffer + Central->ExtraOffset(), Central->ExtraLength, [&](const TExtraBlock& Block) {
                if (Block.Id == Zip64ExtraId ||
                    (Block.Id == UnicodePathExtraId && (OwnCarried || !IsOwn(Block)))) {
                    return;
                }
                const bool Carried = AppendUnlessSignature(Scratch, BlockBytes(Block));
                OwnCarried = OwnCarried || (Carried && Block.Id == UnicodePathExtraId);
            });
    } else {
        // The local blocks that have a central form, in that form.
        const auto [Extra, Length] = OwnExtra(Entry);
        ExtraField::Walk(Extra, Length, [&](const TExtraBlock& Block) {
            if (Block.Id == UnicodePathExtraId) {
                OwnCarried = OwnCarried || (Own && Block.Data == Own->Data &&
                                            AppendUnlessSignature(Scratch, BlockBytes(Block)));
                return;
            }
            Form.clear();
            if (CentralForm::Append(Block, Form)) {
                AppendUnlessSignature(Scratch,
                                      {reinterpret_cast<const char*>(Form.data()), Form.size()});
            }
        });
    }
    if (Own && !OwnCarried) {
        AppendUnlessSignature(Scratch, BlockBytes(*Own));
    }
    return Scratch;
}

std::string_view TCentralWitness::BlockBytes(const TExtraBlock& Block) {
    return {reinterpret_cast<const char*>(Block.Data - ExtraBlockHeaderLen),
            static_cast<size_t>(ExtraBlockHeaderLen) + Block.Length};
}

// A block that, alone or with the bytes carried before it, spells an end
// record's signature is left out; the others stay.
bool TCentralWitness::AppendUnlessSignature(std::vector<uint8_t>& Out, std::string_view Bytes) {
    const size_t Tail = std::min<size_t>(Out.size(), SignatureLen - 1);
    std::string Seam(reinterpret_cast<const char*>(Out.data() + Out.size() - Tail), Tail);
    Seam.append(Bytes.substr(0, SignatureLen - 1));
    if (HoldsEndRecordSignature(Bytes) || HoldsEndRecordSignature(Seam)) {
        return false;
    }
    Out.insert(Out.end(), Bytes.begin(), Bytes.end());
    return true;
}

std::span<const uint8_t> TCentralWitness::CarriedComment(const TFileInfo& Entry) const {
    const std::optional<TCentralHeader> Central = Matched(Entry);
    if (!Central) {
        return {};
    }
    const uint8_t* Comment = FBuffer + Central->CommentOffset();
    const std::string_view Bytes(reinterpret_cast<const char*>(Comment), Central->CommentLength);
    if (HoldsEndRecordSignature(Bytes)) {
        return {};
    }
    return {Comment, Central->CommentLength};
}

// An entry's local header may be damaged beyond the scan's reach (its
// signature, its name) while the input's directory still holds its central
// header. The header's recorded offset, moved by the shift the matched
// entries show, says where its local part was; the data follows a local
// header of the lengths found there. It must lie where no kept entry does
// and decode to the central header's size and CRC-32; the entry then keeps
// its data, with a local header made from the central one.
void TCentralWitness::RecoverFromDirectory(
    TEntryList& Entries, TEntryChecker& Checker, TDecodeBudget& Budget,
    const std::function<void(const TFileInfo& Entry)>& Report) {
    std::vector<uint64_t> Matched;
    for (const TFileInfo& Entry : Entries) {
        Matched.push_back(Entry.CentralOffset);
    }
    std::sort(Matched.begin(), Matched.end());
    TEntryList Candidates;
    TEntryList Found;
    for (const uint64_t Offset : Offsets()) {
        if (std::binary_search(Matched.begin(), Matched.end(), Offset)) {
            continue;
        }
        const TCentralHeader Central = Header(Offset);
        if (!IsWitness(Central)) {
            continue;
        }
        // The name rules of the scan hold for a name from the directory too.
        if (NameRules::CheckName(FBuffer, FSize, Central.NameOffset(), Central.NameLength) !=
            TVerdictReason::Sound) {
            continue;
        }
        const uint64_t Recorded = PlaceOf(Central.DiskStart, Central.LocalHeaderOffset);
        const int64_t Local = static_cast<int64_t>(Recorded) + FShift;
        if (Recorded == NoPlace || Local < 0 || Local > FSize - LocalHeaderLen) {
            continue;
        }
        // An empty stored file has no data to find: its local header alone is
        // gone, whatever bytes now stand there, and nothing is left to verify
        // but that no kept entry lies where the header was.
        const bool Empty = Central.Method == ZipMethod::Stored && Central.CompressedSize == 0 &&
                           Central.UncompressedSize == 0 && Central.Crc32 == 0 &&
                           (Central.Flags & FlagEncrypted) == 0;
        const uint64_t Data = Empty ? static_cast<uint64_t>(Local) + LocalHeaderLen
                                    : LocalDataOffset(FBuffer, static_cast<uint64_t>(Local));
        if (Data > static_cast<uint64_t>(FSize) ||
            Central.CompressedSize > static_cast<uint64_t>(FSize) - Data ||
            OverlapsKept(Entries, static_cast<uint64_t>(Local), Data + Central.CompressedSize)) {
            continue;
        }
        TFileInfo Entry = RecordOfCentral(Central, static_cast<uint64_t>(Local), Offset);
        Entry.ExtraLength = static_cast<uint16_t>(
            WrittenLocalExtraLength(Entry.CompressedSize, Entry.UncompressedSize));
        Entry.Reason = TVerdictReason::RebuiltFromDirectory;
        // What the checker is handed: the data alone, right after a header
        // of no name and no extra field.
        TFileInfo Check = Entry;
        Check.LocalHeaderOffset = Data - LocalHeaderLen;
        Check.NameLength = 0;
        Check.ExtraLength = 0;
        Check.LocalHeaderRewritten = false;
        Check.Reason = TVerdictReason::Sound;
        Candidates.push_back(Check);
        Found.push_back(Entry);
    }
    if (Candidates.empty()) {
        return;
    }
    const std::vector<TEntryVerdict> Verdicts = Checker.Check(FBuffer, FSize, Candidates, Budget);
    // In the order of their offsets; parts written anew never overlap one
    // another either. They come after every entry the scan kept, in the
    // output as in the reports, which the scan's have all been made.
    std::vector<size_t> Order(Found.size());
    for (size_t I = 0; I < Order.size(); ++I) {
        Order[I] = I;
    }
    std::sort(Order.begin(), Order.end(), [&](size_t A, size_t B) {
        return Found[A].LocalHeaderOffset < Found[B].LocalHeaderOffset;
    });
    uint64_t Covered = 0;
    for (const size_t I : Order) {
        const TFileInfo& Entry = Found[I];
        const uint64_t Data = Candidates[I].DataOffset();
        if (I >= Verdicts.size() || Verdicts[I].Reason != TVerdictReason::Verified ||
            Entry.LocalHeaderOffset < Covered) {
            continue;
        }
        Covered = Data + Entry.CompressedSize;
        Entries.push_back(Entry);
        Report(Entry);
    }
}

// Whether [Begin, End) meets the local part of a kept entry.
TFileInfo TCentralWitness::RecordOfCentral(const TCentralHeader& Central, uint64_t Local,
                                           uint64_t CentralOffset) {
    TFileInfo Entry;
    Entry.LocalHeaderOffset = Local;
    Entry.CentralOffset = CentralOffset;
    Entry.VersionNeeded = Central.VersionNeeded;
    // The local header written anew carries the sizes: no descriptor follows.
    Entry.Flags = static_cast<uint16_t>(Central.Flags & ~FlagDataDescriptor);
    Entry.Method = Central.Method;
    Entry.ModTime = Central.ModTime;
    Entry.ModDate = Central.ModDate;
    Entry.Crc32 = Central.Crc32;
    Entry.CompressedSize = Central.CompressedSize;
    Entry.UncompressedSize = Central.UncompressedSize;
    Entry.NameLength = Central.NameLength;
    Entry.LocalHeaderRewritten = true;
    return Entry;
}

bool TCentralWitness::OverlapsKept(const TEntryList& Entries, uint64_t Begin, uint64_t End) {
    auto After = std::upper_bound(
        Entries.begin(), Entries.end(), Begin,
        [](uint64_t Offset, const TFileInfo& Entry) { return Offset < Entry.LocalHeaderOffset; });
    if (After != Entries.end() && After->LocalHeaderOffset < End) {
        return true;
    }
    if (After == Entries.begin()) {
        return false;
    }
    const TFileInfo& Before = *std::prev(After);
    return Before.LocalHeaderOffset + Before.LocalPartLength() > Begin;
}

int64_t TCentralWitness::LastEndRecord(int64_t NotBefore) const {
    int64_t Last = -1;
    int64_t Cursor = std::max<int64_t>(NotBefore, 0) + SignatureLen - 1;
    while (SignatureSearch::Find(FBuffer, FSize, FEndSkip, EndOfCentralDirSignature,
                                 EndOfCentralDirLen, Cursor)) {
        const uint16_t Length = Get16(FBuffer + Cursor + EndCommentLengthOffset);
        if (Length <= FSize - Cursor - EndOfCentralDirLen) {
            Last = Cursor;
        }
        Cursor += 2 * SignatureLen - 1;  // past this one, which no other overlaps
    }
    return Last;
}

std::string_view TCentralWitness::ArchiveComment(int64_t NotBefore) const {
    const int64_t At = LastEndRecord(NotBefore);
    if (At < 0) {
        return {};
    }
    const std::string_view Comment(reinterpret_cast<const char*>(FBuffer + At + EndOfCentralDirLen),
                                   Get16(FBuffer + At + EndCommentLengthOffset));
    return HoldsEndRecordSignature(Comment) ? std::string_view() : Comment;
}

bool TCentralWitness::HoldsEndRecordSignature(std::string_view Bytes) {
    for (const uint32_t Signature :
         {EndOfCentralDirSignature, Zip64EndOfCentralDirSignature, Zip64EndLocatorSignature}) {
        char Spelled[SignatureLen];
        std::memcpy(Spelled, &Signature, SignatureLen);
        if (Bytes.find(std::string_view(Spelled, SignatureLen)) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

uint32_t TCentralWitness::HashContent(uint32_t Crc32, uint64_t CompressedSize,
                                      uint64_t UncompressedSize, uint16_t Method) {
    uint64_t Hash = 1469598103934665603ull;  // FNV-1a over the values' bytes
    for (const uint64_t Value :
         {uint64_t{Crc32}, CompressedSize, UncompressedSize, uint64_t{Method}}) {
        for (int Byte = 0; Byte < 8; ++Byte) {
            Hash = (Hash ^ ((Value >> (8 * Byte)) & 0xFF)) * 1099511628211ull;
        }
    }
    return static_cast<uint32_t>(Hash ^ (Hash >> 32));
}

uint32_t TCentralWitness::HashName(std::string_view Name) {
    uint32_t Hash = 2166136261u;  // FNV-1a
    for (const char Ch : Name) {
        Hash = (Hash ^ static_cast<uint8_t>(Ch)) * 16777619u;
    }
    return Hash;
}

std::string_view TCentralWitness::NameOf(const TCentralHeader& Header) const {
    return {reinterpret_cast<const char*>(FBuffer + Header.NameOffset()), Header.NameLength};
}

std::string_view TCentralWitness::NameAt(uint64_t Offset) const {
    return {reinterpret_cast<const char*>(FBuffer + Offset + CentralHeaderLen),
            Get16(FBuffer + Offset + CentralNameLengthOffset)};
}

bool TCentralWitness::Before(const TFound& A, const TFound& B) const {
    if (A.NameHash != B.NameHash) {
        return A.NameHash < B.NameHash;
    }
    if (const auto ByName = NameAt(A.Offset) <=> NameAt(B.Offset); ByName != 0) {
        return ByName < 0;
    }
    return std::tie(A.ContentHash, A.RecordedOffset, A.Offset) <
           std::tie(B.ContentHash, B.RecordedOffset, B.Offset);
}

void TCentralWitness::Sort() {
    if (!FSorted) {
        std::sort(FFound.begin(), FFound.end(),
                  [this](const TFound& A, const TFound& B) { return Before(A, B); });
        FSorted = true;
    }
}
