// The directory's entries whose local header is lost: where their data lies.
#include "salvage/CentralWitness.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "salvage/NameRules.h"
#include "zip/ZipLayout.h"

using namespace ZipLayout;

namespace {

// The bytes of a kept entry's local part in the input, from its header to
// the end of its descriptor.
struct TPart {
    uint64_t Begin;
    uint64_t End;
};

class TKeptParts {
  public:
    TKeptParts(const uint8_t* Buffer, const TEntryList& Entries) {
        for (const TFileInfo& Entry : Entries) {
            // A header written anew stands for a damaged one, whose own
            // lengths say where its data lies.
            const uint64_t Data = Entry.LocalHeaderRewritten
                                      ? LocalDataOffset(Buffer, Entry.LocalHeaderOffset)
                                      : Entry.DataOffset();
            FParts.push_back(
                {Entry.LocalHeaderOffset, Data + Entry.CompressedSize + Entry.DescriptorLength});
        }
        std::sort(FParts.begin(), FParts.end(),
                  [](const TPart& A, const TPart& B) { return A.Begin < B.Begin; });
        uint64_t MaxEnd = 0;
        for (const TPart& Part : FParts) {
            MaxEnd = std::max(MaxEnd, Part.End);
            FMaxEnd.push_back(MaxEnd);
        }
    }

    // Whether [Begin, End) meets a part.
    bool Meet(uint64_t Begin, uint64_t End) const {
        const auto After = std::partition_point(
            FParts.begin(), FParts.end(), [End](const TPart& Part) { return Part.Begin < End; });
        return After != FParts.begin() &&
               FMaxEnd[static_cast<size_t>(After - FParts.begin()) - 1] > Begin;
    }
    const std::vector<TPart>& Parts() const { return FParts; }

  private:
    std::vector<TPart> FParts;      // by their begin
    std::vector<uint64_t> FMaxEnd;  // the largest end among the parts up to each
};

// Where a streamed entry's data ends before its descriptor, which must sit
// right before End and repeat the directory's CRC-32 and sizes; none when no
// descriptor does. Data that is not streamed runs to End itself.
std::optional<uint64_t> DataEndBefore(const uint8_t* Buffer, uint64_t End,
                                      const TCentralHeader& Central) {
    if ((Central.Flags & FlagDataDescriptor) == 0) {
        return End;
    }
    struct TForm {
        int Length;
        bool Signed;
        bool Zip64;
    };
    constexpr TForm Forms[] = {{DataDescriptorLen, true, false},
                               {Zip64DataDescriptorLen, true, true},
                               {UnsignedDescriptorLen, false, false},
                               {UnsignedZip64DescriptorLen, false, true}};
    for (const TForm& Form : Forms) {
        if (End < static_cast<uint64_t>(Form.Length)) {
            continue;
        }
        const uint8_t* At = Buffer + End - Form.Length;
        if (Form.Signed && Get32(At) != DataDescriptorSignature) {
            continue;
        }
        const uint8_t* Fields = Form.Signed ? At + SignatureLen : At;
        // Past the signature, both forms are the unsigned ones.
        const uint8_t* Sizes = Fields + UnsignedDescriptorCompressedSizeOffset;
        const uint64_t Compressed = Form.Zip64 ? Get64(Sizes) : Get32(Sizes);
        const uint64_t Uncompressed =
            Form.Zip64 ? Get64(Fields + UnsignedZip64DescriptorUncompressedSizeOffset)
                       : Get32(Fields + UnsignedDescriptorUncompressedSizeOffset);
        if (Get32(Fields) == Central.Crc32 && Compressed == Central.CompressedSize &&
            Uncompressed == Central.UncompressedSize) {
            return End - static_cast<uint64_t>(Form.Length);
        }
    }
    return std::nullopt;
}

}  // namespace

// An entry's data ends where the next entry begins (the next local header,
// kept or recorded, or the directory itself), less the descriptor of a
// streamed entry, and begins its compressed size before that.
void TCentralWitness::ForEachLostLocalHeader(
    const TEntryList& Entries, const std::function<void(const TFileInfo& Entry)>& Found) {
    std::vector<uint64_t> Matched;
    for (const TFileInfo& Entry : Entries) {
        Matched.push_back(Entry.CentralOffset);
    }
    std::sort(Matched.begin(), Matched.end());
    const TKeptParts Kept(FBuffer, Entries);
    // Where an entry's data may end: where the next entry begins, as a kept
    // entry or the directory records it, or where the directory does.
    std::vector<uint64_t> Starts;
    std::vector<TCentralHeader> Lost;
    for (const uint64_t Offset : Offsets()) {
        const TCentralHeader Central = Header(Offset);
        if (!IsWitness(Central)) {
            continue;
        }
        Starts.push_back(Offset);
        const std::optional<uint64_t> Local = LocalHeaderPlace(Central);
        if (!Local) {
            continue;
        }
        Starts.push_back(*Local);
        const bool Unmatched = !std::binary_search(Matched.begin(), Matched.end(), Offset);
        if (Unmatched && Get32(FBuffer + *Local) != LocalHeaderSignature &&
            Central.CompressedSize > 0 && (Central.Flags & FlagEncrypted) == 0 &&
            Central.Method != ZipMethod::Aes &&
            NameRules::CheckName(FBuffer, FSize, Central.NameOffset(), Central.NameLength) ==
                TVerdictReason::Sound) {
            Lost.push_back(Central);
        }
    }
    for (const TPart& Part : Kept.Parts()) {
        Starts.push_back(Part.Begin);
    }
    std::sort(Starts.begin(), Starts.end());
    // Each place is a start, so the data of two places never overlap; two
    // headers that record the same place say nothing of which is its own.
    std::vector<std::pair<uint64_t, size_t>> Places;
    for (size_t I = 0; I < Lost.size(); ++I) {
        Places.emplace_back(*LocalHeaderPlace(Lost[I]), I);
    }
    std::sort(Places.begin(), Places.end());
    for (size_t K = 0; K < Places.size(); ++K) {
        const uint64_t Local = Places[K].first;
        if ((K > 0 && Places[K - 1].first == Local) ||
            (K + 1 < Places.size() && Places[K + 1].first == Local)) {
            continue;
        }
        const TCentralHeader& Central = Lost[Places[K].second];
        const auto Next = std::upper_bound(Starts.begin(), Starts.end(), Local);
        const uint64_t End = Next != Starts.end() ? *Next : static_cast<uint64_t>(FSize);
        const std::optional<uint64_t> DataEnd = DataEndBefore(FBuffer, End, Central);
        const uint64_t NameEnd = Local + LocalHeaderLen + Central.NameLength;
        if (!DataEnd || Central.CompressedSize > *DataEnd ||
            *DataEnd - Central.CompressedSize < NameEnd ||
            *DataEnd - Central.CompressedSize - NameEnd > UINT16_MAX || Kept.Meet(Local, End)) {
            continue;
        }
        TFileInfo Entry = RecordOfCentral(Central, Local, Central.Offset);
        Entry.ExtraLength = static_cast<uint16_t>(*DataEnd - Central.CompressedSize - NameEnd);
        Entry.Reason = TVerdictReason::LocalHeaderLost;
        Found(Entry);
    }
}
