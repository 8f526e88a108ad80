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
    FShift = 0;
    if (FFound.empty()) {
        return Matches;
    }
    const auto Agrees = [](const TFileInfo& Entry, const TCentralHeader& Header) {
        return Header.Crc32 == Entry.Crc32 && Header.CompressedSize == Entry.CompressedSize &&
               Header.UncompressedSize == Entry.UncompressedSize && Header.Method == Entry.Method;
    };
    struct TCandidate {
        size_t Place;  // in the index
        uint64_t Offset;
        uint64_t LocalHeaderOffset;
    };
    // Entries with one candidate take it at once; those with several (the
    // same name, CRC-32 and sizes more than once) wait for the shift.
    std::vector<bool> Used(FFound.size(), false);
    std::vector<std::pair<size_t, std::vector<TCandidate>>> Ambiguous;
    std::map<int64_t, size_t> Shifts;  // how often each shift is seen among unique matches
    std::vector<TCandidate> Candidates;
    for (size_t I = 0; I < Entries.size(); ++I) {
        const TFileInfo& Entry = Entries[I];
        const std::string_view Name(reinterpret_cast<const char*>(FBuffer + Entry.NameOffset()),
                                    Entry.NameLength);
        Candidates.clear();
        ForEachNamedAt(Name, [&](size_t Place, const TCentralHeader& Header) {
            if (Agrees(Entry, Header)) {
                Candidates.push_back({Place, Header.Offset, Header.LocalHeaderOffset});
            }
        });
        if (Candidates.size() == 1 && !Used[Candidates.front().Place]) {
            Used[Candidates.front().Place] = true;
            Matches[I] = Candidates.front().Offset;
            ++Shifts[static_cast<int64_t>(Entry.LocalHeaderOffset -
                                          Candidates.front().LocalHeaderOffset)];
        } else if (Candidates.size() > 1) {
            Ambiguous.emplace_back(I, Candidates);
        }
    }
    size_t Seen = 0;
    for (const auto& [Value, Count] : Shifts) {
        if (Count > Seen) {
            FShift = Value;
            Seen = Count;
        }
    }
    for (const auto& [Index, Found] : Ambiguous) {
        const TCandidate* Chosen = nullptr;
        for (const TCandidate& Candidate : Found) {
            if (Used[Candidate.Place]) {
                continue;
            }
            if (static_cast<int64_t>(Candidate.LocalHeaderOffset) + FShift ==
                static_cast<int64_t>(Entries[Index].LocalHeaderOffset)) {
                Chosen = &Candidate;
                break;
            }
            if (Chosen == nullptr) {
                Chosen = &Candidate;
            }
        }
        if (Chosen != nullptr) {
            Matches[Index] = Chosen->Offset;
            Used[Chosen->Place] = true;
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
