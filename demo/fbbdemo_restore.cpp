// The demo's restore: a checked backup put back below one destination
// folder by the file-based recovery task.
#include "demo/fbbdemo_restore.h"

#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/FbbRecoveryTask.h"
#include "demo/fbbdemo_read.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/reparse.h"
#include "zqrmgr/zqrapi.h"

#include <algorithm>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fbbdemo
{

namespace
{

// The hidden metadata folder the engine adds at the top of every backup:
// the engine's own, not part of what was backed up.
const char *const hiddendir = ".system_info";

// True when the folder holds no entry.
bool isempty(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) throw restorerefused("cannot read the destination '" + dir + "': " + strerror(errno));
    bool empty = true;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
    closedir(d);
    return empty;
}

// Refuses a destination that is not a folder, or not empty unless
// settings.intoexisting; makes a missing one (0700 until its attributes come).
void takedestination(const std::string &destination, const restoresettings &settings)
{
    if (destination.empty()) throw restorerefused("no destination folder");
    struct stat st;
    if (::stat(destination.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            throw restorerefused("the destination '" + destination + "' is not a folder");
        if (!settings.intoexisting && !isempty(destination))
            throw restorerefused("the destination '" + destination +
                                 "' is not empty (--into-existing restores into it all the same)");
    } else if (errno != ENOENT || ::mkdir(destination.c_str(), 0700) != 0) {
        throw restorerefused("cannot create the destination '" + destination + "': " + strerror(errno));
    }
}

// The session to the appliance folder the recovery task reads through.
class session
{
  public:
    session(const place &at)
    {
        // The demo's own login, as its backup uses it; another appliance's
        // password comes from the same setting the backup program reads.
        const char *user = getenv("DFA_SI_ZQ_USER");
        const char *password = getenv("DFA_SI_ZQ_PASSWORD");
        zqr_params params;
        uint32_t rc = 0;
        if (!ZQR_Init(&params, nullptr, &rc))
            throw std::runtime_error("the appliance's session layer does not start (" + std::to_string(rc) +
                                     ")");
        const std::string host = std::filesystem::absolute(at.appliance).lexically_normal().string();
        if (!ZQR_Open(ustring(host.c_str()), ustring(user != nullptr && *user ? user : "backup"),
                      ustring(password != nullptr && *password ? password : "fbbdemo"),
                      ustring(at.unit.c_str()), &handle, &rc) ||
            handle <= 0) {
            ZQR_Shutdown(&rc);
            throw std::runtime_error("cannot open a session to " + at.describe() + " (" + std::to_string(rc) +
                                     ")");
        }
    }
    ~session()
    {
        uint32_t rc = 0;
        ZQR_Close(handle, &rc);
        ZQR_Shutdown(&rc);
    }
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    int32_t handle = -1;
};

// A private folder of the restore's own for the metadata copy the task reads
// and removes; the folder goes with the object.
class scratch
{
  public:
    scratch()
    {
        // TMPDIR first; one the restoring user may not write in gives way to /tmp.
        const char *tmp = getenv("TMPDIR");
        for (const std::string &base :
             {std::string(tmp != nullptr && *tmp ? tmp : "/tmp"), std::string("/tmp")}) {
            std::string pattern = base + "/fbbdemo-restore.XXXXXX";
            std::vector<char> name(pattern.begin(), pattern.end());
            name.push_back(0);
            if (mkdtemp(name.data()) != nullptr) {
                folder = name.data();
                return;
            }
        }
        throw std::runtime_error("cannot make a temporary folder for the restore: " +
                                 std::string(strerror(errno)));
    }
    ~scratch()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;

    std::string folder;
};

// "<client>/1/2.0" gives "<client>": the task reads below a client's
// application and version folders.
std::string clientof(const place &at)
{
    const std::string tail = "/1/2.0";
    if (at.client.size() <= tail.size() ||
        at.client.compare(at.client.size() - tail.size(), tail.size(), tail) != 0)
        throw std::runtime_error("the client folder '" + at.client + "' is not laid out as <client>" + tail);
    return at.client.substr(0, at.client.size() - tail.size());
}

// Whether the task can open the metadata copy as the backup's file index.
bool readableindex(const std::string &copy)
{
    try {
        file_index_implp index = file_index_impl::create(ustring(copy.c_str()), 1);
        if (!index) return false;
        index->close();
        return true;
    } catch (...) {
        return false;
    }
}

// The task's alert and last line as the reason of a failed restore.
std::string whytaskfailed(const RecoveryResult &r)
{
    std::string why = r.alert.errorMessage[0] != 0 ? std::string(r.alert.errorMessage) : std::string();
    if (why.empty() && r.alert.errorCode[0] != 0) why = std::string("alert ") + r.alert.errorCode;
    // The arguments name the entry and the reason; the host's own are left out.
    for (uint64_t i = 0; i < r.alert.count && i < ERROR_ALERT_MAX_ARGS; i++) {
        const ErrorAlertArgument &a = r.alert.arguments[i];
        const std::string name = a.argumentName;
        if (name == "fileOrDirName" || name == "objectName" || name == "errString")
            why += std::string(why.empty() ? "" : ", ") + name + " '" + a.argumentValue + "'";
    }
    if (!r.status.empty()) why += (why.empty() ? "" : ", ") + std::string("status ") + r.status.c_str();
    return why.empty() ? std::string("the recovery task failed") : why;
}

// Takes the entry at relative (names joined by "/" below destination) away
// again after the task wrote it, reaching it without following any link;
// its folder keeps its mode and times. A missing entry is no failure. The
// entry's size, or -1 when it was not there; gone is its lstat before.
int64_t takeaway(const std::string &destination, const std::string &relative, bool tree, struct stat &gone)
{
    std::vector<std::string> names;
    size_t from = 0;
    for (size_t slash; (slash = relative.find('/', from)) != std::string::npos; from = slash + 1)
        names.push_back(relative.substr(from, slash - from));
    names.push_back(relative.substr(from));
    auto failed = [&relative](const std::string &why) {
        return std::runtime_error("cannot leave out '" + relative + "': " + why + ": " + strerror(errno));
    };
    int dir = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) throw failed("cannot open the destination");
    for (size_t i = 0; i + 1 < names.size(); i++) {
        int next = ::openat(dir, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int e = errno;
        ::close(dir);
        if (next < 0 && (e == ENOENT || e == ENOTDIR || e == ELOOP)) return -1;
        errno = e;
        if (next < 0) throw failed("cannot open its folder");
        dir = next;
    }
    const std::string &name = names.back();
    struct stat folder, st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ::close(dir);
        return -1;
    }
    if (::fstat(dir, &folder) != 0) {
        ::close(dir);
        throw failed("cannot read its folder");
    }
    // A folder restored without write permission is opened for the removal only.
    const bool opened = (folder.st_mode & 0300) != 0300 && ::fchmod(dir, folder.st_mode | 0300) == 0;
    int rc = 0;
    if (tree && S_ISDIR(st.st_mode)) {
        std::error_code ec;
        std::filesystem::remove_all("/proc/self/fd/" + std::to_string(dir) + "/" + name, ec);
        rc = ec ? -1 : 0;
        if (ec) errno = ec.value();
    } else {
        rc = ::unlinkat(dir, name.c_str(), 0);
    }
    const int e = errno;
    if (opened) ::fchmod(dir, folder.st_mode & 07777);
    const struct timespec times[2] = {folder.st_atim, folder.st_mtim};
    ::futimens(dir, times);
    ::close(dir);
    errno = e;
    if (rc != 0) throw failed("cannot remove it");
    gone = st;
    return S_ISREG(st.st_mode) ? (int64_t)st.st_size : 0;
}

} // namespace

restorecounts taskrestore(const place &at, const std::string &id, const std::string &destination,
                          const restoresettings &settings, const std::vector<std::string> &leaveout)
{
    const backupfiles files = filesof(at, id);
    // The recovery task's road for such a backup leaves the times of folders
    // that later containers add entries to as those additions made them.
    if (files.chunked) throw restorerefused(chunkedrefusal(id));
    const std::string storage = clientof(at);
    // What the task reads is made ready before the destination is taken.
    scratch tmp;
    const std::string copy = tmp.folder + "/" + id + ".rec";
    std::string why;
    if (!copystored(at.appliance, files.metadata, copy, why))
        throw restorerefused("backup " + id + ": its metadata file '" + files.metadata.string() + "' " + why +
                             "; nothing restored");
    if (!readableindex(copy))
        throw restorerefused("backup " + id + ": its metadata file '" + files.metadata.string() +
                             "' cannot be opened as a file index; nothing restored");
    session link(at);
    takedestination(destination, settings);
    // The engine's hidden folder is no part of what was backed up: one the
    // restore brings is taken away again, one already there is left alone.
    struct stat hidden;
    const bool hadhidden = ::lstat((destination + "/" + hiddendir).c_str(), &hidden) == 0;
    const std::string where = std::filesystem::absolute(destination).lexically_normal().string();
    // The backup holds links, not what they point to: links alone come back.
    ReparsePoints::SetRestoreOptions(ReparsePoints::mode_linksonly, 0, false, false, false, 0);
    DIRELEM::ownerskept = 0;

    DataTargetParams target;
    target.host = ustring(at.appliance.c_str());
    target.devicePath = ustring(at.unit.c_str());
    target.connectionHandle = link.handle;
    BackupParams backup;
    backup.storageFolder = ustring(storage.c_str());
    backup.backupTime = ustring(id.c_str());
    backup.containerName = ustring(files.containers.front().c_str());
    // The task finds the root below which the entries lie by the asset's
    // last name, which the top folder's element carries.
    backup.assetName = ustring(files.top.c_str());
    RecoverOptions options;
    options.targetPath = ustring(where.c_str());
    // Into an existing folder the backup's entries replace those at their names.
    options.overwrite = settings.intoexisting;
    options.publishSteps = false;
    // The damaged files found before the restore are taken away below: the
    // task leaves them to this caller instead of failing on them.
    for (const std::string &name : leaveout)
        options.leaveOutDamaged.insert(
            ustring((std::filesystem::path(where) / name).lexically_normal().string().c_str()));

    RecoveryResult outcome;
    bool ok = false;
    if (files.containers.size() == 1) {
        RecoveryJob job;
        job.backupTime = backup.backupTime;
        job.target = target;
        job.backup = backup;
        job.options = options;
        job.metadataPath = ustring(copy.c_str());
        FbbRecoveryTask task(target, backup, options);
        ok = task.open() && task.run(job);
        outcome = task.result;
    } else {
        // Several containers: the whole backup through its file index.
        recover_chunked_asset_info record;
        record.backupId = backup.backupTime;
        record.target = target;
        record.backup = backup;
        record.options = options;
        record.metadataPath = ustring(copy.c_str());
        FbbRecoveryTask task(target, backup, options);
        ok = task.runTask(record);
        outcome = task.result;
    }
    restorecounts c;
    c.entries = outcome.fileCount + outcome.folderCount + 1;
    c.bytes = outcome.sizeInBytes;
    // The files to leave out come with the whole backup and go again at once,
    // also when the task failed later: no name keeps their damaged data.
    struct names {
        nlink_t before = 0, removed = 0;
        std::string first; // the first of them left out
    };
    std::map<std::pair<dev_t, ino_t>, names> shared;
    for (const std::string &name : leaveout) {
        struct stat gone {
        };
        const int64_t size = takeaway(destination, name, false, gone);
        if (size < 0) continue;
        if (c.entries > 1) c.entries--;
        c.bytes -= std::min<uint64_t>(c.bytes, (uint64_t)size);
        if (gone.st_nlink <= 1) continue;
        names &n = shared[{gone.st_dev, gone.st_ino}];
        if (n.before == 0) {
            n.before = gone.st_nlink;
            n.first = name;
        }
        n.removed++;
    }
    struct stat ignored {
    };
    if (!hadhidden) takeaway(destination, hiddendir, true, ignored);
    if (!ok) throw std::runtime_error("backup " + id + ": " + whytaskfailed(outcome));
    // A damaged file's further names restored as its hard links hold the same
    // damaged data: found by their inode, never through a link, and left out too.
    std::vector<std::pair<std::string, std::string>> further; // name, the damaged file's
    for (const auto &n : shared) {
        if (n.second.removed >= n.second.before) continue;
        std::error_code ec;
        std::filesystem::recursive_directory_iterator it(
            destination, std::filesystem::directory_options::skip_permission_denied, ec),
            end;
        for (; !ec && it != end; it.increment(ec)) {
            struct stat st;
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != n.first.first ||
                st.st_ino != n.first.second)
                continue;
            further.push_back({std::filesystem::relative(it->path(), destination).string(), n.second.first});
        }
        if (ec)
            throw std::runtime_error("backup " + id + ": cannot look for the further names of damaged '" +
                                     n.second.first + "': " + ec.message());
    }
    for (const auto &f : further) {
        struct stat gone {
        };
        if (takeaway(destination, f.first, false, gone) < 0) continue;
        if (c.entries > 1) c.entries--;
        c.furthernames.push_back(f);
    }
    c.ownerskept = DIRELEM::ownerskept;
    return c;
}

namespace
{

// The backup a restore without --backup takes: the newest completed one,
// refused here when it cannot be read whole; damaged files' data are left
// to the caller. Sets its findings and intact (the newest intact backup, for
// the messages).
std::string newestforrestore(const place &at, findings &found, std::string &intact)
{
    choice c = choose(at);
    intact = c.id;
    if (c.damaged.empty()) {
        if (c.id.empty()) throw std::runtime_error("no complete backup on " + at.describe());
        found = c.found;
        return c.id;
    }
    const auto &newest = c.damaged.front();
    const std::string instead =
        c.id.empty() ? std::string("no earlier backup is intact")
                     : "the newest intact backup is " + c.id + ": restore it with --backup " + c.id;
    if (!newest.second.why.empty())
        throw std::runtime_error(newest.second.why + "; nothing restored (" + instead + ")");
    found = newest.second;
    return newest.first;
}

} // namespace

int restorecommand(const std::vector<std::string> &args)
{
    std::vector<std::string> plain;
    restoresettings settings;
    std::string id;
    bool skipdamaged = false;
    placeoptions where;
    for (size_t i = 0; i < args.size(); i++) {
        if (where.take(args, i)) continue;
        if (args[i] == "--backup" && i + 1 < args.size())
            id = args[++i];
        else if (args[i] == "--into-existing")
            settings.intoexisting = true;
        else if (args[i] == "--skip-damaged")
            skipdamaged = true;
        else if (args[i].rfind("--", 0) == 0)
            throw std::invalid_argument("restore does not take '" + args[i] + "'");
        else
            plain.push_back(args[i]);
    }
    if (plain.size() != 2) throw std::invalid_argument("restore takes an appliance and a folder");
    const place at = findplace(plain[0], where);
    // The whole backup is checked before anything is written, the destination included.
    findings found;
    std::string intact;
    std::string chosen;
    if (id.empty()) {
        chosen = newestforrestore(at, found, intact);
    } else {
        chosen = pick_backup(at, id);
        found = examine(at, chosen);
        if (!found.why.empty()) throw std::runtime_error(found.why + "; nothing restored");
    }
    if (found.chunked) throw restorerefused(chunkedrefusal(chosen));
    if (!found.damaged.empty() && !skipdamaged) {
        fflush(stdout);
        for (const std::string &m : found.messages)
            fprintf(stderr, "fbbdemo: %s\n", m.c_str());
        std::string text = "backup " + chosen + " holds " + std::to_string(found.damaged.size()) +
                           " damaged file(s); nothing restored: --skip-damaged restores every other entry";
        if (id.empty())
            text += intact.empty() ? std::string(" (no earlier backup is intact)")
                                   : " (the newest intact backup is " + intact +
                                         ": restore it with --backup " + intact + ")";
        throw std::runtime_error(text);
    }
    restorecounts c;
    try {
        c = taskrestore(at, chosen, plain[1], settings, found.damaged);
    } catch (const restorerefused &) {
        throw;
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(std::string(e.what()) + " (the restore into " + plain[1] +
                                 " is incomplete)");
    }
    printf("restored %llu %s (%llu bytes of data) into %s\n", (unsigned long long)c.entries,
           c.entries == 1 ? "entry" : "entries", (unsigned long long)c.bytes, plain[1].c_str());
    if (c.ownerskept > 0) {
        fflush(stdout);
        fprintf(stderr,
                "fbbdemo: warning: the owner of %llu %s could not be set (only root may give files away): "
                "kept as the restoring user's (uid %u)\n",
                (unsigned long long)c.ownerskept, c.ownerskept == 1 ? "entry" : "entries",
                (unsigned)::geteuid());
    }
    if (found.damaged.empty()) return c.ownerskept > 0 ? 1 : 0;
    fflush(stdout);
    for (const std::string &m : found.messages)
        fprintf(stderr, "fbbdemo: %s: not restored\n", m.c_str());
    for (const auto &f : c.furthernames)
        fprintf(stderr, "fbbdemo: '%s' is a further name of damaged '%s': not restored\n", f.first.c_str(),
                f.second.c_str());
    fprintf(stderr, "fbbdemo: %zu damaged file(s) of backup %s left out\n", found.damaged.size(),
            chosen.c_str());
    return 1;
}

} // namespace fbbdemo
