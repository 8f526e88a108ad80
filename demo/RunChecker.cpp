/*
 * Builds one worker pool and the checker on it, wired for cancellation.
 */
#include "RunChecker.h"

#include "VerifyChecker.h"
#include "WorkerPool.h"

struct TRunChecker::TParts {
    // Declared before Checker, so it is destroyed after it.
    TWorkerPool Pool;
    TVerifyChecker Checker{Pool};
};

TRunChecker::TRunChecker(const std::atomic<bool>* Cancel) : FParts(std::make_unique<TParts>()) {
    FParts->Checker.SetCancel(Cancel);
}

TRunChecker::~TRunChecker() = default;

TEntryChecker& TRunChecker::Checker() {
    return FParts->Checker;
}
