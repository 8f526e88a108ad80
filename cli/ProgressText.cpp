/*
 * Turns one set of progress figures into a single line that fits the terminal. ProgressText puts
 * the count of done archives first, then the escaped name, then the figures, and measures them in
 * columns rather than bytes, since a character may take several bytes and two columns. The name
 * gives way first: it loses its beginning, or is left out altogether. Only if the remaining text
 * is still too wide is its end cut off. No state is kept between calls.
 */
#include "ProgressText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "TerminalText.h"
#include "Utf8.h"

namespace {

// Below this the rate is mostly the start-up's noise.
constexpr double MinSecondsForRate = 1.0;

std::string Percent(int64_t Part, int64_t Total) {
    // Total must be above 0, which the caller checks. The clamp keeps the result within 0 to 100,
    // and the division rounds down, so 999 of 1000 reads 99% and 100% appears only when all is
    // counted.
    const int64_t Clamped = std::clamp<int64_t>(Part, 0, Total);
    return std::to_string(Clamped * 100 / Total) + "%";
}

std::string Rate(double BytesPerSecond) {
    static const char* const Units[] = {"B/s", "KiB/s", "MiB/s", "GiB/s", "TiB/s"};
    size_t Unit = 0;
    // Stops at the last unit, however large the rate. 1536 bytes per second becomes 1.5 KiB/s.
    while (BytesPerSecond >= 1024 && Unit + 1 < std::size(Units)) {
        BytesPerSecond /= 1024;
        ++Unit;
    }
    char Text[32];
    // One decimal while it would print below 10.
    std::snprintf(Text, sizeof Text, BytesPerSecond < 9.95 ? "%.1f %s" : "%.0f %s", BytesPerSecond,
                  Units[Unit]);
    return Text;
}

// "0:07", "12:34", "1:02:03".
std::string Duration(double Seconds) {
    // Rounded up, so that time still left never reads 0:00: 59.2 seconds give 1:00.
    const auto Whole = static_cast<int64_t>(std::ceil(Seconds));
    char Text[32];
    if (Whole >= 3600) {
        std::snprintf(Text, sizeof Text, "%lld:%02lld:%02lld", static_cast<long long>(Whole / 3600),
                      static_cast<long long>(Whole / 60 % 60), static_cast<long long>(Whole % 60));
    } else {
        std::snprintf(Text, sizeof Text, "%lld:%02lld", static_cast<long long>(Whole / 60),
                      static_cast<long long>(Whole % 60));
    }
    return Text;
}

// The columns a code point takes: two for the wide East Asian scripts and
// the emoji, one otherwise (the line only holds printable text).
size_t ColumnsOf(uint32_t CodePoint) {
    const bool Wide = (CodePoint >= 0x1100 && CodePoint <= 0x115F) ||
                      (CodePoint >= 0x2E80 && CodePoint <= 0xA4CF) ||
                      (CodePoint >= 0xAC00 && CodePoint <= 0xD7A3) ||
                      (CodePoint >= 0xF900 && CodePoint <= 0xFAFF) ||
                      (CodePoint >= 0xFE30 && CodePoint <= 0xFE4F) ||
                      (CodePoint >= 0xFF00 && CodePoint <= 0xFF60) ||
                      (CodePoint >= 0xFFE0 && CodePoint <= 0xFFE6) ||
                      (CodePoint >= 0x1F300 && CodePoint <= 0x1FAFF) ||
                      (CodePoint >= 0x20000 && CodePoint <= 0x3FFFD);
    return Wide ? 2 : 1;
}

// Escaped text, one piece per character with the columns it takes.
struct TCharacter {
    std::string Bytes;
    size_t Columns;
};

std::vector<TCharacter> Characters(const std::string& Shown) {
    std::vector<TCharacter> Result;
    for (size_t Pos = 0; Pos < Shown.size();) {
        uint32_t CodePoint = 0;
        // A length of 0 is taken as one byte, so that the loop moves on and the byte is kept.
        const size_t Length = std::max<size_t>(Utf8SequenceLength(Shown, Pos, CodePoint), 1);
        Result.push_back({Shown.substr(Pos, Length), ColumnsOf(CodePoint)});
        Pos += Length;
    }
    return Result;
}

size_t ColumnsOf(const std::vector<TCharacter>& Text) {
    size_t Columns = 0;
    for (const TCharacter& Character : Text) {
        Columns += Character.Columns;
    }
    return Columns;
}

// The end of Name that fits in Room columns, after "..." when cut.
std::string NameWithin(const std::vector<TCharacter>& Name, size_t Room) {
    const bool Cut = ColumnsOf(Name) > Room;
    // The dots take their three columns before any character is added. With a Room of 8,
    // "archive.zip" (11 columns) keeps its last 5 characters and becomes "...e.zip".
    size_t Used = Cut ? 3 : 0;
    size_t Start = Name.size();
    while (Start > 0 && Used + Name[Start - 1].Columns <= Room) {
        Used += Name[--Start].Columns;
    }
    std::string Kept = Cut ? "..." : "";
    for (size_t I = Start; I < Name.size(); ++I) {
        Kept += Name[I].Bytes;
    }
    return Kept;
}

// The first characters of Text that fit in Room columns.
std::string Within(const std::string& Text, size_t Room) {
    std::string Kept;
    size_t Used = 0;
    for (const TCharacter& Character : Characters(Text)) {
        // Stops at the first character that does not fit, even if a narrower one follows, so the
        // result is an unbroken start of Text and no character is split.
        if (Used + Character.Columns > Room) {
            break;
        }
        Used += Character.Columns;
        Kept += Character.Bytes;
    }
    return Kept;
}

// Everything after the name.
std::string Figures(const TProgressFigures& Figures) {
    std::string Text;
    const auto Add = [&Text](const std::string& Part) {
        Text += Text.empty() ? "" : ", ";
        Text += Part;
    };
    const bool Sized = Figures.Total > 0;
    if (Sized) {
        Add(Percent(Figures.Scanned, Figures.Total) + " scanned");
        if (Figures.Decoded) {
            Add(Percent(*Figures.Decoded, Figures.Total) + " decoded");
        }
    }
    Add(std::to_string(Figures.Kept) + " kept");
    Add(std::to_string(Figures.Dropped) + " dropped");
    // The slower of the two counts sets the rate and the time left, since the run has to finish
    // both. Without a decoded count, the scanned one stands alone.
    const int64_t Done = std::min(Figures.Decoded.value_or(Figures.Scanned), Figures.Scanned);
    if (Figures.Seconds >= MinSecondsForRate && Done > 0) {
        Add(Rate(static_cast<double>(Done) / Figures.Seconds));
        if (Sized && Done < Figures.Total) {
            // Assumes the rest goes at the average speed so far: 100 of 400 bytes in 10 seconds
            // leave 10 * 300 / 100 = 30 seconds. Done is above 0 here, so the division holds.
            const double Left = Figures.Seconds * static_cast<double>(Figures.Total - Done) /
                                static_cast<double>(Done);
            Add(Duration(Left) + " left");
        }
    }
    return Text;
}

}  // namespace

std::string ProgressText(const TProgressFigures& Progress, size_t Columns) {
    // One column stays free, as a line that fills the last one can wrap on some terminals, and a
    // carriage return would then not get back to its start.
    const size_t Room = Columns > 1 ? Columns - 1 : 0;
    std::string Lead;
    if (Progress.Archives > 1) {
        Lead = "[" + std::to_string(Progress.Done) + "/" + std::to_string(Progress.Archives) +
               " done] ";
    }
    const std::string Rest = Figures(Progress);
    const std::vector<TCharacter> Name = Characters(EscapeForTerminal(Progress.Name));
    if (Name.empty()) {
        return Within(Lead + Rest, Room);
    }
    const size_t Around = ColumnsOf(Characters(Lead + ": " + Rest));
    // A name cut to less than a few characters says nothing.
    constexpr size_t ShortestName = 8;
    // A name shorter than 8 columns must fit whole. Past this test Room is at least Around, so the
    // unsigned subtraction below cannot wrap, and a name that gets cut has 8 columns or more,
    // enough for the dots and some text.
    if (Around + std::min(ColumnsOf(Name), ShortestName) > Room) {
        return Within(Lead + Rest, Room);
    }
    return Lead + NameWithin(Name, Room - Around) + ": " + Rest;
}
