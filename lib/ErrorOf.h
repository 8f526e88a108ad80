// The engine's failures as the library throws them: the file the failure is
// of and the system's error number come with the engine's exception; the
// reason is its message after the file's name.
#pragma once

#include <string>

#include "arcmend/error.hpp"
#include "job/RepairJob.h"

// InputPath stands for the file when the failure names none.
arcmend::error ErrorOf(const Exception& Failure, const std::string& InputPath);
arcmend::cancelled CancelledOf(const ERepairCancelled& Stop, const std::string& InputPath);
