// The archives of a command line as the runs that repair them: a volume of
// a split archive stands for its whole set, under the set's name, and a set
// that several of its volumes name is repaired once.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> ArchivesOfSets(const std::vector<std::string>& Archives);
