// The volumes of a split archive, found beside any one of them by the names
// their writers give them:
// - Info-ZIP, WinZip and WinRAR write NAME.z01, NAME.z02, ... and last
//   NAME.zip, which holds the end records; each volume is a disk of its own,
//   and central headers give a disk number and an offset on that disk.
// - 7-Zip's -v and byte splitters write NAME.zip.001, NAME.zip.002, ... (or
//   NAME.001, ...): one archive cut into pieces, its offsets those of the
//   whole.
// Names keep the case they have on the disk (NAME.Z01 as well as NAME.z01).
// A volume whose number is missing between the first and the last is listed
// as missing; so is the last of Info-ZIP's when NAME.zip is not there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TVolume {
    std::string Path;
    bool Present = false;
    int64_t Size = 0;      // on the disk, when present
    bool Readable = true;  // present and open to this process for reading
};

struct TVolumeSet {
    // The name the set goes by: NAME.zip beside its volumes (for a byte
    // split, the name without the volume number), whether or not a file of
    // that name is there. Outputs are named after it.
    std::string Name;
    // In order, the missing ones included.
    std::vector<TVolume> Volumes;
    // Each volume is a disk of its own (NAME.zNN and NAME.zip).
    bool NumberedDisks = false;
    // The size of each volume but the last, as the largest of those present
    // shows it; 0 when no volume but the last is present.
    int64_t VolumeSize = 0;

    // More than one volume: the set is read as one input.
    bool Joined() const { return Volumes.size() > 1; }
    // Whether volume Index is present but shorter than the others.
    bool Cut(size_t Index) const {
        return Volumes[Index].Present && Index + 1 < Volumes.size() && VolumeSize > 0 &&
               Volumes[Index].Size < VolumeSize;
    }
};

// The set that Path belongs to. A file that is no volume of a set, or the
// only volume found, is a set of one: Path itself.
TVolumeSet FindVolumeSet(const std::string& Path);
