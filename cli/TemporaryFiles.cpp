#include "TemporaryFiles.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "job/SafeOutput.h"

namespace {

// Fixed storage, since a signal handler may not allocate: one slot per
// output written at once, far more than there are threads.
constexpr size_t SlotCount = 256;

enum TSlotState : int { Free, Filling, Held };

struct TSlot {
    std::atomic<int> State{Free};
    char Path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

TSlot Slots[SlotCount];

// A file whose name does not fit, or that finds every slot taken, is only
// removed by the run's own clean-up.
void Made(const char* Path) {
    const size_t Length = std::strlen(Path);
    if (Length >= PATH_MAX) {
        return;
    }
    for (TSlot& Slot : Slots) {
        int Expected = Free;
        if (Slot.State.compare_exchange_strong(Expected, Filling)) {
            std::memcpy(Slot.Path, Path, Length + 1);
            Slot.State.store(Held);
            return;
        }
    }
}

void Gone(const char* Path) {
    for (TSlot& Slot : Slots) {
        if (Slot.State.load() == Held && std::strcmp(Slot.Path, Path) == 0) {
            Slot.State.store(Free);
            return;
        }
    }
}

}  // namespace

void WatchTemporaryFiles() {
    SetTemporaryFileHook({Made, Gone});
}

void RemoveTemporaryFiles() {
    for (TSlot& Slot : Slots) {
        if (Slot.State.load() == Held) {
            ::unlink(Slot.Path);
        }
    }
}
