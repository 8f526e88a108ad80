// One compressed stream decoded step by step into a buffer of the caller's
// choosing, so that memory per entry stays bounded whatever its sizes say.
// Each library gets its own implementation file; DecoderRegistry.h maps a ZIP
// method number to one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

enum class TDecodeState {
    More,         // call again with the rest of the input
    Done,         // the stream has ended
    Damaged,      // the stream is broken: Message() says why
    Unsupported,  // a valid stream this program cannot decode: Message() says why
};

struct TDecodeStep {
    TDecodeState State = TDecodeState::More;
    size_t Consumed = 0;              // input bytes used, from the front of In
    std::span<const uint8_t> Output;  // bytes decoded: in Out, or (stored) in In
    // With More: the stream could end right after Consumed (Zstandard
    // between two frames). Done says it does.
    bool MayEndHere = false;
};

class TDecoder {
  public:
    virtual ~TDecoder() = default;
    // In is all of the stream that has not been consumed yet (an entry's data
    // lies whole in memory). Writes at most Out.size() bytes; Out is never
    // empty.
    virtual TDecodeStep Step(std::span<const uint8_t> In, std::span<uint8_t> Out) = 0;
    const std::string& Message() const { return FMessage; }

  protected:
    TDecodeStep Fail(TDecodeState State, std::string Message, size_t Consumed = 0,
                     std::span<const uint8_t> Output = {}) {
        FMessage = std::move(Message);
        return {State, Consumed, Output};
    }

  private:
    std::string FMessage;
};
