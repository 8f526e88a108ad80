// Finding a split archive's volumes beside the one named: by the names each
// writer gives them, in the case they have on the disk, the missing ones
// included, and a file that is no volume of a set on its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempDir.h"
#include "job/VolumeSet.h"

namespace {

struct TCase {
    const char* Name;
    std::vector<std::string> Files;  // in the folder, 10 bytes each
    std::string Named;
    std::string SetName;
    std::vector<std::string> Volumes;  // a leading '-': missing
    bool NumberedDisks;
};

const TCase Cases[] = {
    {"Info-ZIP by its last volume",
     {"a.z01", "a.z02", "a.zip"},
     "a.zip",
     "a.zip",
     {"a.z01", "a.z02", "a.zip"},
     true},
    {"Info-ZIP by a middle volume, one missing",
     {"a.z01", "a.z03", "a.zip"},
     "a.z03",
     "a.zip",
     {"a.z01", "-a.z02", "a.z03", "a.zip"},
     true},
    {"capitals, the last missing",
     {"A.Z01", "A.Z02"},
     "A.Z02",
     "A.ZIP",
     {"A.Z01", "A.Z02", "-A.ZIP"},
     true},
    {"a byte split by its second piece",
     {"a.zip.001", "a.zip.002", "a.zip.003"},
     "a.zip.002",
     "a.zip",
     {"a.zip.001", "a.zip.002", "a.zip.003"},
     false},
    {"a byte split by its name, the first piece missing",
     {"b.002", "b.003"},
     "b",
     "b",
     {"-b.001", "b.002", "b.003"},
     false},
    {"an archive on its own", {"a.zip", "a.zip.001"}, "a.zip", "a.zip", {"a.zip"}, false},
    {"a lone first piece", {"c.001"}, "c.001", "c.001", {"c.001"}, false},
    {"another set's name is not this one's",
     {"ab.z01", "a.zip"},
     "a.zip",
     "a.zip",
     {"a.zip"},
     false},
};

TEST(VolumeSet, FindsTheVolumesBesideTheOneNamed) {
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TTempDir Dir;
        for (const std::string& File : Case.Files) {
            TTempDir::WriteFile(Dir / File, "0123456789");
        }
        const TVolumeSet Set = FindVolumeSet(Dir / Case.Named);
        EXPECT_EQ(Set.Name, Dir / Case.SetName);
        EXPECT_EQ(Set.NumberedDisks, Case.NumberedDisks);
        std::vector<std::string> Volumes;
        for (const TVolume& Volume : Set.Volumes) {
            const std::string Name = Volume.Path.substr(Volume.Path.find_last_of('/') + 1);
            Volumes.push_back((Volume.Present ? "" : "-") + Name);
            EXPECT_EQ(Volume.Size, Volume.Present ? 10 : 0);
        }
        EXPECT_EQ(Volumes, Case.Volumes);
    }
}

}  // namespace
