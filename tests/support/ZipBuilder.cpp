/*
 * Writes ZIP records field by field into strings and runs the repairer over them in memory.
 * Archive joins the parts: each entry's LocalPart goes out first and its offset is noted, then the
 * CentralHeaders use those offsets, and an EndRecord closes the directory. The local and central
 * records take CRC, sizes and flags from the same TEntry accessors, so an override in an entry
 * shows in both. Repair feeds such bytes to TArcMend and collects its reports and output, which
 * the Read functions then pick apart.
 */
#include "ZipBuilder.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace ZipTest {

namespace {

// Low byte first, as ZIP stores numbers. The wider appends build on this one, so 0x04034b50 comes
// out as 50 4B 03 04, "PK" and two more bytes.
void Append16(std::string& Out, uint16_t Value) {
    Out += static_cast<char>(Value & 0xFF);
    Out += static_cast<char>(Value >> 8);
}

void Append32(std::string& Out, uint32_t Value) {
    Append16(Out, static_cast<uint16_t>(Value & 0xFFFF));
    Append16(Out, static_cast<uint16_t>(Value >> 16));
}

void Append64(std::string& Out, uint64_t Value) {
    Append32(Out, static_cast<uint32_t>(Value & 0xFFFFFFFF));
    Append32(Out, static_cast<uint32_t>(Value >> 32));
}

// The limit itself counts as too big: all ones in a 32-bit field is ZIP64's mark for "look in the
// extra field", so it cannot stand for a real size.
constexpr uint64_t Overflow = 0xFFFFFFFF;

uint32_t Low32(uint64_t Value) {
    return static_cast<uint32_t>(Value & 0xFFFFFFFF);
}

// Unlike Low32, which cuts, this puts the ZIP64 mark in place of a value that does not fit:
// 0x100000005 gives 0xFFFFFFFF here and 5 from Low32.
uint32_t View32(uint64_t Value) {
    return Value >= Overflow ? 0xFFFFFFFFu : static_cast<uint32_t>(Value);
}

const std::array<uint32_t, 256>& CrcTable() {
    static const auto Table = [] {
        std::array<uint32_t, 256> T{};
        for (uint32_t N = 0; N < 256; ++N) {
            uint32_t C = N;
            for (int K = 0; K < 8; ++K) {
                // One step per bit of the index, lowest bit first, with the CRC-32 polynomial in
                // its bit-reversed form.
                C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
            }
            T[N] = C;
        }
        return T;
    }();
    return Table;
}

}  // namespace

uint32_t Crc32(const std::string& Bytes) {
    uint32_t C = 0xFFFFFFFFu;
    for (const unsigned char B : Bytes) {
        C = CrcTable()[(C ^ B) & 0xFF] ^ (C >> 8);
    }
    // The start value and this inversion cancel out for empty input, whose CRC is therefore 0.
    return C ^ 0xFFFFFFFFu;
}

// Width counts from the low end and goes up to 8: the value 5 with Width 2 gives 05 00.
std::string LittleEndian(uint64_t Value, int Width) {
    std::string Out;
    Append64(Out, Value);
    return Out.substr(0, static_cast<size_t>(Width));
}

std::string ExtraBlock(uint16_t Id, const std::string& Data) {
    std::string Out;
    Append16(Out, Id);
    // The length field has 16 bits, so Data must stay within 65535 bytes.
    Append16(Out, static_cast<uint16_t>(Data.size()));
    return Out + Data;
}

std::string TEntry::LocalExtra() const {
    if (Zip64 == TZip64::None || Zip64 == TZip64::Unannounced) {
        return Extra;
    }
    const bool Streamed = Descriptor != TDescriptor::None;
    return Extra + ExtraBlock(1, LittleEndian(Streamed ? 0 : UncompressedValue(), 8) +
                                     LittleEndian(Streamed ? 0 : CompressedValue(), 8));
}

TEntry CompressedEntry(std::string Name, uint16_t Method, std::string Data,
                       const std::string& Content) {
    // CompressedSize stays unset, so CompressedValue falls back to the length of Data. Crc and
    // UncompressedSize must be set, as their fallbacks would describe the compressed bytes.
    return {.Name = std::move(Name),
            .Data = std::move(Data),
            .Method = Method,
            .Crc = Crc32(Content),
            .UncompressedSize = Content.size()};
}

std::string LocalPart(const TEntry& Entry) {
    const bool Streamed = Entry.Descriptor != TDescriptor::None;
    const bool Masked = Entry.Zip64 == TZip64::Masked;
    const std::string Extra = Entry.LocalExtra();
    std::string Out;
    Append32(Out, 0x04034b50);
    Append16(Out, Entry.VersionNeeded);
    Append16(Out, Entry.FlagsValue());
    Append16(Out, Entry.Method);
    Append16(Out, Entry.ModTime);
    Append16(Out, Entry.ModDate);
    Append32(Out, Streamed ? 0 : Entry.CrcValue());
    // Masked is tested before Streamed: an entry with both has all ones here and zeros in its
    // ZIP64 block.
    Append32(Out, Masked ? 0xFFFFFFFFu : Streamed ? 0 : Low32(Entry.CompressedValue()));
    Append32(Out, Masked ? 0xFFFFFFFFu : Streamed ? 0 : Low32(Entry.UncompressedValue()));
    // NameLength changes only this field. The whole name is still written, so a reader that
    // believes the field looks for the extra field in the wrong place.
    Append16(Out, Entry.NameLength.value_or(static_cast<uint16_t>(Entry.Name.size())));
    Append16(Out, static_cast<uint16_t>(Extra.size()));
    Out += Entry.Name;
    Out += Extra;
    Out += Entry.Data;
    if (Streamed) {
        if (Entry.Descriptor == TDescriptor::WithSignature) {
            Append32(Out, 0x08074b50);
        }
        Append32(Out, Entry.CrcValue());
        // With the signature the descriptor takes 4+4+8+8 = 24 bytes here and 16 in the 32-bit
        // form. Unannounced entries come this way too, though their local header has no ZIP64
        // block.
        if (Entry.Zip64 != TZip64::None) {
            Append64(Out, Entry.CompressedValue());
            Append64(Out, Entry.UncompressedValue());
        } else {
            Append32(Out, Low32(Entry.CompressedValue()));
            Append32(Out, Low32(Entry.UncompressedValue()));
        }
    }
    return Out;
}

std::string CentralHeader(const TEntry& Entry, uint64_t LocalHeaderOffset, TCentralStyle Style) {
    const bool Writer = Style == TCentralStyle::Writer;
    std::string Zip64;
    // The format fixes this order, and only values too big for their own field appear. An offset
    // of 4 GiB with small sizes gives one 8-byte value, a 12-byte extra field in all. Entry's
    // Zip64, Extra and NameLength play no part in this header.
    for (const uint64_t Value :
         {Entry.UncompressedValue(), Entry.CompressedValue(), LocalHeaderOffset}) {
        if (Value >= Overflow) {
            Append64(Zip64, Value);
        }
    }
    const std::string Extra = Zip64.empty() ? std::string() : ExtraBlock(1, Zip64);
    std::string Out;
    Append32(Out, 0x02014b50);
    Append16(Out, Writer ? 0x031E : 0);  // made by Unix, version 3.0, as Info-ZIP writes
    Append16(Out,
             Extra.empty() ? Entry.VersionNeeded : std::max<uint16_t>(Entry.VersionNeeded, 45));
    Append16(Out, Entry.FlagsValue());
    Append16(Out, Entry.Method);
    Append16(Out, Entry.ModTime);
    Append16(Out, Entry.ModDate);
    Append32(Out, Entry.CrcValue());
    Append32(Out, View32(Entry.CompressedValue()));
    Append32(Out, View32(Entry.UncompressedValue()));
    Append16(Out, static_cast<uint16_t>(Entry.Name.size()));
    Append16(Out, static_cast<uint16_t>(Extra.size()));
    Append16(Out, 0);
    Append16(Out, 0);
    Append16(Out, Writer ? 1 : 0);           // internal attributes: text
    // The Unix mode, octal 100644, sits in the upper 16 bits.
    Append32(Out, Writer ? 0x81A40000 : 0);  // external attributes: -rw-r--r--
    Append32(Out, View32(LocalHeaderOffset));
    Out += Entry.Name;
    Out += Extra;
    return Out;
}

std::string EndRecord(uint16_t Count, uint32_t DirSize, uint32_t DirOffset) {
    std::string Out;
    Append32(Out, 0x06054b50);
    Append16(Out, 0);
    Append16(Out, 0);
    Append16(Out, Count);
    Append16(Out, Count);
    Append32(Out, DirSize);
    Append32(Out, DirOffset);
    Append16(Out, 0);
    return Out;
}

std::string EndRecords(uint64_t Count, uint64_t DirSize, uint64_t DirOffset) {
    std::string Out;
    if (Count > 0xFFFF || DirSize >= Overflow || DirOffset >= Overflow) {
        // The ZIP64 end record starts right where the directory ends; the locator below carries
        // this position.
        const uint64_t Zip64At = DirOffset + DirSize;
        Append32(Out, 0x06064b50);
        // 2+2+4+4 bytes and four 8-byte values make 44.
        Append64(Out, 44);  // the record's length after this field
        Append16(Out, 0);   // made by
        Append16(Out, 45);  // version needed
        Append32(Out, 0);   // this disk
        Append32(Out, 0);   // the directory's disk
        Append64(Out, Count);
        Append64(Out, Count);
        Append64(Out, DirSize);
        Append64(Out, DirOffset);
        Append32(Out, 0x07064b50);
        Append32(Out, 0);  // the ZIP64 end record's disk
        Append64(Out, Zip64At);
        Append32(Out, 1);  // disks in all
    }
    // A count of 65536 is written as 65535, with the true number in the ZIP64 record; exactly
    // 65535 entries need no ZIP64 for the count.
    const auto Count16 = static_cast<uint16_t>(std::min<uint64_t>(Count, 0xFFFF));
    return Out + EndRecord(Count16, View32(DirSize), View32(DirOffset));
}

std::string Archive(const std::vector<TEntry>& Entries, bool WithCentralDirectory,
                    const std::string& Prefix) {
    std::string Out = Prefix;
    std::vector<uint32_t> Offsets;
    for (const auto& Entry : Entries) {
        // Taken before the part is appended, and counted from the start of Out, so the offsets
        // include Prefix.
        Offsets.push_back(static_cast<uint32_t>(Out.size()));
        Out += LocalPart(Entry);
    }
    if (WithCentralDirectory) {
        const auto DirOffset = static_cast<uint32_t>(Out.size());
        for (size_t I = 0; I < Entries.size(); ++I) {
            Out += CentralHeader(Entries[I], Offsets[I]);
        }
        // Out does not yet hold the end record when its size is read, so the difference is the
        // directory's length alone.
        Out += EndRecord(static_cast<uint16_t>(Entries.size()),
                         static_cast<uint32_t>(Out.size()) - DirOffset, DirOffset);
    }
    return Out;
}

TRepairResult Repair(TArcMend& ArcMend, const std::string& Input, const TReportVisit& OnReport) {
    TRepairResult Result;
    TMemoryStream In;
    In.Write(Input.data(), static_cast<int64_t>(Input.size()));
    TMemoryStream Out;
    // The handler refers to this call's Result and OnReport, so each call sets its own before the
    // repair runs.
    ArcMend.SetOnFileFound([&](TObject* Sender, const std::string& Filename, bool FileInfoIsOK) {
        if (OnReport) {
            OnReport(TArcMend::ReportOf(Sender));
        }
        Result.Reports.emplace_back(Filename, FileInfoIsOK);
    });
    ArcMend.Repair(&In, &Out);
    // The bytes are copied out because Out's memory goes when this function returns.
    Result.Output.assign(reinterpret_cast<const char*>(Out.Memory()),
                         static_cast<size_t>(Out.Size()));
    return Result;
}

TRepairResult Repair(const std::string& Input) {
    // A new repairer for each call, so no settings carry over between tests.
    TArcMend ArcMend(nullptr);
    return Repair(ArcMend, Input);
}

// The caller must keep Offset + 2 within Bytes. memcpy copes with odd offsets, which are common in
// archives, and takes the bytes in the machine's own order.
uint16_t Read16(const std::string& Bytes, size_t Offset) {
    uint16_t V = 0;
    std::memcpy(&V, Bytes.data() + Offset, sizeof V);
    return V;
}

uint32_t Read32(const std::string& Bytes, size_t Offset) {
    uint32_t V = 0;
    std::memcpy(&V, Bytes.data() + Offset, sizeof V);
    return V;
}

uint64_t Read64(const std::string& Bytes, size_t Offset) {
    uint64_t V = 0;
    std::memcpy(&V, Bytes.data() + Offset, sizeof V);
    return V;
}

std::string NumberedName(size_t Number) {
    std::string Name = "f";
    Name.append(std::to_string(Number));
    return Name;
}

}  // namespace ZipTest
