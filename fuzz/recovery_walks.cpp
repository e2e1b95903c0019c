// A backup container from outside walked by the file recovery task, read
// from a local file in place of the appliance: the whole container, the tree
// of its first element, the subtree at an offset, and the walk of the
// index-listed offsets from the container's start or entered at them (with
// the container table the index would give). Whatever it holds, the walk
// ends, and nothing is made or changed beside the destination.
//
// Input: a walk byte (taken modulo 5), a big-endian 64-bit offset, then the
// container's bytes.
#include "agent/recover/FbbRecoveryTask.h"
#include "agentbase/agentbus/progress.h"
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "fuzz/scratchtree.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/direlem/reparse.h"
#include "quillet/io/filedisk.h"

#include <fcntl.h>
#include <deque>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string root()
{
    return kpfuzz::scratchroot("recovery_walks");
}

void writefile(const std::string &p, const void *data, size_t n)
{
    int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0) abort();
    if (n > 0 && write(fd, data, n) != (ssize_t)n) abort();
    close(fd);
}

ucontainer::basep reader(const std::string &path)
{
    fileref in(new filedisk(ustring(path.c_str()), true, false));
    return ucontainer::basep(new qmsf_container(in, 2, 2, 1, nullptr, false));
}

// The offsets of the elements that open a file or folder, as the index lists
// them, in container order; at most a few thousand.
std::deque<int64_t> elementoffsets(const std::string &path)
{
    std::deque<int64_t> offsets;
    ucontainer::basep c = reader(path);
    for (int n = 0; n < 4096; n++) {
        udirelemp e;
        fileoffset size = 0;
        if (c->getobj(e, size) != 0 || e.isnull()) break;
        std::shared_ptr<location> loc = e->getdataloc();
        if (e->isDescend() && loc && loc->abs_offset >= 0) offsets.push_back(loc->abs_offset);
    }
    return offsets;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The scratch name is made first, so that it outlives the handler.
    static bool once = [] {
        root();
        // Links come back as links; nothing is followed through them.
        ReparsePoints::SetRestoreOptions(ReparsePoints::mode_linksonly, 0, false, false, false, 0);
        return true;
    }();
    (void)once;
    kpfuzz::input in(data, size);
    const int walk = in.byte() % 5;
    const int64_t offset = (int64_t)(in.u64() & 0x7fffffffffffffffULL);
    const std::string base = root();
    const std::string dest = base + "/dest", outside = base + "/outside", file = base + "/1760000001.ss";
    mkdir(outside.c_str(), 0700);
    writefile(outside + "/keep", "keep", 4);
    const size_t rest = in.left();
    writefile(file, data + (size - rest), rest);

    Quit = 0;
    DataTargetParams target;
    BackupParams backup;
    backup.backupTime = "1760000001";
    backup.containerName = "1760000001.ss";
    backup.assetName = "/";
    RecoverOptions options;
    options.targetPath = ustring(dest.c_str());
    options.publishSteps = false;
    {
        FbbRecoveryTask task(target, backup, options);
        task.current = reader(file);
        if (walk == 0) {
            FbbRecoveryTask::ChunkRange whole;
            whole.targetDir = options.targetPath;
            task.recoverChunk(whole);
        } else if (walk == 1) {
            task.recoverFileEntry(options.targetPath, 0);
        } else if (walk == 2) {
            task.recoverFileEntry(ustring((dest + "/entry").c_str()), offset);
        } else {
            // The container table and listed offsets of a backup's index.
            FbbRecoveryTask::ContainerEntry entry;
            entry.container = task.current;
            entry.hasGeneration = walk == 4 ? 1 : 0;
            entry.name = backup.containerName;
            entry.size = (int64_t)rest;
            task.containerTable[1] = entry;
            task.rootPath = "/";
            std::deque<int64_t> offsets = elementoffsets(file);
            if (walk == 4) offsets.push_front(offset);
            std::vector<ustring> folders;
            task.recoverContainerOffsets(1, offsets, folders);
        }
    }

    std::vector<std::string> top = kpfuzz::namesin(base);
    for (const std::string &n : top)
        kpfuzz::check(n == "dest" || n == "outside" || n == "1760000001.ss",
                      "nothing is made beside the destination");
    kpfuzz::check(kpfuzz::namesin(outside) == std::vector<std::string>{"keep"}, "nothing is made outside");
    struct stat st;
    kpfuzz::check(lstat((outside + "/keep").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 4 &&
                      st.st_nlink == 1 && (st.st_mode & 07777) == 0600,
                  "what lies outside is left alone");
    kpfuzz::removeall(dest);
    kpfuzz::removeall(outside);
    return 0;
}
