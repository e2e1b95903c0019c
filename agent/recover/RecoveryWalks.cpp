// The walks of a file-based recovery over the current container: a stretch
// of it between two offsets (the whole-backup road), the QMSF image of a
// backup kept in folders, and the selected elements of a file list with the
// subtrees of the folders among them. A folder is stored as an element that
// opens it, its contents and an element that closes it (carrying its
// attributes); a file as an element, its data and a closing element.
#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/FbbRecoveryOutput.h"
#include "agent/recover/FbbRecoveryTask.h"
#include "agentbase/agentbus/progress.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/container/qmsf_container.h"
#include "zqrmgr/filezqr.h"

#include <errno.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

namespace
{

// Element kinds of a folder element: 2 opens it, 9 closes it, 0 neither.
int folderKind(const udirelemp &element)
{
    if (element->isAscend()) return 9;
    if (element->isDescend()) return 2;
    return 0;
}

int64_t positionOf(const udirelemp &element)
{
    std::shared_ptr<location> loc = element->getdataloc();
    return loc ? loc->abs_offset : -1;
}

std::string withoutTrailingSlashes(std::string s)
{
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

std::string lastComponent(const std::string &s)
{
    std::string t = withoutTrailingSlashes(s);
    size_t slash = t.rfind('/');
    return slash == std::string::npos ? t : t.substr(slash + 1);
}

// The parent of a folder path ending in '/', itself ending in '/'.
std::string parentFolder(const std::string &s)
{
    std::string t = withoutTrailingSlashes(s);
    size_t slash = t.rfind('/');
    return slash == std::string::npos ? std::string() : t.substr(0, slash + 1);
}

bool sameName(const std::string &a, const std::string &b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Clears the directory stack when a walk leaves before its top folder
// closed, so that names left behind cannot misplace a later walk's files.
struct StackGuard {
    stringlist &stack;
    bool done = false;
    explicit StackGuard(stringlist &s) : stack(s) {}
    ~StackGuard()
    {
        if (!done) stack.clear();
    }
};

// A failed element under a quit request is the cancellation, not a fault.
bool stopped(FbbRecoveryTask &task)
{
    if (Quit) task.result.status = "CANCELED";
    return false;
}

} // namespace

void FbbRecoveryTask::progressTick()
{
    // The statistics are a call to the appliance session: asked only when a
    // message is due, never once per element.
    if (options.agentBus == nullptr ||
        (int64_t)::time(nullptr) - lastPublish <= (int64_t)options.progressInterval)
        return;
    uint64_t bytes = 0, time = 0;
    if (container_file_stats(current, bytes, time))
        publishProgress(result.sizeEstimate, bytes, "IN_PROGRESS", "");
}

bool FbbRecoveryTask::nextElement(udirelemp &element, int64_t &size)
{
    fileoffset got = 0;
    element = udirelemp(); // getobj fills only an empty handle
    int rc = current->getobj(element, got);
    if (rc == ucontainer::err_endofstream) {
        FBB_TRACE("This is the end of the stream.");
        return false;
    }
    if (rc != 0) {
        FBB_TRACE("restdata::read_data_from_ucontainer: processing ucontainer, problem calling getobj: %s ",
                  ucontainer_errortext(rc).c_str());
        return false;
    }
    if (element.isnull()) {
        FBB_TRACE("DE is null");
        return false;
    }
    size = got;
    return true;
}

bool FbbRecoveryTask::openWalkDirectory(udirelemp &element, int64_t &size, std::string &path)
{
    std::string name = element->getname().tostdstring();
    if (!safeElementName(ustring(name))) return failElement(ustring(path + name), "not a file name");
    std::string target = path + name;
    if (element->islink()) {
        // A link to a folder is made as a link; nothing of it is walked.
        if (!restoreElement(ustring(target), element, size)) return stopped(*this);
        return true;
    }
    bool renamed = false;
    if (!options.overwrite && isFolderAt(target)) {
        target = renamedPath(backup.backupTime, options, ustring(target)).tostdstring();
        result.keptCount++;
        renamed = true;
    }
    // Made through the folder chain, as the files in it are.
    if (!createDirectory(ustring(target))) {
        FBB_TRACE("Unable to create the directory '%s'.", target.c_str());
        return false;
    }
    if (renamed) result.noteRenamed(target);
    path = target + "/";
    dirStack.push_back(ustring(name));
    return true;
}

bool FbbRecoveryTask::recoverChunk(const ChunkRange &range)
{
    int rc = current.isnull() ? ucontainer::err_unimplemented : current->seekobj(range.start, 0);
    if (rc != 0) {
        FBB_TRACE("processing ucontainer, problem calling getobj: %s ", ucontainer_errortext(rc).c_str());
        fillAlert("ARF0015",
                  {{"backupTime", backup.backupTime.c_str()}, {"assetName", backup.assetName.c_str()}});
        return false;
    }
    udirelemp element;
    int64_t size = 0;
    if (range.start != 0) {
        current->set_objects_prefix_path(range.prefix);
        fileoffset got = 0;
        rc = current->getobj(element, got);
        if (rc != 0) {
            FBB_PRINT(1, "processing ucontainer, problem calling getobj: %s ",
                      ucontainer_errortext(rc).c_str());
            return false;
        }
        size = got;
    } else if (!buildRootPath(element, size)) {
        return false;
    }
    if (element.isnull()) {
        FBB_PRINT(1, "Unable to get data from container.");
        fillAlert("ARF0015",
                  {{"backupTime", backup.backupTime.c_str()}, {"assetName", backup.assetName.c_str()}});
        return false;
    }
    const std::string top = withoutTrailingSlashes(range.targetDir.tostdstring());
    std::string path = top + "/";
    if (range.end != -1 && positionOf(element) >= range.end) {
        FBB_PRINT(3, "The end of this chunk, offset is'%lld'.", (long long)range.end);
        return true;
    }
    if (!createDirectory(ustring(top))) return false;
    // Folders opened by this walk and not yet closed: the target's own close
    // comes when none is open.
    int depth = 0;
    bool topClosed = false;
    // The top folder's close carries its attributes; they are set once the
    // stream is known whole, since a cut one may end in that very element.
    udirelemp topClose;
    bool topOpened = false;
    // The root path's folders are read ahead only outside the Oruvel layout.
    const bool topInWalk = range.start == 0 && is_oruvel_backup();
    for (;;) {
        if (element->isdir()) {
            const int kind = folderKind(element);
            const std::string name = element->getname().tostdstring();
            if (kind == 2 && name == "/" && depth == 0 && !topOpened && range.start == 0) {
                // A backup of the root: its top folder is the target itself.
                topOpened = true;
            } else if (kind == 2) {
                if (!safeElementName(ustring(name)))
                    return failElement(ustring(path + name), "not a file name");
                if (element->islink()) {
                    if (!restoreElement(ustring(path + name), element, size)) return stopped(*this);
                } else {
                    path += name + "/";
                    depth++;
                    if (!createDirectory(ustring(path))) return false;
                }
            } else if (kind == 9) {
                if (depth > 0 && sameName(lastComponent(path), name)) {
                    restoreElementAttributes(element, ustring(withoutTrailingSlashes(path)));
                    path = parentFolder(path);
                    // Where the walk itself opened a named top folder (the root path
                    // was not read ahead), its close is the last open folder's.
                    if (--depth == 0 && topInWalk && !topOpened) topClosed = true;
                    result.folderCount++;
                } else if (depth == 0) {
                    topClose = udirelemp(new udirelem(*element));
                    topClosed = true;
                }
            } else {
                FBB_PRINT(1, "The state of the object '%s' is invalid.", name.c_str());
                fillAlert("ARF0011",
                          {{"objectName", name.c_str()}, {"backupTime", backup.backupTime.c_str()}});
                return false;
            }
        } else if (element->isDescend()) {
            const std::string name = element->getname().tostdstring();
            if (!safeElementName(ustring(name))) return failElement(ustring(path + name), "not a file name");
            ustring written;
            if (!prepareFileDestination(ustring(path + name), written))
                return failElement(ustring(path + name), "the file's folder cannot be made");
            if (!restoreElement(written, element, size)) return stopped(*this);
            if (options.status == 0) result.fileCount++;
        }
        fileoffset got = 0;
        element = udirelemp(); // getobj fills only an empty handle
        rc = current->getobj(element, got);
        if (rc == ucontainer::err_endofstream) {
            FBB_TRACE("This is the end of the stream.");
            // A whole container that ends before its top folder closed, or
            // without its terminator, was cut short.
            if (range.start == 0 && (!topClosed || !container_ends_whole(current, -1))) {
                const std::string text =
                    "The container '" + backup.containerName.tostdstring() + "' of backup '" +
                    backup.backupTime.tostdstring() +
                    (topClosed ? "' is damaged: its stream ends without its terminator."
                               : "' is damaged: it ends before its top folder is closed.");
                FBB_PRINT(1, "%s", text.c_str());
                fillAlert("ARF0012", {{"objectName", top.c_str()},
                                      {"backupTime", backup.backupTime.c_str()},
                                      {"errString", text.c_str()}});
                return false;
            }
            if (!topClose.isnull()) restoreElementAttributes(topClose, ustring(top));
            return true;
        }
        if (rc != 0) {
            FBB_PRINT(1, "processing ucontainer, problem calling getobj: %s ",
                      ucontainer_errortext(rc).c_str());
            fillAlert("ARF0015",
                      {{"backupTime", backup.backupTime.c_str()}, {"assetName", backup.assetName.c_str()}});
            return false;
        }
        size = got;
        if (element.isnull()) {
            FBB_TRACE("DE is null");
            if (Quit) {
                result.status = "CANCELED";
                return false;
            }
            return true;
        }
        if (range.end != -1 && positionOf(element) >= range.end) {
            FBB_PRINT(3, "The end of this chunk, offset is'%lld'.", (long long)range.end);
            if (Quit) {
                result.status = "CANCELED";
                return false;
            }
            return true;
        }
        progressTick();
        if (Quit) {
            result.status = "CANCELED";
            return false;
        }
    }
}

bool FbbRecoveryTask::recoverQmsfImage()
{
    if (task.backup.storageFolder.empty() || task.backupId.empty()) {
        FBB_TRACE("Validation failed:'clientname' is null or 'ssid' is null for p2p image restore.");
        return false;
    }
    if (task.target.connectionHandle < 0) {
        FBB_TRACE("Invalid ZQ handle");
        return false;
    }
    const std::string path = std::string("cur/") + task.backup.storageFolder.c_str() + "/" +
                             task.backupId.c_str() + "/container.1.qmsf";
    fileref reader;
    open_filezqrread(reader, task.target.connectionHandle, ustring(task.target.devicePath), ustring(path), 0,
                     ustring(), ustring(), ustring(), 0);
    current = new qmsf_container(reader, 2, 2, 1, nullptr, false);
    if (current.isnull()) {
        FBB_TRACE("Create a new raw container has been failed");
        return false;
    }
    FBB_TRACE("\nRetrieving stats for container: '%s'.", path.c_str());
    zqp_stat_t st;
    memset(&st, 0, sizeof(st));
    uint32_t rc = 0;
    if (!ZQR_GetFileStats(task.target.connectionHandle, zqrpath{task.target.devicePath, ustring(path)}, &st,
                          nullptr, &rc) ||
        rc != 0) {
        FBB_PRINT(1, "Getting container stats failed.");
        fillAlert("ARF0008", {{"backupTime", backup.backupTime.c_str()}});
        return false;
    }
    FBB_TRACE("\nSuccessfully retrieved statistics for container: '%s'.", path.c_str());
    // The first element must be readable; the walk reads the image again from its start.
    udirelemp first;
    fileoffset size = 0;
    int got = current->getobj(first, size);
    if (got != 0) {
        FBB_PRINT(1, "Processing ucontainer, getobj failed: %s ", ucontainer_errortext(got).c_str());
        fillAlert("ARF0015",
                  {{"backupTime", backup.backupTime.c_str()}, {"assetName", backup.assetName.c_str()}});
        current->close_container();
        return false;
    }
    ChunkRange whole;
    whole.targetDir = options.targetPath;
    return recoverChunk(whole);
}

bool FbbRecoveryTask::recoverImage()
{
    if (!recoverQmsfImage()) {
        FBB_PRINT(1, "Unable to complete the image level recovery process for '%s'. Failing the operation.",
                  task.backupId.c_str());
        return false;
    }
    if (!createSymbolicLinks(task.options.symlinkMap)) {
        FBB_PRINT(1, "Unable to complete the link recovery process for '%s'. Failing the operation.",
                  task.backupId.c_str());
        return false;
    }
    return true;
}

bool FbbRecoveryTask::recoverFileList(const ustring &backupId,
                                      const std::vector<file_index_file_location> &list)
{
    int successes = 0, failures = 0;
    result.askedCount += list.size();
    for (const file_index_file_location &entry : list) {
        const bool ok = recoverFileEntry(entry.path, entry.offset) && options.status == 0;
        if (ok) {
            successes++;
            result.restoredCount++;
        } else {
            failures++;
            result.failedCount++;
        }
        msg_print(191562, 50000, 129,
                  "The recovery of file '%s' included in backup '%s' is completed with status '%s'.\n",
                  STX_KIND_TEXT, entry.path.c_str(), STX_KIND_TEXT, backupId.c_str(), STX_KIND_TEXT,
                  ok ? "true" : "false");
    }
    msg_print(202200, 50000, 129,
              "The recovery of backup '%s' is completed with %d file/directories(s) success, %d "
              "file/directories(s) failure.\n",
              STX_KIND_TEXT, backupId.c_str(), STX_KIND_INT, std::to_string(successes).c_str(), STX_KIND_INT,
              std::to_string(failures).c_str());
    return failures == 0;
}

bool FbbRecoveryTask::recoverFileEntry(const ustring &path, int64_t offset)
{
    if (current.isnull()) return false;
    int rc = current->seekobj(offset, 0);
    if (rc != 0) {
        // Reading on from wherever the container stands would restore
        // another element under this entry's path.
        FBB_TRACE("restdata::read_data_from_ucontainer: processing ucontainer, problem calling getobj: %s ",
                  ucontainer_errortext(rc).c_str());
        fillAlert("ARF0015",
                  {{"backupTime", backup.backupTime.c_str()}, {"assetName", backup.assetName.c_str()}});
        return false;
    }
    udirelemp element;
    fileoffset got = 0;
    rc = current->getobj(element, got);
    if (rc != 0) {
        FBB_TRACE("restdata::read_data_from_ucontainer: processing ucontainer, problem calling getobj: %s ",
                  ucontainer_errortext(rc).c_str());
        return false;
    }
    if (element.isnull()) {
        FBB_TRACE("DE is null");
        return false;
    }
    int64_t size = got;
    if (positionOf(element) != offset) {
        FBB_TRACE("restdata::read_data_from_ucontainer: processing ucontainer, problem calling getobj: %s ",
                  "no element starts at the entry's offset");
        return false;
    }
    if (element->isdir()) {
        const std::string name = element->getname().tostdstring();
        if (name == "/" || (name.size() > 1 && name[1] == ':') || name.empty() || positionOf(element) == 0)
            return recoverTree(element, path, size);
        if (!ensureRecoveryPath(path, false)) {
            FBB_TRACE("Unable to build the recovery file pathname.");
            return false;
        }
        if (folderKind(element) == 9) {
            const char *text = "Unable to recover an end directory from container.";
            FBB_PRINT(1, "%s", text);
            fillAlert("ARF0012", {{"objectName", path.c_str()},
                                  {"backupTime", backup.backupTime.c_str()},
                                  {"errString", text}});
            return false;
        }
        bool ok = recoverDirectory(path, element);
        if (!ok) {
            FBB_PRINT(1, "Unable to restore the directory '%s'.", path.c_str());
            std::string text = std::string("Unable to restore the directory ") + path.c_str();
            fillAlert("ARF0012", {{"objectName", path.c_str()},
                                  {"backupTime", backup.backupTime.c_str()},
                                  {"errString", text.c_str()}});
        }
        return ok;
    }
    if (!ensureRecoveryPath(path, true) || !holdFileFolder(path.tostdstring())) {
        FBB_TRACE("Unable to build the recovery file pathname.");
        return false;
    }
    if (!restoreElement(path, element, size)) return stopped(*this);
    if (options.status == 0) result.fileCount++;
    return true;
}

bool FbbRecoveryTask::recoverDirectory(const ustring &targetDir, udirelemp &element)
{
    const std::string topName = element->getname().tostdstring();
    if (!dirStack.empty() && sameName(dirStack.back().tostdstring(), topName)) return true;
    const std::string top = withoutTrailingSlashes(targetDir.tostdstring());
    if (!createDirectory(ustring(top))) {
        FBB_PRINT(1, "Unable to create directory '%s': %s.\n", top.c_str(), kp_strerror(errno));
        return false;
    }
    StackGuard guard(dirStack);
    const size_t base = dirStack.size();
    dirStack.push_back(ustring(topName));
    std::string path = top + "/";
    for (;;) {
        if (Quit) {
            result.status = "CANCELED";
            return false;
        }
        int64_t size = 0;
        if (!nextElement(element, size)) break;
        progressTick();
        if (!element->isdir()) {
            if (!element->isDescend()) continue;
            const std::string name = element->getname().tostdstring();
            if (!safeElementName(ustring(name))) return failElement(ustring(path + name), "not a file name");
            ustring written;
            if (!prepareFileDestination(ustring(path + name), written)) {
                FBB_TRACE("Unable to build the recovery file pathname '%s'.", (path + name).c_str());
                return false;
            }
            if (!restoreElement(written, element, size)) return stopped(*this);
            if (options.status == 0) result.fileCount++;
            continue;
        }
        const int kind = folderKind(element);
        const std::string name = element->getname().tostdstring();
        if (kind == 9 && dirStack.size() == base + 1 && sameName(name, topName)) {
            if (element->islink())
                FBB_TRACE("Skipped file %s from restore.", name.c_str());
            else
                restoreElementAttributes(element, ustring(top));
            dirStack.pop_back();
            result.folderCount++;
            guard.done = true;
            return true;
        }
        if (kind == 2) {
            if (!openWalkDirectory(element, size, path)) return false;
        } else if (kind == 9) {
            if (dirStack.size() <= base + 1) continue; // a stray close never leaves the subtree
            restoreElementAttributes(element, ustring(withoutTrailingSlashes(path)));
            path = parentFolder(path);
            dirStack.pop_back();
            result.folderCount++;
        } else {
            FBB_PRINT(1, "The state of the object '%s' is invalid.", name.c_str());
            fillAlert("ARF0011", {{"objectName", name.c_str()}, {"backupTime", backup.backupTime.c_str()}});
            return false;
        }
    }
    if (Quit) {
        result.status = "CANCELED";
        return false;
    }
    FBB_TRACE("%s recover failed.", targetDir.c_str());
    return false;
}

bool FbbRecoveryTask::recoverTree(udirelemp &element, const ustring &targetDir, int64_t length)
{
    ustring where = targetDir;
    int64_t size = length;
    const std::string rootName = element->getname().tostdstring();
    // A tree from the container's first element is the whole container: its
    // end must be the stream's terminator.
    const bool whole = positionOf(element) == 0;
    StackGuard guard(dirStack);
    if (!recoverRootFileElement(element, where, size)) return false;
    const size_t after = dirStack.size(); // the root's own names
    std::string path = where.tostdstring();
    if (path.empty() || path.back() != '/') path += "/";
    const std::string top = withoutTrailingSlashes(path);
    // A cut walk is a failed recovery: what ends it is said in the alert.
    auto cut = [&](const char *what) {
        const std::string text =
            std::string(what) + ": " + ucontainer_errortext(current->get_error()).c_str();
        fillAlert("ARF0012", {{"objectName", rootName.c_str()},
                              {"backupTime", backup.backupTime.c_str()},
                              {"errString", text.c_str()}});
        return false;
    };
    for (;;) {
        if (element.isnull()) return cut("the backup's tree ends early");
        if (element->isdir()) {
            const int kind = folderKind(element);
            const std::string name = element->getname().tostdstring();
            if (kind == 9 && dirStack.size() <= after) {
                if (whole) {
                    udirelemp next;
                    fileoffset got = 0;
                    const int rc = current->getobj(next, got);
                    if ((rc == ucontainer::err_endofstream && !container_ends_whole(current, -1)) ||
                        (rc != 0 && rc != ucontainer::err_endofstream))
                        return cut("the backup's container ends without its terminator");
                }
                // The root's closing element carries the root's attributes.
                restoreElementAttributes(element, ustring(top));
                if (after > 0) dirStack.pop_back();
                guard.done = true;
                return true;
            }
            if (kind == 2) {
                if (!openWalkDirectory(element, size, path)) return cut("a folder cannot be made");
            } else if (kind == 9) {
                restoreElementAttributes(element, ustring(withoutTrailingSlashes(path)));
                path = parentFolder(path);
                dirStack.pop_back();
                result.folderCount++;
            } else {
                FBB_PRINT(1, "The state of the object '%s' is invalid.", name.c_str());
                fillAlert("ARF0011",
                          {{"objectName", name.c_str()}, {"backupTime", backup.backupTime.c_str()}});
                return false;
            }
        } else if (element->isDescend()) {
            const std::string name = element->getname().tostdstring();
            if (!safeElementName(ustring(name))) return failElement(ustring(path + name), "not a file name");
            // An existing file is renamed around there, and counted once.
            std::string target = path + name;
            ustring written;
            if (!prepareFileDestination(ustring(target), written))
                return cut("a file's folder cannot be made");
            if (!restoreElement(written, element, size)) return stopped(*this);
            if (options.status == 0) result.fileCount++;
        }
        if (!nextElement(element, size)) {
            if (Quit) {
                result.status = "CANCELED";
                return false;
            }
            return cut("the backup's tree cannot be read to its end");
        }
        progressTick();
        if (Quit) {
            result.status = "CANCELED";
            return false;
        }
    }
}
