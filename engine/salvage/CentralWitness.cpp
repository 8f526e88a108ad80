#include "salvage/CentralWitness.h"

#include <algorithm>
#include <map>
#include <unordered_set>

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
            FFound.push_back({HashName(NameOf(*Found)), Found->Offset});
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
    ForEachNamed(Name, [&](const TCentralHeader&) { Held = true; });
    return Held;
}

std::vector<uint64_t> TCentralWitness::Match(const TEntryList& Entries) {
    std::vector<uint64_t> Matches(Entries.size(), NoMatch);
    if (FFound.empty()) {
        return Matches;
    }
    const auto Agrees = [](const TFileInfo& Entry, const TCentralHeader& Header) {
        return Header.Crc32 == Entry.Crc32 && Header.CompressedSize == Entry.CompressedSize &&
               Header.UncompressedSize == Entry.UncompressedSize && Header.Method == Entry.Method;
    };
    // Entries with one candidate take it at once; those with several (the
    // same name, CRC-32 and sizes more than once) wait for the shift.
    std::unordered_set<uint64_t> Used;
    std::vector<std::pair<size_t, std::vector<TCentralHeader>>> Ambiguous;
    std::map<int64_t, size_t> Shifts;  // how often each shift is seen among unique matches
    std::vector<TCentralHeader> Candidates;
    for (size_t I = 0; I < Entries.size(); ++I) {
        const TFileInfo& Entry = Entries[I];
        const std::string_view Name(reinterpret_cast<const char*>(FBuffer + Entry.NameOffset()),
                                    Entry.NameLength);
        Candidates.clear();
        ForEachNamed(Name, [&](const TCentralHeader& Header) {
            if (Agrees(Entry, Header)) {
                Candidates.push_back(Header);
            }
        });
        if (Candidates.size() == 1 && Used.insert(Candidates.front().Offset).second) {
            Matches[I] = Candidates.front().Offset;
            ++Shifts[static_cast<int64_t>(Entry.LocalHeaderOffset -
                                          Candidates.front().LocalHeaderOffset)];
        } else if (Candidates.size() > 1) {
            Ambiguous.emplace_back(I, Candidates);
        }
    }
    int64_t Shift = 0;
    size_t Seen = 0;
    for (const auto& [Value, Count] : Shifts) {
        if (Count > Seen) {
            Shift = Value;
            Seen = Count;
        }
    }
    FShift = Shift;
    for (const auto& [Index, Headers] : Ambiguous) {
        const TCentralHeader* Chosen = nullptr;
        for (const TCentralHeader& Header : Headers) {
            if (Used.contains(Header.Offset)) {
                continue;
            }
            if (static_cast<int64_t>(Header.LocalHeaderOffset) + Shift ==
                static_cast<int64_t>(Entries[Index].LocalHeaderOffset)) {
                Chosen = &Header;
                break;
            }
            if (Chosen == nullptr) {
                Chosen = &Header;
            }
        }
        if (Chosen != nullptr) {
            Matches[Index] = Chosen->Offset;
            Used.insert(Chosen->Offset);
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
        if (At + EndOfCentralDirLen + Length == FSize) {
            return {reinterpret_cast<const char*>(FBuffer + At + EndOfCentralDirLen), Length};
        }
    }
    return {};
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
