// An entry's report as the library's result gives it: the record's values,
// its verdict and reason from the one table of reasons, copied out of the
// run, whose records and input are gone when the caller reads them.
#pragma once

#include "arcmend/repair.hpp"
#include "salvage/FileInfo.h"

arcmend::entry EntryOf(const TEntryReport& Report);
