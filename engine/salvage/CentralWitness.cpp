#include "salvage/CentralWitness.h"

#include <algorithm>
#include <cstring>
#include <map>

using namespace ZipLayout;

void TCentralWitness::Reset(const uint8_t* Buffer, int64_t Size) {
    FShift = 0;
    FBuffer = Buffer;
    FSize = Size;
    FFound = {};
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
        }
        Cursor += 2 * SignatureLen - 1;  // the next window begins 1 byte on
    }
}

void TCentralWitness::SearchAll() {
    if (FSearchedAll) {
        return;
    }
    FFound.clear();
    Collect(0, FSize);
    FSearchedAll = true;
}

bool TCentralWitness::HoldsName(std::string_view Name) {
    bool Held = false;
    ForEachNamed(
        Name, [&](const TCentralHeader&) { Held = true; }, 1);
    return Held;
}

std::vector<uint64_t> TCentralWitness::Match(const TEntryList& Entries) {
    std::vector<uint64_t> Matches(Entries.size(), NoMatch);
    FShift = 0;
    if (FFound.empty()) {
        return Matches;
    }
    Sort();
    const auto Agrees = [&](const TFileInfo& Entry, const TFound& Found) {
        const TCentralHeader Header = this->Header(Found.Offset);
        return Header.Crc32 == Entry.Crc32 && Header.CompressedSize == Entry.CompressedSize &&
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
    // Entries with one candidate take it at once; those with several (the
    // same name, CRC-32 and sizes more than once) wait for the shift.
    std::vector<bool> Used(FFound.size(), false);
    std::vector<size_t> Ambiguous;
    std::map<int64_t, size_t> Shifts;  // how often each shift is seen among unique matches
    for (size_t I = 0; I < Entries.size(); ++I) {
        const TFileInfo& Entry = Entries[I];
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
            Matches[I] = FFound[Place].Offset;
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
            Matches[I] = FFound[Chosen].Offset;
            Used[Chosen] = true;
        }
    }
    return Matches;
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
