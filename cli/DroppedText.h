// What the text lines say of the dropped entries' data: without --partial,
// one line on standard error telling that it can be given back; with it and
// -v, one line per entry given back.
#pragma once

#include <string>
#include <vector>

#include "job/DroppedEntries.h"

// "arcmend: 2 corrupted entries hold 1000 bytes of their data; ...", or
// empty when no dropped entry holds any.
std::string DroppedDataHint(const TDroppedSummary& Dropped);

// "name\t given back: 1000 bytes in out_partial.zip", with Name as printed;
// for an entry stopped at the bound, its reason after it in parentheses.
std::string GivenBackLine(const std::string& Name, const TDroppedSummary::TGivenBack& Entry,
                          const std::string& Archive);
