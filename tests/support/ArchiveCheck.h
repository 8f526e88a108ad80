// Checks that a repaired archive is self-consistent: its end record (and the
// ZIP64 end record and locator when it has them), its central directory and
// its local parts agree on counts, offsets, sizes, names and descriptors,
// with no byte before, between or after them. Used by the fuzzer and the
// tests; it reads nothing outside the bytes it is given.
#pragma once

#include <string>
#include <vector>

namespace ZipTest {

// An empty string when Archive holds exactly the entries named in KeptNames,
// in that order, laid out as the repair writes them; otherwise the first
// disagreement found.
std::string CheckRepairedArchive(const std::string& Archive,
                                 const std::vector<std::string>& KeptNames);

}  // namespace ZipTest
