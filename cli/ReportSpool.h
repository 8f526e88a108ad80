// The entries' part of the JSON report while the run goes on: each
// archive's entry texts, past a small amount, go to one unlinked temporary
// file in $TMPDIR (or /var/tmp), so that the report of millions of entries
// costs disk rather than memory until it is written.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Where the report's bytes go, piece by piece.
using TReportWrite = std::function<void(std::string_view Bytes)>;

// Shared by the archives of a run, which may append at once.
class TReportSpool {
  public:
    struct TExtent {
        uint64_t Offset = 0;
        uint64_t Length = 0;
    };
    TReportSpool() = default;
    ~TReportSpool();
    TReportSpool(const TReportSpool&) = delete;
    TReportSpool& operator=(const TReportSpool&) = delete;

    // Where Bytes went. A spool that cannot be written records why and takes
    // nothing more: the run goes on, and the report fails at its end.
    TExtent Append(std::string_view Bytes);
    // Raises Exception with the reason when the spool cannot be read back.
    void Read(const TExtent& Extent, const TReportWrite& Write) const;
    // Why the spool could not be written; empty when it could.
    std::string Failure() const;

  private:
    mutable std::mutex FLock;
    int FHandle = -1;
    uint64_t FSize = 0;
    std::string FFolder;
    std::string FFailure;
};

// One archive's entries as report text, in order, separated as the
// document separates them.
class TEntryTexts {
  public:
    // Bytes held in memory before they go to the spool.
    static constexpr size_t HeldLimit = size_t{1} << 20;
    // Bytes a finished archive keeps in memory until the report is written.
    static constexpr size_t FinishedLimit = size_t{4} << 10;

    TEntryTexts() = default;
    explicit TEntryTexts(TReportSpool* Spool) : FSpool(Spool) {}

    void Add(std::string_view Text);
    // No more entries come: what is held goes to the spool, but for a little.
    void Finish();
    bool Empty() const { return FEmpty; }
    void WriteTo(const TReportWrite& Write) const;

  private:
    void Spill();

    TReportSpool* FSpool = nullptr;
    std::vector<TReportSpool::TExtent> FSpilled;
    std::string FHeld;
    bool FEmpty = true;
};
