#include "job/VolumeSet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "zip/ZipLayout.h"

namespace {

bool AllDigits(std::string_view Text) {
    return !Text.empty() && std::all_of(Text.begin(), Text.end(), [](char C) {
        return std::isdigit(static_cast<unsigned char>(C)) != 0;
    });
}

bool IsZipExtension(std::string_view Extension) {
    return Extension.size() == 3 && std::tolower(static_cast<unsigned char>(Extension[0])) == 'z' &&
           std::tolower(static_cast<unsigned char>(Extension[1])) == 'i' &&
           std::tolower(static_cast<unsigned char>(Extension[2])) == 'p';
}

std::optional<int64_t> RegularFileSize(const std::string& Path) {
    struct stat Info {};
    if (::stat(Path.c_str(), &Info) != 0 || !S_ISREG(Info.st_mode)) {
        return std::nullopt;
    }
    return Info.st_size;
}

std::string Padded(int Number, size_t Width) {
    std::string Digits = std::to_string(Number);
    if (Digits.size() < Width) {
        Digits.insert(0, Width - Digits.size(), '0');
    }
    return Digits;
}

// The names in a folder, as the disk spells them.
class TFolder {
  public:
    explicit TFolder(const std::string& Prefix) : FPrefix(Prefix) {
        std::error_code Error;
        for (std::filesystem::directory_iterator At(Prefix.empty() ? "." : Prefix, Error), End;
             !Error && At != End; At.increment(Error)) {
            FNames.push_back(At->path().filename().string());
        }
    }
    std::string PathOf(const std::string& Name) const { return FPrefix + Name; }

    // The files named Stem + "." + Letter (z or Z, when Letter is set) and a
    // number of at least MinDigits digits, by that number.
    std::map<int, std::string> Numbered(const std::string& Stem, bool Letter,
                                        size_t MinDigits) const {
        std::map<int, std::string> Found;
        const size_t Head = Stem.size() + 1 + (Letter ? 1 : 0);
        for (const std::string& Name : FNames) {
            if (Name.size() < Head + MinDigits || Name.compare(0, Stem.size(), Stem) != 0 ||
                Name[Stem.size()] != '.' ||
                (Letter && Name[Stem.size() + 1] != 'z' && Name[Stem.size() + 1] != 'Z')) {
                continue;
            }
            const std::string_view Digits = std::string_view(Name).substr(Head);
            // Past six digits no writer numbers its volumes.
            if (AllDigits(Digits) && Digits.size() <= 6 && RegularFileSize(PathOf(Name))) {
                Found.emplace(std::stoi(std::string(Digits)), Name);
            }
        }
        return Found;
    }
    // The file Stem + ".zip" in any case.
    std::optional<std::string> ZipOf(const std::string& Stem) const {
        for (const std::string& Name : FNames) {
            if (Name.size() == Stem.size() + 4 && Name.compare(0, Stem.size(), Stem) == 0 &&
                Name[Stem.size()] == '.' &&
                IsZipExtension(std::string_view(Name).substr(Stem.size() + 1)) &&
                RegularFileSize(PathOf(Name))) {
                return Name;
            }
        }
        return std::nullopt;
    }

  private:
    std::string FPrefix;
    std::vector<std::string> FNames;
};

// The number of the disk that the end record of the file at Path says it
// is, from 0: the last volume's place among the disks.
std::optional<uint32_t> LastDiskNumber(const std::string& Path) {
    using namespace ZipLayout;
    const int Handle = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (Handle < 0) {
        return std::nullopt;
    }
    struct stat Info {};
    std::vector<uint8_t> Tail;
    if (::fstat(Handle, &Info) == 0 && S_ISREG(Info.st_mode)) {
        const int64_t Count = std::min<int64_t>(Info.st_size, EndOfCentralDirLen + 0xFFFF);
        Tail.resize(static_cast<size_t>(Count));
        if (::pread(Handle, Tail.data(), Tail.size(), Info.st_size - Count) != Count) {
            Tail.clear();
        }
    }
    ::close(Handle);
    for (int64_t At = static_cast<int64_t>(Tail.size()) - EndOfCentralDirLen; At >= 0; --At) {
        if (Get32(Tail.data() + At) != EndOfCentralDirSignature) {
            continue;
        }
        const uint16_t Disk = Get16(Tail.data() + At + EndDiskOffset);
        const int64_t Locator = At - Zip64LocatorLen;
        if (Disk == Zip64DiskOverflow && Locator >= 0 &&
            Get32(Tail.data() + Locator) == Zip64EndLocatorSignature) {
            const uint32_t Disks = Get32(Tail.data() + Locator + Zip64LocatorDiskCountOffset);
            return Disks > 0 ? std::optional(Disks - 1) : std::nullopt;
        }
        return Disk;
    }
    return std::nullopt;
}

void AddVolume(TVolumeSet& Set, const std::string& Path) {
    const std::optional<int64_t> Size = RegularFileSize(Path);
    Set.Volumes.push_back({Path, Size.has_value(), Size.value_or(0),
                           Size.has_value() && ::access(Path.c_str(), R_OK) == 0});
}

void MeasureVolumes(TVolumeSet& Set) {
    for (size_t I = 0; I + 1 < Set.Volumes.size(); ++I) {
        if (Set.Volumes[I].Present) {
            Set.VolumeSize = std::max(Set.VolumeSize, Set.Volumes[I].Size);
        }
    }
}

// NAME.z01 ... NAME.zip; none when no NAME.zNN is there.
std::optional<TVolumeSet> SpannedSet(const TFolder& Folder, const std::string& Stem) {
    const std::map<int, std::string> Found = Folder.Numbered(Stem, true, 2);
    if (Found.empty()) {
        return std::nullopt;
    }
    const bool Upper = Found.begin()->second[Stem.size() + 1] == 'Z';
    const std::optional<std::string> Last = Folder.ZipOf(Stem);
    int Disks = Found.rbegin()->first;
    if (Last) {
        // The end record tells of volumes missing after the last one found;
        // a number past a thousand is damage, not a set.
        if (const std::optional<uint32_t> Disk = LastDiskNumber(Folder.PathOf(*Last));
            Disk && *Disk > static_cast<uint32_t>(Disks) && *Disk < 1000) {
            Disks = static_cast<int>(*Disk);
        }
    }
    TVolumeSet Set;
    Set.NumberedDisks = true;
    for (int Number = 1; Number <= Disks; ++Number) {
        const auto At = Found.find(Number);
        AddVolume(Set, Folder.PathOf(At != Found.end()
                                         ? At->second
                                         : Stem + (Upper ? ".Z" : ".z") + Padded(Number, 2)));
    }
    Set.Name = Folder.PathOf(Last.value_or(Stem + (Upper ? ".ZIP" : ".zip")));
    AddVolume(Set, Set.Name);
    MeasureVolumes(Set);
    return Set;
}

// Stem.001, Stem.002, ...; none when fewer than two are there.
std::optional<TVolumeSet> ByteSplitSet(const TFolder& Folder, const std::string& Stem) {
    const std::map<int, std::string> Found = Folder.Numbered(Stem, false, 3);
    if (Found.empty() || Found.rbegin()->first < 2) {
        return std::nullopt;
    }
    const size_t Width = Found.begin()->second.size() - Stem.size() - 1;
    TVolumeSet Set;
    Set.Name = Folder.PathOf(Stem);
    for (int Number = 1; Number <= Found.rbegin()->first; ++Number) {
        const auto At = Found.find(Number);
        AddVolume(Set, Folder.PathOf(At != Found.end() ? At->second
                                                       : Stem + "." + Padded(Number, Width)));
    }
    MeasureVolumes(Set);
    return Set;
}

// Whether NAME.zip may close a set: a first volume beside it, or an end
// record that says it is a later disk than the first. An ordinary archive's
// folder then need not be listed.
// Nothing but a regular file is opened: a FIFO would wait for its writer,
// and its bytes are the run's to read.
bool MayBeLastVolume(const std::string& Stem, const std::string& Path) {
    if (RegularFileSize(Stem + ".z01") || RegularFileSize(Stem + ".Z01")) {
        return true;
    }
    struct stat Info {};
    if (::stat(Path.c_str(), &Info) != 0) {
        return true;  // the last volume itself may be the one missing
    }
    if (!S_ISREG(Info.st_mode)) {
        return false;
    }
    const std::optional<uint32_t> Disk = LastDiskNumber(Path);
    return Disk && *Disk > 0;
}

}  // namespace

TVolumeSet FindVolumeSet(const std::string& Path) {
    const size_t Slash = Path.find_last_of('/');
    const std::string Name = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
    const std::string Prefix = Path.substr(0, Path.size() - Name.size());
    const size_t Dot = Name.find_last_of('.');
    std::optional<TVolumeSet> Set;
    if (!Name.empty() && Name != "." && Name != "..") {
        // Listed only for a name that may be a volume's.
        std::optional<TFolder> Listed;
        const auto Folder = [&]() -> const TFolder& {
            return Listed ? *Listed : Listed.emplace(Prefix);
        };
        const std::string Stem = Dot == std::string::npos ? Name : Name.substr(0, Dot);
        const std::string_view Extension =
            Dot == std::string::npos ? std::string_view() : std::string_view(Name).substr(Dot + 1);
        const bool Exists = RegularFileSize(Path).has_value();
        if (Extension.size() >= 3 && (Extension[0] == 'z' || Extension[0] == 'Z') &&
            AllDigits(Extension.substr(1))) {
            Set = SpannedSet(Folder(), Stem);
        } else if (Extension.size() >= 3 && AllDigits(Extension)) {
            Set = ByteSplitSet(Folder(), Stem);
        } else if (IsZipExtension(Extension) && MayBeLastVolume(Prefix + Stem, Path)) {
            Set = SpannedSet(Folder(), Stem);
        }
        if (!Set && !Exists) {
            Set = ByteSplitSet(Folder(), Name);
        }
    }
    if (Set && Set->Joined()) {
        return *Set;
    }
    TVolumeSet Single;
    Single.Name = Path;
    AddVolume(Single, Path);
    return Single;
}
