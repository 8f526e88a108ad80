// The lookup of a path that the kernel does, done by hand one component at a
// time, so that every symbolic link along the path, not only the last one,
// can be held to the rule of fs.protected_symlinks before anything is
// written through it.
#pragma once

#include <string>

// Where Path leads: Path with every symbolic link along it replaced by what
// it names, in the order the kernel follows them. ThroughLink tells whether
// there was one; without one, Path comes back unchanged. A link that the
// rule refuses (in a sticky folder that others can write to, owned by
// neither this user nor the folder's owner) raises "Cannot create file
// Subject: reason", whether or not the system enforces the rule, as do more
// links than one lookup may follow and a link that cannot be read.
std::string FollowEveryLink(const std::string& Path, const std::string& Subject, bool& ThroughLink);
