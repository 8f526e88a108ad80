#include "salvage/CentralWitness.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "salvage/NameRules.h"

using namespace ZipLayout;

void TCentralWitness::Reset(const uint8_t* Buffer, int64_t Size) {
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
    SignatureSearch::FillSkipTable(FSkip, CentralHeaderSignature);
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
                              Found->LocalHeaderOffset, Found->Offset});
            FSorted = false;
            FIndexed = false;
        }
        Cursor += 2 * SignatureLen - 1;  // the next window begins 1 byte on
    }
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
    // A part that begins where the parts so far reach grows the last one:
    // what they cover together is the same, and parts back to back (an
    // archive that only lost its end) cost nothing per entry.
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
    const uint64_t Offset = Entry.LocalHeaderOffset;
    IndexByOffset();
    for (auto At = std::lower_bound(FByRecorded.begin(), FByRecorded.end(),
                                    std::pair{Offset, uint64_t{0}});
         At != FByRecorded.end() && At->first == Offset; ++At) {
        const TCentralHeader Found = Header(At->second);
        const std::string_view Held = NameOf(Found);
        if (Held.size() < Name.size() && Name.starts_with(Held) && Found.Crc32 == Entry.Crc32 &&
            Found.CompressedSize == Entry.CompressedSize &&
            Found.UncompressedSize == Entry.UncompressedSize && Found.Method == Entry.Method &&
            IsWitness(Found)) {
            return true;
        }
    }
    return false;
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
        const auto Begin =
            std::lower_bound(FFound.begin(), FFound.end(), TFound{Name32, Content, 0, 0});
        const auto End =
            std::upper_bound(Begin, FFound.end(), TFound{Name32, Content, UINT64_MAX, UINT64_MAX});
        return std::pair{static_cast<size_t>(Begin - FFound.begin()),
                         static_cast<size_t>(End - FFound.begin())};
    };
    // Entries with one candidate take it at once; those with several (the
    // same name, CRC-32 and sizes more than once) wait for the shift.
    std::vector<bool> Used(FFound.size(), false);
    std::vector<size_t> Ambiguous;
    std::map<int64_t, size_t> Shifts;  // how often each shift is seen among unique matches
    for (size_t I = 0; I < Entries.size(); ++I) {
        const TFileInfo& Entry = Entries[I];
        if (Behind != nullptr) {
            Behind->Passed(Entry.LocalHeaderOffset);
        }
        const auto [Begin, End] = Range(Entry);
        size_t Agreeing = 0;
        size_t Place = Begin;
        for (size_t At = Begin; At < End && Agreeing < 2; ++At) {
            if (Agrees(Entry, FFound[At])) {
                Place = Agreeing++ == 0 ? At : Place;
            }
        }
        if (Agreeing == 1 && !Used[Place]) {
            Used[Place] = true;
            Entries[I].CentralOffset = FFound[Place].Offset;
            ++Shifts[static_cast<int64_t>(Entry.LocalHeaderOffset - FFound[Place].RecordedOffset)];
        } else if (Agreeing > 1) {
            Ambiguous.push_back(I);
        }
    }
    size_t Seen = 0;
    for (const auto& [Value, Count] : Shifts) {
        if (Count > Seen) {
            FShift = Value;
            Seen = Count;
        }
    }
    // Among duplicates, the header that records the entry's own offset, moved
    // by the shift; else the first one left. A range's first free place is
    // remembered, so that many duplicates cost no more than one pass each.
    std::map<size_t, size_t> FirstFree;
    for (const size_t I : Ambiguous) {
        const TFileInfo& Entry = Entries[I];
        const auto [Begin, End] = Range(Entry);
        const uint64_t Recorded = Entry.LocalHeaderOffset - static_cast<uint64_t>(FShift);
        const auto Own = std::lower_bound(
            FFound.begin() + static_cast<std::ptrdiff_t>(Begin),
            FFound.begin() + static_cast<std::ptrdiff_t>(End), Recorded,
            [](const TFound& Found, uint64_t Offset) { return Found.RecordedOffset < Offset; });
        size_t Chosen = End;
        if (Own != FFound.begin() + static_cast<std::ptrdiff_t>(End) &&
            Own->RecordedOffset == Recorded) {
            const auto At = static_cast<size_t>(Own - FFound.begin());
            if (!Used[At] && Agrees(Entry, *Own)) {
                Chosen = At;
            }
        }
        if (Chosen == End) {
            size_t& Free = FirstFree.try_emplace(Begin, Begin).first->second;
            while (Free < End && (Used[Free] || !Agrees(Entry, FFound[Free]))) {
                ++Free;
            }
            Chosen = Free;
        }
        if (Chosen < End) {
            Entries[I].CentralOffset = FFound[Chosen].Offset;
            Used[Chosen] = true;
        }
    }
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

std::span<const uint8_t> TCentralWitness::CarriedExtra(const TFileInfo& Entry,
                                                       std::vector<uint8_t>& Scratch) const {
    const auto CarryBlocks = [&](uint64_t Offset, uint16_t Length, auto&& Keep) {
        Scratch.clear();
        const bool Whole =
            ExtraField::Walk(FBuffer + Offset, Length, [&](const TExtraBlock& Block) {
                if (Keep(Block.Id)) {
                    Scratch.insert(Scratch.end(), Block.Data - ExtraBlockHeaderLen,
                                   Block.Data + Block.Length);
                }
            });
        // A field that does not parse is damaged; none of it is carried.
        const std::string_view Carried(reinterpret_cast<const char*>(Scratch.data()),
                                       Scratch.size());
        if (!Whole || HoldsEndRecordSignature(Carried)) {
            Scratch.clear();
        }
    };
    if (const std::optional<TCentralHeader> Central = Matched(Entry)) {
        CarryBlocks(Central->ExtraOffset(), Central->ExtraLength,
                    [](uint16_t Id) { return Id != Zip64ExtraId; });
    } else {
        CarryBlocks(Entry.ExtraOffset(), Entry.ExtraLength,
                    [](uint16_t Id) { return Id == UnicodePathExtraId; });
    }
    return Scratch;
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
// its data, with a local header made from the central one. The one case
// where a local header is not copied.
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
        const int64_t Local = static_cast<int64_t>(Central.LocalHeaderOffset) + FShift;
        if (Local < 0 || Local > FSize - LocalHeaderLen) {
            continue;
        }
        const uint64_t Data = LocalDataOffset(FBuffer, static_cast<uint64_t>(Local));
        if (Data > static_cast<uint64_t>(FSize) ||
            Central.CompressedSize > static_cast<uint64_t>(FSize) - Data ||
            OverlapsKept(Entries, static_cast<uint64_t>(Local), Data + Central.CompressedSize)) {
            continue;
        }
        TFileInfo Entry;
        Entry.LocalHeaderOffset = static_cast<uint64_t>(Local);
        Entry.CentralOffset = Offset;
        Entry.VersionNeeded = Central.VersionNeeded;
        Entry.Flags = static_cast<uint16_t>(Central.Flags & ~FlagDataDescriptor);
        Entry.Method = Central.Method;
        Entry.ModTime = Central.ModTime;
        Entry.ModDate = Central.ModDate;
        Entry.Crc32 = Central.Crc32;
        Entry.CompressedSize = Central.CompressedSize;
        Entry.UncompressedSize = Central.UncompressedSize;
        Entry.NameLength = Central.NameLength;
        Entry.ExtraLength = static_cast<uint16_t>(
            WrittenLocalExtraLength(Entry.CompressedSize, Entry.UncompressedSize));
        Entry.LocalHeaderRewritten = true;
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

std::string_view TCentralWitness::ArchiveComment(int64_t NotBefore) const {
    const int64_t First = std::max<int64_t>(NotBefore, FSize - EndOfCentralDirLen - MaxCommentLen);
    for (int64_t At = FSize - EndOfCentralDirLen; At >= First && At >= 0; --At) {
        if (Get32(FBuffer + At) != EndOfCentralDirSignature) {
            continue;
        }
        const uint16_t Length = Get16(FBuffer + At + EndCommentLengthOffset);
        if (At + EndOfCentralDirLen + Length != FSize) {
            continue;
        }
        const std::string_view Comment(
            reinterpret_cast<const char*>(FBuffer + At + EndOfCentralDirLen), Length);
        return HoldsEndRecordSignature(Comment) ? std::string_view() : Comment;
    }
    return {};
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

void TCentralWitness::Sort() {
    if (!FSorted) {
        std::sort(FFound.begin(), FFound.end());
        FSorted = true;
    }
}
