/*
 * Builds the texts and exceptions for file failures, makes nameless temporary files and takes
 * paths apart. The error builders receive the errno value as an argument, so callers capture it
 * before another call can change it. Path functions work on the text alone and never consult the
 * disk.
 */
#include "platform/SysUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string Hex32(uint32_t Value) {
    // Eight digits and the terminating zero; 0xAB gives "000000ab".
    char Text[9];
    std::snprintf(Text, sizeof Text, "%08x", Value);
    return Text;
}

std::string TemporaryFolder() {
    const char* Folder = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return Folder != nullptr && *Folder != '\0' ? Folder : "/var/tmp";
}

int CreateUnlinkedFile(const std::string& Folder, const std::string& Stem) {
    int Handle = ::open(Folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    // Only a file system or kernel without O_TMPFILE leads to the named fallback; other failures
    // return -1 with errno for the caller.
    if (Handle >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) {
        return Handle;
    }
    std::string Template = Folder + "/." + Stem + ".XXXXXX";
    // mkostemp writes the chosen name over the X's, so the unlink below removes the file actually
    // created. Its bytes last until the descriptor is closed.
    Handle = ::mkostemp(Template.data(), O_CLOEXEC);
    if (Handle >= 0) {
        ::unlink(Template.c_str());
    }
    return Handle;
}

std::string SystemReason(int ErrorNumber) {
    return std::strerror(ErrorNumber);
}

std::string CannotOpenMessage(const std::string& FileName, const std::string& Reason) {
    return "Cannot open file " + FileName + ": " + Reason;
}

std::string CannotCreateMessage(const std::string& FileName, const std::string& Reason) {
    return "Cannot create file " + FileName + ": " + Reason;
}

Exception CannotOpenError(const std::string& FileName, int ErrorNumber) {
    return {CannotOpenMessage(FileName, SystemReason(ErrorNumber)), FileName, ErrorNumber};
}

Exception CannotCreateError(const std::string& FileName, int ErrorNumber) {
    return {CannotCreateMessage(FileName, SystemReason(ErrorNumber)), FileName, ErrorNumber};
}

Exception CannotReadError(const std::string& FileName, int ErrorNumber) {
    return {"Cannot read file " + FileName + ": " + SystemReason(ErrorNumber), FileName,
            ErrorNumber};
}

Exception CannotWriteError(const std::string& FileName, int ErrorNumber) {
    return {"Cannot write to file " + FileName + ": " + SystemReason(ErrorNumber), FileName,
            ErrorNumber};
}

std::string DisplayMessage(const std::string& Message) {
    // Letters and digits sort after the full stop, so they gain one, while a message ending in "."
    // or ")" stays as it is. The unsigned cast makes bytes of non-ASCII characters count as large
    // too.
    if (!Message.empty() && static_cast<unsigned char>(Message.back()) > '.') {
        return Message + ".";
    }
    return Message;
}

namespace {

// Where the last path component begins.
size_t NameStart(const std::string& FileName) {
    const size_t Slash = FileName.find_last_of('/');
    return Slash == std::string::npos ? 0 : Slash + 1;
}

}  // namespace

std::string ExtractFileName(const std::string& FileName) {
    return FileName.substr(NameStart(FileName));
}

std::string ExtractFileDir(const std::string& FileName) {
    const size_t Start = NameStart(FileName);
    if (Start == 0) {
        return ".";
    }
    // The root keeps its slash: "/a.zip" gives "/", while "x/y/a.zip" gives "x/y".
    return Start == 1 ? "/" : FileName.substr(0, Start - 1);
}

std::string ChangeFileExt(const std::string& FileName, const std::string& Extension) {
    // Only a dot in the last path component starts an extension.
    const size_t Dot = FileName.find_last_of('.');
    // In "my.dir/file" the dot at 2 lies before the name at 7, so the extension is appended.
    // "a.tar.gz" with ".zip" becomes "a.tar.zip".
    if (Dot != std::string::npos && Dot >= NameStart(FileName)) {
        return FileName.substr(0, Dot) + Extension;
    }
    return FileName + Extension;
}
