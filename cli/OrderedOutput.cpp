/*
 * Keeps the output of archives that run at once in the order they were given. Add prints a part at
 * once when its archive is at FHead and queues it in FHeld otherwise; Finish moves the head on.
 * Both print under FLock, so parts from different threads cannot interleave.
 */
#include "OrderedOutput.h"

#include <iostream>

#include "ProgressLine.h"

TOrderedOutput::TOrderedOutput(size_t Archives, std::ostream& Text, TProgressLine* Line)
    : FText(Text), FLine(Line), FHeld(Archives), FDone(Archives, false) {}

void TOrderedOutput::Out(size_t Archive, std::string Text) {
    Add(Archive, {false, std::move(Text)});
}

void TOrderedOutput::Err(size_t Archive, std::string Text) {
    Add(Archive, {true, std::move(Text)});
}

void TOrderedOutput::Add(size_t Archive, TPart Part) {
    const std::lock_guard<std::mutex> Guard(FLock);
    if (Archive == FHead) {
        Emit(Part);
    } else {
        FHeld[Archive].push_back(std::move(Part));
    }
}

void TOrderedOutput::Finish(size_t Archive) {
    const std::lock_guard<std::mutex> Guard(FLock);
    FDone[Archive] = true;
    // Passes every archive that ended early: if 1 finished before 0, Finish(0) prints what 1 held,
    // then what 2 held, and 2 prints directly from there.
    while (FHead < FDone.size() && FDone[FHead]) {
        ++FHead;
        if (FHead < FDone.size()) {
            for (const TPart& Part : FHeld[FHead]) {
                Emit(Part);
            }
            FHeld[FHead].clear();
            FHeld[FHead].shrink_to_fit();
        }
    }
}

void TOrderedOutput::Emit(const TPart& Part) {
    if (Part.Error) {
        FText.flush();
        if (FLine != nullptr) {
            FLine->Aside([&Part] { std::cerr << Part.Text; }, Part.Text.ends_with('\n'));
        } else {
            std::cerr << Part.Text;
        }
    } else {
        FText << Part.Text;
    }
}
