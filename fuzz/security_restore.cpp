// The security object a restore applies: extended attributes and ACLs as a
// backup stores them with an element. The first byte picks where the object
// comes from (the bytes as they are, or the security part of a packed element
// record) and whether it goes on a file or a folder. The object is read as
// the restore reads it (names, values, the mode its access ACL gives) and
// then applied, through a descriptor and by path, to a scratch file or folder
// this target makes in a scratch folder of its own; nothing else is touched.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/direlem/direlem.h"
#include "quillet/io/linuxsecurity.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A scratch folder below TMPDIR, made once and removed at exit.
std::string &scratch()
{
    static std::string dir;
    if (dir.empty()) {
        const char *t = getenv("TMPDIR");
        std::string templ = std::string(t && *t ? t : "/tmp") + "/security_restore.XXXXXX";
        kpfuzz::check(mkdtemp(&templ[0]) != nullptr, "a scratch folder can be made");
        dir = templ;
        atexit([] { rmdir(scratch().c_str()); });
    }
    return dir;
}

// The names in the scratch folder.
int entries()
{
    DIR *d = opendir(scratch().c_str());
    kpfuzz::check(d != nullptr, "the scratch folder stays");
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) n++;
    closedir(d);
    return n;
}

void read(const fileref &object)
{
    fileref names;
    if (linuxsecurity::listxattr(object, names)) {
        ustring all;
        names.getdata(all);
        const char *p = all.c_str();
        const char *end = p + all.length();
        while (p < end) {
            ustring name(p);
            fileref value;
            if (!name.empty()) (void)linuxsecurity::getxattr(object, name, value);
            p += strlen(p) + 1;
        }
    }
    uint32_t mode = linuxsecurity::restoremode(object, 0100640);
    kpfuzz::check((mode & ~0777u) == 0100000, "an ACL changes only the permission bits");
    seclist list(object);
    ustring name;
    fileref value;
    uint32_t magic = 0;
    uint32_t last = 0;
    for (int i = 0; i < 100000 && list.next(name, value, magic); i++) {
        kpfuzz::check(list.getposition() > last && list.getposition() <= object.size(),
                      "an entry moves inside the object");
        last = list.getposition();
    }
}

void apply(const fileref &object, bool folder)
{
    std::string target = scratch() + "/entry";
    if (folder) {
        kpfuzz::check(mkdir(target.c_str(), 0700) == 0, "a scratch folder entry can be made");
    } else {
        int fd = open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        kpfuzz::check(fd >= 0, "a scratch file can be made");
        close(fd);
    }
    int fd = open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    kpfuzz::check(fd >= 0, "the scratch entry opens");
    (void)linuxsecurity::reset_fd(fd, object);
    close(fd);
    int path = open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    kpfuzz::check(path >= 0, "the scratch entry opens by path");
    (void)linuxsecurity::reset_fd(path, object);
    close(path);
    (void)linuxsecurity::reset(ustring(target.c_str()), folder, object);
    struct stat st;
    kpfuzz::check(lstat(target.c_str(), &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)),
                  "the entry keeps its kind");
    kpfuzz::check(entries() == 1, "nothing is made beside the entry");
    kpfuzz::check((folder ? rmdir(target.c_str()) : unlink(target.c_str())) == 0, "the entry goes again");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    fileref in;
    in.create_filemem_copy(data + 1, (uint32_t)(size - 1));
    fileref object;
    if (pick & 1) {
        // The element record the backup stores, read below a restore folder.
        DIRELEMp e(new DIRELEM());
        uint64_t pos = 0;
        if (!e->initialize(in, pos, upath(ustring("/restore/dir")), true)) return 0;
        if (!e->getsecurity(object) || object.isnull()) return 0;
    } else {
        object = in;
    }
    read(object);
    if (linuxsecurity::issecurityobject(object)) apply(object, (pick & 2) != 0);
    return 0;
}
