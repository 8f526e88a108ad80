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
    }
    return {"unknown", "unknown reason"};
}

// Whether an entry with this reason is kept.
constexpr bool IsKept(TVerdictReason Reason) {
    return Reason == TVerdictReason::Sound;
}
