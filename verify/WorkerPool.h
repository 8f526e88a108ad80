// The worker threads of a run: one oneTBB arena, sized once (-j N, or every
// core), in which the parallel loops of its callers run. Header only, so the
// engine library itself needs no thread library.
#pragma once

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace WorkerThreads {

// Address space that each thread may take beside its stack: a malloc arena
// of its own (glibc reserves 64 MiB for one, 128 MiB while it makes it),
// oneTBB's records of the thread and the first buffers of its work.
inline constexpr size_t ThreadRoom = size_t{132} << 20;
// The stack of a thread that only reserves room, given to it here: a stack
// that the thread library makes itself may stay cached after the thread.
inline constexpr size_t ProbeStackSize = size_t{256} << 10;

// Memory mapped PROT_NONE: address space that is reserved, never touched.
class TReserved {
  public:
    explicit TReserved(size_t Size)
        : FSize(Size),
          FAt(::mmap(nullptr, Size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                     0)) {}
    ~TReserved() {
        if (FAt != MAP_FAILED) {
            ::munmap(FAt, FSize);
        }
    }
    TReserved(const TReserved&) = delete;
    TReserved& operator=(const TReserved&) = delete;
    bool Held() const { return FAt != MAP_FAILED; }
    void* At() const { return FAt; }

  private:
    size_t FSize;
    void* FAt;
};

// How many of Count threads, each with StackSize bytes of stack (and its
// guard page) and ThreadRoom, can run at once now: as many threads as hold
// that much address space together. Nothing of it stays reserved after.
inline int ThreadsThatStart(int Count, size_t StackSize) {
    if (Count <= 0) {
        return 0;
    }
    struct TProbe {
        std::mutex Lock;
        std::condition_variable Changed;
        size_t Size = 0;  // what each thread reserves
        int Answered = 0;
        int Held = 0;
        bool Release = false;
    } Probe;
    Probe.Size = StackSize + static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + ThreadRoom;
    const auto Run = [](void* Argument) -> void* {
        auto& Shared = *static_cast<TProbe*>(Argument);
        const TReserved Room(Shared.Size);
        std::unique_lock Lock(Shared.Lock);
        Shared.Held += Room.Held() ? 1 : 0;
        ++Shared.Answered;
        Shared.Changed.notify_all();
        Shared.Changed.wait(Lock, [&] { return Shared.Release; });
        return nullptr;
    };
    // One mapping holds all their stacks, so that nothing is allocated once
    // a thread has started.
    const size_t StacksSize = static_cast<size_t>(Count) * ProbeStackSize;
    const TReserved Stacks(StacksSize);
    if (!Stacks.Held() || ::mprotect(Stacks.At(), StacksSize, PROT_READ | PROT_WRITE) != 0) {
        return 0;
    }
    std::vector<pthread_t> Started;
    Started.reserve(static_cast<size_t>(Count));
    for (int I = 0; I < Count; ++I) {
        pthread_attr_t Attributes;
        pthread_attr_init(&Attributes);
        pthread_attr_setstack(
            &Attributes, static_cast<char*>(Stacks.At()) + static_cast<size_t>(I) * ProbeStackSize,
            ProbeStackSize);
        pthread_t Thread;
        const int Failed = pthread_create(&Thread, &Attributes, Run, &Probe);
        pthread_attr_destroy(&Attributes);
        if (Failed != 0) {
            break;
        }
        Started.push_back(Thread);
    }
    {
        std::unique_lock Lock(Probe.Lock);
        Probe.Changed.wait(Lock,
                           [&] { return Probe.Answered == static_cast<int>(Started.size()); });
        Probe.Release = true;
    }
    Probe.Changed.notify_all();
    for (const pthread_t Thread : Started) {
        pthread_join(Thread, nullptr);
    }
    return Probe.Held;
}

}  // namespace WorkerThreads

// oneTBB ends the program when it cannot start a worker thread (the address
// space under ulimit -v runs out), and it starts them lazily, some from
// inside others. So under such a limit the pool asks the system first how
// many threads it can have, takes no more, and starts them all at once
// before any work: memory that then runs out fails the work like any other
// allocation, and the run says that there is not enough memory.
class TWorkerPool {
  public:
    // The most threads -j asks for: more count as this many, and the pool
    // then gives no more than one per core in any case.
    static constexpr int MaxThreads = 1024;

    // Threads 0: one per core; never more than one per core, the most that
    // oneTBB gives an arena by default.
    explicit TWorkerPool(int Threads = 0)
        : FThreads(Threads > 0 ? std::min(Threads, tbb::info::default_concurrency())
                               : tbb::info::default_concurrency()) {}
    // The worker threads end with the pool rather than outlive it, so that a
    // run leaves no thread behind (and valgrind sees none at exit).
    ~TWorkerPool() {
        FArena.terminate();
        tbb::finalize(FScheduler, std::nothrow);
    }
    TWorkerPool(const TWorkerPool&) = delete;
    TWorkerPool& operator=(const TWorkerPool&) = delete;

    // The threads asked for until the first Run, those there are after it.
    int Threads() const { return FThreads.load(); }

    // Runs Work inside the pool, so that the parallel loops in it use the
    // pool's threads; returns what Work returns. The first call starts the
    // threads.
    template <typename TWork>
    decltype(auto) Run(TWork&& Work) {
        std::call_once(FStarted, [this] { Start(); });
        return FArena.execute(std::forward<TWork>(Work));
    }

  private:
    void Start() {
        int Threads = FThreads.load();
        const bool Limited = AddressSpaceLimited();
        if (Limited) {
            const size_t StackSize =
                tbb::global_control::active_value(tbb::global_control::thread_stack_size);
            Threads = 1 + WorkerThreads::ThreadsThatStart(Threads - 1, StackSize);
        }
        // oneTBB then starts no more threads than there are here.
        FLimit.emplace(tbb::global_control::max_allowed_parallelism, Threads);
        FArena.initialize(Threads);
        FThreads.store(Threads);
        if (Limited) {
            StartEveryThread(Threads);
        }
    }

    // Whether the address space has a limit (ulimit -v), under which a
    // thread may find no room to start in: without one, the threads start
    // as oneTBB starts them.
    static bool AddressSpaceLimited() {
        rlimit Limit{};
        return ::getrlimit(RLIMIT_AS, &Limit) == 0 && Limit.rlim_cur != RLIM_INFINITY;
    }

    // Every thread takes one task and holds it until all have one, which
    // starts them while the memory they were found to fit in is still free.
    // Should oneTBB give fewer threads (another pool holds some), the wait
    // ends after a second, and the rest start when work first needs them.
    void StartEveryThread(int Threads) {
        std::atomic<int> Arrived{0};
        const auto GiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        FArena.execute([&] {
            tbb::parallel_for(
                0, Threads, 1,
                [&](int) {
                    Arrived.fetch_add(1);
                    while (Arrived.load() < Threads && std::chrono::steady_clock::now() < GiveUp) {
                        std::this_thread::yield();
                    }
                },
                tbb::simple_partitioner());
        });
    }

    std::atomic<int> FThreads;
    std::once_flag FStarted;
    tbb::task_scheduler_handle FScheduler{tbb::attach{}};
    std::optional<tbb::global_control> FLimit;
    tbb::task_arena FArena;
};
