// The folders a restore reaches and holds: the chain from the top of the
// restore down, each level opened from the one above it without following a
// link a user could have placed, and the folder of the file written last.
#include "agent/recover/RestoreFolders.h"

#include "liblocal/kp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace
{

// Descriptors the folder chain holds at once; deeper folders are let go and
// opened again from their parent when the walk comes back to them.
const size_t maxHeld = 64;
// The sentence that tells why a link stopped the chain; empty when none did.
std::string refusalOf(kp_folder_refusal &why)
{
    if (why.path == nullptr) return std::string();
    // A trusted owner's link in a folder others can write may have been put there by any of them.
    std::string text = "'" + std::string(why.path) + "' is a symbolic link owned by uid " +
                       std::to_string(why.owner) +
                       (why.open_folder ? " in a folder other users can write (owner uid " +
                                              std::to_string(why.folder_owner) + ")"
                                        : std::string()) +
                       ": not followed; the entry is not restored.";
    free(why.path);
    why.path = nullptr;
    return text;
}

} // namespace

std::string trimTrailingSlashes(std::string s)
{
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

void FolderChain::clear()
{
    for (auto &h : held)
        if (h.second >= 0) ::close(h.second);
    held.clear();
    base.clear();
}

void FolderChain::forget(const std::string &path)
{
    const std::string gone = trimTrailingSlashes(path);
    // The top stays: only what lies below it is made anew.
    for (size_t i = 1; i < held.size(); i++) {
        const std::string &h = held[i].first;
        if (h.compare(0, gone.size(), gone) == 0 && (h.size() == gone.size() || h[gone.size()] == '/')) {
            for (size_t j = i; j < held.size(); j++)
                if (held[j].second >= 0) ::close(held[j].second);
            held.resize(i);
            return;
        }
    }
}

int FolderChain::openHeld(size_t i)
{
    size_t j = i;
    while (j > 0 && held[j].second < 0)
        j--;
    // From the nearest folder still held, down again by the same rule as the first time.
    for (j++; j <= i && held[j - 1].second >= 0; j++) {
        const std::string &p = held[j].first;
        kp_folder_refusal why{nullptr, 0, 0, 0};
        held[j].second = kp_folder_step(held[j - 1].second, p.substr(p.rfind('/') + 1).c_str(),
                                        ownLinks ? KP_FOLDER_OWNED_LINKS : 0, p.c_str(), &why);
        if (held[j].second < 0) refusal = refusalOf(why);
    }
    return held[i].second;
}

void FolderChain::letGoOlder()
{
    size_t open = 0;
    for (const auto &h : held)
        if (h.second >= 0) open++;
    // The top and the last ones stay; those between are opened again when the walk comes back.
    for (size_t i = 1; open > maxHeld && i + maxHeld / 2 < held.size(); i++)
        if (held[i].second >= 0) {
            ::close(held[i].second);
            held[i].second = -1;
            open--;
        }
}

int FolderChain::reach(const std::string &destination, const std::string &folder,
                                        bool create, bool rootLinks)
{
    refusal.clear();
    const std::string top = trimTrailingSlashes(destination);
    const std::string want = trimTrailingSlashes(folder);
    auto within = [](const std::string &path, const std::string &above) {
        return path.compare(0, above.size(), above) == 0 &&
               (path.size() == above.size() || above == "/" || path[above.size()] == '/');
    };
    if (top.empty() || !within(want, top)) return -1;
    if (top != base || rootLinks != ownLinks) {
        clear();
        base = top;
        ownLinks = rootLinks;
    }
    while (!held.empty() && !within(want, held.back().first)) {
        if (held.back().second >= 0) ::close(held.back().second);
        held.pop_back();
    }
    if (held.empty()) {
        // The top from "/" (or the current folder), one name at a time: root's links are followed, no other.
        kp_folder_refusal why{nullptr, 0, 0, 0};
        const int fd = kp_folder_open(AT_FDCWD, top.c_str(),
                                      KP_FOLDER_OWNED_LINKS | KP_FOLDER_DOTS | (create ? KP_FOLDER_CREATE : 0), &why);
        if (fd < 0) {
            const int e = errno;
            refusal = refusalOf(why);
            errno = e;
            return -1;
        }
        held.emplace_back(top, fd);
    }
    if (openHeld(held.size() - 1) < 0) return -1;
    letGoOlder();
    size_t at = held.back().first.size();
    while (at < want.size()) {
        if (want[at] == '/') {
            at++;
            continue;
        }
        size_t slash = want.find('/', at);
        if (slash == std::string::npos) slash = want.size();
        const std::string name = want.substr(at, slash - at);
        if (name == "." || name == "..") return errno = EINVAL, -1;
        const int parent = openHeld(held.size() - 1);
        if (parent < 0) return -1;
        struct stat there;
        const bool making = create && track && ::fstatat(parent, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
        kp_folder_refusal why{nullptr, 0, 0, 0};
        const int fd = kp_folder_step(parent, name.c_str(),
                                      (ownLinks ? KP_FOLDER_OWNED_LINKS : 0) | (create ? KP_FOLDER_CREATE : 0),
                                      want.substr(0, slash).c_str(), &why);
        if (fd < 0) {
            const int e = errno;
            refusal = refusalOf(why);
            errno = e;
            return -1;
        }
        held.emplace_back(want.substr(0, slash), fd);
        if (making) made.insert(want.substr(0, slash));
        letGoOlder();
        at = slash;
    }
    return held.back().second;
}

bool CheckedFolder::passesNothing()
{
    if (fd < 0) return false;
    if (passes < 0) {
        // No ACLs on the file system pass nothing on either.
        const bool none = ::fgetxattr(fd, "system.posix_acl_default", nullptr, 0) < 0 &&
                          (errno == ENODATA || errno == EOPNOTSUPP);
        passes = none ? 0 : 1;
    }
    return passes == 0;
}
