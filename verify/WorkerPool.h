// The worker threads of a run: one oneTBB arena, sized once (-j N, or every
// core), in which the parallel loops of its callers run. Header only, so the
// engine library itself needs no thread library.
#pragma once

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <new>
#include <utility>

class TWorkerPool {
  public:
    // The most threads a pool gets. The work is bound by the processor, so
    // threads past the cores gain nothing, and each holds a stack and a
    // 256 KiB decode buffer; 1024 is above the cores of today's largest
    // machines and keeps those to a few hundred MiB, where tens of thousands
    // of threads exhausted the thread library.
    static constexpr int MaxThreads = 1024;

    // Threads 0: one per core.
    explicit TWorkerPool(int Threads = 0)
        : FArena(Threads > 0 ? std::min(Threads, MaxThreads) : tbb::task_arena::automatic) {}
    // The worker threads end with the pool rather than outlive it, so that a
    // run leaves no thread behind (and valgrind sees none at exit).
    ~TWorkerPool() {
        FArena.terminate();
        tbb::finalize(FScheduler, std::nothrow);
    }
    TWorkerPool(const TWorkerPool&) = delete;
    TWorkerPool& operator=(const TWorkerPool&) = delete;

    int Threads() { return FArena.max_concurrency(); }

    // Runs Work inside the pool, so that the parallel loops in it use the
    // pool's threads; returns what Work returns.
    template <typename TWork>
    decltype(auto) Run(TWork&& Work) {
        return FArena.execute(std::forward<TWork>(Work));
    }

  private:
    tbb::task_scheduler_handle FScheduler{tbb::attach{}};
    tbb::task_arena FArena;
};
