// libFuzzer target: repairs the fuzzer's bytes in memory and checks what the
// repair promises beyond not crashing. A broken promise aborts, so that
// libFuzzer keeps the input that caused it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "ArcMendProbe.h"
#include "ArchiveCheck.h"
#include "DecoderRegistry.h"
#include "PartialArchive.h"
#include "StreamEndFinder.h"
#include "VerifyChecker.h"
#include "ZipBuilder.h"
#include "job/DroppedEntries.h"
#include "salvage/ArcMend.h"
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
    std::vector<std::pair<std::string, bool>> Reports;
    std::vector<std::string> KeptNames;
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
    if (Verdicts != nullptr) {
        ArcMend.SetOnEntryJudged(
            [&](const TEntryReport& Report) { Verdicts->push_back(Report.Verdict); });
    }
    ArcMend.SetOnFileFound([&](TObject* Sender, const std::string& Filename, bool FileInfoIsOK) {
        if (Sender != &ArcMend) {
            Fail("report from another sender");
        }
        // A kept entry is listed exactly once, before its report; a corrupt
        // one is never listed. (With a checker the list is pruned after the
        // reports.)
        if (Checker == nullptr &&
            TArcMendProbe::KeptCount(ArcMend) != Run.KeptNames.size() + (FileInfoIsOK ? 1 : 0)) {
            Fail("entry list and reports disagree");
        }
        Run.Reports.emplace_back(Filename, FileInfoIsOK);
        if (FileInfoIsOK) {
            Run.KeptNames.push_back(Filename);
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
    size_t Expected = 0;
    size_t Kept = 0;
    for (const size_t At : SignatureOffsets(Input)) {
        while (Kept < Run.KeptOffsets.size() &&
               At >= Run.KeptOffsets[Kept] + (PartStarts[Kept + 1] - PartStarts[Kept]) - 3) {
            ++Kept;
        }
        const bool Skipped = Kept < Run.KeptOffsets.size() && At > Run.KeptOffsets[Kept];
        Expected += Skipped ? 0 : 1;
    }
    if (Run.Reports.size() != Expected) {
        Fail(std::to_string(Run.Reports.size()) + " reports for " + std::to_string(Expected) +
             " local headers that the scan reaches");
    }
    // Each local part in the output is the input's bytes at its header.
    for (size_t K = 0; K < Run.KeptOffsets.size(); ++K) {
        const size_t Length = PartStarts[K + 1] - PartStarts[K];
        if (Input.compare(Run.KeptOffsets[K], Length, Run.Output, PartStarts[K], Length) != 0) {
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

// The same repair with every kept entry's data verified: the same headers
// reported in the same order, the scan's verdicts unchanged, only entries
// the scan kept kept, and a sound archive of them.
void CheckVerifiedRepair(const std::string& Input, const TRun& Unverified,
                         const std::vector<TEntryVerdict>& ScanVerdicts) {
    static TWorkerPool Pool(2);
    TVerifyChecker Checker(Pool);
    std::vector<TEntryVerdict> AllVerdicts;
    const TRun Found = RepairChecked(Input, &Checker, &AllVerdicts);
    // Entries that verification recovers from the directory are reported
    // after the headers the scan found; the rest must line up with the
    // scan's reports.
    TRun Verified = Found;
    Verified.Reports.clear();
    std::vector<TEntryVerdict> Verdicts;
    for (size_t K = 0; K < AllVerdicts.size() && K < Found.Reports.size(); ++K) {
        if (AllVerdicts[K].Reason == TVerdictReason::RebuiltFromDirectory) {
            if (!Found.Reports[K].second) {
                Fail("an entry recovered from the directory was reported dropped");
            }
            continue;
        }
        Verified.Reports.push_back(Found.Reports[K]);
        Verdicts.push_back(AllVerdicts[K]);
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
        if (Verified.Reports[K].first != Unverified.Reports[K].first && !Confirmed) {
            Fail("verification changed the name reported for header " + std::to_string(K));
        }
        if (!ScanKept && Verdicts[K].Reason != ScanVerdicts[K].Reason && !Confirmed) {
            Fail("verification changed the scan's verdict on header " + std::to_string(K));
        }
        if (ScanKept && Verdicts[K].Reason == TVerdictReason::Sound) {
            Fail("header " + std::to_string(K) + " kept by the scan was not verified");
        }
        if (Verified.Reports[K].second != IsKept(Verdicts[K].Reason)) {
            Fail("report and verdict disagree on header " + std::to_string(K));
        }
    }
    if (const auto Error = ZipTest::CheckRepairedArchive(Verified.Output, Verified.KeptNames);
        !Error.empty()) {
        Fail("verified repair: " + Error);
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

// A partial salvage of the dropped entries writes a sound archive (or
// nothing), and each entry in it holds what the entry's own decoder makes
// of the input's data, from its start: no byte of its own invention.
void CheckPartialSalvage(const std::string& Input) {
    static TDecodingStreamEnd StreamEnd;
    TArcMend ArcMend(nullptr);
    ArcMend.SetStreamEndFinder(&StreamEnd);
    TDroppedEntries Dropped;
    ArcMend.SetOnEntryJudged(
        [&](const TEntryReport& Report) { Dropped.Add(Report, Input.size()); });
    TMemoryStream In;
    In.Write(Input.data(), static_cast<int64_t>(Input.size()));
    TMemoryStream Out;
    ArcMend.Repair(&In, &Out);
    const std::vector<TDroppedEntry> Entries = Dropped.Entries();
    TPartialArchive Writer;
    TMemoryStream Companion;
    const std::vector<TEntryGivenBack> Given = Writer.Write(In.Memory(), Entries, Companion, [] {});
    const std::string Archive(reinterpret_cast<const char*>(Companion.Memory()),
                              static_cast<size_t>(Companion.Size()));
    std::vector<std::string> Names;
    std::vector<const TDroppedEntry*> Sources;
    std::vector<uint64_t> SourceBytes;
    for (size_t I = 0; I < Entries.size() && I < Given.size(); ++I) {
        if (Given[I].Bytes > 0) {
            const TFileInfo& Info = Entries[I].Info;
            Names.emplace_back(Input.substr(Info.NameOffset(), Info.NameLength));
            Sources.push_back(&Entries[I]);
            SourceBytes.push_back(Given[I].Bytes);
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
        if (Decoded != Held) {
            Fail("partial salvage: entry " + std::to_string(K) +
                 " is not what its decoder makes of the input's data");
        }
        At = DataAt + Compressed;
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
    CheckSearchPathsAgree(Input);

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
        if (Second.Reports[K] != std::make_pair(First.KeptNames[K], true)) {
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
