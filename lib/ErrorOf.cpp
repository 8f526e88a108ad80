/*
 * Turns the engine's exceptions into the ones the library throws. The engine's full message stays
 * as what(), while the path, the bare reason and the error code are carried beside it.
 */
#include "ErrorOf.h"

#include <system_error>

arcmend::error::error(const std::string& message, std::filesystem::path path, std::string reason,
                      std::error_code code)
    : std::runtime_error(message),
      path_(std::move(path)),
      reason_(std::move(reason)),
      code_(code) {}

arcmend::error ErrorOf(const Exception& Failure, const std::string& InputPath) {
    const std::string& File = Failure.FileName();
    std::string Reason = Failure.Message();
    // "Cannot open file NAME: Reason", "Cannot repair file NAME: Reason"...
    if (!File.empty()) {
        // The name is searched for with its colon: "Cannot open file a.zip: Is a directory" leaves
        // "Is a directory". A message without that text stays whole.
        const std::string Named = File + ": ";
        if (const size_t At = Reason.find(Named); At != std::string::npos) {
            Reason.erase(0, At + Named.size());
        }
    }
    // A default code tests as false, which the Python module turns into None.
    std::error_code Code;
    if (Failure.ErrorNumber() != 0) {
        Code = std::error_code(Failure.ErrorNumber(), std::generic_category());
    }
    return {Failure.Message(), File.empty() ? InputPath : File, std::move(Reason), Code};
}

arcmend::cancelled CancelledOf(const ERepairCancelled& Stop, const std::string& InputPath) {
    return {Stop.Message(), InputPath, Stop.Message(),
            std::make_error_code(std::errc::operation_canceled)};
}
