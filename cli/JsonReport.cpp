#include "JsonReport.h"

#include <nlohmann/json.hpp>

#include <algorithm>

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
void PutWarnings(ordered_json& Json, const TEntryVerdict& Verdict) {
    if (Verdict.Warnings == 0) {
        return;
    }
    ordered_json Warnings = ordered_json::array();
    Verdict.ForEachWarning([&](TVerdictReason Warning) {
        const TVerdictText Text = VerdictText(Warning);
        Warnings.push_back({{"code", Text.Code}, {"text", Text.Sentence}});
    });
    Json["warnings"] = std::move(Warnings);
}

ordered_json EntryJson(const TEntryRecord& Entry, bool Verify) {
    ordered_json Json;
    const TFileInfo& Info = Entry.Info;
    Json["offset"] = Info.LocalHeaderOffset;
    PutText(Json, "name", Entry.Name);
    Json["method"] = Info.Method;
    Json["flags"] = Info.Flags;
    Json["compressed_size"] = Info.CompressedSize;
    Json["uncompressed_size"] = Info.UncompressedSize;
    Json["crc32"] = Hex32(Info.Crc32);
    const TVerdictReason Reason = Entry.Verdict.Reason;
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
    if (!Entry.Verdict.Detail.empty()) {
        PutText(Json, "detail", Entry.Verdict.Detail);
    }
    PutWarnings(Json, Entry.Verdict);
    return Json;
}

// With --partial: what a dropped entry gave back and where; the entries
// given back are in the order of the entries, so found by offset.
void PutGivenBack(ordered_json& Json, const TEntryRecord& Entry, const TArchiveRecord& Archive) {
    const auto& Given = Archive.GivenBack;
    const auto At = std::lower_bound(Given.begin(), Given.end(), Entry.Info.LocalHeaderOffset,
                                     [](const TDroppedSummary::TGivenBack& G, uint64_t Offset) {
                                         return G.LocalHeaderOffset < Offset;
                                     });
    if (At == Given.end() || At->LocalHeaderOffset != Entry.Info.LocalHeaderOffset) {
        return;
    }
    ordered_json Back;
    Back["bytes"] = At->Bytes;
    PutText(Back, "archive", Archive.PartialOutput);
    Json["given_back"] = std::move(Back);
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

ordered_json ArchiveJson(const TArchiveRecord& Archive, bool Verify) {
    ordered_json Json;
    PutText(Json, "input", Archive.Input);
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
    size_t Kept = 0;
    size_t Verified = 0;
    ordered_json Entries = ordered_json::array();
    for (const TEntryRecord& Entry : Archive.Entries) {
        Kept += IsKept(Entry.Verdict.Reason) ? 1 : 0;
        Verified += Entry.Verdict.Reason == TVerdictReason::Verified ? 1 : 0;
        Entries.push_back(EntryJson(Entry, Verify));
        PutGivenBack(Entries.back(), Entry, Archive);
    }
    Json["summary"] = {{"found", Archive.Entries.size()},
                       {"ok", Kept},
                       {"corrupted", Archive.Entries.size() - Kept},
                       {"verified", Verified},
                       {"not_checked", Kept - Verified}};
    Json["entries"] = std::move(Entries);
    return Json;
}

}  // namespace

std::string ReportJson(const std::vector<TArchiveRecord>& Archives, bool Verify,
                       const std::string& Version) {
    ordered_json Json;
    Json["tool"] = "arcmend";
    Json["version"] = Version;
    Json["verify"] = Verify;
    Json["archives"] = ordered_json::array();
    for (const TArchiveRecord& Archive : Archives) {
        Json["archives"].push_back(ArchiveJson(Archive, Verify));
    }
    return Json.dump(2) + "\n";
}
