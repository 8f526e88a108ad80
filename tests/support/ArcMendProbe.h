// The engine's one test seam (TArcMend's friend), for the unit tests and the
// fuzzer alike: one definition, so that linking both into one binary stays
// sound.
#pragma once

#include <cstdint>
#include <string>

#include "salvage/ArcMend.h"

class TArcMendProbe {
  public:
    // The searches over Bytes, driven directly: which offset they stop at.
    explicit TArcMendProbe(const std::string& Bytes) : FBytes(Bytes) {
        FArcMend.FBuffer = reinterpret_cast<const uint8_t*>(FBytes.data());
        FArcMend.FBufferSize = static_cast<int64_t>(FBytes.size());
        FArcMend.InitSkipTables();
    }
    // The offset found from Cursor, or -1.
    int64_t Header(int64_t Cursor) { return FArcMend.FindLocalHeader(Cursor) ? Cursor : -1; }
    int64_t Descriptor(int64_t Cursor) { return FArcMend.FindDataDescriptor(Cursor) ? Cursor : -1; }

    // The records of a running repair, as its OnFileFound sees them: the
    // input offset of the entry just kept, and how many are kept so far.
    static uint64_t LastKeptOffset(const TArcMend& ArcMend) {
        return ArcMend.FEntries.back().LocalHeaderOffset;
    }
    static size_t KeptCount(const TArcMend& ArcMend) { return ArcMend.FEntries.size(); }

  private:
    std::string FBytes;
    TArcMend FArcMend{nullptr};
};
