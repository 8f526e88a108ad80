// Telling files apart by what they are rather than by how they are named:
// two names are one file when they lead to the same device and inode, and a
// file not there yet is the name it would take in its folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

struct TFilePlace {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    std::string Name;  // empty for a file that is there
    auto operator<=>(const TFilePlace&) const = default;
};

// The place of Path: the file's when it is there (its type in Mode, when
// given), else the place it would be created at, when Path's folder is
// there and only the last component is missing; nothing otherwise.
std::optional<TFilePlace> PlaceOf(const std::string& Path, mode_t* Mode = nullptr);
