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
    ExpandsTooFar,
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
     {"name-too-long", "the name is longer than 80 bytes"},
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
    {TVerdictReason::ExpandsTooFar,
     {"expands-too-far",
      "the recorded size is more than the method can decode from the compressed size"},
     false,
     true,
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

// A verdict with the details that its reason alone does not say (a
// decoder's message, the method number).
struct TEntryVerdict {
    TVerdictReason Reason = TVerdictReason::Sound;
    std::string Detail;
};
