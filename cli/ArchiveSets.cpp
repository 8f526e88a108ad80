/*
 * Turns the named archives into runs in the order given, with a joined set entered where its first
 * volume appears; other names pass through, repeats included.
 */
#include "ArchiveSets.h"

#include <filesystem>
#include <set>

#include "job/VolumeSet.h"

std::vector<std::string> ArchivesOfSets(const std::vector<std::string>& Archives) {
    std::vector<std::string> Runs;
    std::set<std::filesystem::path> Sets;
    for (const std::string& Archive : Archives) {
        const TVolumeSet Set = Archive == "-" ? TVolumeSet{} : FindVolumeSet(Archive);
        if (!Set.Joined()) {
            Runs.push_back(Archive);
            continue;
        }
        // Different spellings of one path must give one key; a path that cannot be resolved is
        // keyed by its plain name.
        std::error_code Error;
        const std::filesystem::path Place = std::filesystem::weakly_canonical(Set.Name, Error);
        if (Sets.insert(Error ? std::filesystem::path(Set.Name) : Place).second) {
            Runs.push_back(Set.Name);
        }
    }
    return Runs;
}
