// Destination paths of a file-based recovery: where each element of the
// backup goes below the restore target, the renames that keep existing files
// and folders, the rename mappings of selected files and the attributes of
// restored folders, set once their contents are written.
#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/FbbRecoveryOutput.h"
#include "agent/recover/FbbRecoveryTask.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_time.h"

#include <errno.h>
#include <fcntl.h>
#include <random>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace
{

std::string collapseSlashes(const std::string &s)
{
    std::string out;
    for (char c : s)
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    return out;
}

std::string withTrailingSlash(std::string s)
{
    if (s.empty() || s.back() != '/') s += "/";
    return s;
}

std::string lastElement(const std::string &s)
{
    std::string t = trimTrailingSlashes(s);
    size_t slash = t.rfind('/');
    return slash == std::string::npos ? t : t.substr(slash + 1);
}

std::string directoryPart(const std::string &s)
{
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? std::string() : s.substr(0, slash);
}

std::string uniqueSuffix(const ustring &backupTime)
{
    return "-" + backupTime.tostdstring() + "-" + timestampText().tostdstring() + "-" +
           std::to_string(uniqueSuffixNumber());
}

} // namespace

int FbbRecoveryTask::parentInChain(const std::string &path, std::string &leaf)
{
    const std::string p = trimTrailingSlashes(path);
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash + 1 >= p.size()) return errno = EINVAL, -1;
    leaf = p.substr(slash + 1);
    return folderChain.reach(chainTop(), slash == 0 ? std::string("/") : p.substr(0, slash), false,
                             chainRootLinks());
}

bool FbbRecoveryTask::lookAt(const std::string &path, struct stat &st)
{
    std::string leaf;
    // Looked at in its folder reached as a write would reach it; a folder not reached holds nothing yet.
    const int parent = parentInChain(path, leaf);
    return parent >= 0 && fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool FbbRecoveryTask::presentAt(const std::string &path)
{
    struct stat st;
    // A symbolic link, dangling or not, counts as something in the way.
    return trimTrailingSlashes(path) == "/" || lookAt(path, st);
}

bool FbbRecoveryTask::isFolderAt(const std::string &path)
{
    struct stat st;
    return lookAt(path, st) && S_ISDIR(st.st_mode);
}

int FbbRecoveryTask::openInChain(const std::string &path)
{
    std::string leaf;
    const int folder = parentInChain(path, leaf);
    if (folder < 0) return -1;
    // Never waiting: a FIFO put at the name would hold the open, or its read, for ever.
    const int fd = ::openat(folder, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))) return fd;
    ::close(fd);
    errno = EINVAL;
    return -1;
}

void FbbRecoveryTask::tellUnreached(const std::string &folder)
{
    if (!folderChain.refusal.empty())
        tellRefusal();
    else
        FBB_TRACE("create dir %s failed.", folder.c_str());
}

void FbbRecoveryTask::tellRefusal()
{
    if (!folderChain.refusal.empty() && refusalsTold.insert(folderChain.refusal).second)
        FBB_PRINT(1, "%s", folderChain.refusal.c_str());
}

std::string FbbRecoveryTask::chainTop() const
{
    return options.restoreToSource || options.targetPath.empty() ? std::string("/")
                                                                  : options.targetPath.tostdstring();
}


ustring timestampText()
{
    std::vector<char> buffer(12289, 0);
    time64_t now = kp_time(nullptr);
    struct tm *tm = kp_localtime(now);
    if (tm != nullptr) kp_strftime(buffer.data(), buffer.size() - 1, "%b%d%H%M%S", tm);
    return ustring(buffer.data());
}

ustring appendPathSuffix(const ustring &path, const ustring &suffix)
{
    return ustring(path.tostdstring() + suffix.tostdstring());
}

ustring suffixBeforeExtension(const ustring &path, const ustring &suffix)
{
    std::string p = path.tostdstring();
    size_t slash = p.rfind('/');
    size_t dot = p.rfind('.');
    std::string out;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        out = p.substr(0, dot) + suffix.tostdstring() + p.substr(dot);
    else
        out = p + suffix.tostdstring();
    FBB_TRACE("The renamed file path constructed is: '%s'.\n", out.c_str());
    return ustring(out);
}

ustring renamedPath(const ustring &backupTime, const RecoverOptions &options, const ustring &path)
{
    if (!options.renameSuffix.empty())
        return ustring(path.tostdstring() + "-" + options.renameSuffix.c_str());
    return ustring(path.tostdstring() + "-" + backupTime.c_str() + "-" + options.renameStamp.c_str());
}

int uniqueSuffixNumber()
{
    std::random_device device("default");
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> draw(1, 1000);
    return draw(generator) % 900 + 100;
}

bool FbbRecoveryTask::buildDestinationPath(const ustring &elementPath, ustring &destination)
{
    FBB_TRACE("buildDestinationPath parent_path = %s", elementPath.c_str());
    const std::string X = elementPath.tostdstring();
    if (options.multiRoot && options.targetPath.empty()) {
        destination = ustring(withTrailingSlash(collapseSlashes(X)));
        return true;
    }
    if (X.empty()) return false;
    std::string Dp = withTrailingSlash(options.targetPath.tostdstring());
    std::string R;
    if (options.fileLevel && options.keepHierarchy && !options.restoreToSource) {
        size_t i = 0;
        while (i < X.size() && X[i] == '/')
            i++;
        R = X.substr(i);
    } else {
        size_t n = (size_t)rootPath.length();
        R = n < X.size() ? X.substr(n) : std::string();
    }
    destination = ustring(withTrailingSlash(collapseSlashes(Dp + R)));
    return true;
}

ustring FbbRecoveryTask::substituteSourcePrefix(const ustring &path)
{
    if (!options.fileLevel) return path;
    const std::string p = path.tostdstring();
    for (const auto &entry : renameMapping) {
        std::string key = entry.first.tostdstring();
        if (key.empty()) continue;
        // Only whole components: a mapping for /home/a leaves /home/ab alone.
        bool boundary =
            key.back() == '/' || p.size() == key.size() || (p.size() > key.size() && p[key.size()] == '/');
        if (p.compare(0, key.size(), key) == 0 && boundary)
            return ustring(entry.second.tostdstring() + p.substr(key.size()));
    }
    return path;
}

bool FbbRecoveryTask::holdFileFolder(const std::string &P)
{
    const std::string dir = directoryPart(P);
    // No limit on the path's length: the folder is reached one name at a time.
    // A file at the top of the file system lies in "/".
    const std::string folder = dir.empty() && !P.empty() && P[0] == '/' ? std::string("/") : dir;
    if (folder.empty()) return false;
    // The folder of the file before is held open and was checked then.
    if (checkedFolder.fd >= 0 && dir == checkedFolder.path) return true;
    checkedFolder.reset(std::string(), -1);
    // Reached from the top down through held folders, each opened without following a user's link;
    // no road by the path is left.
    const int held = folderChain.reach(chainTop(), folder, true, chainRootLinks());
    if (held < 0) {
        tellUnreached(folder);
        return false;
    }
    // Its own descriptor: the chain lets go of folders as the walk moves on.
    checkedFolder.reset(dir, ::fcntl(held, F_DUPFD_CLOEXEC, 0));
    if (checkedFolder.fd < 0) return false;
    // The first folder written to on each file system stands for it when the restore syncs.
    struct stat st;
    if (::fstat(checkedFolder.fd, &st) == 0 && writtenFileSystems.count(st.st_dev) == 0) {
        const int keep = ::fcntl(checkedFolder.fd, F_DUPFD_CLOEXEC, 0);
        if (keep >= 0) writtenFileSystems[st.st_dev] = std::make_pair(keep, dir);
    }
    return true;
}

bool FbbRecoveryTask::prepareFileDestination(const ustring &path, ustring &written)
{
    std::string P = path.tostdstring();
    std::string dir = directoryPart(P);
    if (!holdFileFolder(P)) return false;
    std::string Q = P;
    replacing.clear();
    renaming.clear();
    freeName.clear();
    // What lies at a name, looked at in its held folder.
    auto taken = [&](const std::string &name) {
        struct stat st;
        return fstatat(checkedFolder.fd, name.c_str() + dir.size() + 1, &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    if (taken(P)) {
        if (!options.overwrite) {
            Q = renamedPath(backup.backupTime, options, path).tostdstring();
            // A name left by an earlier recovery with the same suffix is kept too.
            while (taken(Q))
                Q = P + uniqueSuffix(backup.backupTime);
            result.keptCount++;
            renaming = Q;
        } else {
            // Whatever holds the name stays until the recovered entry takes its
            // place (a link there is replaced, never followed); counted then.
            replacing = P;
        }
    } else {
        freeName = P;
    }
    written = ustring(Q);
    return true;
}

bool FbbRecoveryTask::listEntryDestination(const ListEntry &entry, std::string &X, std::string &N,
                                           std::string &Y)
{
    X = trimTrailingSlashes(entry.path.image('/').tostdstring());
    N.clear();
    if (strcasecmp(X.c_str(), rootPath.c_str()) != 0) {
        N = lastElement(X);
        X = directoryPart(X) + "/";
    }
    ustring Yu;
    if (!buildDestinationPath(ustring(X), Yu)) {
        FBB_PRINT(1,
                  "Unable to create the destination path for the element '%s'. The recovery operation is "
                  "unsuccessful.",
                  entry.path.image('/').c_str());
        return false;
    }
    Y = Yu.tostdstring();
    return true;
}

bool FbbRecoveryTask::buildFlatRenameMappings(const std::vector<ListEntry> &list)
{
    std::map<ustring, ustring, NoCase> handedOut;
    for (const ListEntry &entry : list) {
        std::string X, N, Y;
        if (!listEntryDestination(entry, X, N, Y)) return false;
        std::string T = !options.restoreToSource ? withTrailingSlash(options.targetPath.tostdstring()) : Y;
        if (N.empty()) {
            if (!options.restoreToSource) {
                size_t colon = X.find(':');
                T += (colon == std::string::npos ? X : X.substr(0, colon)) + "/";
            }
        } else {
            Y += N;
            T += N;
        }
        T = collapseSlashes(T);
        std::string W = T;
        if (options.restoreToSource && N.empty()) {
            if (presentAt(T)) {
                if (!options.overwrite) {
                    // The copy goes beside the folder, as a file's does, not inside it.
                    W = trimTrailingSlashes(T) + "-" + backup.backupTime.tostdstring() + "-" +
                        options.renameStamp.tostdstring() + "/";
                    result.keptCount++;
                    result.noteRenamed(trimTrailingSlashes(W));
                }
            } else {
                FBB_PRINT(1, "The Original FLR is not possible.");
                return false;
            }
        } else if (!options.overwrite) {
            if (presentAt(T) || handedOut.count(ustring(lastElement(T))) != 0) {
                const bool kept = presentAt(T);
                if (kept) result.keptCount++;
                std::string suffix = uniqueSuffix(backup.backupTime);
                if (entry.isDirectory)
                    W = trimTrailingSlashes(T) + suffix;
                else if (options.keepExtension)
                    W = suffixBeforeExtension(ustring(T), ustring(suffix)).tostdstring();
                else
                    W = appendPathSuffix(ustring(T), ustring(suffix)).tostdstring();
                if (kept) result.noteRenamed(trimTrailingSlashes(W));
            }
        }
        handedOut[ustring(lastElement(W))] = ustring(W);
        auto existing = renameMapping.find(ustring(Y));
        if (existing != renameMapping.end()) {
            FBB_PRINT(1,
                      "The rename mapping for '%s' already exists at '%s'. The recovery operation is "
                      "unsuccessful.",
                      existing->first.c_str(), existing->second.c_str());
            return false;
        }
        FBB_PRINT(3, "Creating rename mapping for target '%s' to '%s'.", Y.c_str(), W.c_str());
        renameMapping[ustring(Y)] = ustring(W);
    }
    options.overwrite = true;
    return true;
}

bool FbbRecoveryTask::buildHierarchyRenameMappings(const std::vector<ListEntry> &list)
{
    // A folder that is not there holds none of the entries listed below it:
    // they are not looked for one by one (nothing is made before the walk).
    std::string absent;
    for (const ListEntry &entry : list) {
        std::string X, N, Y;
        if (!listEntryDestination(entry, X, N, Y)) return false;
        Y = N.empty() ? trimTrailingSlashes(Y) : Y + N;
        const std::string p = trimTrailingSlashes(Y);
        const size_t slash = p.rfind('/');
        const std::string folder =
            slash == std::string::npos ? std::string() : p.substr(0, slash == 0 ? 1 : slash);
        if (!absent.empty() && !folder.empty() && folder.compare(0, absent.size(), absent) == 0 &&
            (folder.size() == absent.size() || absent == "/" || folder[absent.size()] == '/'))
            continue;
        if (p != "/") {
            std::string leaf;
            struct stat st;
            errno = 0;
            const int held = parentInChain(Y, leaf);
            if (held < 0 && (errno == ENOENT || errno == ENOTDIR) && !folder.empty()) absent = folder;
            if (held < 0 || fstatat(held, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        }
        result.keptCount++;
        std::string suffix = "-" + backup.backupTime.tostdstring() + "-" + options.renameStamp.tostdstring();
        std::string W;
        if (entry.isDirectory)
            W = Y + suffix;
        else if (options.keepExtension)
            W = suffixBeforeExtension(ustring(Y), ustring(suffix)).tostdstring();
        else
            W = appendPathSuffix(ustring(Y), ustring(suffix)).tostdstring();
        result.noteRenamed(trimTrailingSlashes(W));
        auto existing = renameMapping.find(ustring(Y));
        if (existing != renameMapping.end()) {
            FBB_PRINT(1,
                      "The rename mapping for '%s' already exists at '%s'. The recovery operation is "
                      "unsuccessful.",
                      existing->first.c_str(), existing->second.c_str());
            return false;
        }
        FBB_PRINT(3, "Creating rename mapping for target '%s' to '%s'.", Y.c_str(), W.c_str());
        renameMapping[ustring(Y)] = ustring(W);
    }
    options.overwrite = true;
    return true;
}

bool FbbRecoveryTask::restoreElementAttributes(const udirelemp &element, const ustring &path)
{
    if (element.isnull()) return false;
    // A folder's ACLs may change here: what it passes on is looked at again.
    checkedFolder.passes = -1;
    // The element's copy at its destination: what lies there now plays no part.
    DIRELEM copy(*element.get());
    const upath kept{path};
    copy.setpath(kept);
    // The top folder of a backup of the root is named "/": its attributes go
    // to the target under the target's own name.
    if (kept.numelems() > 0) copy.setname(kept.elem(kept.numelems() - 1));
    if (element->islink()) copy.set_extflag5(true);
    // A folder is set through its descriptor, reached by the folder chain as its entries were.
    if (element->isdir() && !element->islink()) {
        folderChain.made.erase(trimTrailingSlashes(path.tostdstring()));
        const int held = folderChain.reach(chainTop(), path.tostdstring(), false, chainRootLinks());
        if (held < 0) {
            tellUnreached(path.tostdstring());
            return false;
        }
        return copy.set_file_attributes_fd(held, true);
    }
    // Any other entry in its folder reached as a file's, set through a descriptor of the entry itself.
    if (!holdFileFolder(path.tostdstring())) return false;
    const std::string at = path.tostdstring();
    const int entry = ::openat(checkedFolder.fd, at.c_str() + at.rfind('/') + 1, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0) return false;
    // Only the link the restore made (its own, or already given its recorded owner): whatever else
    // another user put at the name keeps its attributes.
    struct stat st;
    if (::fstat(entry, &st) != 0 || !S_ISLNK(st.st_mode) ||
        (st.st_uid != ::geteuid() && st.st_uid != (uid_t)element->get_uid())) {
        ::close(entry);
        return false;
    }
    const bool set = copy.set_file_attributes_entry(entry, true);
    ::close(entry);
    return set;
}

bool FbbRecoveryTask::restoreFolderAttributes(std::map<int32_t, std::vector<ustring>> &pending)
{
    for (auto &ids : pending) {
        udirelemp element;
        int64_t size = 0;
        if (!elementAt(ids.first, 0, element, size)) continue;
        std::string C = element->getname() == "/" ? std::string() : std::string("/");
        std::vector<ustring> &paths = ids.second;
        while (!paths.empty()) {
            if (element->isdir() && !element->isAscend()) {
                C += element->getname().tostdstring() + "/";
                std::string F = trimTrailingSlashes(C);
                for (size_t i = 0; i < paths.size(); i++) {
                    if (paths[i].tostdstring() != F) continue;
                    ustring D;
                    if (buildDestinationPath(paths[i], D) && restoreElementAttributes(element, D))
                        paths.erase(paths.begin() + (long)i);
                    break;
                }
            } else if (element->isdir() && element->isAscend()) {
                C = withTrailingSlash(directoryPart(trimTrailingSlashes(C)));
            } else if (element->isDescend() && size > 0) {
                if (!skipElementData(element, size)) break;
                if (element.isnull()) {
                    FBB_TRACE("ucontainer object is null.");
                    break;
                }
                continue;
            }
            fileoffset got = 0;
            element = udirelemp(); // getobj fills only an empty handle
            int rc = current->getobj(element, got);
            if (rc != 0) {
                FBB_TRACE("Processing ucontainer, problem calling getobj: %s ",
                          ucontainer_errortext(rc).c_str());
                break;
            }
            if (element.isnull()) {
                FBB_TRACE("ucontainer object is null.");
                break;
            }
            size = got;
        }
    }
    bool ok = true;
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.empty()) {
            it = pending.erase(it);
            continue;
        }
        for (const ustring &F : it->second) {
            ustring D;
            buildDestinationPath(F, D);
            FBB_PRINT(1, "Unable to restore the attributes for path %s.", D.c_str());
            std::string err = "Unable to restore the attributes for path " + D.tostdstring();
            set_error_alert_code("ARF0012", &result.alert);
            set_error_alert_argument("objectName", D.c_str(), &result.alert);
            set_error_alert_argument("backupTime", backup.backupTime.c_str(), &result.alert);
            set_error_alert_argument("errString", err.c_str(), &result.alert);
            ok = false;
        }
        ++it;
    }
    return ok;
}
