// Why an entry was kept or dropped: one vocabulary for the scan, the
// verification, the text lines, --verbose and the JSON report. Each reason
// has a short code (stable, for scripts and the report) and a sentence (for
// people), and says whether its entry is kept, whether its data was decoded
// and whether its name was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class TVerdictReason : uint8_t {
    // Kept.
    Sound,  // the headers are sound; the data was not checked
    // Dropped by the scan.
    NameEmpty,
    NameTooLong,
    NameControlByte,
    NameTruncated,
    NoDescriptor,
    DataTruncated,
    SizeUnexplained,
    Zip64FieldMissing,
    StoredSizesDiffer,
    // Found by verification: kept.
    Verified,
    Encrypted,
    MethodNotSupported,
    // Found by verification: dropped.
    CrcMismatch,
    SizeMismatch,
    DataDoesNotDecode,
    ExtraFieldDamaged,
    // Found by verification among the directory's headers that no kept
    // entry matched: kept, its local header written anew.
    RebuiltFromDirectory,
    // Warnings: oddities of a kept entry, which readers get past.
    ExtraFieldUnparsed,
    NameNotUtf8,
    // Found by verification before decoding: dropped.
    ExpandsTooFar,
    // A split archive's entry that runs into a volume that is missing or
    // cut short: dropped.
    VolumeMissing,
    // A central header whose local header is gone: its data, found where the
    // next entry begins, is only given back in part (--partial).
    LocalHeaderLost,
};

struct TVerdictText {
    const char* Code;
    const char* Sentence;
};

struct TVerdictReasonRow {
    TVerdictReason Reason;
    TVerdictText Text;
    bool Kept;
    bool DataChecked;  // the data was decoded and compared
    bool NameRead;     // the name's bytes passed and are reported
    // Said beside a kept entry's verdict, never in place of it.
    bool Warning = false;
};

// In the order of the enumeration.
inline constexpr TVerdictReasonRow VerdictReasons[] = {
    {TVerdictReason::Sound,
     {"sound", "the headers are sound; the data was not checked"},
     true,
     false,
     true},
    {TVerdictReason::NameEmpty, {"name-empty", "the name is empty"}, false, false, false},
    {TVerdictReason::NameTooLong,
     {"name-too-long", "the name is longer than 80 bytes and nothing confirms it"},
     false,
     false,
     false},
    {TVerdictReason::NameControlByte,
     {"name-control-byte", "the name holds a control byte (below 0x20)"},
     false,
     false,
     false},
    {TVerdictReason::NameTruncated,
     {"name-truncated", "the name runs past the end of the file"},
     false,
     false,
     false},
    {TVerdictReason::NoDescriptor,
     {"no-descriptor", "no data descriptor was found for the entry's data"},
     false,
     false,
     true},
    {TVerdictReason::DataTruncated,
     {"data-truncated", "the entry's data runs past the end of the file"},
     false,
     false,
     true},
    {TVerdictReason::SizeUnexplained,
     {"size-unexplained", "the compressed size is not explained by the uncompressed size"},
     false,
     false,
     true},
    {TVerdictReason::Zip64FieldMissing,
     {"zip64-field-missing", "the ZIP64 extra field is missing or short"},
     false,
     false,
     true},
    {TVerdictReason::StoredSizesDiffer,
     {"stored-sizes-differ", "the entry is stored, but its two sizes differ"},
     false,
     false,
     true},
    {TVerdictReason::Verified,
     {"verified", "the data decodes to its recorded size and CRC-32"},
     true,
     true,
     true},
    {TVerdictReason::Encrypted,
     {"encrypted", "the entry is encrypted; its data was not checked"},
     true,
     false,
     true},
    {TVerdictReason::MethodNotSupported,
     {"method-not-supported", "no decoder here for the entry's method; its data was not checked"},
     true,
     false,
     true},
    {TVerdictReason::CrcMismatch,
     {"crc-mismatch", "the data's CRC-32 differs from the recorded one"},
     false,
     true,
     true},
    {TVerdictReason::SizeMismatch,
     {"size-mismatch", "the data decodes to a size other than the recorded one"},
     false,
     true,
     true},
    {TVerdictReason::DataDoesNotDecode,
     {"data-does-not-decode", "the data does not decode"},
     false,
     true,
     true},
    {TVerdictReason::ExtraFieldDamaged,
     {"extra-field-damaged", "the local extra field does not parse"},
     false,
     false,
     true},
    {TVerdictReason::RebuiltFromDirectory,
     {"rebuilt-from-directory",
      "the local header is damaged; the data verifies against the central directory's header, "
      "from which the local header is written anew"},
     true,
     true,
     true,
     false},
    {TVerdictReason::ExtraFieldUnparsed,
     {"extra-field-unparsed",
      "the local extra field does not parse; the data checks out, and the local header is written "
      "anew with the blocks that parse"},
     true,
     true,
     true,
     true},
    {TVerdictReason::NameNotUtf8,
     {"name-not-utf8",
      "the name is flagged UTF-8 but is not; the flag is cleared in the central header"},
     true,
     false,
     true,
     true},
    // Judged from the recorded sizes alone: nothing is decoded.
    {TVerdictReason::ExpandsTooFar,
     {"expands-too-far",
      "the recorded size is more than the method can decode from the compressed size"},
     false,
     false,
     true},
    {TVerdictReason::VolumeMissing,
     {"volume-missing", "the entry runs into a volume of the split archive that is missing or cut"},
     false,
     false,
     true},
    {TVerdictReason::LocalHeaderLost,
     {"local-header-lost",
      "the local header is lost; the central header gives the name and sizes, the next entry "
      "where the data ends"},
     false,
     false,
     true},
};

constexpr bool VerdictReasonsInOrder() {
    for (size_t I = 0; I < std::size(VerdictReasons); ++I) {
        if (static_cast<size_t>(VerdictReasons[I].Reason) != I) {
            return false;
        }
    }
    return true;
}
static_assert(VerdictReasonsInOrder(), "one row per reason, in the enumeration's order");

constexpr const TVerdictReasonRow& VerdictReasonRow(TVerdictReason Reason) {
    return VerdictReasons[static_cast<size_t>(Reason)];
}
constexpr TVerdictText VerdictText(TVerdictReason Reason) {
    return VerdictReasonRow(Reason).Text;
}
// Whether an entry with this reason is kept.
constexpr bool IsKept(TVerdictReason Reason) {
    return VerdictReasonRow(Reason).Kept;
}
// Whether an entry with this reason had its data decoded and compared.
constexpr bool IsDataChecked(TVerdictReason Reason) {
    return VerdictReasonRow(Reason).DataChecked;
}
// Whether the entry's name was read: the name-* reasons report no name.
constexpr bool IsNameRead(TVerdictReason Reason) {
    return VerdictReasonRow(Reason).NameRead;
}

// Whether this reason is a warning beside a kept verdict.
constexpr bool IsWarning(TVerdictReason Reason) {
    return VerdictReasonRow(Reason).Warning;
}
static_assert(std::size(VerdictReasons) <= 32, "the warnings are bits of 32");

// One bit per warning reason, in a mask of 32.
constexpr uint32_t WarningBit(TVerdictReason Reason) {
    return uint32_t{1} << static_cast<unsigned>(Reason);
}
// Calls Visit for each warning in the mask, in the table's order.
template <typename TVisit>
void ForEachWarning(uint32_t Warnings, TVisit&& Visit) {
    for (const TVerdictReasonRow& Row : VerdictReasons) {
        if ((Warnings & WarningBit(Row.Reason)) != 0) {
            Visit(Row.Reason);
        }
    }
}

// What a check of an entry's data says: the reason, the details that the
// reason alone does not say (a decoder's message, the method number), and
// the warnings of a kept entry. The entry's record takes it (TFileInfo::Take).
struct TEntryVerdict {
    TVerdictReason Reason = TVerdictReason::Sound;
    std::string Detail;
    uint32_t Warnings = 0;  // one bit per warning reason

    void Warn(TVerdictReason Warning) { Warnings |= WarningBit(Warning); }
    bool HasWarning(TVerdictReason Warning) const { return (Warnings & WarningBit(Warning)) != 0; }
};
