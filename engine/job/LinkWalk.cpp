#include "job/LinkWalk.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/SysUtils.h"

namespace {

// The kernel's own limit on the links of one lookup.
constexpr int MaxLinks = 40;

// The rule of fs.protected_symlinks: in a sticky folder that others can
// write to (/tmp), a link is followed only for its owner or when it belongs
// to the folder's owner. Otherwise another user could point a name that a
// run of root is about to write at any file of root's.
void CheckLinkMayBeFollowed(const std::string& Subject, const std::string& Folder,
                            const struct stat& Link) {
    struct stat Info {};
    if (::stat(Folder.c_str(), &Info) != 0) {
        return;  // the open that follows reports it
    }
    const bool Shared = (Info.st_mode & S_ISVTX) != 0 && (Info.st_mode & S_IWOTH) != 0;
    if (Shared && Link.st_uid != ::geteuid() && Link.st_uid != Info.st_uid) {
        const std::string Reason =
            "it is a symbolic link in a sticky folder that others can write to, "
            "owned by neither you nor the folder's owner";
        throw Exception(CannotCreateMessage(Subject, Reason), Subject);
    }
}

std::string ReadLink(const std::string& Subject, const std::string& Link, const struct stat& Info) {
    // Links in /proc say they are empty.
    std::string Target(static_cast<size_t>(Info.st_size > 0 ? Info.st_size : 4096) + 1, '\0');
    const ssize_t Length = ::readlink(Link.c_str(), Target.data(), Target.size());
    if (Length < 0 || static_cast<size_t>(Length) >= Target.size()) {
        throw CannotCreateError(Subject, Length < 0 ? errno : ENAMETOOLONG);
    }
    Target.resize(static_cast<size_t>(Length));
    return Target;
}

// A link of /proc such as /proc/self/fd/1 leads the kernel straight to an
// open file; its text ("pipe:[1234]", a deleted file's old name) is no path
// to walk. It stays in the path, where stat() and open() follow it as the
// kernel does; one whose text names the same file is walked like any other,
// so that a regular file behind it is replaced where it lies.
bool LeadsAsItsTextSays(const std::string& Link, const std::string& Folder,
                        const std::string& Target) {
    struct statfs System {};
    if (::statfs(Folder.c_str(), &System) != 0 || System.f_type != PROC_SUPER_MAGIC) {
        return true;
    }
    const std::string Named = Target.starts_with('/') ? Target : Folder + "/" + Target;
    struct stat Followed {};
    struct stat ByText {};
    return ::stat(Link.c_str(), &Followed) == 0 && ::stat(Named.c_str(), &ByText) == 0 &&
           Followed.st_dev == ByText.st_dev && Followed.st_ino == ByText.st_ino;
}

// Adds Path's components to the ones still to walk, the next one last.
void PushComponents(std::vector<std::string>& Pending, const std::string& Path) {
    size_t End = Path.size();
    while (End > 0) {
        const size_t Slash = Path.rfind('/', End - 1);
        const size_t Start = Slash == std::string::npos ? 0 : Slash + 1;
        if (End > Start && Path.compare(Start, End - Start, ".") != 0) {
            Pending.push_back(Path.substr(Start, End - Start));
        }
        if (Slash == std::string::npos) {
            break;
        }
        End = Slash;
    }
}

}  // namespace

std::string FollowEveryLink(const std::string& Path, const std::string& Subject,
                            bool& ThroughLink) {
    ThroughLink = false;
    std::vector<std::string> Pending;
    PushComponents(Pending, Path);
    // Free of links, so that ".." after it means its parent, as it does for
    // the kernel. "" stands for the root.
    std::string Walked = Path.starts_with('/') ? "" : ".";
    int Links = 0;
    while (!Pending.empty()) {
        const std::string Next = Walked + "/" + Pending.back();
        Pending.pop_back();
        struct stat Info {};
        // A name that is missing or no folder fails the open that follows.
        if (::lstat(Next.c_str(), &Info) != 0 || !S_ISLNK(Info.st_mode)) {
            Walked = Next;
            continue;
        }
        if (++Links > MaxLinks) {
            throw CannotCreateError(Subject, ELOOP);
        }
        const std::string Folder = Walked.empty() ? "/" : Walked;
        CheckLinkMayBeFollowed(Subject, Folder, Info);
        const std::string Target = ReadLink(Subject, Next, Info);
        ThroughLink = true;
        if (!LeadsAsItsTextSays(Next, Folder, Target)) {
            Walked = Next;
            continue;
        }
        if (Target.starts_with('/')) {
            Walked = "";
        }
        PushComponents(Pending, Target);
    }
    if (!ThroughLink) {
        return Path;
    }
    return Walked.empty() ? "/" : Walked;
}
