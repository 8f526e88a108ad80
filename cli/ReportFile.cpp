#include "ReportFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <new>

#include "JsonReport.h"
#include "TextStream.h"
#include "platform/Classes.h"

namespace {

// Standard output fails the report on any error, a reader that went away
// included: the report is the run's only output there.
bool WriteToStandardOutput(const std::vector<TArchiveRecord>& Archives, bool Verify,
                           const std::string& Version) {
    TTextStreamBuf Buffer(STDOUT_FILENO);
    WriteReportJson(Archives, Verify, Version, [&](std::string_view Bytes) {
        Buffer.sputn(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    });
    Buffer.pubsync();
    if (Buffer.Error() != 0) {
        std::cerr << "arcmend: Cannot write the report to standard output: "
                  << SystemReason(Buffer.Error()) << ".\n";
        return false;
    }
    return true;
}

bool WriteToFile(const std::string& Destination, const std::vector<TArchiveRecord>& Archives,
                 bool Verify, const std::string& Version) {
    std::FILE* File = std::fopen(Destination.c_str(), "wb");
    if (File == nullptr) {
        std::cerr << "arcmend: Cannot create file " << Destination << ": " << SystemReason(errno)
                  << ".\n";
        return false;
    }
    bool Written = true;
    int WriteError = 0;
    try {
        WriteReportJson(Archives, Verify, Version, [&](std::string_view Bytes) {
            if (Written && std::fwrite(Bytes.data(), 1, Bytes.size(), File) != Bytes.size()) {
                Written = false;
                WriteError = errno;
            }
        });
    } catch (...) {
        std::fclose(File);
        throw;
    }
    if (std::fclose(File) != 0 || !Written) {
        std::cerr << "arcmend: Cannot write file " << Destination << ": "
                  << SystemReason(Written ? errno : WriteError) << ".\n";
        return false;
    }
    return true;
}

}  // namespace

bool WriteReport(const std::string& Destination, const std::vector<TArchiveRecord>& Archives,
                 bool Verify, const std::string& Version, const TReportSpool* Spool) {
    std::string Failure = Spool != nullptr ? Spool->Failure() : std::string();
    if (Failure.empty()) {
        try {
            return Destination == "-" ? WriteToStandardOutput(Archives, Verify, Version)
                                      : WriteToFile(Destination, Archives, Verify, Version);
        } catch (const Exception& Error) {
            Failure = Error.Message();
        } catch (const std::bad_alloc&) {
            Failure = "there is not enough memory";
        }
    }
    std::cerr << "arcmend: Cannot write "
              << (Destination == "-" ? "the report to standard output" : "file " + Destination)
              << ": " << Failure << ".\n";
    return false;
}
