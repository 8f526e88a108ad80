#include "LongNameCheck.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <span>
#include <vector>

#include "EntryVerifier.h"
#include "PartialArchive.h"
#include "salvage/NameRules.h"

namespace {

constexpr uint64_t LzmaConfirmingBytes = uint64_t{64} << 10;

// zlib's raw inflate, which with Z_BLOCK stops at the end of each block and
// says so (bit 128 of data_type), once the block's bytes have all come out.
class TBlockInflate {
  public:
    TBlockInflate() {
        if (inflateInit2(&FStream, -MAX_WBITS) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    ~TBlockInflate() { inflateEnd(&FStream); }
    TBlockInflate(const TBlockInflate&) = delete;
    TBlockInflate& operator=(const TBlockInflate&) = delete;

    // Whether a block that gives at least one byte ends inside Data and
    // within Limit bytes of output.
    bool DataBlockEnds(std::span<const uint8_t> Data, uint64_t Limit, TDecodeBudget& Budget,
                       const std::function<void()>& CheckPoint) {
        std::vector<uint8_t> Out(VerifyScratchLen);
        uint64_t Decoded = 0;
        while (Decoded < Limit) {
            CheckPoint();
            if (FStream.avail_in == 0) {
                const auto Count = static_cast<uInt>(std::min<size_t>(Data.size(), UINT_MAX));
                // zlib takes the input through a non-const pointer but only
                // reads it.
                FStream.next_in = const_cast<Bytef*>(Data.data());
                FStream.avail_in = Count;
                Data = Data.subspan(Count);
            }
            const auto Room = static_cast<uInt>(std::min<uint64_t>(Out.size(), Limit - Decoded));
            FStream.next_out = Out.data();
            FStream.avail_out = Room;
            const int Result = inflate(&FStream, Z_BLOCK);
            const uInt Made = Room - FStream.avail_out;
            Decoded += Made;
            if (!Budget.Spend(Made)) {
                return false;
            }
            if (Result == Z_MEM_ERROR) {
                throw std::bad_alloc();
            }
            const bool BlockEnded = (FStream.data_type & 128) != 0 || Result == Z_STREAM_END;
            if (BlockEnded && Decoded > 0) {
                return true;
            }
            const bool Starved = Result == Z_BUF_ERROR && FStream.avail_in == 0 && Data.empty();
            if ((Result != Z_OK && Result != Z_BUF_ERROR) || Starved) {
                return false;
            }
        }
        return false;
    }

  private:
    z_stream FStream{};
};

// What the method's decoder made of the data: bytes before it stopped, and
// whether it stopped on damage.
struct TDecodeOutcome {
    uint64_t Bytes = 0;
    bool Damaged = false;
    bool Done = false;
};

// Decodes until Enough bytes have come, the decoder stops, the data runs
// out, Limit is reached or Budget refuses.
TDecodeOutcome DecodeUpTo(TDecoder& Decoder, std::span<const uint8_t> In, uint64_t Enough,
                          uint64_t Limit, TDecodeBudget& Budget,
                          const std::function<void()>& CheckPoint) {
    std::vector<uint8_t> Out(VerifyScratchLen);
    TDecodeOutcome Outcome;
    while (Outcome.Bytes < Enough && Outcome.Bytes < Limit) {
        CheckPoint();
        const auto Room =
            static_cast<size_t>(std::min<uint64_t>(Out.size(), Limit - Outcome.Bytes));
        const TDecodeStep Step = Decoder.Step(In, std::span(Out).first(Room));
        In = In.subspan(Step.Consumed);
        Outcome.Bytes += Step.Output.size();
        if (!Budget.Spend(Step.Output.size())) {
            Outcome.Damaged = true;  // not known to be sound
            return Outcome;
        }
        if (Step.State != TDecodeState::More) {
            Outcome.Damaged = Step.State != TDecodeState::Done;
            Outcome.Done = Step.State == TDecodeState::Done;
            return Outcome;
        }
        if (Step.Consumed == 0 && Step.Output.empty()) {
            return Outcome;  // the bytes present ran out
        }
    }
    return Outcome;
}

}  // namespace

bool DataConfirmsLongName(decltype(&MakeDecoder) Make, const uint8_t* Buffer,
                          const TDroppedEntry& Entry, uint64_t Limit, TDecodeBudget& Budget,
                          const std::function<void()>& CheckPoint) {
    const TFileInfo& Info = Entry.Info;
    if (!NameRules::ReadsAsName(Buffer + Info.NameOffset(), Info.NameLength, Info.Flags)) {
        return false;
    }
    const std::span<const uint8_t> Data(Buffer + Info.DataOffset(), Entry.DataLength());
    if (Info.Method == ZipMethod::Deflate) {
        return TBlockInflate().DataBlockEnds(Data, Limit, Budget, CheckPoint);
    }
    if (Info.Method == ZipMethod::Stored) {
        return false;
    }
    const auto Decoder =
        Make(Info.Method, Entry.SizesKnown ? GivenBackLimit(Entry) : UINT64_MAX - 1, Info.Flags);
    if (!Decoder) {
        return false;
    }
    switch (Info.Method) {
        case ZipMethod::Bzip2: {
            const TDecodeOutcome Outcome =
                DecodeUpTo(*Decoder, Data, UINT64_MAX, Limit, Budget, CheckPoint);
            return Outcome.Bytes > 0 && !Outcome.Damaged;
        }
        case ZipMethod::Lzma: {
            const TDecodeOutcome Outcome =
                DecodeUpTo(*Decoder, Data, LzmaConfirmingBytes, Limit, Budget, CheckPoint);
            return !Outcome.Damaged && Outcome.Bytes > 0 &&
                   (Outcome.Done || Outcome.Bytes >= LzmaConfirmingBytes);
        }
        case ZipMethod::Xz:
        case ZipMethod::Zstd:
            return DecodeUpTo(*Decoder, Data, 1, Limit, Budget, CheckPoint).Bytes > 0;
        default:
            return false;
    }
}
