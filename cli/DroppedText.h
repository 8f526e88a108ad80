// What the text lines say of the dropped entries' data without --partial:
// one line on standard error telling that it can be given back. (With it and
// -v, one line per entry given back: GivenBackLine, job/Transcript.h.)
#pragma once

#include <string>
#include <vector>

#include "job/DroppedEntries.h"

// "arcmend: 2 corrupted entries hold 1000 bytes of their data; ...", or
// empty when no dropped entry holds any.
std::string DroppedDataHint(const TDroppedSummary& Dropped);
