// Methods 14 (LZMA) and 95 (xz) with liblzma.
#include <lzma.h>

#include <algorithm>
#include <new>

#include "Decoders.h"

namespace {

// ZIP's LZMA header: major and minor version, then the 16-bit length of the
// properties that follow, which for LZMA are 5 bytes (lc/lp/pb, dictionary).
constexpr size_t LzmaHeaderLen = 4;
constexpr size_t LzmaPropertiesLen = 5;
constexpr uint32_t LzmaMinDictionary = 4096;
// Above this a stream counts as one this program will not decode, not as
// damage: xz -9 needs 65 MiB.
constexpr uint64_t MemoryLimit = 256ull << 20;

class TLiblzmaDecoder : public TDecoder {
  public:
    ~TLiblzmaDecoder() override { lzma_end(&FStream); }

    TDecodeStep Step(std::span<const uint8_t> In, std::span<uint8_t> Out) override {
        size_t Skipped = 0;
        if (!FStarted) {
            const TDecodeStep Started = Start(In);
            if (Started.State != TDecodeState::More) {
                return Started;
            }
            Skipped = Started.Consumed;
            In = In.subspan(Skipped);
            FStarted = true;
        }
        FStream.next_in = In.data();
        FStream.avail_in = In.size();
        FStream.next_out = Out.data();
        FStream.avail_out = Out.size();
        const lzma_ret Result = lzma_code(&FStream, LZMA_FINISH);
        const size_t Consumed = Skipped + In.size() - FStream.avail_in;
        const std::span<const uint8_t> Output = Out.first(Out.size() - FStream.avail_out);
        switch (Result) {
            case LZMA_OK:
                return {TDecodeState::More, Consumed, Output};
            case LZMA_STREAM_END:
                return {TDecodeState::Done, Consumed, Output};
            case LZMA_MEM_ERROR:
                throw std::bad_alloc();
            case LZMA_MEMLIMIT_ERROR:
                return Fail(TDecodeState::Unsupported,
                            "the stream needs more than 256 MiB to decode", Consumed, Output);
            case LZMA_OPTIONS_ERROR:
                return Fail(TDecodeState::Unsupported, "the stream's options are not supported",
                            Consumed, Output);
            case LZMA_FORMAT_ERROR:
                return Fail(TDecodeState::Damaged, "not an xz stream", Consumed, Output);
            case LZMA_BUF_ERROR:
                return Fail(TDecodeState::Damaged, "the stream is cut short", Consumed, Output);
            default:
                return Fail(TDecodeState::Damaged, "corrupt compressed data", Consumed, Output);
        }
    }

  protected:
    // Sets up the decoder from the stream's front; More with the bytes of
    // it that were headers, or a failure.
    virtual TDecodeStep Start(std::span<const uint8_t> In) = 0;

    lzma_stream FStream = LZMA_STREAM_INIT;

  private:
    bool FStarted = false;
};

class TLzmaDecoder : public TLiblzmaDecoder {
  public:
    TLzmaDecoder(uint64_t UncompressedSize, bool EndMarker)
        : FUncompressedSize(UncompressedSize), FEndMarker(EndMarker) {}

  protected:
    TDecodeStep Start(std::span<const uint8_t> In) override {
        if (In.size() < LzmaHeaderLen) {
            return Fail(TDecodeState::Damaged, "the LZMA header is cut short");
        }
        const size_t PropertiesLen = In[2] | size_t{In[3]} << 8;
        if (PropertiesLen != LzmaPropertiesLen) {
            return Fail(TDecodeState::Damaged, "the LZMA properties are not 5 bytes long");
        }
        if (In.size() < LzmaHeaderLen + LzmaPropertiesLen) {
            return Fail(TDecodeState::Damaged, "the LZMA header is cut short");
        }
        const uint8_t* Properties = In.data() + LzmaHeaderLen;
        unsigned Packed = Properties[0];
        if (Packed >= 9 * 5 * 5) {
            return Fail(TDecodeState::Damaged, "invalid LZMA properties");
        }
        lzma_options_lzma Options{};
        lzma_lzma_preset(&Options, 0);
        Options.lc = Packed % 9;
        Packed /= 9;
        Options.lp = Packed % 5;
        Options.pb = Packed / 5;
        const uint32_t Dictionary = Properties[1] | uint32_t{Properties[2]} << 8 |
                                    uint32_t{Properties[3]} << 16 | uint32_t{Properties[4]} << 24;
        // No match reaches further back than the content's start, so a
        // dictionary beyond the recorded size (plus the byte that tells a
        // stream that goes on) is never used: memory stays bounded by it.
        const uint64_t Needed = std::max<uint64_t>(FUncompressedSize + 1, LzmaMinDictionary);
        Options.dict_size = static_cast<uint32_t>(std::min<uint64_t>(Dictionary, Needed));
        Options.dict_size = std::max(Options.dict_size, LzmaMinDictionary);
        if (Options.dict_size > MemoryLimit) {
            return Fail(TDecodeState::Unsupported, "the stream needs more than 256 MiB to decode");
        }
        Options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        const uint64_t Size = FEndMarker ? UINT64_MAX : FUncompressedSize;
        Options.ext_size_low = static_cast<uint32_t>(Size);
        Options.ext_size_high = static_cast<uint32_t>(Size >> 32);
        const lzma_filter Filters[] = {{LZMA_FILTER_LZMA1EXT, &Options},
                                       {LZMA_VLI_UNKNOWN, nullptr}};
        const lzma_ret Result = lzma_raw_decoder(&FStream, Filters);
        if (Result == LZMA_MEM_ERROR) {
            throw std::bad_alloc();
        }
        if (Result != LZMA_OK) {
            return Fail(TDecodeState::Unsupported, "the LZMA properties are not supported");
        }
        return {TDecodeState::More, LzmaHeaderLen + LzmaPropertiesLen, {}};
    }

  private:
    uint64_t FUncompressedSize;
    bool FEndMarker;
};

class TXzDecoder : public TLiblzmaDecoder {
  protected:
    TDecodeStep Start(std::span<const uint8_t>) override {
        const lzma_ret Result = lzma_stream_decoder(&FStream, MemoryLimit, 0);
        if (Result != LZMA_OK) {
            throw std::bad_alloc();
        }
        return {TDecodeState::More, 0, {}};
    }
};

}  // namespace

std::unique_ptr<TDecoder> Decoders::MakeLzma(uint64_t UncompressedSize, bool EndMarker) {
    return std::make_unique<TLzmaDecoder>(UncompressedSize, EndMarker);
}

std::unique_ptr<TDecoder> Decoders::MakeXz() {
    return std::make_unique<TXzDecoder>();
}
