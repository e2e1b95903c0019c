// What the dump stream tests share: shell commands, a real dump of an ext2
// image made from a folder, and restore's listing of a dump stream.
//
// dump takes any path below a mounted file system for a sub-tree of it, so an
// image file cannot be named directly. The image is opened on descriptor 3
// and removed; its /proc name then no longer resolves, and dump, called with
// the relative name fd/3 from the shell's /proc folder, opens it as a device
// (no loop device, no mount, no root).
#pragma once

#include <map>
#include <string>

#include "tests/support/textfiles.h"

namespace kptest {

// A shell command's output, ending in "FAILED" when it failed.
inline std::string runcmd(const std::string &cmd)
{
    return command_output("(" + cmd + ") || echo FAILED");
}

inline bool havedumptools()
{
    return runcmd("command -v dump restore mke2fs >/dev/null && echo ok") == "ok\n";
}

// dump -0 of an ext2 image (1024-byte blocks) of folder dir into out; image
// is a scratch name. The command's output on failure, "" on success.
inline std::string realdump(const std::string &dir, const std::string &image, const std::string &out)
{
    std::string made = runcmd("mke2fs -q -F -t ext2 -b 1024 -d " + dir + " " + image + " 4096 2>&1");
    if (made.find("FAILED") != std::string::npos) return made;
    std::string dumped = runcmd("sh -c 'exec 3<" + image + " && rm -f " + image + " && cd /proc/$$ && dump -0 -q -f " +
                                out + " fd/3' 2>&1");
    return dumped.find("FAILED") != std::string::npos ? dumped : std::string();
}

// name -> inode as "restore -t" lists a stream.
inline std::map<std::string, int> restorelisting(const std::string &stream)
{
    std::map<std::string, int> listed;
    std::string listing = runcmd("restore -t -f " + stream + " 2>/dev/null");
    for (size_t p = 0; p < listing.size();) {
        size_t e = listing.find('\n', p);
        std::string line = listing.substr(p, e - p);
        p = e == std::string::npos ? listing.size() : e + 1;
        size_t tab = line.find('\t');
        if (tab != std::string::npos) listed[line.substr(tab + 1)] = atoi(line.c_str());
    }
    return listed;
}

} // namespace kptest
