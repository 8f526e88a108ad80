// The failures of a run. A damaged archive is no failure: its entries are
// judged, and the result says which were kept. A failure is a file that
// cannot be read or written, a run that is refused before it starts (its
// output would be its input), memory that runs out, or a cancelled run; in
// every case the run has removed its temporary files, and an earlier file of
// the output's name is as it was.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace arcmend {

class error : public std::runtime_error {
  public:
    error(const std::string& message, std::filesystem::path path, std::string reason,
          std::error_code code);

    // The file the failure is of: the input, the output or the partial
    // output, or the input when the failure is of no one file.
    const std::filesystem::path& path() const noexcept { return path_; }
    // Why, without the file's name: "No such file or directory", "it is the
    // input file". what() is the whole message, as arcmend prints it.
    const std::string& reason() const noexcept { return reason_; }
    // The system's error (std::generic_category(), compare it with
    // std::errc) when the reason is the system's; empty when it is not.
    const std::error_code& code() const noexcept { return code_; }

  private:
    std::filesystem::path path_;
    std::string reason_;
    std::error_code code_;
};

// The run was stopped through options::cancel. Its code() is
// std::errc::operation_canceled.
class cancelled : public error {
  public:
    using error::error;
};

}  // namespace arcmend
