#include "ReportFile.h"

#include <iostream>

#include "JsonReport.h"
#include "job/SafeOutput.h"

namespace {

// The report's own wording of a failed write, "Cannot write file X", where
// the archive's stream says "Cannot write to file X".
std::string ReportMessage(const std::string& Message) {
    const std::string StreamWording = "Cannot write to file ";
    if (Message.starts_with(StreamWording)) {
        return "Cannot write file " + Message.substr(StreamWording.size());
    }
    return Message;
}

}  // namespace

bool WriteReport(const std::string& Destination, const std::vector<TArchiveRecord>& Archives,
                 bool Verify, const std::string& Version) {
    const std::string Text = ReportJson(Archives, Verify, Version);
    if (Destination == "-") {
        std::cout << Text;
        std::cout.flush();
        return true;
    }
    // As the archive is: an earlier report stays whole until the new one is
    // on the disk, and a failed write leaves nothing behind.
    try {
        TSafeOutput File(Destination, ResolveOutput(Destination), [](TRepairStep) {});
        File.Write(Text.data(), static_cast<int64_t>(Text.size()));
        File.Commit();
    } catch (const Exception& Error) {
        std::cerr << "arcmend: " << DisplayMessage(ReportMessage(Error.Message())) << "\n";
        return false;
    }
    return true;
}
