// fbbdemo: a file-based backup of one folder onto the local-folder appliance
// stand-in through the engine's own run (client, run entry, run start, root
// and directory cycles), and the backup read back by the engine's container
// reader.
//
//   fbbdemo backup <folder> <appliance> [--incremental] [--container-gb N] [--temp <folder>]
//   fbbdemo backups <appliance> [<where>]
//   fbbdemo list <appliance> [--backup <id>] [<where>]
//   fbbdemo verify <folder> <appliance> [--backup <id>] [<where>]
//   fbbdemo restore <appliance> <new or empty folder> [--backup <id>] [--into-existing] [--skip-damaged]
//           [<where>]
//   <where>: [--catalogue <file>] [--unit <name>] [--client <folder>]
//
// backup checks its arguments before it creates anything, refuses a second
// run on the same folder while one runs (naming it), runs the engine and
// exits with its exit code, printing the engine's own counts of the files it
// read, took from the previous backup and could not back up. backups lists
// every backup the appliance holds with its level, start, size and whether it
// is complete (or why not). list prints every object of the newest intact
// backup, or the one --backup names (its containers in order), with the SHA-1
// of a file's data and a link's target; names that would make a line
// ambiguous are quoted. verify compares that backup with the folder (kinds,
// file bytes, link targets, device numbers, modes, owners, modification
// times, ACLs and extended attributes; links are never followed), naming each
// difference by kind, and exits with 1 on any. Without --backup both name
// each newer backup found damaged on standard error and then exit with 1;
// with none intact they exit 2. --temp puts the agent's temporary
// folder, with its cache of the newest metadata file, outside the appliance folder (by default it is
// <appliance>/.agent/tmp). <where> names the catalogue file, storage unit and client folder to read
// when the backups lie elsewhere than fbbdemo backup puts them (another backup program's); each one
// named must be there. restore brings a complete backup back into a folder (demo/fbbdemo_restore.h). Any
// other failure is a message and exit code 2.
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/backuprun/EngineHooks.h"
#include "bxr/lib/storage/libzqp.h"
#include "demo/fbbdemo_read.h"
#include "demo/fbbdemo_restore.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_rapcrypt.h"
#include "quillet/base/debug.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/ustringlist.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/io/linuxsecurity.h"
#include "quillet/options/uapp.h"
#include "quillet/run/client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace fbbdemo;

namespace
{

const int exit_differs = 1;
const int exit_failed = 2;
// The hidden metadata directory a partial or target-driven run may add at the
// top of a backup (a normal run writes none); it is not part of the folder.
const char *const hiddendir = ".system_info";
// The largest container size the engine's option takes, in GB.
const long maxcontainergb = 1 << 20;

// A failure the demo reports in one line and ends with exit code 2.
struct refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The length of the well-formed UTF-8 sequence at s[i] (shortest form, no
// surrogates, at most U+10FFFF), or 0 when the bytes there are not one.
size_t utf8length(const std::string &s, size_t i)
{
    unsigned char c = (unsigned char)s[i];
    if (c < 0x80) return 1;
    size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++)
        if (((unsigned char)s[i + k] & 0xc0) != 0x80) return 0;
    unsigned char d = (unsigned char)s[i + 1];
    if ((c == 0xe0 && d < 0xa0) || (c == 0xed && d > 0x9f) || (c == 0xf0 && d < 0x90) ||
        (c == 0xf4 && d > 0x8f))
        return 0;
    return n;
}

// A name as printed: as it is, unless a byte in it could make the line
// ambiguous or unreadable (control bytes, a backslash or a double quote
// anywhere, the link arrow, bytes that are not UTF-8); then in double quotes
// with C escapes, every byte outside UTF-8 as an octal escape.
std::string shown(const std::string &name)
{
    bool plain = name.find(" -> ") == std::string::npos && !name.empty();
    for (size_t i = 0; plain && i < name.size();) {
        unsigned char c = (unsigned char)name[i];
        size_t n = utf8length(name, i);
        if (n == 0 || c < 0x20 || c == 0x7f || c == '\\' || c == '"') plain = false;
        i += n == 0 ? 1 : n;
    }
    if (plain) return name;
    std::string out = "\"";
    for (size_t i = 0; i < name.size();) {
        unsigned char c = (unsigned char)name[i];
        size_t n = utf8length(name, i);
        if (n > 1 || (n == 1 && c >= 0x20 && c != 0x7f && c != '\\' && c != '"')) {
            out.append(name, i, n);
            i += n;
            continue;
        }
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\' || c == '"')
            out += std::string("\\") + (char)c;
        else {
            char b[8];
            snprintf(b, sizeof b, "\\%03o", c);
            out += b;
        }
        i++;
    }
    return out + "\"";
}

// The listing's letter for the kind of an entry.
char kindletter(const object &o)
{
    if (o.isdir) return 'd';
    if (o.islink) return 'l';
    switch (o.mode & S_IFMT) {
    case S_IFIFO:
        return 'p';
    case S_IFCHR:
        return 'c';
    case S_IFBLK:
        return 'b';
    case S_IFSOCK:
        return 's';
    default:
        return 'f';
    }
}

// A backup found damaged no longer vouches for what it holds: its checked
// record (beside its metadata file, with the stand-in's side file of it) is
// removed, so that the next incremental reads back what it copies from it
// and meets the damage instead of copying it forward.
void withdraw_checked(const place &at, const std::string &id)
{
    const std::string name = id + ".checked";
    for (const fs::path &root :
         {fs::path(at.appliance) / at.unit / at.client / "meta_rec",
          fs::path(at.appliance) / ".zqpstub/meta" / at.unit / at.client / "meta_rec"}) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code fe;
            if (it->path().filename() == name && !it->is_symlink(fe) && it->is_regular_file(fe))
                fs::remove(it->path(), fe);
        }
    }
}

// Reads backup id as readbackup does; one found damaged is withdrawn first.
void readchecked(const place &at, const std::string &id, const visitor &each)
{
    try {
        readbackup(at, id, each);
    } catch (const notwalkable &) {
        throw; // not damaged: its checked record stays
    } catch (const std::exception &) {
        withdraw_checked(at, id);
        throw;
    }
}

// The backup list and verify read: the one named, else the newest intact
// one of folder (verify's) when it was backed up there, else of the only
// folder backed up there.
// Each newer backup that completed and is now damaged or cut is named on
// standard error first, with what was found, and passedover is set. A
// refusal when none is intact.
std::string chosenbackup(const place &at, const std::string &named, bool &passedover,
                         const std::string &folder = std::string())
{
    passedover = false;
    if (!named.empty()) return pick_backup(at, named);
    choice c;
    try {
        c = choose(at, folder);
    } catch (const std::runtime_error &e) {
        throw refusal(e.what());
    }
    for (const auto &d : c.damaged) {
        withdraw_checked(at, d.first);
        if (!d.second.why.empty()) fprintf(stderr, "fbbdemo: %s\n", d.second.why.c_str());
        for (const std::string &m : d.second.messages)
            fprintf(stderr, "fbbdemo: %s\n", m.c_str());
    }
    passedover = !c.damaged.empty();
    if (c.id.empty() && !passedover) throw refusal("no complete backup on " + at.describe());
    if (c.id.empty())
        throw refusal("no intact backup on " + at.describe() + ": the newest, " + c.damaged.front().first +
                      ", is damaged");
    if (passedover)
        fprintf(stderr, "fbbdemo: backup %s is damaged; reading backup %s, the newest intact one\n",
                c.damaged.front().first.c_str(), c.id.c_str());
    return c.id;
}

// Every backup the appliance holds, oldest first: id, level, start time,
// size, and whether it is complete or why not.
int listbackups(const std::string &appliance, const placeoptions &where)
{
    struct stat st;
    if (stat(appliance.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw refusal("the appliance '" + appliance + "' is not a folder that can be read");
    std::vector<backupstate> all = survey(findplace(appliance, where));
    printf("%-12s %-5s %-19s %14s  %s\n", "id", "level", "started", "bytes", "state");
    for (const backupstate &b : all) {
        std::string when = "-";
        if (b.start > 0) {
            // A row starts at its save set id: seconds for kelsave's, and
            // one digit more for this program's own (until the year 2286).
            time_t t = (time_t)(b.start >= 10000000000 ? b.start / 10 : b.start);
            struct tm tm;
            localtime_r(&t, &tm);
            char text[32];
            strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
            when = text;
        }
        std::string bytes = b.catalogued ? std::to_string((unsigned long long)b.bytes) : "-";
        printf("%-12s %-5s %-19s %14s  %s\n", b.id.c_str(), b.level.empty() ? "-" : b.level.c_str(),
               when.c_str(), bytes.c_str(), b.complete ? "complete" : ("not complete: " + b.why).c_str());
    }
    return 0;
}

int list(const place &at, const std::string &named)
{
    bool passedover = false;
    std::string id = chosenbackup(at, named, passedover);
    readchecked(at, id, [](const object &o, const DIRELEM &, nextpiece &next) {
        char kind = kindletter(o);
        if (kind == 'l') {
            printf("l %12s  %-40s  %s -> %s\n", "-", "-", shown(o.path).c_str(), shown(o.target).c_str());
            return;
        }
        if (kind != 'f') {
            printf("%c %12s  %-40s  %s\n", kind, "-", "-", shown(o.path).c_str());
            return;
        }
        lowhashguard h;
        uint64_t n = 0;
        fileref piece;
        while (next(piece)) {
            std::string b = bytesof(piece);
            lowhash_update(h.get(), b.data(), (uint32_t)b.size());
            n += b.size();
        }
        unsigned char out[hashcode::length];
        lowhash_final(h.get(), out);
        printf("f %12llu  %s  %s\n", (unsigned long long)n, hashcode(out).hexdigest().c_str(),
               shown(o.path).c_str());
    });
    return passedover ? exit_differs : 0;
}

// The entries below folder, found without following links: relative path ->
// lstat. A folder that cannot be read is reported through unreadable.
void walk(const std::string &folder, const std::string &rel, const std::string &skip,
          std::map<std::string, struct stat> &out,
          const std::function<void(const std::string &, int)> &unreadable)
{
    std::string here = rel.empty() ? folder : folder + "/" + rel;
    DIR *d = opendir(here.c_str());
    if (d == nullptr) {
        unreadable(rel.empty() ? "." : rel, errno);
        return;
    }
    std::vector<std::string> dirs;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat((folder + "/" + path).c_str(), &st) != 0) {
            unreadable(path, errno);
            continue;
        }
        if (folder + "/" + path == skip) continue;
        out[path] = st;
        if (S_ISDIR(st.st_mode)) dirs.push_back(path);
    }
    closedir(d);
    for (const std::string &p : dirs)
        walk(folder, p, skip, out, unreadable);
}

// "1 entry", "2 entries".
std::string entries(size_t n)
{
    return std::to_string(n) + (n == 1 ? " entry" : " entries");
}

// The ACL and extended-attribute entries of a security object, each kind by name.
struct securityentries {
    std::map<std::string, std::string> acls;
    std::map<std::string, std::string> xattrs;
    bool readable = true;
};

securityentries securityof(const DIRELEM &e)
{
    securityentries out;
    fileref object;
    e.getsecurity(object);
    if (object.isnull() || object.size() == 0) return out;
    seclist list(object);
    ustring name;
    fileref value;
    uint32_t magic = 0;
    while (list.next(name, value, magic)) {
        ustring bytes;
        value.getdata(bytes);
        // The kernel also lists ACLs as attributes of the "system.posix_acl_" names.
        std::string key = name.tostdstring();
        bool acl = magic == LINUX_SEC_MAGIC_ACL || key.rfind("system.posix_acl_", 0) == 0;
        (acl ? out.acls : out.xattrs)[key] = std::string(bytes.c_str(), (size_t)bytes.length());
    }
    out.readable = !list.hasfailed();
    return out;
}

// What of the entry's metadata the backup holds differently from the disk:
// the kinds, in the order a user reads them. The disk's side is captured by
// the engine's own element, as the backup captured it.
std::vector<std::string> metadatadiffers(const DIRELEM &stored, const DIRELEM &disk, char kind)
{
    std::vector<std::string> kinds;
    // A link's permission bits are not its own to keep.
    if (kind != 'l' && (stored.get_mode() & 07777) != (disk.get_mode() & 07777)) kinds.push_back("mode");
    if (stored.get_uid() != disk.get_uid() || stored.get_gid() != disk.get_gid()) kinds.push_back("owner");
    if (stored.base_mtime() != disk.base_mtime()) kinds.push_back("modification time");
    if ((kind == 'c' || kind == 'b') && stored.get_rdev() != disk.get_rdev())
        kinds.push_back("device numbers");
    securityentries a = securityof(stored), b = securityof(disk);
    if (!a.readable || a.acls != b.acls) kinds.push_back("ACL");
    if (!a.readable || a.xattrs != b.xattrs) kinds.push_back("extended attributes");
    return kinds;
}

int verify(const std::string &folder, const place &at, const std::string &named)
{
    std::map<std::string, bool> seen; // path -> was a directory
    int differences = 0;
    auto differ = [&](const std::string &path, const std::string &why) {
        printf("differs: %s (%s)\n", shown(path).c_str(), why.c_str());
        differences++;
    };
    // The folder's entries as they are now; the appliance, when it lies
    // inside the folder, is not part of the backup.
    std::map<std::string, struct stat> disk;
    std::string root = fs::absolute(folder).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    std::string skip = fs::absolute(at.appliance).lexically_normal().string();
    while (skip.size() > 1 && skip.back() == '/')
        skip.pop_back();
    struct stat top;
    if (stat(root.c_str(), &top) != 0 || !S_ISDIR(top.st_mode))
        throw refusal("the folder '" + folder + "' is not a folder that can be read");
    disk["."] = top;
    walk(root, "", skip, disk,
         [&](const std::string &p, int e) { differ(p, std::string("cannot be read: ") + strerror(e)); });

    bool passedover = false;
    std::string id = chosenbackup(at, named, passedover, root);
    readchecked(at, id, [&](const object &o, const DIRELEM &element, nextpiece &next) {
        if (o.path == hiddendir || o.path.rfind(std::string(hiddendir) + "/", 0) == 0) return;
        seen[o.path] = o.isdir;
        auto found = disk.find(o.path);
        if (found == disk.end()) {
            differ(o.path, "not on disk");
            return;
        }
        const struct stat &st = found->second;
        const std::string here = o.path == "." ? root : root + "/" + o.path;
        char kind = kindletter(o);
        std::vector<std::string> kinds;
        switch (kind) {
        case 'd':
            if (!S_ISDIR(st.st_mode)) {
                differ(o.path, "not a folder on disk");
                return;
            }
            break;
        case 'l': {
            if (!S_ISLNK(st.st_mode)) {
                differ(o.path, "not a link on disk");
                return;
            }
            std::vector<char> b((size_t)st.st_size + 2);
            ssize_t n = readlink(here.c_str(), b.data(), b.size());
            if (n < 0) {
                differ(o.path, std::string("cannot read the link: ") + strerror(errno));
                return;
            }
            std::string target(b.data(), (size_t)n);
            if (target != o.target)
                kinds.push_back("link target " + shown(o.target) + " in the backup, " + shown(target) +
                                " on disk");
            break;
        }
        case 'p':
        case 'c':
        case 'b':
        case 's':
            if ((st.st_mode & S_IFMT) != (o.mode & S_IFMT)) {
                differ(o.path, "another kind of entry on disk");
                return;
            }
            break;
        default:
            if (!S_ISREG(st.st_mode)) {
                differ(o.path, "not a file on disk");
                return;
            }
            break;
        }
        DIRELEM now;
        if (!now.initialize_path(upath(ustring(here.c_str(), (int)here.size())), false, false)) {
            differ(o.path, std::string("cannot be read: ") + strerror(errno));
            return;
        }
        if (kind == 'f') {
            FILE *f = fopen(here.c_str(), "rb");
            if (f == nullptr) {
                differ(o.path, strerror(errno));
                return;
            }
            bool same = true;
            fileref piece;
            std::string bytes;
            while (same && next(piece)) {
                std::string b = bytesof(piece);
                bytes.resize(b.size());
                if (fread(bytes.data(), 1, b.size(), f) != b.size() || bytes != b) same = false;
            }
            if (same && fgetc(f) != EOF) same = false;
            fclose(f);
            if (!same) kinds.push_back("content");
        }
        for (const std::string &k : metadatadiffers(element, now, kind))
            kinds.push_back(k);
        if (kinds.empty()) return;
        std::string why;
        for (const std::string &k : kinds)
            why += (why.empty() ? "" : ", ") + k;
        differ(o.path, why);
    });
    // Every entry of the folder must be in the backup; sockets are never
    // backed up (the engine says so in its log).
    for (const auto &e : disk)
        if (seen.find(e.first) == seen.end() && !S_ISSOCK(e.second.st_mode))
            differ(e.first, "missing from the backup");
    if (differences == 0) printf("verified: %s equal\n", entries(seen.size()).c_str());
    return differences == 0 && !passedover ? 0 : exit_differs;
}

// ---- the backup ----

// "YYYY-MM-DD hh:mm:ss" of the local time now.
std::string datetext()
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &t);
    return b;
}

// Makes path and its missing parents as folders for their owner only.
void makefolders(const fs::path &path)
{
    fs::path at;
    for (const fs::path &part : path) {
        at /= part;
        if (mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
            throw refusal("cannot create the folder '" + at.string() + "': " + strerror(errno));
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw refusal("'" + path.string() + "' is not a folder");
}

// The hex SHA-1 of a text.
std::string sha1hex(const std::string &text)
{
    lowhashguard h;
    lowhash_update(h.get(), text.data(), (uint32_t)text.size());
    unsigned char out[hashcode::length];
    lowhash_final(h.get(), out);
    return hashcode(out).hexdigest().tostdstring();
}

// The lock file of one asset (the folder backed up, however it is spelt).
std::string lockpath(const std::string &agent, const std::string &folder)
{
    std::string key = folder;
    if (char *real = realpath(folder.c_str(), nullptr)) {
        key = real;
        free(real);
    }
    return agent + "/locks/" + sha1hex(key) + ".lock";
}

// The lock of one asset on the appliance: a file in the agent's folder held
// with flock while the run lives. The kernel drops it when the process ends
// however it ends, so a killed run never blocks the next one. The file
// names the run holding it, for the message of the run refused.
class assetlock
{
  public:
    assetlock(const std::string &agent, const std::string &folder)
    {
        makefolders(agent + "/locks");
        path = lockpath(agent, folder);
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) throw refusal("cannot open the lock file '" + path + "': " + strerror(errno));
        // What an earlier run wrote is gone at once: a run refused now must
        // not name a run that has ended.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (ftruncate(fd, 0) != 0)
                throw refusal("cannot write the lock file '" + path + "': " + strerror(errno));
            return;
        }
        int e = errno;
        std::string holder;
        char b[512];
        ssize_t n = pread(fd, b, sizeof b - 1, 0);
        if (n > 0) holder.assign(b, (size_t)n);
        while (!holder.empty() && holder.back() == '\n')
            holder.pop_back();
        close(fd);
        fd = -1;
        if (e != EWOULDBLOCK) throw refusal("cannot lock '" + path + "': " + strerror(e));
        throw refusal("a backup of '" + folder + "' is running on this appliance already (" +
                      (holder.empty() ? std::string("just starting") : holder) + "); not started");
    }
    ~assetlock()
    {
        if (fd < 0) return;
        // Where this fails (or the run is killed) the next run clears it.
        int cleared = ftruncate(fd, 0);
        (void)cleared;
        close(fd);
    }
    assetlock(const assetlock &) = delete;
    assetlock &operator=(const assetlock &) = delete;
    // Records who holds the lock.
    void name(const std::string &text)
    {
        std::string line = text + "\n";
        if (ftruncate(fd, 0) != 0 || pwrite(fd, line.data(), line.size(), 0) != (ssize_t)line.size())
            throw refusal("cannot write the lock file '" + path + "': " + strerror(errno));
    }

  private:
    std::string path;
    int fd = -1;
};

// A new save set id for the appliance: seconds since 1970 and a digit, past
// every id reserved or backed up there. Reserving is creating the id's file
// with O_EXCL, so two runs started at once never get the same id; the file
// names the folder backed up.
std::string reserveid(const std::string &agent, const std::string &appliance, const std::string &folder)
{
    std::string ids = agent + "/ids";
    makefolders(ids);
    unsigned long long newest = 0;
    // Only the ids count here: no backup's metadata file is read for them.
    for (const std::string &b : backupids(appliance))
        newest = std::max(newest, strtoull(b.c_str(), nullptr, 10));
    DIR *d = opendir(ids.c_str());
    if (d == nullptr) throw refusal("cannot read '" + ids + "': " + strerror(errno));
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
            newest = std::max(newest, strtoull(e->d_name, nullptr, 10));
    closedir(d);
    unsigned long long id = std::max((unsigned long long)time(nullptr) * 10 + 1, newest + 1);
    for (;; id++) {
        std::string p = ids + "/" + std::to_string(id);
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            std::string line = folder + "\n";
            bool written = write(fd, line.data(), line.size()) == (ssize_t)line.size();
            int e = errno;
            close(fd);
            if (!written) throw refusal("cannot write '" + p + "': " + strerror(e));
            return std::to_string(id);
        }
        if (errno != EEXIST)
            throw refusal("cannot reserve a save set id in '" + ids + "': " + strerror(errno));
    }
}

// Whether a file name belongs to the save set id: "<id>.<ext...>" or "<id>_<n>.<ext...>".
bool fileofid(const std::string &name, const std::string &id)
{
    return name.size() > id.size() && name.compare(0, id.size(), id) == 0 &&
           (name[id.size()] == '.' || name[id.size()] == '_');
}

// The regular files below root that belong to id, with their sizes.
std::vector<std::pair<fs::path, uintmax_t>> filesofid(const fs::path &root, const std::string &id)
{
    std::vector<std::pair<fs::path, uintmax_t>> found;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return found;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code fe;
        if (it->is_symlink(fe) || !it->is_regular_file(fe)) continue;
        if (!fileofid(it->path().filename().string(), id)) continue;
        uintmax_t size = it->file_size(fe);
        found.emplace_back(it->path(), fe ? 0 : size);
    }
    return found;
}

// Removes the regular files below root that belong to id; adds their bytes to freed.
void removefilesof(const fs::path &root, const std::string &id, uintmax_t &freed)
{
    for (const auto &[path, size] : filesofid(root, id)) {
        std::error_code fe;
        if (fs::remove(path, fe)) freed += size;
    }
}

// Runs killed where no program can clean up after itself (kill -9, a lost
// machine) leave their containers, metadata files and cache copies behind.
// Such a run reserved an id and has no catalogue row; its asset's lock is
// taken here, so no run of it is alive (a live one holds the lock), none can
// start meanwhile, and the row is looked for again under the lock. Nothing
// of a catalogued backup is touched. Prints one line for each run cleared.
void clearleftovers(const std::string &appliance, const std::string &agent, const std::string &ownlock,
                    const std::string &temp)
{
    std::set<std::string> rows;
    try {
        rows = catalogued_ids(appliance);
    } catch (const std::exception &) {
        return; // a catalogue that cannot be read tells nothing of what is complete
    }
    std::string ids = agent + "/ids";
    DIR *d = opendir(ids.c_str());
    if (d == nullptr) return;
    std::vector<std::string> reserved;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9' &&
            strspn(e->d_name, "0123456789") == strlen(e->d_name))
            reserved.push_back(e->d_name);
    closedir(d);
    for (const std::string &id : reserved) {
        if (rows.count(id)) continue;
        std::string folder;
        if (FILE *f = fopen((ids + "/" + id).c_str(), "r")) {
            char line[4096];
            if (fgets(line, sizeof line, f) != nullptr) folder = line;
            fclose(f);
        }
        while (!folder.empty() && folder.back() == '\n')
            folder.pop_back();
        if (folder.empty()) continue;
        std::string lock = lockpath(agent, folder);
        int fd = -1;
        if (lock != ownlock) {
            fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            // No lock file: no run of that folder ever started here.
            if (fd < 0) continue;
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                close(fd);
                continue; // a run of that folder is alive
            }
        }
        bool stillnorow = false;
        try {
            stillnorow = catalogued_ids(appliance).count(id) == 0;
        } catch (const std::exception &) {
        }
        uintmax_t freed = 0;
        if (stillnorow) {
            // The stand-in keeps a record of each of its files below .zqpstub/meta.
            // Through the library, so that bytes the stand-in keeps once for several files are let go.
            std::string why;
            int cd = storeconnection(appliance, &why);
            // The library takes a file's record with it (a file it keeps, such as a locked one, keeps its record).
            auto records = filesofid(fs::path(appliance) / ".zqpstub/meta" / unit, id);
            if (cd < 0) fprintf(stderr, "fbbdemo: the leftovers of run %s stay: %s\n", id.c_str(), why.c_str());
            for (const auto &[path, size] : filesofid(fs::path(appliance) / unit, id)) {
                if (cd < 0) break;
                errinfo *e = bq_zqcl_unlink(cd, storedpath(appliance, path).c_str());
                if (e == nullptr) freed += size;
                else
                    fprintf(stderr, "fbbdemo: cannot remove '%s': %s\n", path.c_str(), e->text ? e->text : "");
                err_free(e);
            }
            for (const auto &[path, size] : records) {
                std::error_code fe;
                if (!fs::exists(path, fe) && !fe) freed += size;
            }
            removefilesof(fs::path(agent) / "tmp", id, freed);
            if (!temp.empty()) removefilesof(temp, id, freed);
        }
        if (fd >= 0) close(fd);
        if (freed > 0)
            printf("removed what run %s left behind (it never completed): %ju bytes freed\n", id.c_str(),
                   freed);
    }
}

// The newest complete backup of folder on the appliance: a run that failed
// or was killed leaves no complete backup, so it never becomes the base of
// an incremental, and another folder's backup is no base either (its id's
// reservation names its folder).
std::string newest_committed(const std::string &appliance, const std::string &folder)
{
    return newest_complete(appliance, [&](const std::string &id) {
        std::string owner;
        if (FILE *f = fopen((appliance + "/.agent/ids/" + id).c_str(), "r")) {
            char line[4096];
            if (fgets(line, sizeof line, f) != nullptr) owner = line;
            fclose(f);
        }
        return owner.empty() || owner == folder + "\n";
    });
}

// A positive whole number of at most max, else a refusal naming the option.
long positive(const char *option, const char *text, long max)
{
    errno = 0;
    char *end = nullptr;
    long v = text[0] >= '0' && text[0] <= '9' ? strtol(text, &end, 10) : 0;
    if (end == nullptr || *end != 0 || errno != 0 || v < 1 || v > max)
        throw refusal(std::string(option) + " takes a whole number from 1 to " + std::to_string(max) +
                      ", not '" + text + "'");
    return v;
}

const char *const usagetext =
    "usage: fbbdemo backup <folder> <appliance> [--incremental] [--container-gb N] [--temp <folder>]\n"
    "       fbbdemo backups <appliance> [<where>]\n"
    "       fbbdemo list <appliance> [--backup <id>] [<where>]\n"
    "       fbbdemo verify <folder> <appliance> [--backup <id>] [<where>]\n"
    "       fbbdemo restore <appliance> <new or empty folder> [--backup <id>] [--into-existing]\n"
    "                       [--skip-damaged] [<where>]\n"
    "where the backups to read lie, when not where fbbdemo backup puts them (<where>):\n"
    "  --catalogue <file>  the backup catalogue (default <appliance>/.agent/settings/fwdb.rec)\n"
    "  --unit <name>       the storage unit below the appliance (default demo)\n"
    "  --client <folder>   the client's folder below the storage unit (default fbbdemo/1/2.0)\n";

// The usage on standard output for a request, on standard error for a mistake.
int usage(bool asked)
{
    fputs(usagetext, asked ? stdout : stderr);
    return asked ? 0 : exit_failed;
}

class reader : public uapp
{
  public:
    reader(int argc, char **argv) : uapp("fbbdemo", 0, argc, argv), argc(argc), argv(argv) {}

    int run() override
    {
        std::string command = argv[1];
        // The reader's trace lines are for the engine's diagnostic log, not the listing.
        delete debug::setglobal(new debug("fbbdemo", 0, false, false));
        try {
            if (command == "backups") {
                std::vector<std::string> args(argv + 2, argv + argc), plain;
                placeoptions where;
                for (size_t i = 0; i < args.size(); i++) {
                    if (where.take(args, i)) continue;
                    if (args[i].rfind("--", 0) == 0) return usage(false);
                    plain.push_back(args[i]);
                }
                if (plain.size() != 1) return usage(false);
                return listbackups(plain[0], where);
            }
            if (command == "list" || command == "verify") {
                std::vector<std::string> args(argv + 2, argv + argc), plain;
                std::string named;
                bool hasnamed = false;
                placeoptions where;
                for (size_t i = 0; i < args.size(); i++) {
                    if (args[i] == "--backup" && i + 1 < args.size() && !hasnamed) {
                        named = args[++i];
                        hasnamed = true;
                    } else if (!where.take(args, i)) {
                        if (args[i].rfind("--", 0) == 0) return usage(false);
                        plain.push_back(args[i]);
                    }
                }
                if (command == "list" && plain.size() == 1) return list(findplace(plain[0], where), named);
                if (command == "verify" && plain.size() == 2)
                    return verify(plain[0], findplace(plain[1], where), named);
                return usage(false);
            }
            if (command == "restore") return restorecommand(std::vector<std::string>(argv + 2, argv + argc));
        } catch (const std::exception &e) {
            fflush(stdout);
            fprintf(stderr, "fbbdemo: %s\n", e.what());
            return exit_failed;
        }
        return usage(false);
    }

  private:
    int argc;
    char **argv;
};

// What the engine's statistics say it did with the asset's files.
struct counts {
    double files = 0;  // regular files of the backup
    double read = 0;   // files whose data was read from the folder
    double reused = 0; // files taken from the previous backup unread
    double linked = 0; // further names of a file read once (hard links)
    double failed = 0; // files that could not be backed up
};

counts countsof(const savesetinfo &a)
{
    counts c;
    c.read = a.files_read();
    c.reused = a.files_reused();
    c.failed = a.files_failed();
    c.linked = a.stats->count(stats::PLAIN, stats::HARDLINK);
    c.files = c.read + c.reused + c.linked + c.failed;
    return c;
}

int backup(int argc, char **argv)
{
    bool incremental = false;
    std::string containergb;
    std::string temp;
    for (int i = 4; i < argc; i++) {
        if (strcmp(argv[i], "--incremental") == 0)
            incremental = true;
        else if (strcmp(argv[i], "--container-gb") == 0 && i + 1 < argc)
            containergb = std::to_string(positive("--container-gb", argv[++i], maxcontainergb));
        else if (strcmp(argv[i], "--temp") == 0 && i + 1 < argc && argv[i + 1][0] != 0)
            temp = fs::absolute(argv[++i]).lexically_normal().string();
        else
            return usage(false);
    }
    // Everything is checked before anything is made. An empty path would
    // stand for the working folder.
    if (argv[2][0] == 0 || argv[3][0] == 0) throw refusal("the folder and the appliance must be named");
    std::string folder = fs::absolute(argv[2]).lexically_normal().string();
    std::string appliance = fs::absolute(argv[3]).lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    while (appliance.size() > 1 && appliance.back() == '/')
        appliance.pop_back();
    while (temp.size() > 1 && temp.back() == '/')
        temp.pop_back();
    struct stat st;
    if (stat(folder.c_str(), &st) != 0)
        throw refusal("the folder to back up '" + folder + "' cannot be used: " + strerror(errno));
    if (!S_ISDIR(st.st_mode)) throw refusal("the folder to back up '" + folder + "' is not a folder");
    if (DIR *d = opendir(folder.c_str()))
        closedir(d);
    else
        throw refusal("the folder to back up '" + folder + "' cannot be read: " + strerror(errno));
    if (stat(appliance.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        throw refusal("the appliance '" + appliance + "' is not a folder");
    if (folder == appliance) throw refusal("the appliance cannot be the folder to back up");
    if (!temp.empty() && stat(temp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        throw refusal("the temporary folder '" + temp + "' is not a folder");
    // An appliance yet to be made holds no backup to build on; one that
    // exists is asked for a running backup of the folder first.
    const char *nofull = "no earlier backup for an incremental";
    if (incremental && stat(appliance.c_str(), &st) != 0) throw refusal(nofull);
    makefolders(appliance);

    // The agent's own folders (temporary files, logs, locks) sit beside the appliance's units.
    std::string agent = appliance + "/.agent";
    assetlock lock(agent, folder);
    clearleftovers(appliance, agent, lockpath(agent, folder), temp);
    // What the backup program's driver knows of the asset: the last backup
    // for an incremental, and a new save set id.
    std::string previous = newest_committed(appliance, folder);
    if (incremental && previous.empty()) throw refusal(nofull);
    std::string ssid = reserveid(agent, appliance, folder);
    lock.name("save set " + ssid + ", process " + std::to_string(getpid()));
    // The asset's folders on the appliance: "<client>/<app id>/<version>/<kind>/_ts10k_<first six of the
    // id>".
    for (const char *kind : {"data_ss", "meta_rec"})
        makefolders(fs::path(appliance) / unit / "fbbdemo/1/2.0" / kind / ("_ts10k_" + ssid.substr(0, 6)));
    if (temp.empty()) temp = agent + "/tmp";
    makefolders(temp);
    makefolders(agent + "/logs");
    makefolders(agent + "/settings");
    setenv("BXR_DIR_PATH", agent.c_str(), 1);
    // The backup catalogue lives with the agent's settings.
    fwdb_set_local_catalog_path(agent + "/settings/fwdb.rec");
    // The password travels in the work order in its resource-attribute form.
    std::string password = "fbbdemo";
    rap_crypt_keyed(password.data(), rap_default_key());

    attrlist order = nullptr;
    attrlist_set(&order, "hostname", "fbbdemo");
    attrlist_set(&order, "hosts", appliance.c_str());
    attrlist_set(&order, "username", "backup");
    attrlist_set(&order, "password", password.c_str());
    attrlist_set(&order, "Server independent device path", unit);
    attrlist_set(&order, "BXR_DFA_SI_DEVICE_PATH", unit);
    attrlist_set(&order, "BackupLevel", incremental ? "1" : "0");
    if (!containergb.empty()) attrlist_set(&order, "DFA_SI_CONTAINER_SIZE", containergb.c_str());
    char name[] = "kelsave";
    char *args[] = {name, nullptr};
    int code;
    counts done;
    double read = 0, seconds = 0;
    {
        client c(1, args);
        // The program's start-up: without it the memory manager never takes
        // a released block back, and every buffer of the run stays in memory.
        c.startup(name, 0);
        // INT and TERM go to the frame, which records 172 or 173 and winds the run down.
        uapp::routesignal(SIGINT);
        uapp::routesignal(SIGTERM);
        c.prepare_context("fbbdemo", nullptr, order);
        stringlist assets;
        assets.push_back(ustring(folder.c_str()));
        c.set_run_options(order, assets);
        c.open_logs("fbbdemo.log", ssid.c_str(), "fbbdemo");
        c.flags.fwdquoralinktmpdir = (temp + "/").c_str();
        savesetinfo *a = new savesetinfo();
        a->assetname = folder.c_str();
        a->savesetid = ssid.c_str();
        a->backuptime = datetext().c_str();
        if (incremental) a->prevbackupid = previous.c_str();
        c.ctx->add_asset(ssid.c_str(), a);
        auto started = std::chrono::steady_clock::now();
        code = c.runex();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The asset's own statistics block holds its counts.
        if (savesetinfo *s = c.ctx->asset(ssid.c_str())) done = countsof(*s);
        if (savesetinfo *s = c.ctx->asset(ssid.c_str())) read = s->stats->bytesread.get();
    }
    attrlist_free(order);
    printf("backup %s of %s: exit code %d (log %s/logs/fbbdemo.log)\n", ssid.c_str(), folder.c_str(), code,
           agent.c_str());
    printf("files: %.0f; read %.0f, reused %.0f from the previous backup, %.0f as hard links, failed %.0f\n",
           done.files, done.read, done.reused, done.linked, done.failed);
    // What the run's files on the appliance hold now (none when it failed: they were removed).
    // The containers hold the file data; the rest is the backup's own records
    // (its metadata file, the index of its files), which a small backup is mostly.
    uintmax_t stored = 0, filedata = 0;
    for (const auto &file : filesofid(fs::path(appliance) / unit, ssid)) {
        stored += file.second;
        if (file.first.extension() == ".ss") filedata += file.second;
    }
    const double mib = 1024.0 * 1024.0;
    // Whole seconds, at least one, as the recovery's totals count them; a
    // rate only for a MiB or more read, where it is more than start-up time.
    const long long whole = seconds >= 1.5 ? std::llround(seconds) : 1;
    std::string rate;
    if (read >= mib && seconds > 0) {
        char text[64];
        snprintf(text, sizeof text, " (%.1f MiB/s)", read / mib / seconds);
        rate = text;
    }
    printf(
        "data: read %.0f bytes (%.1f MiB) from the folder, stored %ju bytes (%.1f MiB) on the appliance (%ju of "
        "file data in containers, %ju of the backup's own records: metadata, index), in %lld s%s\n",
        read, read / mib, stored, (double)stored / mib, filedata, stored - filedata, whole, rate.c_str());
    return code;
}

bool ishelp(const char *a)
{
    return strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "help") == 0) return usage(true);
    for (int i = 1; i < argc; i++)
        if (ishelp(argv[i])) return usage(true);
    if (argc < 2) return usage(false);
    // The engine records its backups in the agent's catalogue, as kelsave's do.
    register_engine_agent_hooks();
    if (strcmp(argv[1], "backup") == 0) {
        if (argc < 4) return usage(false);
        try {
            return backup(argc, argv);
        } catch (const std::exception &e) {
            fflush(stdout);
            fprintf(stderr, "fbbdemo: %s\n", e.what());
            return exit_failed;
        }
    }
    reader app(argc, argv);
    return app.saferun(false);
}
