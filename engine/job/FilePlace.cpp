/*
 * Tells a file by the device and inode stat() gives after following links, or one not there yet by
 * its folder's pair and its own name.
 */
#include "job/FilePlace.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/SysUtils.h"

std::optional<TFilePlace> PlaceOf(const std::string& Path, mode_t* Mode) {
    struct stat Info {};
    if (::stat(Path.c_str(), &Info) == 0) {
        if (Mode != nullptr) {
            *Mode = Info.st_mode;
        }
        return TFilePlace{Info.st_dev, Info.st_ino, {}};
    }
    if (errno == ENOENT && ::stat(ExtractFileDir(Path).c_str(), &Info) == 0) {
        if (Mode != nullptr) {
            *Mode = 0;
        }
        return TFilePlace{Info.st_dev, Info.st_ino, ExtractFileName(Path)};
    }
    return std::nullopt;
}
