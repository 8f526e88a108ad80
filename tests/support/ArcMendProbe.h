// The engine's one test seam (TArcMend's friend), for the unit tests and the
// fuzzer alike: one definition, so that linking both into one binary stays
// sound.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "salvage/ArcMend.h"
#include "salvage/EntryScan.h"

class TArcMendProbe {
  public:
    // The searches over Bytes, driven directly: which offset they stop at.
    explicit TArcMendProbe(const std::string& Bytes) : FBytes(Bytes) {
        FArcMend.InitSkipTables();
        FWitness.Reset(Buffer(), Size());
    }
    // The offset found from Cursor, or -1.
    int64_t Header(int64_t Cursor) { return Scan().FindLocalHeader(Cursor) ? Cursor : -1; }
    int64_t Descriptor(int64_t Cursor) { return Scan().FindDataDescriptor(Cursor) ? Cursor : -1; }

    // Calls Visit with the whole report of every entry ArcMend reports, and
    // then OnFileFound, if given.
    static void OnEveryReport(TArcMend& ArcMend, std::function<void(const TEntryReport&)> Visit,
                              TOnFileFoundEvent OnFileFound = {}) {
        ArcMend.SetOnFileFound([Visit = std::move(Visit), OnFileFound = std::move(OnFileFound)](
                                   TObject* Sender, const std::string& Filename, bool IsOK) {
            Visit(TArcMend::ReportOf(Sender));
            if (OnFileFound) {
                OnFileFound(Sender, Filename, IsOK);
            }
        });
    }

    // The records of a running repair, as its OnFileFound sees them: the
    // input offset of the entry just kept, and how many are kept so far.
    static uint64_t LastKeptOffset(const TArcMend& ArcMend) {
        return ArcMend.FEntries.back().LocalHeaderOffset;
    }
    static size_t KeptCount(const TArcMend& ArcMend) { return ArcMend.FEntries.size(); }

  private:
    const uint8_t* Buffer() const { return reinterpret_cast<const uint8_t*>(FBytes.data()); }
    int64_t Size() const { return static_cast<int64_t>(FBytes.size()); }
    TEntryScan Scan() {
        return TEntryScan(Buffer(), Size(), FArcMend.FHeaderSkip, FArcMend.FDescriptorSkip,
                          FWitness, nullptr, FBudget, false);
    }

    std::string FBytes;
    TArcMend FArcMend{nullptr};
    TCentralWitness FWitness;
    TDecodeBudget FBudget;
};
