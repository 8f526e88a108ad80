#include "JsonReport.h"

#include <nlohmann/json.hpp>

#include "DecoderRegistry.h"
#include "Utf8.h"
#include "platform/SysUtils.h"

namespace {

using nlohmann::ordered_json;

std::string Hex(const std::string& Bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string Text;
    Text.reserve(Bytes.size() * 2);
    for (const char Ch : Bytes) {
        const auto Byte = static_cast<unsigned char>(Ch);
        Text += Digits[Byte >> 4];
        Text += Digits[Byte & 0x0F];
    }
    return Text;
}

// Text from the archive or the command line goes in as it is when it is
// UTF-8; otherwise with its undecodable bytes replaced, and the raw bytes
// beside it in hex.
void PutText(ordered_json& Object, const char* Key, const std::string& Text) {
    if (IsUtf8(Text)) {
        Object[Key] = Text;
        return;
    }
    const std::string Replaced =
        ordered_json(Text).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    Object[Key] = ordered_json::parse(Replaced);
    Object[std::string(Key) + "_hex"] = Hex(Text);
}

// The warnings of a kept entry, each with its code and sentence; nothing
// when it has none, so that such entries read as before.
void PutWarnings(ordered_json& Json, const TFileInfo& Info) {
    if (Info.Warnings == 0) {
        return;
    }
    ordered_json Warnings = ordered_json::array();
    ForEachWarning(Info.Warnings, [&](TVerdictReason Warning) {
        const TVerdictText Text = VerdictText(Warning);
        Warnings.push_back({{"code", Text.Code}, {"text", Text.Sentence}});
    });
    Json["warnings"] = std::move(Warnings);
}

ordered_json EntryObject(const TEntryReport& Entry, bool Verify) {
    ordered_json Json;
    const TFileInfo& Info = Entry.Info;
    Json["offset"] = Info.LocalHeaderOffset;
    PutText(Json, "name", std::string(Entry.Filename));
    Json["method"] = Info.Method;
    Json["flags"] = Info.Flags;
    Json["compressed_size"] = Info.CompressedSize;
    Json["uncompressed_size"] = Info.UncompressedSize;
    Json["crc32"] = Hex32(Info.Crc32);
    const TVerdictReason Reason = Info.Reason;
    Json["verdict"] = IsKept(Reason) ? "ok" : "corrupted";
    const bool Checked = IsDataChecked(Reason);
    Json["checked"] = Checked;
    // How the verdict was reached: the data decoded by a named decoder, or
    // the headers alone (and, with --verify, the extra field).
    if (Checked) {
        Json["check"] = DecoderName(Info.Method);
    } else {
        Json["check"] =
            Verify && Reason == TVerdictReason::ExtraFieldDamaged ? "extra field" : "headers";
    }
    const TVerdictText Text = VerdictText(Reason);
    Json["reason"] = Text.Code;
    Json["reason_text"] = Text.Sentence;
    if (!Entry.Detail.empty()) {
        PutText(Json, "detail", std::string(Entry.Detail));
    }
    PutWarnings(Json, Info);
    return Json;
}

// With --partial: the second archive, or null when nothing was given back.
void PutPartialOutput(ordered_json& Json, const TArchiveRecord& Archive) {
    if (!Archive.Partial) {
        return;
    }
    if (Archive.PartialOutput.empty()) {
        Json["partial_output"] = nullptr;
    } else {
        PutText(Json, "partial_output", Archive.PartialOutput);
    }
}

const char* SourceName(TPieceSource Source) {
    switch (Source) {
        case TPieceSource::Prefix:
            return "prefix";
        case TPieceSource::Resync:
            return "resync";
        case TPieceSource::PlacedBySize:
            return "placed-by-size";
    }
    return "prefix";
}

// Where the bytes of an entry given back in pieces stand: each range of
// known bytes by its place in the original (half-open, null when not known)
// and in the given-back file, and the stretches of zeros.
void PutPieces(ordered_json& Json, const TGivenPieces& Pieces) {
    Json["verified"] = Pieces.Verified;
    Json["known_bytes"] = Pieces.KnownBytes();
    ordered_json Ranges = ordered_json::array();
    for (const TGivenRange& Range : Pieces.Ranges) {
        ordered_json Item;
        Item["from"] = Range.Placed ? ordered_json(Range.At) : ordered_json(nullptr);
        Item["to"] = Range.Placed ? ordered_json(Range.At + Range.Length) : ordered_json(nullptr);
        Item["at"] = Range.At;
        Item["length"] = Range.Length;
        Item["source"] = SourceName(Range.Source);
        if (Range.Source != TPieceSource::Prefix) {
            Item["bit"] = Range.Bit;
        }
        Ranges.push_back(std::move(Item));
    }
    Json["ranges"] = std::move(Ranges);
    ordered_json Gaps = ordered_json::array();
    for (const TGivenGap& Gap : Pieces.Gaps) {
        Gaps.push_back({{"at", Gap.At}, {"length", Gap.Length}});
    }
    Json["gaps"] = std::move(Gaps);
}

// With --partial: what each dropped entry gave back, by its offset and name.
// It is known only once the run is done, after the entries' text has gone
// out, so it stands beside them rather than in them.
void PutGivenBack(ordered_json& Json, const TArchiveRecord& Archive) {
    if (!Archive.Partial) {
        return;
    }
    ordered_json Given = ordered_json::array();
    for (const TDroppedSummary::TGivenBack& Entry : Archive.GivenBack) {
        ordered_json Back;
        Back["offset"] = Entry.LocalHeaderOffset;
        PutText(Back, "name", Entry.Name);
        Back["bytes"] = Entry.Bytes;
        // Only for an entry stopped short of its recorded size by the bound,
        // so that the others read as before.
        if (Entry.Bounded) {
            const TVerdictText Text = VerdictText(TVerdictReason::ExpandsTooFar);
            Back["reason"] = Text.Code;
            Back["reason_text"] = Text.Sentence;
        }
        if (Entry.LocalHeaderLost && !Entry.Bounded) {
            // Named and sized by its central header alone.
            const TVerdictText Text = VerdictText(TVerdictReason::LocalHeaderLost);
            Back["reason"] = Text.Code;
            Back["reason_text"] = Text.Sentence;
        }
        // Only for an entry read again after damage, so that one given back
        // from its start alone reads as before.
        if (Entry.Pieces.Resynced()) {
            PutPieces(Back, Entry.Pieces);
        }
        Given.push_back(std::move(Back));
    }
    Json["given_back"] = std::move(Given);
}

// A split archive's volumes, in order; nothing for a file on its own.
void PutVolumes(ordered_json& Json, const TVolumeSet& Set) {
    if (!Set.Joined()) {
        return;
    }
    ordered_json Volumes = ordered_json::array();
    for (size_t I = 0; I < Set.Volumes.size(); ++I) {
        const TVolume& Volume = Set.Volumes[I];
        ordered_json Item;
        PutText(Item, "path", Volume.Path);
        Item["present"] = Volume.Present;
        Item["size"] = Volume.Present ? ordered_json(Volume.Size) : ordered_json(nullptr);
        Item["cut"] = Set.Cut(I);
        Volumes.push_back(std::move(Item));
    }
    Json["volumes"] = std::move(Volumes);
}

// The archive's object but its entries, whose text the document puts after
// the counts.
ordered_json ArchiveObject(const TArchiveRecord& Archive) {
    ordered_json Json;
    PutText(Json, "input", Archive.Input);
    PutVolumes(Json, Archive.Volumes);
    if (Archive.DryRun) {
        Json["output"] = nullptr;
    } else {
        PutText(Json, "output", Archive.Output);
    }
    PutPartialOutput(Json, Archive);
    Json["completed"] = Archive.Completed;
    if (Archive.Completed) {
        Json["error"] = nullptr;
    } else {
        PutText(Json, "error", Archive.Error);
    }
    Json["summary"] = {{"found", Archive.Found},
                       {"ok", Archive.Kept},
                       {"corrupted", Archive.Found - Archive.Kept},
                       {"verified", Archive.Verified},
                       {"not_checked", Archive.Kept - Archive.Verified}};
    PutGivenBack(Json, Archive);
    return Json;
}

// The text of a value nested Depth levels deep, as dump(2) of the whole
// document gives it: every line but the first moved right. Strings hold no
// raw line breaks, so every break is one of the layout's.
std::string Nested(const ordered_json& Json, size_t Depth) {
    const std::string Pad(2 * Depth, ' ');
    const std::string Text = Json.dump(2);
    std::string Shifted;
    Shifted.reserve(Text.size() + Text.size() / 8);
    for (const char Ch : Text) {
        Shifted += Ch;
        if (Ch == '\n') {
            Shifted += Pad;
        }
    }
    return Shifted;
}

// An object's text without its closing line, so that keys can follow.
std::string Opened(const ordered_json& Json, size_t Depth) {
    std::string Text = Nested(Json, Depth);
    Text.resize(Text.size() - (2 * Depth + 2));  // "\n", the padding, "}"
    return Text;
}

}  // namespace

std::string EntryJson(const TEntryReport& Entry, bool Verify) {
    return std::string(8, ' ') + Nested(EntryObject(Entry, Verify), 4);
}

void RecordEntry(TArchiveRecord& Archive, const TEntryReport& Entry, bool Verify) {
    ++Archive.Found;
    Archive.Kept += Entry.Info.Kept() ? 1 : 0;
    Archive.Verified += Entry.Info.Reason == TVerdictReason::Verified ? 1 : 0;
    Archive.Entries.Add(EntryJson(Entry, Verify));
}

void RecordGivenBack(TArchiveRecord& Archive, const TDroppedSummary& Dropped,
                     const std::string& PartialOutput) {
    Archive.Partial = true;
    if (!Dropped.GivenBack.empty()) {
        Archive.PartialOutput = PartialOutput;
    }
    Archive.GivenBack = Dropped.GivenBack;
}

void WriteReportJson(const std::vector<TArchiveRecord>& Archives, bool Verify,
                     const std::string& Version, const TReportWrite& Write) {
    ordered_json Head;
    Head["tool"] = "arcmend";
    Head["version"] = Version;
    Head["verify"] = Verify;
    Write(Opened(Head, 0) + ",\n  \"archives\": ");
    if (Archives.empty()) {
        Write("[]");
    }
    for (size_t Index = 0; Index < Archives.size(); ++Index) {
        const TArchiveRecord& Archive = Archives[Index];
        Write((Index == 0 ? "[\n    " : ",\n    ") + Opened(ArchiveObject(Archive), 2) +
              ",\n      \"entries\": ");
        if (Archive.Entries.Empty()) {
            Write("[]");
        } else {
            Write("[\n");
            Archive.Entries.WriteTo(Write);
            Write("\n      ]");
        }
        Write("\n    }");
    }
    if (!Archives.empty()) {
        Write("\n  ]");
    }
    Write("\n}\n");
}
