// Reparse records and the link restore: a packed element record as a backup
// holds it, read below a restore destination, then handed to the restore
// base that recreates its link, redirects a file link's contents to the
// target and creates a directory link's missing target. The first byte picks
// the restore mode. Everything happens in a scratch folder this target makes:
// a destination "dest" (holding "links") and a neighbour "outside" holding
// one file. Whatever the record says, nothing may appear or change outside
// the destination, and contents may only be sent to a path inside it.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/reparse.h"
#include "quillet/restore/restbase.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string &scratch()
{
    static std::string dir;
    return dir;
}

std::string dest()
{
    return scratch() + "/dest";
}

std::vector<std::string> names(const std::string &dir)
{
    std::vector<std::string> r;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return r;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) r.push_back(e->d_name);
    closedir(d);
    return r;
}

int removeone(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// Removes the destination's contents, never following a link.
void cleardest()
{
    for (const std::string &n : names(dest())) {
        std::string p = dest() + "/" + n;
        nftw(p.c_str(), removeone, 16, FTW_DEPTH | FTW_PHYS);
    }
}

void removescratch()
{
    nftw(scratch().c_str(), removeone, 16, FTW_DEPTH | FTW_PHYS);
}

void makescratch()
{
    const char *t = getenv("TMPDIR");
    std::string templ = std::string(t && *t ? t : "/tmp") + "/reparse_restore.XXXXXX";
    kpfuzz::check(mkdtemp(&templ[0]) != nullptr, "a scratch folder can be made");
    scratch() = templ;
    kpfuzz::check(mkdir(dest().c_str(), 0755) == 0, "the destination can be made");
    kpfuzz::check(mkdir((scratch() + "/outside").c_str(), 0755) == 0, "the neighbour can be made");
    int fd = open((scratch() + "/outside/secret").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    kpfuzz::check(fd >= 0 && write(fd, "keep", 4) == 4, "the neighbour's file can be written");
    close(fd);
    atexit(removescratch);
}

// The neighbour holds its one file, unchanged, and the scratch folder nothing new.
void checkoutside()
{
    std::vector<std::string> top = names(scratch());
    kpfuzz::check(top.size() == 2, "nothing appears beside the destination");
    std::vector<std::string> out = names(scratch() + "/outside");
    kpfuzz::check(out.size() == 1 && out[0] == "secret", "nothing appears in the neighbour");
    struct stat st;
    std::string secret = scratch() + "/outside/secret";
    kpfuzz::check(lstat(secret.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 4,
                  "the neighbour's file stays as it was");
}

// Where contents are restored: the path itself, or through the directory
// link just made there, that link's target.
bool inside(const restbase &base, const upath &path)
{
    if (base.safelyinside(path)) return true;
    char target[4096];
    ssize_t n = readlink(path.unix_image().c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return base.safelyinside(restbase::absolutetarget(path, upath(ustring(target))));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    if (scratch().empty()) makescratch();
    ReparsePoints::SetRestoreOptions(data[0] % 3, 0, false, false, false, 0);
    fileref in;
    in.create_filemem_copy(data + 1, (uint32_t)(size - 1));
    kpfuzz::check(mkdir((dest() + "/links").c_str(), 0755) == 0, "the links folder can be made");
    DIRELEMp e(new DIRELEM());
    uint64_t pos = 0;
    if (e->initialize(in, pos, upath(ustring((dest() + "/links").c_str())), true)) {
        restbase base{upath(ustring(dest().c_str()))};
        // The name came from backup data: the restore places it below the
        // destination first, as a restore module does.
        std::vector<ustring> place = {ustring("links"), e->getname()};
        if (base.placebelow(*e, place)) {
            // The link alone, as the recover program makes one the backup holds without its target.
            const DIRELEM alone(*e);
            base.restorelink(alone);
            kpfuzz::check(alone.getpath().unix_image() == e->getpath().unix_image(),
                          "the link alone stays put");
            // The full step starts from the same empty name.
            ::unlink(e->getpath().unix_image().c_str());
            if (base.HandleReparsePoint(*e))
                kpfuzz::check(inside(base, e->getpath()),
                              "contents go only to a path inside the destination");
        }
    }
    checkoutside();
    cleardest();
    return 0;
}
