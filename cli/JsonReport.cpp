#include "JsonReport.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "DecoderRegistry.h"

namespace {

using nlohmann::ordered_json;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(const std::string& Text) {
    size_t I = 0;
    while (I < Text.size()) {
        const auto Lead = static_cast<unsigned char>(Text[I]);
        size_t Length = 0;
        uint32_t Code = 0;
        if (Lead < 0x80) {
            ++I;
            continue;
        } else if (Lead >= 0xC2 && Lead <= 0xDF) {
            Length = 2;
            Code = Lead & 0x1F;
        } else if (Lead >= 0xE0 && Lead <= 0xEF) {
            Length = 3;
            Code = Lead & 0x0F;
        } else if (Lead >= 0xF0 && Lead <= 0xF4) {
            Length = 4;
            Code = Lead & 0x07;
        } else {
            return false;
        }
        if (I + Length > Text.size()) {
            return false;
        }
        for (size_t K = 1; K < Length; ++K) {
            const auto Next = static_cast<unsigned char>(Text[I + K]);
            if ((Next & 0xC0) != 0x80) {
                return false;
            }
            Code = Code << 6 | (Next & 0x3F);
        }
        if ((Length == 3 && (Code < 0x800 || (Code >= 0xD800 && Code <= 0xDFFF))) ||
            (Length == 4 && (Code < 0x10000 || Code > 0x10FFFF))) {
            return false;
        }
        I += Length;
    }
    return true;
}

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

std::string Hex32(uint32_t Value) {
    char Text[9];
    std::snprintf(Text, sizeof Text, "%08x", Value);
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

ordered_json EntryJson(const TEntryRecord& Entry, bool Verify) {
    ordered_json Json;
    Json["offset"] = Entry.Offset;
    PutText(Json, "name", Entry.Name);
    Json["method"] = Entry.Method;
    Json["flags"] = Entry.Flags;
    Json["compressed_size"] = Entry.CompressedSize;
    Json["uncompressed_size"] = Entry.UncompressedSize;
    Json["crc32"] = Hex32(Entry.Crc32);
    const TVerdictReason Reason = Entry.Verdict.Reason;
    Json["verdict"] = IsKept(Reason) ? "ok" : "corrupted";
    const bool Checked = IsDataChecked(Reason);
    Json["checked"] = Checked;
    // How the verdict was reached: the data decoded by a named decoder, or
    // the headers alone (and, with --verify, the extra field).
    if (Checked) {
        Json["check"] = DecoderName(Entry.Method);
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
    return Json;
}

ordered_json ArchiveJson(const TArchiveRecord& Archive, bool Verify) {
    ordered_json Json;
    PutText(Json, "input", Archive.Input);
    if (Archive.DryRun) {
        Json["output"] = nullptr;
    } else {
        PutText(Json, "output", Archive.Output);
    }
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
