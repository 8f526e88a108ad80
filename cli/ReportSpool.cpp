/*
 * Gathers report text in memory and moves it in large pieces to one file shared by all holders of
 * text, noting each piece's offset and length. Appends take turns under the lock, so pieces of
 * several archives may interleave in the file, while each archive's list of extents keeps its own
 * order. The first failure is kept and ends all further appending.
 */
#include "ReportSpool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/SysUtils.h"

TReportSpool::~TReportSpool() {
    if (FHandle >= 0) {
        ::close(FHandle);
    }
}

TReportSpool::TExtent TReportSpool::Append(std::string_view Bytes) {
    const std::lock_guard<std::mutex> Guard(FLock);
    if (!FFailure.empty()) {
        return {};
    }
    if (FHandle < 0) {
        FFolder = TemporaryFolder();
        FHandle = CreateUnlinkedFile(FFolder, "arcmend-report");
        if (FHandle < 0) {
            FFailure = "cannot create a file in " + FFolder + " to hold it: " + SystemReason(errno);
            return {};
        }
    }
    const TExtent Extent{FSize, Bytes.size()};
    size_t Done = 0;
    while (Done < Bytes.size()) {
        const ssize_t Written = ::pwrite(FHandle, Bytes.data() + Done, Bytes.size() - Done,
                                         static_cast<off_t>(FSize + Done));
        if (Written <= 0 && errno == EINTR) {
            continue;
        }
        if (Written <= 0) {
            // FSize has not moved, and Read does nothing for the empty extent returned, so the
            // loss shows only through Failure().
            FFailure =
                "cannot hold it in " + FFolder + ": " + SystemReason(Written < 0 ? errno : EIO);
            return {};
        }
        Done += static_cast<size_t>(Written);
    }
    FSize += Bytes.size();
    return Extent;
}

void TReportSpool::Read(const TExtent& Extent, const TReportWrite& Write) const {
    // An extent may exceed the buffer: 2.5 MiB takes at least three rounds of up to 1 MiB each.
    std::string Buffer(std::min<uint64_t>(Extent.Length, TEntryTexts::HeldLimit), '\0');
    uint64_t Done = 0;
    while (Done < Extent.Length) {
        const size_t Want =
            static_cast<size_t>(std::min<uint64_t>(Buffer.size(), Extent.Length - Done));
        const ssize_t Got =
            ::pread(FHandle, Buffer.data(), Want, static_cast<off_t>(Extent.Offset + Done));
        if (Got < 0 && errno == EINTR) {
            continue;
        }
        if (Got <= 0) {
            throw Exception("cannot read it back from " + FFolder + ": " +
                            SystemReason(Got < 0 ? errno : EIO));
        }
        Write(std::string_view(Buffer.data(), static_cast<size_t>(Got)));
        Done += static_cast<uint64_t>(Got);
    }
}

std::string TReportSpool::Failure() const {
    const std::lock_guard<std::mutex> Guard(FLock);
    return FFailure;
}

void TEntryTexts::Add(std::string_view Text) {
    // FEmpty decides, not FHeld: a spill empties FHeld, yet the next text still needs its
    // separator.
    if (!FEmpty) {
        FHeld += ",\n";
    }
    FEmpty = false;
    FHeld += Text;
    if (FHeld.size() >= HeldLimit) {
        Spill();
    }
}

void TEntryTexts::Finish() {
    if (FHeld.size() > FinishedLimit) {
        Spill();
    }
    FHeld.shrink_to_fit();
}

void TEntryTexts::Spill() {
    if (FSpool != nullptr) {
        FSpilled.push_back(FSpool->Append(FHeld));
        // Swapping gives the capacity back, which clear() would keep. Without a spool the text
        // stays in FHeld.
        std::string().swap(FHeld);
    }
}

void TEntryTexts::WriteTo(const TReportWrite& Write) const {
    for (const TReportSpool::TExtent& Extent : FSpilled) {
        FSpool->Read(Extent, Write);
    }
    // Held text is newer than every spilled piece, so it goes last.
    Write(FHeld);
}
