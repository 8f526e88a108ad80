#include "job/MappedFileStream.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

// The mapped ranges that the SIGBUS handler may repair. The handler reads
// them without locks; registration takes a mutex.
struct TFaultSlot {
    std::atomic<uintptr_t> Begin{0};
    std::atomic<uintptr_t> End{0};
    std::atomic<bool> Faulted{false};
};

constexpr int SlotCount = 16;
TFaultSlot Slots[SlotCount];
std::mutex SlotsLock;
int SlotsInUse = 0;
struct sigaction PreviousAction {};
std::atomic<uintptr_t> PageSize{4096};  // read by the handler, which must not ask the system

void PassOn(int Signal, siginfo_t* Info, void* Context) {
    if ((PreviousAction.sa_flags & SA_SIGINFO) != 0 && PreviousAction.sa_sigaction != nullptr) {
        PreviousAction.sa_sigaction(Signal, Info, Context);
        return;
    }
    if (PreviousAction.sa_handler != SIG_DFL && PreviousAction.sa_handler != SIG_IGN) {
        PreviousAction.sa_handler(Signal);
        return;
    }
    // Not a fault of ours: the default action ends the process when the
    // faulting instruction runs again.
    ::signal(Signal, SIG_DFL);
}

// Runs on the faulting thread. A fault inside a registered mapping has its
// page and everything after it replaced by anonymous zero pages, so that the
// faulting read and all later ones complete; the slot records the loss.
void OnBusFault(int Signal, siginfo_t* Info, void* Context) {
    const auto Address = reinterpret_cast<uintptr_t>(Info->si_addr);
    const uintptr_t Page = Address & ~(PageSize.load(std::memory_order_relaxed) - 1);
    for (auto& Slot : Slots) {
        const uintptr_t Begin = Slot.Begin.load(std::memory_order_acquire);
        const uintptr_t End = Slot.End.load(std::memory_order_acquire);
        if (Begin == 0 || Address < Begin || Address >= End) {
            continue;
        }
        void* Zeros = ::mmap(reinterpret_cast<void*>(Page), End - Page, PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (Zeros != MAP_FAILED) {
            Slot.Faulted.store(true, std::memory_order_release);
            return;
        }
        break;
    }
    PassOn(Signal, Info, Context);
}

int RegisterMapping(const void* Mapping, size_t Length) {
    std::lock_guard<std::mutex> Guard(SlotsLock);
    for (int I = 0; I < SlotCount; ++I) {
        if (Slots[I].Begin.load() != 0) {
            continue;
        }
        if (SlotsInUse == 0) {
            PageSize.store(static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)));
            struct sigaction Action {};
            Action.sa_sigaction = OnBusFault;
            Action.sa_flags = SA_SIGINFO;
            sigemptyset(&Action.sa_mask);
            if (::sigaction(SIGBUS, &Action, &PreviousAction) != 0) {
                return -1;
            }
        }
        ++SlotsInUse;
        const auto Begin = reinterpret_cast<uintptr_t>(Mapping);
        Slots[I].Faulted.store(false);
        Slots[I].End.store(Begin + Length, std::memory_order_release);
        Slots[I].Begin.store(Begin, std::memory_order_release);
        return I;
    }
    return -1;  // too many mappings at once: the caller reads instead
}

void UnregisterMapping(int Slot) {
    std::lock_guard<std::mutex> Guard(SlotsLock);
    Slots[Slot].Begin.store(0, std::memory_order_release);
    Slots[Slot].End.store(0, std::memory_order_release);
    if (--SlotsInUse == 0) {
        ::sigaction(SIGBUS, &PreviousAction, nullptr);
    }
}

}  // namespace

TMappedFileStream::TMappedFileStream(const std::string& FileName, TMode Mode)
    : FFile(FileName, TFileStream::TMode::OpenRead) {
    Load(Mode);
}

TMappedFileStream::TMappedFileStream(int Handle, const std::string& FileName)
    : FFile(Handle, FileName) {
    Load(TMode::MapOrRead);
}

TMappedFileStream::TMappedFileStream(int Handle, const std::string& FileName, uint8_t* Place)
    : FFile(Handle, FileName), FInPlace(true) {
    const int64_t FileSize = FFile.Size();
    if (FileSize <= 0) {
        return;
    }
    const auto Page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const auto Length = (static_cast<size_t>(FileSize) + Page - 1) / Page * Page;
    void* Mapping = ::mmap(Place, static_cast<size_t>(FileSize), PROT_READ, MAP_PRIVATE | MAP_FIXED,
                           FFile.Handle(), 0);
    if (Mapping == MAP_FAILED) {
        return;
    }
    FMapping = Mapping;
    FMappingLength = static_cast<size_t>(FileSize);
    FFaultSlot = RegisterMapping(Mapping, Length);
    if (FFaultSlot < 0) {
        Reserve(FMapping, FMappingLength);
        FMapping = nullptr;
        return;
    }
    SetPointer(static_cast<const uint8_t*>(FMapping), FileSize);
}

void TMappedFileStream::Reserve(void* Place, size_t Length) {
    ::mmap(Place, Length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1,
           0);
}

void TMappedFileStream::Load(TMode Mode) {
    const int64_t FileSize = FFile.Size();
    if (Mode == TMode::MapOrRead && FileSize > 0) {
        const auto Page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const auto Length = (static_cast<size_t>(FileSize) + Page - 1) / Page * Page;
        void* Mapping = ::mmap(nullptr, static_cast<size_t>(FileSize), PROT_READ, MAP_PRIVATE,
                               FFile.Handle(), 0);
        if (Mapping != MAP_FAILED) {
            FFaultSlot = RegisterMapping(Mapping, Length);
            if (FFaultSlot >= 0) {
                FMapping = Mapping;
                FMappingLength = static_cast<size_t>(FileSize);
                SetPointer(static_cast<const uint8_t*>(FMapping), FileSize);
                return;
            }
            ::munmap(Mapping, static_cast<size_t>(FileSize));
        }
    }
    // Loading a file larger than the machine's memory could only end in
    // swapping or the system killing the process, not in a repair.
    const auto Memory = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                        static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    if (static_cast<uint64_t>(FileSize) > Memory) {
        throw Exception("Cannot read file " + FileName() + ": it cannot be mapped, and its " +
                            std::to_string(FileSize) + " bytes are more than the " +
                            std::to_string(Memory) + " bytes of this machine's memory",
                        FileName());
    }
    FData.LoadFromStream(FFile);
    SetPointer(FData.Memory(), FData.Size());
}

TMappedFileStream::~TMappedFileStream() {
    if (FMapping != nullptr) {
        UnregisterMapping(FFaultSlot);
        if (FInPlace) {
            Reserve(FMapping, FMappingLength);
        } else {
            ::munmap(FMapping, FMappingLength);
        }
    }
}

int64_t TMappedFileStream::Write(const void*, int64_t) {
    throw Exception("Cannot write to file " + FileName() + ": it is open for reading only",
                    FileName());
}

int TMappedFileStream::SourceHandle() const {
    return IsMapped() ? FFile.Handle() : -1;
}

// The mapping is private and never written, so no page of it holds bytes of
// the process's own: dropping one loses nothing, and MADV_DONTNEED makes the
// next read map the file's page again (or a zero page, where a fault put
// zeros in place).
void TMappedFileStream::ReleasePages(int64_t Offset, int64_t Count) const {
    if (!IsMapped() || Offset < 0 || Count <= 0 || Offset >= Size()) {
        return;
    }
    const auto Page = static_cast<int64_t>(PageSize.load(std::memory_order_relaxed));
    const int64_t Begin = (Offset + Page - 1) / Page * Page;
    const int64_t End = std::min(Size(), Offset + Count) / Page * Page;
    if (End > Begin) {
        ::madvise(const_cast<uint8_t*>(Memory()) + Begin, static_cast<size_t>(End - Begin),
                  MADV_DONTNEED);
    }
}

bool TMappedFileStream::Intact(bool CheckSize) const {
    if (!IsMapped()) {
        return true;
    }
    if (Slots[FFaultSlot].Faulted.load(std::memory_order_acquire)) {
        return false;
    }
    if (CheckSize) {
        struct stat Info {};
        if (::fstat(FFile.Handle(), &Info) != 0 || Info.st_size < Size()) {
            return false;
        }
    }
    return true;
}

void TMappedFileStream::CheckIntact() const {
    if (!Intact()) {
        throw Exception("Cannot read file " + FileName() +
                            ": it was truncated or could not be read while it was being repaired",
                        FileName());
    }
}

void TMappedFileStream::TouchPages(int64_t Offset, int64_t Count) const {
    if (!IsMapped() || Offset < 0 || Count <= 0 || Offset >= Size()) {
        return;
    }
    const int64_t End = std::min(Size(), Offset + Count);
    const auto Page = static_cast<int64_t>(PageSize.load(std::memory_order_relaxed));
    const volatile uint8_t* Bytes = Memory();
    for (int64_t At = Offset; At < End; At = (At / Page + 1) * Page) {
        (void)Bytes[At];
    }
}
