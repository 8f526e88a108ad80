// libFuzzer target: repairs the fuzzer's bytes in memory and checks what the
// repair promises beyond not crashing. A broken promise aborts, so that
// libFuzzer keeps the input that caused it.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "ArcMendProbe.h"
#include "ArchiveCheck.h"
#include "DecoderRegistry.h"
#include "DecodingStreamEnd.h"
#include "PartialArchive.h"
#include "VerifyChecker.h"
#include "ZipBuilder.h"
#include "job/DroppedEntries.h"
#include "job/JoinedStream.h"
#include "salvage/ArcMend.h"
#include "salvage/VerdictReason.h"
#include "zip/ExtraField.h"
#include "zip/SignatureSearch.h"

namespace {

constexpr char LocalSignature[] = "PK\x03\x04";
constexpr auto SignatureLen = static_cast<size_t>(ZipLayout::SignatureLen);
// A local header is only found with its fixed bytes and one more inside the
// buffer, as the scan demands.
constexpr auto LocalHeaderMinBytes = static_cast<size_t>(SignatureSearch::LocalHeaderMinBytes);

[[noreturn]] void Fail(const std::string& What) {
    std::fprintf(stderr, "repair check failed: %s\n", What.c_str());
    std::abort();
}

// Offsets of every local header signature with room for a header after it,
// at From or later.
std::vector<size_t> SignatureOffsets(const std::string& Bytes, size_t From = 0) {
    std::vector<size_t> Offsets;
    for (size_t At = Bytes.find(LocalSignature, From, SignatureLen); At != std::string::npos;
         At = Bytes.find(LocalSignature, At + 1, SignatureLen)) {
        if (At + LocalHeaderMinBytes <= Bytes.size()) {
            Offsets.push_back(At);
        }
    }
    return Offsets;
}

// Walks Bytes with every search path available, as the scan walks after a
// corrupt entry (on from each find's first byte + 4), and demands that each
// path stops where the plain search stops.
void CheckSearchPathsAgree(const std::string& Bytes) {
    using namespace SignatureSearch;
    const auto* Buffer = reinterpret_cast<const uint8_t*>(Bytes.data());
    const auto Size = static_cast<int64_t>(Bytes.size());
    const std::pair<uint32_t, int64_t> Searches[] = {
        {ZipLayout::LocalHeaderSignature, LocalHeaderMinBytes},
        {ZipLayout::DataDescriptorSignature, DescriptorMinBytes}};
    for (const auto& [Signature, MinBytes] : Searches) {
        TSkipTable Skip;
        FillSkipTable(Skip, Signature);
        for (const TPath Path : {TPath::Sse2, TPath::Avx2}) {
            if (!IsAvailable(Path)) {
                continue;
            }
            for (int64_t Start = 3; Start < Size;) {
                int64_t Plain = Start;
                int64_t Fast = Start;
                const bool PlainFound =
                    FindWith(TPath::Plain, Buffer, Size, Skip, Signature, MinBytes, Plain);
                const bool FastFound =
                    FindWith(Path, Buffer, Size, Skip, Signature, MinBytes, Fast);
                if (PlainFound != FastFound || (PlainFound && Plain != Fast)) {
                    Fail(std::string("the ") + PathName(Path) +
                         " search disagrees with the plain one from offset " +
                         std::to_string(Start));
                }
                if (!PlainFound) {
                    break;
                }
                Start = Plain + 4;
            }
        }
    }
}

struct TRun {
    std::vector<std::pair<std::string, bool>> Reports;  // the names reported
    std::vector<uint64_t> ReportOffsets;                // the local header offset of each report
    // The name each report's header holds (a kept entry may be reported
    // under its Unicode path's); empty where the name was not read.
    std::vector<std::string> HeaderNames;
    // The header names of the kept entries, as their central headers hold
    // them, and the names they were reported under, in the order of the
    // reports.
    std::vector<std::string> KeptNames;
    std::vector<std::string> KeptReported;
    std::vector<uint64_t> KeptOffsets;  // input offsets of the kept local headers
    std::string Output;
};

TRun RepairChecked(const std::string& Input, TEntryChecker* Checker = nullptr,
                   std::vector<TEntryVerdict>* Verdicts = nullptr) {
    TRun Run;
    // Every run may read a stream to its end to find a descriptor without
    // its signature, as the front ends' runs do.
    static TDecodingStreamEnd StreamEnd;
    TArcMend ArcMend(nullptr);
    ArcMend.SetEntryChecker(Checker);
    ArcMend.SetStreamEndFinder(&StreamEnd);
    ArcMend.SetOnFileFound([&](TObject* Sender, const std::string& Filename, bool FileInfoIsOK) {
        if (Sender != &ArcMend) {
            Fail("report from another sender");
        }
        if (Verdicts != nullptr) {
            const TEntryReport& Report = TArcMend::ReportOf(Sender);
            Verdicts->push_back(
                {Report.Info.Reason, std::string(Report.Detail), Report.Info.Warnings});
        }
        // A kept entry is listed exactly once, before its report; a corrupt
        // one is never listed. (With a checker the list is pruned after the
        // reports.)
        if (Checker == nullptr &&
            TArcMendProbe::KeptCount(ArcMend) != Run.KeptNames.size() + (FileInfoIsOK ? 1 : 0)) {
            Fail("entry list and reports disagree");
        }
        Run.Reports.emplace_back(Filename, FileInfoIsOK);
        const TFileInfo& Reported = TArcMend::ReportOf(Sender).Info;
        Run.ReportOffsets.push_back(Reported.LocalHeaderOffset);
        Run.HeaderNames.push_back(IsNameRead(Reported.Reason)
                                      ? Input.substr(Reported.NamePlace(), Reported.NameLength)
                                      : std::string());
        if (FileInfoIsOK) {
            const TFileInfo& Info = TArcMend::ReportOf(Sender).Info;
            Run.KeptNames.push_back(Input.substr(Info.NamePlace(), Info.NameLength));
            Run.KeptReported.push_back(Filename);
            if (Checker == nullptr) {
                Run.KeptOffsets.push_back(TArcMendProbe::LastKeptOffset(ArcMend));
            }
        }
    });
    TMemoryStream In;
    In.Write(Input.data(), static_cast<int64_t>(Input.size()));
    TMemoryStream Out;
    ArcMend.Repair(&In, &Out);
    Run.Output.assign(reinterpret_cast<const char*>(Out.Memory()), static_cast<size_t>(Out.Size()));
    return Run;
}

uint32_t Read32(const std::string& Bytes, size_t Offset) {
    return ZipTest::Read32(Bytes, Offset);
}

// Where the central directory begins in a repaired archive that passed
// CheckRepairedArchive.
size_t DirectoryOffset(const std::string& Output) {
    // The end record is followed by its comment alone.
    size_t End = Output.size() - 22;
    while (Read32(Output, End) != 0x06054b50 ||
           ZipTest::Read16(Output, End + 20) != Output.size() - 22 - End) {
        --End;
    }
    if (ZipTest::Read16(Output, End + 8) == 0xFFFF && End >= 20 &&
        Read32(Output, End - 20) == 0x07064b50) {
        return static_cast<size_t>(ZipTest::Read64(Output, ZipTest::Read64(Output, End - 12) + 48));
    }
    return Read32(Output, End + 16);
}

// The blocks of an extra field, each with its header, in order.
std::vector<std::string> Blocks(const std::string& Bytes, size_t At, size_t Length) {
    std::vector<std::string> Found;
    ExtraField::Walk(
        reinterpret_cast<const uint8_t*>(Bytes.data()) + At, Length, [&](const TExtraBlock& Block) {
            const auto Start =
                static_cast<size_t>(Block.Data - reinterpret_cast<const uint8_t*>(Bytes.data()));
            Found.push_back(Bytes.substr(Start - ZipLayout::ExtraBlockHeaderLen,
                                         ZipLayout::ExtraBlockHeaderLen + Block.Length));
        });
    return Found;
}

// Whether the local part of Length bytes at Out in Output is the one at In in
// Input, or that one with its extra field's blocks but Unicode-path blocks
// other than the one the output keeps (the name the entry was reported under).
bool IsCopyOf(const std::string& Input, size_t In, const std::string& Output, size_t Out,
              size_t Length) {
    const size_t InExtra = ZipTest::Read16(Input, In + ZipLayout::LocalExtraLengthOffset);
    const size_t OutExtra = ZipTest::Read16(Output, Out + ZipLayout::LocalExtraLengthOffset);
    if (InExtra == OutExtra) {
        return Input.compare(In, Length, Output, Out, Length) == 0;
    }
    const size_t NameLength = ZipTest::Read16(Input, In + ZipLayout::LocalNameLengthOffset);
    const size_t ExtraAt = ZipLayout::LocalHeaderLen + NameLength;
    const std::vector<std::string> Kept = Blocks(Output, Out + ExtraAt, OutExtra);
    std::string Expected;
    for (const std::string& Block : Blocks(Input, In + ExtraAt, InExtra)) {
        const bool UnicodePath = ZipTest::Read16(Block, 0) == ZipLayout::UnicodePathExtraId;
        if (!UnicodePath || std::find(Kept.begin(), Kept.end(), Block) != Kept.end()) {
            Expected += Block;
        }
    }
    const size_t Tail = Length - ExtraAt - OutExtra;
    return Input.compare(In, ZipLayout::LocalExtraLengthOffset, Output, Out,
                         ZipLayout::LocalExtraLengthOffset) == 0 &&
           Input.compare(In + ZipLayout::LocalHeaderLen, NameLength, Output,
                         Out + ZipLayout::LocalHeaderLen, NameLength) == 0 &&
           Output.compare(Out + ExtraAt, OutExtra, Expected) == 0 &&
           Input.compare(In + ExtraAt + InExtra, Tail, Output, Out + ExtraAt + OutExtra, Tail) == 0;
}

// Every local header signature is reported once, except those that begin
// inside a kept entry after its first byte and 4 or more bytes before its
// end: the scan jumps over a kept entry's data.
void CheckEveryHeaderReported(const std::string& Input, const TRun& Run) {
    // Where each local part begins in the output, from the central directory.
    std::vector<size_t> PartStarts;
    const size_t DirOffset = Run.KeptNames.empty() ? 0 : DirectoryOffset(Run.Output);
    size_t Central = DirOffset;
    for (const auto& Name : Run.KeptNames) {
        // Outputs this small have 32-bit offsets; a ZIP64 extra field holds
        // sizes only.
        PartStarts.push_back(Read32(Run.Output, Central + 42));
        Central += 46 + Name.size() + ZipTest::Read16(Run.Output, Central + 30) +
                   ZipTest::Read16(Run.Output, Central + 32);
    }
    PartStarts.push_back(DirOffset);
    // Each part's length in the input: a local extra field may be written
    // without the Unicode-path blocks that do not name the entry.
    const auto ExtraLengthIn = [](const std::string& Bytes, size_t Local) -> size_t {
        return ZipTest::Read16(Bytes, Local + ZipLayout::LocalExtraLengthOffset);
    };
    std::vector<size_t> InputLengths;
    for (size_t K = 0; K < Run.KeptOffsets.size(); ++K) {
        InputLengths.push_back(PartStarts[K + 1] - PartStarts[K] +
                               ExtraLengthIn(Input, Run.KeptOffsets[K]) -
                               ExtraLengthIn(Run.Output, PartStarts[K]));
    }
    size_t Expected = 0;
    size_t Kept = 0;
    for (const size_t At : SignatureOffsets(Input)) {
        while (Kept < Run.KeptOffsets.size() &&
               At >= Run.KeptOffsets[Kept] + InputLengths[Kept] - 3) {
            ++Kept;
        }
        const bool Skipped = Kept < Run.KeptOffsets.size() && At > Run.KeptOffsets[Kept];
        Expected += Skipped ? 0 : 1;
    }
    if (Run.Reports.size() != Expected) {
        Fail(std::to_string(Run.Reports.size()) + " reports for " + std::to_string(Expected) +
             " local headers that the scan reaches");
    }
    // Each local part in the output is the input's bytes at its header, but
    // for the Unicode-path blocks its extra field may leave out.
    for (size_t K = 0; K < Run.KeptOffsets.size(); ++K) {
        const size_t Length = InputLengths[K];
        if (!IsCopyOf(Input, Run.KeptOffsets[K], Run.Output, PartStarts[K],
                      PartStarts[K + 1] - PartStarts[K])) {
            Fail("entry " + std::to_string(K) + " is not a copy of its input bytes");
        }
        // The next header search begins with the window on the entry's last
        // 3 bytes and the byte after it, so kept entries may share 3 bytes.
        if (K + 1 < Run.KeptOffsets.size() &&
            Run.KeptOffsets[K + 1] + 3 < Run.KeptOffsets[K] + Length) {
            Fail("kept entries overlap in the input by more than 3 bytes");
        }
    }
}

// Every local extra field of a repaired archive parses: readers such as
// unzip and bsdtar refuse the whole archive over one that does not.
void CheckLocalExtrasParse(const std::string& Output, size_t Count) {
    if (Count == 0) {
        return;
    }
    const auto* Bytes = reinterpret_cast<const uint8_t*>(Output.data());
    size_t Central = DirectoryOffset(Output);
    for (size_t K = 0; K < Count; ++K) {
        const size_t Local = Read32(Output, Central + ZipLayout::CentralLocalHeaderOffset);
        const size_t Extra = Local + ZipLayout::LocalHeaderLen +
                             ZipTest::Read16(Output, Local + ZipLayout::LocalNameLengthOffset);
        if (!ExtraField::Walk(Bytes + Extra,
                              ZipTest::Read16(Output, Local + ZipLayout::LocalExtraLengthOffset),
                              [](const TExtraBlock&) {})) {
            Fail("verified repair: the local extra field of entry " + std::to_string(K) +
                 " does not parse");
        }
        Central += ZipLayout::CentralHeaderLen +
                   ZipTest::Read16(Output, Central + ZipLayout::CentralNameLengthOffset) +
                   ZipTest::Read16(Output, Central + ZipLayout::CentralExtraLengthOffset) +
                   ZipTest::Read16(Output, Central + ZipLayout::CentralCommentLengthOffset);
    }
}

// The same repair with every kept entry's data verified: the same headers
// reported in the same order, the scan's verdicts unchanged, only entries
// the scan kept kept, and a sound archive of them.
void CheckVerifiedRepair(const std::string& Input, const TRun& Unverified,
                         const std::vector<TEntryVerdict>& ScanVerdicts) {
    static TWorkerPool Pool(2);
    TVerifyChecker Checker(Pool);
    std::vector<TEntryVerdict> AllVerdicts;
    const TRun Found = RepairChecked(Input, &Checker, &AllVerdicts);
    // Entries that verification recovers from the directory are reported in
    // the place of the header the scan or the check dropped at their offset,
    // or after every header the scan found; the rest must line up with the
    // scan's reports.
    TRun Verified = Found;
    Verified.Reports.clear();
    std::vector<TEntryVerdict> Verdicts;
    std::vector<std::string> HeaderNames;
    std::vector<bool> CameBack;
    for (size_t K = 0; K < AllVerdicts.size() && K < Found.Reports.size(); ++K) {
        bool InPlace = false;
        if (AllVerdicts[K].Reason == TVerdictReason::RebuiltFromDirectory) {
            if (!Found.Reports[K].second) {
                Fail("an entry recovered from the directory was reported dropped");
            }
            const size_t At = Verified.Reports.size();
            InPlace =
                At < ScanVerdicts.size() && Unverified.ReportOffsets[At] == Found.ReportOffsets[K];
            if (!InPlace) {
                continue;
            }
        }
        Verified.Reports.push_back(Found.Reports[K]);
        Verdicts.push_back(AllVerdicts[K]);
        HeaderNames.push_back(Found.HeaderNames[K]);
        CameBack.push_back(InPlace);
    }
    // A name over 80 bytes that nothing else confirms is kept when its data
    // verifies; the scan then goes on after that entry's data, not inside
    // it, so the reports after it may differ.
    size_t Compared = std::min(Verdicts.size(), ScanVerdicts.size());
    bool NameConfirmedByData = false;
    for (size_t K = 0; K < Compared; ++K) {
        if (ScanVerdicts[K].Reason == TVerdictReason::NameTooLong &&
            Verdicts[K].Reason == TVerdictReason::Verified) {
            Compared = K + 1;
            NameConfirmedByData = true;
        }
    }
    // Entries that verification recovers from the directory are reported
    // after every header the scan found.
    if (!NameConfirmedByData && (Verified.Reports.size() != Unverified.Reports.size() ||
                                 Verdicts.size() != ScanVerdicts.size())) {
        Fail("verification changed the number of reports");
    }
    for (size_t K = 0; K < Compared; ++K) {
        const bool ScanKept = IsKept(ScanVerdicts[K].Reason);
        // That long name is only reported once its data confirms it.
        const bool Confirmed = ScanVerdicts[K].Reason == TVerdictReason::NameTooLong &&
                               Verdicts[K].Reason == TVerdictReason::Verified;
        // A kept entry is reported under the name readers take, a dropped
        // one under its header's, which the partial output holds.
        const bool SameVerdict = Verified.Reports[K].second == Unverified.Reports[K].second;
        if ((HeaderNames[K] != Unverified.HeaderNames[K] ||
             (SameVerdict && Verified.Reports[K].first != Unverified.Reports[K].first)) &&
            !Confirmed && !CameBack[K]) {
            Fail("verification changed the name reported for header " + std::to_string(K));
        }
        if (!ScanKept && Verdicts[K].Reason != ScanVerdicts[K].Reason && !Confirmed &&
            !CameBack[K]) {
            Fail("verification changed the scan's verdict on header " + std::to_string(K));
        }
        if (ScanKept && Verdicts[K].Reason == TVerdictReason::Sound) {
            Fail("header " + std::to_string(K) + " kept by the scan was not verified");
        }
        if (Verified.Reports[K].second != IsKept(Verdicts[K].Reason)) {
            Fail("report and verdict disagree on header " + std::to_string(K));
        }
    }
    // In the output, the entries recovered from the directory follow those
    // the scan kept, in the order of their offsets.
    std::vector<std::string> Written;
    std::vector<std::pair<uint64_t, std::string>> Recovered;
    for (size_t K = 0, Kept = 0; K < Found.Reports.size(); ++K) {
        if (!Found.Reports[K].second) {
            continue;
        }
        const std::string& Name = Found.KeptNames[Kept++];
        if (K < AllVerdicts.size() &&
            AllVerdicts[K].Reason == TVerdictReason::RebuiltFromDirectory) {
            Recovered.emplace_back(Found.ReportOffsets[K], Name);
        } else {
            Written.push_back(Name);
        }
    }
    std::stable_sort(Recovered.begin(), Recovered.end(),
                     [](const auto& A, const auto& B) { return A.first < B.first; });
    for (const auto& [Offset, Name] : Recovered) {
        Written.push_back(Name);
    }
    if (const auto Error = ZipTest::CheckRepairedArchive(Verified.Output, Written);
        !Error.empty()) {
        Fail("verified repair: " + Error);
    }
    CheckLocalExtrasParse(Verified.Output, Written.size());
}

// Each kept entry is reported under the name readers take from the repaired
// archive: its central header's one Unicode-path block, which names that
// header, or else the header's name. Reports and central headers are in the
// same order without a checker.
void CheckReportedNames(const TRun& Run) {
    const auto* Bytes = reinterpret_cast<const uint8_t*>(Run.Output.data());
    size_t Central = DirectoryOffset(Run.Output);
    for (size_t K = 0; K < Run.KeptNames.size(); ++K) {
        const uint16_t NameLength =
            ZipTest::Read16(Run.Output, Central + ZipLayout::CentralNameLengthOffset);
        const uint16_t ExtraLength =
            ZipTest::Read16(Run.Output, Central + ZipLayout::CentralExtraLengthOffset);
        const std::string Name =
            Run.Output.substr(Central + ZipLayout::CentralHeaderLen, NameLength);
        std::string ReadersTake = Name;
        size_t Blocks = 0;
        ExtraField::Walk(
            Bytes + Central + ZipLayout::CentralHeaderLen + NameLength, ExtraLength,
            [&](const TExtraBlock& Block) {
                if (Block.Id != ZipLayout::UnicodePathExtraId) {
                    return;
                }
                ++Blocks;
                if (Block.Length <= ZipLayout::UnicodePathNameOffset ||
                    Block.Data[0] != ZipLayout::UnicodePathVersion ||
                    ZipLayout::Get32(Block.Data + ZipLayout::UnicodePathNameCrcOffset) !=
                        ZipTest::Crc32(Name)) {
                    Fail("a Unicode-path block carried for another name");
                }
                ReadersTake.assign(
                    reinterpret_cast<const char*>(Block.Data) + ZipLayout::UnicodePathNameOffset,
                    Block.Length - ZipLayout::UnicodePathNameOffset);
            });
        if (Blocks > 1) {
            Fail("more than one Unicode-path block carried");
        }
        if (ReadersTake != Run.KeptReported[K]) {
            Fail("entry " + std::to_string(K) + " reported under a name readers do not take");
        }
        Central += ZipLayout::CentralHeaderLen + NameLength + ExtraLength +
                   ZipTest::Read16(Run.Output, Central + ZipLayout::CentralCommentLengthOffset);
    }
}

// The bytes an entry's decoder makes of Data, as far as it goes, at most
// Limit of them.
std::string DecodeAsFarAsItGoes(uint16_t Method, uint16_t Flags, uint64_t UncompressedSize,
                                std::span<const uint8_t> Data, uint64_t Limit) {
    std::string Out;
    const auto Decoder = MakeDecoder(Method, UncompressedSize, Flags);
    if (!Decoder) {
        return Out;
    }
    std::vector<uint8_t> Scratch(1 << 16);
    while (Out.size() < Limit) {
        const auto Room =
            static_cast<size_t>(std::min<uint64_t>(Scratch.size(), Limit - Out.size()));
        const TDecodeStep Step = Decoder->Step(Data, std::span(Scratch).first(Room));
        Data = Data.subspan(Step.Consumed);
        Out.append(reinterpret_cast<const char*>(Step.Output.data()), Step.Output.size());
        if (Step.State != TDecodeState::More || (Step.Consumed == 0 && Step.Output.empty())) {
            break;
        }
    }
    return Out;
}

// Where an entry given back in pieces says its bytes stand: ranges that
// never overlap, and gaps that never overlap, inside what it holds and,
// where placed, inside its recorded size; zeros in the gaps; the prefix as
// the decoder from the data's start gives it.
void CheckPieces(const TGivenPieces& Pieces, const std::string& Held, const std::string& Decoded,
                 const TDroppedEntry& Source, size_t K) {
    const auto Fails = [K](const std::string& What) {
        Fail("partial salvage: entry " + std::to_string(K) + " " + What);
    };
    // Ranges, and gaps, each in the file's order, none overlapping the next.
    uint64_t End = 0;
    for (const TGivenRange& Range : Pieces.Ranges) {
        if (Range.At < End || Range.At + Range.Length > Held.size()) {
            Fails("reports ranges that overlap or pass what it holds");
        }
        End = Range.At + Range.Length;
        if (Range.Placed && Source.SizesKnown && End > Source.Info.UncompressedSize) {
            Fails("places bytes past its recorded size");
        }
        if (Range.Source == TPieceSource::Prefix &&
            (Range.At != 0 || Held.compare(0, Range.Length, Decoded, 0, Range.Length) != 0)) {
            Fails("has a prefix other than its decoder's");
        }
    }
    End = 0;
    for (const TGivenGap& Gap : Pieces.Gaps) {
        if (Gap.At < End || Gap.At + Gap.Length > Held.size()) {
            Fails("reports gaps that overlap or pass what it holds");
        }
        End = Gap.At + Gap.Length;
        if (Held.find_first_not_of('\0', Gap.At) < End) {
            Fails("holds other than zeros in a gap");
        }
    }
}

// A partial salvage of the dropped entries writes a sound archive (or
// nothing), and each entry in it holds what the entry's own decoder makes
// of the input's data, from its start (zlib's inflate may finish a cut
// deflate stream a few bytes further), or, read again after damage, pieces
// whose report holds (CheckPieces).
void CheckPartialSalvage(const std::string& Input) {
    static TDecodingStreamEnd StreamEnd;
    static TWorkerPool Pool(2);
    // Under --verify, so that damage inside a stream drops its entry and the
    // companion reads the data again after it.
    TVerifyChecker Checker(Pool);
    TArcMend ArcMend(nullptr);
    ArcMend.SetStreamEndFinder(&StreamEnd);
    ArcMend.SetEntryChecker(&Checker);
    TDroppedEntries Dropped;
    ArcMend.SetOnFileFound([&](TObject* Sender, const std::string&, bool) {
        Dropped.Add(TArcMend::ReportOf(Sender), Input.size());
    });
    TMemoryStream In;
    In.Write(Input.data(), static_cast<int64_t>(Input.size()));
    TMemoryStream Out;
    ArcMend.Repair(&In, &Out);
    const std::vector<TDroppedEntry> Entries = Dropped.Entries();
    TPartialArchive Writer;
    TMemoryStream Companion;
    TDecodeBudget Budget(TDecodeBudget::ForInput(Input.size()));
    const std::vector<TEntryGivenBack> Given = Writer.Write(
        In.Memory(), Entries, Companion, [] {}, Budget);
    const std::string Archive(reinterpret_cast<const char*>(Companion.Memory()),
                              static_cast<size_t>(Companion.Size()));
    std::vector<std::string> Names;
    std::vector<const TDroppedEntry*> Sources;
    std::vector<uint64_t> SourceBytes;
    std::vector<const TGivenPieces*> SourcePieces;
    for (size_t I = 0; I < Entries.size() && I < Given.size(); ++I) {
        if (Given[I].Bytes > 0) {
            const TFileInfo& Info = Entries[I].Info;
            Names.emplace_back(Input.substr(Info.NameOffset(), Info.NameLength));
            Sources.push_back(&Entries[I]);
            SourceBytes.push_back(Given[I].Bytes);
            SourcePieces.push_back(&Given[I].Pieces);
        }
    }
    if (const auto Error = ZipTest::CheckRepairedArchive(Archive, Names); !Error.empty()) {
        Fail("partial salvage: " + Error);
    }
    // Its local parts lie back to back from its start, each with its sizes
    // in the header (no descriptor; these small inputs need no ZIP64).
    size_t At = 0;
    for (size_t K = 0; K < Sources.size(); ++K) {
        const uint16_t Method = ZipTest::Read16(Archive, At + ZipLayout::LocalMethodOffset);
        const uint32_t Crc = ZipTest::Read32(Archive, At + ZipLayout::LocalCrc32Offset);
        const uint64_t Compressed =
            ZipTest::Read32(Archive, At + ZipLayout::LocalCompressedSizeOffset);
        const uint64_t Size = ZipTest::Read32(Archive, At + ZipLayout::LocalUncompressedSizeOffset);
        const size_t DataAt = At + ZipLayout::LocalHeaderLen +
                              ZipTest::Read16(Archive, At + ZipLayout::LocalNameLengthOffset) +
                              ZipTest::Read16(Archive, At + ZipLayout::LocalExtraLengthOffset);
        const auto* Data = reinterpret_cast<const uint8_t*>(Archive.data()) + DataAt;
        const std::string Held = DecodeAsFarAsItGoes(Method, 0, Size, {Data, Compressed}, Size + 1);
        if (Held.size() != Size || ZipTest::Crc32(Held) != Crc || Size != SourceBytes[K]) {
            Fail("partial salvage: entry " + std::to_string(K) +
                 " holds other than its header says");
        }
        const TDroppedEntry& Source = *Sources[K];
        const TFileInfo& Info = Source.Info;
        const auto* Original = reinterpret_cast<const uint8_t*>(Input.data()) + Info.DataOffset();
        const std::string Decoded = DecodeAsFarAsItGoes(
            Info.Method, Info.Flags, Source.SizesKnown ? Info.UncompressedSize : UINT64_MAX - 1,
            {Original, Source.DataLength()}, Size);
        const bool Finished =
            Info.Method == ZipMethod::Deflate && Held.compare(0, Decoded.size(), Decoded) == 0;
        if (SourcePieces[K]->Resynced()) {
            CheckPieces(*SourcePieces[K], Held, Decoded, Source, K);
        } else if (Decoded != Held && !Finished) {
            Fail("partial salvage: entry " + std::to_string(K) +
                 " is not what its decoder makes of the input's data");
        }
        At = DataAt + Compressed;
    }
}

// An in-memory file that the joined input can open by its name.
struct TMemoryFile {
    int Handle = ::memfd_create("arcmend-volume", MFD_CLOEXEC);
    ~TMemoryFile() {
        if (Handle >= 0) {
            ::close(Handle);
        }
    }
    std::string Path() const { return "/proc/self/fd/" + std::to_string(Handle); }
};

// The input cut into volumes at points it picks itself (one at a page
// boundary when it is that long), joined again, repairs to the same bytes
// as the input in one piece, the copy from the volumes' files included.
void CheckJoinedRepair(const std::string& Input, const std::string& Expected) {
    uint64_t Hash = 1469598103934665603ULL;
    for (const char C : Input) {
        Hash = (Hash ^ static_cast<uint8_t>(C)) * 1099511628211ULL;
    }
    std::vector<size_t> Cuts{0, Input.size()};
    for (uint64_t K = 0, Count = 1 + Hash % 4; K < Count; ++K) {
        Hash = Hash * 6364136223846793005ULL + 1442695040888963407ULL;
        Cuts.push_back(static_cast<size_t>((Hash >> 33) % (Input.size() + 1)));
    }
    const auto Page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (Input.size() > Page && (Hash & 1) != 0) {
        Cuts.push_back(Page);
    }
    std::sort(Cuts.begin(), Cuts.end());
    std::vector<TMemoryFile> Files(Cuts.size() - 1);
    TVolumeSet Set;
    Set.Name = "joined.zip";
    for (size_t K = 0; K + 1 < Cuts.size(); ++K) {
        const size_t Length = Cuts[K + 1] - Cuts[K];
        if (Files[K].Handle < 0 || ::write(Files[K].Handle, Input.data() + Cuts[K], Length) !=
                                       static_cast<ssize_t>(Length)) {
            return;  // no memory files here: nothing to compare
        }
        Set.Volumes.push_back({Files[K].Path(), true, static_cast<int64_t>(Length)});
    }
    const TJoinedStream Joined(Set);
    if (Joined.Size() != static_cast<int64_t>(Input.size()) ||
        (Joined.Size() > 0 && std::memcmp(Joined.Memory(), Input.data(), Input.size()) != 0)) {
        Fail("the joined volumes hold other bytes than the input");
    }
    static TDecodingStreamEnd StreamEnd;
    TArcMend ArcMend(nullptr);
    ArcMend.SetStreamEndFinder(&StreamEnd);
    TMemoryFile Written;
    std::string Output;
    {
        TFileStream Out(::fcntl(Written.Handle, F_DUPFD_CLOEXEC, 0), "joined_fixed.zip");
        ArcMend.Repair(&Joined, &Out);
        Output.resize(static_cast<size_t>(Out.Size()));
        if (::pread(Out.Handle(), Output.data(), Output.size(), 0) !=
            static_cast<ssize_t>(Output.size())) {
            Fail("the joined repair's output cannot be read back");
        }
    }
    if (Output != Expected) {
        Fail("the input cut into volumes and joined repairs to other bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string Input(reinterpret_cast<const char*>(Data), Size);
    TRun First;
    std::vector<TEntryVerdict> ScanVerdicts;
    try {
        First = RepairChecked(Input, nullptr, &ScanVerdicts);
        CheckVerifiedRepair(Input, First, ScanVerdicts);
        CheckPartialSalvage(Input);
    } catch (const Exception& Error) {
        Fail(std::string("a damaged archive raised: ") + Error.what());
    }

    if (const auto Error = ZipTest::CheckRepairedArchive(First.Output, First.KeptNames);
        !Error.empty()) {
        Fail(Error);
    }
    CheckEveryHeaderReported(Input, First);
    if (!First.KeptNames.empty()) {
        CheckReportedNames(First);
    }
    CheckSearchPathsAgree(Input);
    CheckJoinedRepair(Input, First.Output);

    // The same repair with no handler assigned writes the same bytes.
    {
        TDecodingStreamEnd StreamEnd;
        TArcMend Silent(nullptr);
        Silent.SetStreamEndFinder(&StreamEnd);
        TMemoryStream In;
        In.Write(Input.data(), static_cast<int64_t>(Input.size()));
        TMemoryStream Out;
        Silent.Repair(&In, &Out);
        if (std::string(reinterpret_cast<const char*>(Out.Memory()),
                        static_cast<size_t>(Out.Size())) != First.Output) {
            Fail("a repair without a handler wrote other bytes");
        }
    }

    if (First.KeptNames.empty()) {
        return 0;
    }
    // A repaired archive is a fixed point: repairing it again keeps every
    // entry and writes the same bytes. The one exception lies in the design:
    // the central directory carries CRCs, sizes and names taken from the
    // input, and a local header signature among them is found by the scan
    // like any other, which adds reports after the kept entries.
    const TRun Second = RepairChecked(First.Output);
    const size_t Kept = First.KeptNames.size();
    if (Second.Reports.size() < Kept) {
        Fail("repairing the repaired archive found fewer entries");
    }
    for (size_t K = 0; K < Kept; ++K) {
        if (Second.Reports[K] != std::make_pair(First.KeptReported[K], true)) {
            Fail("repairing the repaired archive judged entry " + std::to_string(K) + " otherwise");
        }
    }
    if (SignatureOffsets(First.Output, DirectoryOffset(First.Output)).empty()) {
        if (Second.Reports.size() != Kept) {
            Fail("repairing the repaired archive found more entries");
        }
        if (Second.Output != First.Output) {
            Fail("repairing the repaired archive changed its bytes");
        }
    }
    return 0;
}
