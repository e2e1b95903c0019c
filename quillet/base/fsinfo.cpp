// Classification of mounted file systems for a backup.
#include "quillet/base/fsinfo.h"

#include "liblocal/kp_funcname.h"
#include "liblocal/kp_mount.h"
#include "quillet/base/debug.h"
#include "quillet/base/fileref.h"
#include "quillet/base/memman.h"
#include "quillet/base/mtex.h"
#include "quillet/base/output.h"
#include "quillet/base/upath.h"

#include <errno.h>
#include <mntent.h>
#include <mutex>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace
{

// Types that enter_rules maps to default_backup, or to ignore_others when ignorelocal is set.
const char *const localtypes[] = {"ext2",     "ext3",  "ext4", "btrfs",  "ext",  "minix", "minix2",
                                  "reiserfs", "jfs",   "xfs",  "ufs",    "vmfs", "vxfs",  "vfat",
                                  "vfat32",   "jfs2",  "hfs",  "nssvol", "zfs",  "gfs",   "gfs2",
                                  "ocfs",     "ocfs2", "acfs", "secfs2"};
// Mapped to ignore_network unless the caller includes network file systems. autofs stands here
// too, so automount points follow the same switch.
const char *const networktypes[] = {"nfs", "nfs3", "smb", "smbfs", "cifs", "ncpfs", "autofs"};
// These get an explicit default_ignore rule rather than none at all. do_mount_point tells the two
// apart: tmpfs has a rule and stays ignored even when unknown types are okay.
const char *const pseudotypes[] = {"specfs", "tmpfs",  "lofs",    "tfs",   "procfs", "fdfs", "fifofs",
                                   "namefs", "swapfs", "cachefs", "mntfs", "fd",     "proc", "devpts"};

std::mutex tablelock; // guards the table name and the device cache
ustring *tablename;   // test or caller table in place of the system's
// Device number to type name; made by the first systemtype call and emptied whenever the table is
// changed.
std::map<uint32_t, ustring> *devtypes;

// The object is made on first use and never deleted, so it can still be appended to while other
// statics are being destroyed at exit.
fileref &record()
{
    static fileref *r = new fileref;
    return *r;
}

void announce(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Passes a formatted message to the process's output; without a global output the message is
// dropped.
void announce(int level, const char *fmt, ...)
{
    output *o = output::global();
    if (!o) return;
    va_list ap;
    va_start(ap, fmt);
    o->vmessage(3, level, true, false, fmt, ap);
    va_end(ap);
}

void addrecord(const ustring &line)
{
    record().append_cstr(line.c_str());
}

// A path at or under one of the targets.
bool undertarget(const stringlist *targets, const ustring &path)
{
    if (!targets) return false;
    for (const ustring &t : targets->tovector()) {
        size_t n = strlen(t.c_str());
        // Trailing slashes are cut, but a lone "/" keeps its one character: "/data/" compares as
        // "/data".
        while (n > 1 && t.c_str()[n - 1] == '/')
            n--;
        if (strncmp(path.c_str(), t.c_str(), n) != 0) continue;
        char next = path.c_str()[n];
        // The match must end at a path boundary: target "/data" covers "/data" and "/data/x" but
        // not "/database". For target "/" the character after the prefix is already part of a
        // name, as the 'h' in "/home", so the root needs its own test.
        if (next == 0 || next == '/' || (n == 1 && t.c_str()[0] == '/')) return true;
    }
    return false;
}

FILE *opentable(const char **used)
{
    // Held until the table is open, because setmounttable may replace the name that is being read.
    // A caller must not hold tablelock already: the mutex is not recursive.
    std::lock_guard<std::mutex> g(tablelock);
    if (tablename && !tablename->empty()) {
        *used = "set";
        return setmntent(tablename->c_str(), "r");
    }
    *used = kp_mount_mtab_path();
    return setmntent(*used, "r");
}

} // namespace

file_system_info::file_system_info() : unknownok(false), statusbypath(32, true) {}

file_system_info::~file_system_info() = default;

void *file_system_info::operator new(size_t size)
{
    return memman::getspace(size, "file_system_info");
}
void file_system_info::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "file_system_info");
}
void *file_system_info::operator new[](size_t size)
{
    return memman::getspace_sized(size, "file_system_info[]");
}
// The array forms use the _sized pair, whose release call takes no size, while the single-object
// forms hand the size back. Memory from one pair must be released through the same pair.
void file_system_info::operator delete[](void *p, size_t size)
{
    (void)size;
    memman::freespace_sized(p, "file_system_info[]");
}

// The table is indexed by mount_status, so its order must follow the enum, as must the one in
// statusreason. A new status needs an entry in both and a higher bound in both range checks.
const char *file_system_info::statusname(int status)
{
    static const char *const names[] = {"default_ignore",       "user_requested_ignore", "ignore_network",
                                        "ignore_others",        "unknown_ignore",        "default_backup",
                                        "user_directed_backup", "unknown_okay"};
    return status >= 0 && status <= 7 ? names[status] : "UNKNOWN_STATUS";
}

const char *file_system_info::statusreason(int status)
{
    static const char *const reasons[] = {"File system type ignored by default",
                                          "User requested ignore",
                                          "Network mounted file system ignored",
                                          "File system not selected",
                                          "Unsupported file system type",
                                          "Known file system type",
                                          "User specifically requested fstype traversal",
                                          "Unknown file system types okay"};
    return status >= 0 && status <= 7 ? reasons[status] : "UNKNOWN REASON";
}

void file_system_info::setrule(const ustring &type, mount_status status)
{
    rules.set(type, (int)status);
}

// A missing rule yields 0, the same number as default_ignore. A caller that must tell "ignored by
// rule" from "no rule" passes present; the others pass null.
int file_system_info::rule(const ustring &type, bool *present) const
{
    ustring v;
    bool found = rules.lookup(type, v);
    if (present) *present = found;
    return found && !v.empty() ? atoi(v.c_str()) : 0;
}

// The order of the steps is the precedence, since each setrule replaces the former rule of that
// type. With nfs in both lists, it goes from ignore_network (2) to user_directed_backup (6) and
// ends as user_requested_ignore (1).
bool file_system_info::enter_rules(bool includenetwork, bool ignorelocal, const stringlist &traverse,
                                   const stringlist &ignore)
{
    mount_status local = ignorelocal ? ignore_others : default_backup;
    debug::print("%s dolocal:%s", KP_FUNC, statusname(local));
    for (const char *t : localtypes)
        setrule(t, local);
    for (const char *t : networktypes)
        setrule(t, includenetwork ? default_backup : ignore_network);
    setrule("coda", default_backup);
    for (const char *t : pseudotypes)
        setrule(t, default_ignore);
    for (const ustring &t : traverse.tovector()) {
        announce(3, "Adding \"%s\" to filesystems to explicitly traverse.", t.c_str());
        setrule(t, user_directed_backup);
    }
    // Joined only for the debug line: ext4 and xfs become "ext4,xfs".
    ustring joined;
    for (const ustring &t : ignore.tovector())
        joined = joined.empty() ? t : ustring::sprintf("%s,%s", joined.c_str(), t.c_str());
    debug::print("%s fs_ignore:%s", KP_FUNC, joined.c_str());
    for (const ustring &t : ignore.tovector()) {
        announce(3, "Adding \"%s\" to filesystems to explicitly ignore.", t.c_str());
        setrule(t, user_requested_ignore);
    }
    return true;
}

void file_system_info::setmounttable(const ustring &path)
{
    std::lock_guard<std::mutex> g(tablelock);
    if (!tablename) tablename = new ustring;
    *tablename = path;
    // Types cached from the former table would otherwise keep answering systemtype.
    if (devtypes) devtypes->clear();
}

// Entries are appended to out, which is not cleared first; when the table cannot be opened out is
// left as it was.
bool file_system_info::readmounts(std::vector<mountentry> &out)
{
    const char *used;
    FILE *f = opentable(&used);
    if (!f) return false;
    struct mntent ent;
    char line[4096];
    // The strings of ent point into line, which the next call overwrites.
    while (getmntent_r(f, &ent, line, sizeof line))
        out.push_back({ent.mnt_dir, ent.mnt_type, ent.mnt_opts, ent.mnt_fsname});
    endmntent(f);
    return true;
}

// Works in two locked sections with the reading between them unlocked. readmounts reaches
// opentable, which takes tablelock itself, so holding it across the call would deadlock.
ustring file_system_info::systemtype(uint32_t dev)
{
    {
        std::lock_guard<std::mutex> g(tablelock);
        if (!devtypes) devtypes = new std::map<uint32_t, ustring>;
        auto it = devtypes->find(dev);
        if (it != devtypes->end()) return it->second;
    }
    // A device not known yet: a file system mounted since the last read.
    std::vector<mountentry> mounts;
    readmounts(mounts);
    std::map<uint32_t, ustring> found;
    for (const mountentry &m : mounts) {
        struct stat st;
        // Later entries mount over earlier ones on the same device number.
        if (stat(m.path.c_str(), &st) == 0) found[(uint32_t)st.st_dev] = m.type;
    }
    std::lock_guard<std::mutex> g(tablelock);
    // Merged into the cache rather than put in its place, as another thread may have added devices
    // meanwhile. devtypes cannot be null here: the first section made it and nothing deletes it.
    for (auto &p : found)
        (*devtypes)[p.first] = p.second;
    auto it = devtypes->find(dev);
    // An unknown device is not cached as such, so each later question about it reads the table
    // again.
    return it != devtypes->end() ? it->second : ustring();
}

// Only exact names match; an empty or unlisted type answers false.
bool file_system_info::hostclock(const ustring &type)
{
    static const char *const types[] = {"ext2", "ext3", "ext4",     "btrfs", "xfs",
                                        "jfs",  "zfs",  "reiserfs", "f2fs",  "tmpfs"};
    for (const char *t : types)
        if (type == ustring(t)) return true;
    return false;
}

fileref file_system_info::mountrecord()
{
    return record();
}

std::map<ustring, bool> &file_system_info::avoidmounts()
{
    static std::map<ustring, bool> *avoid = new std::map<ustring, bool>;
    return *avoid;
}

// Each entry is first judged by its type's rule alone, and only a mount point that passes is
// touched with stat and statvfs. That order matters: stat on a network mount whose server is gone
// can block. totalfiles and totalbytes are added to, not reset, so the caller sets their starting
// values.
void file_system_info::load_system_mount_descriptions(bool force, bool unknownokay, int32_t &totalfiles,
                                                      double &totalbytes, const stringlist *targets)
{
    unknownok = unknownokay;
    record().create_filelist(0);
    const char *used;
    FILE *table = opentable(&used);
    if (table) announce(2, "Loading local filesystem information");
    // With no table the totals stay as they are and the record still gets its closing empty line.
    if (!table) {
        announce(3, "Done checking mount points");
        addrecord("\n");
        return;
    }
    struct mntent ent;
    char line[4096];
    while (getmntent_r(table, &ent, line, sizeof line)) {
        ustring path(ent.mnt_dir), type(ent.mnt_type), options(ent.mnt_opts), device(ent.mnt_fsname);
        int status = rule(type, nullptr);
        announce(3, "Checking mount point \"%s\", type:%s, status:%s", path.c_str(), type.c_str(),
                 statusreason(status));
        debug::print("Mount point \"%s\", type:\"%s\", status:\"%s\"", path.c_str(), type.c_str(),
                     statusreason(status));
        // The enum is ordered so that the values above 4 (default_backup, user_directed_backup,
        // unknown_okay) are the ones to go into.
        bool domount = status > 4;
        bool istarget = undertarget(targets, path);
        debug::print("%s %s force:%d istarget:%d do_mount:%d "
                     "IS_RDONLY:%s ",
                     KP_FUNC, path.c_str(), (int)force, (int)istarget, (int)domount, "0");
        // force only brings a mount point under examination; it does not change its status. A
        // forced nfs mount under ignore_network is examined and its type recorded, but it stays at
        // 2 and adds nothing to the totals.
        if (force || istarget || domount) {
            debug::print("calling stat on mount point %s", path.c_str());
            struct stat st;
            if (stat(path.c_str(), &st) != 0) {
                // Saved at once, since the message calls below may change errno.
                int err = errno;
                announce(3, "Could not stat mountpoint %s (errno=%d)", path.c_str(), err);
                debug::print("mountpoint stat \"%s\" failed (errno=%d)", path.c_str(), err);
                addrecord(ustring::sprintf("mount: status=\"failed_stat\" path=\"%s\" errno=%d\n",
                                           path.c_str(), err));
                // Nothing is stored for the device or the path, nor does the path go on the avoid
                // list.
                continue;
            }
            debug::print("calling statvfs on mount point %s", path.c_str());
            struct statvfs vfs;
            if (statvfs(path.c_str(), &vfs) != 0) {
                // Examined but without statistics: recorded like a failed
                // examination, so the totals never take made-up numbers.
                int err = errno;
                announce(3, "Could not statvfs mountpoint %s (errno=%d)", path.c_str(), err);
                addrecord(ustring::sprintf("mount: status=\"failed_statvfs\" path=\"%s\" errno=%d\n",
                                           path.c_str(), err));
                continue;
            }
            // The device number is keyed as signed decimal text, for example 2049 as "2049".
            // getfstype and has_mandatory_locking build their key through the same int cast, and
            // the forms must stay alike or lookups miss.
            int dev = (int)st.st_dev;
            announce(3, "Mount point \"%s\", type=%s, dev=%d", path.c_str(), type.c_str(), dev);
            typesbydev.set(ustring::sprintf("%d", dev), type);
            announce(3, "Mount point \"%s\", mount options: %s, dev=%d", path.c_str(), options.c_str(), dev);
            optionsbydev.set(ustring::sprintf("%d", dev), options);
            // Being under a target outranks every rule: a type the user asked to ignore (1) still
            // becomes user_directed_backup (6) here.
            int final = istarget ? (int)user_directed_backup : rule(type, nullptr);
            if (final == default_backup || final == user_directed_backup) {
                // Used amounts are total less free. With 1000 blocks, 400 of them free, and a
                // fragment size of 4096, 600 * 4096 = 2457600 bytes are added.
                totalfiles += (int32_t)(vfs.f_files - vfs.f_ffree);
                totalbytes += (double)vfs.f_frsize * (double)(vfs.f_blocks - vfs.f_bfree);
            }
            addrecord(ustring::sprintf("mount: status=\"%s\" path=\"%s\" hdev=\"%s\" kind=\"%s\" blksize=%ld "
                                       "freeblks=%ld maxblks=%ld freefiles=%ld maxfiles=%ld dev=%d\n",
                                       statusname(final), path.c_str(), device.c_str(), type.c_str(),
                                       (long)vfs.f_frsize, (long)vfs.f_bfree, (long)vfs.f_blocks,
                                       (long)vfs.f_ffree, (long)vfs.f_files, dev));
            debug::print("%s result %s:%s", KP_FUNC, path.c_str(), statusname(final));
            // Keeps the target's override for do_mount_point, which could not recover it from the
            // type's rule.
            statusbypath.set(csustring(path), (mount_status) final);
        } else {
            announce(3, "Adding %s to the avoid mount list", path.c_str());
            debug::print("adding \"%s\" to the nfs avoid list", path.c_str());
            avoidmounts()[path] = true;
            addrecord(ustring::sprintf(
                "mount: status=\"avoid_mount\" path=\"%s\" force=%d istarget=%d do_mount=%d\n", path.c_str(),
                (int)force, (int)istarget, (int)domount));
        }
    }
    announce(3, "Done checking mount points");
    endmntent(table);
    addrecord("\n");
}

bool file_system_info::do_mount_point(uint32_t dev, const upath &where, ustring &type, ustring &reason)
{
    // This switch bit lets every mount point in; type and reason are then left unset and no
    // decision is recorded.
    if (debug::internalswitch(15) & 65536) return true;
    ustring path = where.unix_image();
    type = getfstype(dev);
    if (type.empty()) {
        debug::print("%s(%s) = no fstype", KP_FUNC, path.c_str());
        reason = "Not listed in mount table";
        // A device without a recorded type is refused unless this other switch bit is set; either
        // way no mount_decision line is written.
        return (debug::internalswitch(15) & 131072) != 0;
    }
    debug::print("%s checking %s", KP_FUNC, path.c_str());
    mount_status recorded;
    int status;
    // The status from the load wins, as it includes the target override. Paths the load did not
    // examine fall back to the rule of their type.
    if (statusbypath.lookup(csustring(path), recorded)) {
        status = recorded;
        debug::print("%s todokind:%d", KP_FUNC, status);
    } else {
        status = rule(type, nullptr);
    }
    bool present = false;
    rule(type, &present);
    // Status 0 without a rule means an unknown type, and only here does unknownok count: the
    // status becomes 7 (go in) or 4 (stay out). A type with a default_ignore rule keeps 0.
    if (status == default_ignore && !present) status = unknownok ? unknown_okay : unknown_ignore;
    reason = statusreason(status);
    // The record gets the short status name, while the caller's reason gets the sentence.
    record_mount_decision(path, type, statusname(status));
    return status > 4;
}

void file_system_info::record_mount_decision(const ustring &path, const ustring &type, const ustring &reason)
{
    ustring line = ustring::sprintf("mount_decision: reason=\"%s\" fstype=\"%s\" path=\"%s\"\n",
                                    reason.c_str(), type.c_str(), path.c_str());
    addrecord(line);
    debug::print("%s %s", KP_FUNC, line.c_str());
}

ustring file_system_info::getfstype(uint32_t dev) const
{
    return typesbydev.get(ustring::sprintf("%d", (int)dev));
}

// Answers from what the load recorded, not from the present mount table, so a path on a device
// mounted since then gives an empty type.
ustring file_system_info::getfstype(const ustring &path) const
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return ustring();
    return getfstype((uint32_t)st.st_dev);
}

// Walks the comma-separated options one by one. For "rw,nomand,mand" the lengths are 2, 6 and 4,
// and only the last one matches. An empty option string skips the loop and answers false.
bool file_system_info::has_mandatory_locking(uint32_t dev) const
{
    ustring opts = optionsbydev.get(ustring::sprintf("%d", (int)dev));
    // Whole options only: "nomand" says the opposite.
    for (const char *at = opts.c_str(); *at != 0;) {
        const char *end = strchr(at, ',');
        size_t n = end != nullptr ? (size_t)(end - at) : strlen(at);
        if (n == 4 && strncmp(at, "mand", 4) == 0) return true;
        if (end == nullptr) break;
        at = end + 1;
    }
    return false;
}

int64_t file_system_info::gettotalbytes(const ustring &path)
{
    struct statvfs vfs;
    int ret = statvfs(path.c_str(), &vfs);
    debug::print("%s(%s) ret=%d error=%s", KP_FUNC, path.c_str(), ret, ret ? ustrerror(errno).c_str() : "");
    if (ret != 0) return -1;
    debug::print("%s(%s) ret:%d blocks:%ld bsize:%d", KP_FUNC, path.c_str(), ret, (long)vfs.f_blocks,
                 (int)vfs.f_frsize);
    // statvfs counts f_blocks in units of f_frsize, not f_bsize. Widening both factors first keeps
    // the product in 64 bits.
    return (int64_t)vfs.f_blocks * (int64_t)vfs.f_frsize;
}

int64_t file_system_info::getfreebytes(const ustring &path)
{
    struct statvfs vfs;
    int ret = statvfs(path.c_str(), &vfs);
    if (ret != 0) {
        int err = errno;
        debug::print("%s(%s) ret:%d errno:%d (%s)", KP_FUNC, path.c_str(), ret, err, ustrerror(err).c_str());
        return -1;
    }
    debug::print("%s(%s) ret:%d bfree:%ld bsize:%d", KP_FUNC, path.c_str(), ret, (long)vfs.f_bfree,
                 (int)vfs.f_frsize);
    // f_bfree includes blocks reserved for privileged processes, so an ordinary process may be
    // able to write less than this.
    return (int64_t)vfs.f_bfree * (int64_t)vfs.f_frsize;
}
