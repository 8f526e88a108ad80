#include "ReportFile.h"

#include <unistd.h>

#include <iostream>
#include <new>

#include "JsonReport.h"
#include "TextStream.h"
#include "job/SafeOutput.h"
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

// The report's own wording of a failed write, "Cannot write file X", where
// the archive's stream says "Cannot write to file X".
std::string ReportMessage(const std::string& Message) {
    const std::string StreamWording = "Cannot write to file ";
    if (Message.starts_with(StreamWording)) {
        return "Cannot write file " + Message.substr(StreamWording.size());
    }
    return Message;
}

// As the archive is: an earlier report stays whole until the new one is on
// the disk, and a failed write leaves nothing behind.
bool WriteToFile(const std::string& Destination, const std::vector<TArchiveRecord>& Archives,
                 bool Verify, const std::string& Version) {
    try {
        TSafeOutput File(Destination, ResolveOutput(Destination), [](TRepairStep) {});
        WriteReportJson(Archives, Verify, Version, [&](std::string_view Bytes) {
            File.Write(Bytes.data(), static_cast<int64_t>(Bytes.size()));
        });
        File.Commit();
    } catch (const Exception& Error) {
        std::cerr << "arcmend: " << DisplayMessage(ReportMessage(Error.Message())) << "\n";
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
