// The words of the progress line: what a batch of runs has done so far, put
// into one line that fits the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct TProgressFigures {
    std::string Name{};                // the archive in progress, as given; empty when none
    size_t Archives = 1;               // in the batch
    size_t Done = 0;                   // archives whose run has ended
    int64_t Total = 0;                 // the inputs' bytes
    int64_t Scanned = 0;               // of those, scanned
    std::optional<int64_t> Decoded{};  // under --verify: checked (finished archives whole)
    int64_t Kept = 0;                  // entries reported so far
    int64_t Dropped = 0;               // and dropped
    double Seconds = 0;                // since the batch began
};

// "big.zip: 42% scanned, 17% decoded, 1234 kept, 5 dropped, 310 MiB/s, 0:23
// left", with "[3/10 done] " in front for a batch. The rate and the time left
// follow the slower of the two measures (the decoding, under --verify) and
// come once a second has passed. The name is escaped for the terminal
// (EscapeForTerminal) and shortened at its front, then the whole line cut,
// so that it takes fewer than Columns columns and never wraps.
std::string ProgressText(const TProgressFigures& Figures, size_t Columns);
