// The decoding a run may do beyond each entry's own data once: every route
// that may decode the same bytes again (the stream-end route, which tries
// each data start that headers inside one long stream give, the check of
// entries whose long name awaits their data, and the partial salvage of
// dropped entries, which may lie inside one another) draws on one budget,
// counted in decoded bytes, so that no input can make the run's work grow
// faster than the input.
//
// Contract:
// - Spend is safe from several threads at once.
// - Once a spend is refused, the budget is spent: every later one is
//   refused too, so a route stops rather than going on in smaller steps.
#pragma once

#include <atomic>
#include <cstdint>

class TDecodeBudget {
  public:
    // What a run over an input of this size may decode: deflate's largest
    // ratio (1032) over the whole input, and 1 GiB more, which the entries of
    // an archive, each decoded once, do not reach.
    static constexpr uint64_t ForInput(uint64_t InputSize) {
        constexpr uint64_t Ratio = 1032;
        constexpr uint64_t Extra = uint64_t{1} << 30;
        return InputSize > (UINT64_MAX - Extra) / Ratio ? UINT64_MAX : InputSize * Ratio + Extra;
    }

    explicit TDecodeBudget(uint64_t Bytes = 0) : FLeft(Bytes) {}
    TDecodeBudget(const TDecodeBudget&) = delete;
    TDecodeBudget& operator=(const TDecodeBudget&) = delete;

    // Takes Bytes from the budget; false, and the budget spent, when it does
    // not hold them.
    bool Spend(uint64_t Bytes) {
        uint64_t Left = FLeft.load(std::memory_order_relaxed);
        do {
            if (Left < Bytes) {
                FLeft.store(0, std::memory_order_relaxed);
                return false;
            }
        } while (!FLeft.compare_exchange_weak(Left, Left - Bytes, std::memory_order_relaxed));
        return true;
    }
    uint64_t Left() const { return FLeft.load(std::memory_order_relaxed); }

  private:
    std::atomic<uint64_t> FLeft;
};
