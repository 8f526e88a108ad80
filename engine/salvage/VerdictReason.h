// Why an entry was kept or dropped: one vocabulary for the scan, the
// verification, the text lines, --verbose and the JSON report. Each reason
// has a short code (stable, for scripts and the report) and a sentence (for
// people).
#pragma once

#include <cstdint>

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
    // Found by verification: kept.
    Verified,
    Encrypted,
    MethodNotSupported,
    // Found by verification: dropped.
    CrcMismatch,
    SizeMismatch,
    DataDoesNotDecode,
    ExtraFieldDamaged,
};

struct TVerdictText {
    const char* Code;
    const char* Sentence;
};

constexpr TVerdictText VerdictText(TVerdictReason Reason) {
    switch (Reason) {
        case TVerdictReason::Sound:
            return {"sound", "the headers are sound; the data was not checked"};
        case TVerdictReason::NameEmpty:
            return {"name-empty", "the name is empty"};
        case TVerdictReason::NameTooLong:
            return {"name-too-long", "the name is longer than 80 bytes"};
        case TVerdictReason::NameControlByte:
            return {"name-control-byte", "the name holds a control byte (below 0x20)"};
        case TVerdictReason::NameTruncated:
            return {"name-truncated", "the name runs past the end of the file"};
        case TVerdictReason::NoDescriptor:
            return {"no-descriptor", "no data descriptor was found for the entry's data"};
        case TVerdictReason::DataTruncated:
            return {"data-truncated", "the entry's data runs past the end of the file"};
        case TVerdictReason::SizeUnexplained:
            return {"size-unexplained",
                    "the compressed size is not explained by the uncompressed size"};
        case TVerdictReason::Zip64FieldMissing:
            return {"zip64-field-missing", "the ZIP64 extra field is missing or short"};
        case TVerdictReason::Verified:
            return {"verified", "the data decodes to its recorded size and CRC-32"};
        case TVerdictReason::Encrypted:
            return {"encrypted", "the entry is encrypted; its data was not checked"};
        case TVerdictReason::MethodNotSupported:
            return {"method-not-supported",
                    "no decoder here for the entry's method; its data was not checked"};
        case TVerdictReason::CrcMismatch:
            return {"crc-mismatch", "the data's CRC-32 differs from the recorded one"};
        case TVerdictReason::SizeMismatch:
            return {"size-mismatch", "the data decodes to a size other than the recorded one"};
        case TVerdictReason::DataDoesNotDecode:
            return {"data-does-not-decode", "the data does not decode"};
        case TVerdictReason::ExtraFieldDamaged:
            return {"extra-field-damaged", "the local extra field does not parse"};
    }
    return {"unknown", "unknown reason"};
}

// Whether an entry with this reason is kept.
constexpr bool IsKept(TVerdictReason Reason) {
    return Reason == TVerdictReason::Sound || Reason == TVerdictReason::Verified ||
           Reason == TVerdictReason::Encrypted || Reason == TVerdictReason::MethodNotSupported;
}

// Whether an entry with this reason had its data decoded and compared.
constexpr bool IsDataChecked(TVerdictReason Reason) {
    return Reason == TVerdictReason::Verified || Reason == TVerdictReason::CrcMismatch ||
           Reason == TVerdictReason::SizeMismatch || Reason == TVerdictReason::DataDoesNotDecode;
}
