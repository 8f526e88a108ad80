// A check of the kept entries' data that runs between the scan and the
// rebuild (verification). The engine knows nothing of how the data is
// checked: it hands over the kept entries' records and drops the entries
// whose verdict is not a kept one.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/Classes.h"
#include "salvage/DecodeBudget.h"
#include "salvage/FileInfo.h"

class TEntryChecker {
  public:
    // Told as a check goes: Verdicts holds the final verdicts of the entries
    // from First on, and every entry before First has been told of. Calls
    // come one at a time, in the order of the entries, on any thread.
    using TOnChecked = std::function<void(size_t First, std::span<const TEntryVerdict> Verdicts)>;

    virtual ~TEntryChecker() = default;
    // One verdict per entry, in the order given. Buffer holds the whole input.
    // An entry whose long name awaits its data (NameAwaitsData) may lie over
    // another's bytes: its decoding draws on Budget, the run's, and a check
    // that finds it spent does not confirm the name.
    virtual std::vector<TEntryVerdict> Check(const uint8_t* Buffer, int64_t BufferSize,
                                             const TEntryList& Entries, TDecodeBudget& Budget) = 0;
    // The same verdicts, told to OnChecked as they become final so that the
    // entries checked can be written while later ones are; a checker may let
    // go of the input's pages it has read (TCustomMemoryStream::ReleasePages).
    // By default, Check and then one call for all of them.
    virtual std::vector<TEntryVerdict> CheckInOrder(const TCustomMemoryStream& Input,
                                                    const TEntryList& Entries,
                                                    TDecodeBudget& Budget,
                                                    const TOnChecked& OnChecked) {
        std::vector<TEntryVerdict> Verdicts = Check(Input.Memory(), Input.Size(), Entries, Budget);
        Verdicts.resize(Entries.size());
        OnChecked(0, Verdicts);
        return Verdicts;
    }
};
