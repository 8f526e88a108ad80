/*
 * Copies one entry's internal report into the public arcmend::entry, turning its verdict and
 * warnings into the text codes callers read.
 */
#include "EntryOf.h"

arcmend::entry EntryOf(const TEntryReport& Report) {
    const TFileInfo& Info = Report.Info;
    arcmend::entry Entry;
    Entry.name = Report.Filename;
    Entry.offset = Info.LocalHeaderOffset;
    Entry.method = Info.Method;
    Entry.flags = Info.Flags;
    Entry.compressed_size = Info.CompressedSize;
    Entry.uncompressed_size = Info.UncompressedSize;
    Entry.crc32 = Info.Crc32;
    Entry.kept = Info.Kept();
    // Derived from the reason alone, so a new reason must be classified in IsDataChecked too.
    Entry.checked = IsDataChecked(Info.Reason);
    const TVerdictText Text = VerdictText(Info.Reason);
    Entry.reason = Text.Code;
    Entry.reason_text = Text.Sentence;
    Entry.detail = Report.Detail;
    // Warnings are TVerdictReason values like the verdict, so VerdictText names both; only their
    // codes are passed on, not their sentences.
    ForEachWarning(Info.Warnings, [&](TVerdictReason Warning) {
        Entry.warnings.push_back(VerdictText(Warning).Code);
    });
    return Entry;
}
