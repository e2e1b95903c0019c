// The recovery list of a file-level recovery from a mounted image: the input
// is the list's bytes. Whatever the lines say, every node lies inside the
// image's mount point, a node is a path that exists there, and nothing
// outside is ever named.
#include "agent/recover/bbrestore/BbbFileRecover.h"
#include "fuzz/fuzzinput.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::string mountPoint;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static char dir[] = "/tmp/bbb_recover_list.XXXXXX";
    if (mkdtemp(dir) != nullptr) {
        std::string d = dir;
        mountPoint = d + "/mnt";
        mkdir(mountPoint.c_str(), 0700);
        mkdir((mountPoint + "/docs").c_str(), 0700);
        mkdir((d + "/outside").c_str(), 0700);
        kpfuzz::writefile(mountPoint + "/docs/a.txt", "a");
        kpfuzz::writefile(d + "/outside/secret", "s");
        symlink((d + "/outside").c_str(), (mountPoint + "/docs/out").c_str());
        symlink("a.txt", (mountPoint + "/docs/link").c_str());
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string bytes((const char *)data, size);
    FILE *in = fmemopen(bytes.empty() ? nullptr : bytes.data(), bytes.size(), "r");
    if (in == nullptr) return 0;
    bbb_file_recover_opts opts;
    opts.mountPath = mountPoint;
    opts.ssName = "/data";
    std::vector<bbb_recover_node> nodes = bbb_read_recover_list(in, opts);
    fclose(in);
    char real[PATH_MAX];
    std::string realMount = realpath(mountPoint.c_str(), real) ? real : mountPoint;
    for (const bbb_recover_node &n : nodes) {
        kpfuzz::check(n.source == mountPoint || n.source.rfind(mountPoint + "/", 0) == 0,
                      "inside the mount point");
        kpfuzz::check(n.source.find("/../") == std::string::npos && n.source.find("/./") == std::string::npos,
                      "canonical");
        struct stat st;
        kpfuzz::check(lstat(n.source.c_str(), &st) == 0, "a node exists");
        // Its folder, links followed, is inside the image too.
        std::string parent =
            n.source == mountPoint ? mountPoint : n.source.substr(0, n.source.find_last_of('/'));
        if (realpath(parent.c_str(), real) != nullptr) {
            std::string r = real;
            kpfuzz::check(r == realMount || r.rfind(realMount + "/", 0) == 0, "no link leads out");
        }
    }
    return 0;
}
