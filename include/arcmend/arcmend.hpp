// ArcMend as a library: salvages the sound entries of damaged ZIP archives
// into new, valid archives. One call repairs one archive file
// (arcmend::repair_file) and returns what the run found in it; a failure to
// read or write a file is an arcmend::error. The whole API is in namespace
// arcmend and needs the standard library alone.
#pragma once

#include "arcmend/error.hpp"
#include "arcmend/repair.hpp"
#include "arcmend/version.hpp"
