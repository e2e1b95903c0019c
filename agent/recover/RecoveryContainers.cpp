// The containers of a file-based backup as a recovery reads them: opened on
// the appliance or in the cloud tier, the table of a backup's containers from
// its file index, positioning on a file's element, the root walks, the skip
// over unwanted data, the listing of a backup folder and the closing totals.
#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/FbbRecoveryOutput.h"
#include "agent/recover/FbbRecoveryTask.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/recoverattrs.h"
#include "liblocal/kp_error.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/sqlitedb.h"
#include "quillet/container/qmsf_container.h"
#include "zqrmgr/filezqr.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace
{

bool isCloud()
{
    const char *v = get_recover_attr("DFA_SI_USE_CLOUD");
    return v != nullptr && strcasecmp(v, "True") == 0;
}

std::vector<std::string> splitPath(const std::string &s)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= s.size()) {
        size_t slash = s.find('/', at);
        if (slash == std::string::npos) slash = s.size();
        if (slash > at) out.push_back(s.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

std::string afterLastSlash(const std::string &s)
{
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

bool readerFailed(const fileref &reader)
{
    filezqr *f = dynamic_cast<filezqr *>(reader.get());
    return f == nullptr || f->failed();
}

uint64_t decimal(const ustring &text)
{
    return strtoull(text.c_str(), nullptr, 10);
}

const size_t readBlock = 262144;

} // namespace

bool FbbRecoveryTask::openReader(fileref &reader, const ustring &name, bool named)
{
    if (named && isCloud()) {
        open_filecloudread(reader, target.connectionHandle, ustring(), backup.storageFolder,
                           decimal(backup.backupTime), name, "1", "2.0");
    } else if (named && is_oruvel_backup()) {
        ustring path(std::string("/cur/") + backup.storageFolder.c_str() + "/" + backup.backupTime.c_str() +
                     "/" + name.c_str());
        open_filezqrread(reader, target.connectionHandle, ustring(), path, 0, ustring(), ustring(), ustring(),
                         0);
    } else {
        open_filezqrread(reader, target.connectionHandle, ustring(), backup.storageFolder,
                         decimal(backup.backupTime), name, "1", "2.0", 0);
        if (readerFailed(reader)) openWriterBucket(reader, name);
    }
    if (!readerFailed(reader)) return true;
    FBB_TRACE("context::open_container_for_read transport.iserror");
    FBB_PRINT(1, "Unable to retrieve the backup data from device pathname '%s'.", target.devicePath.c_str());
    fillAlert(isCloud() ? "ARF0064" : "ARF0008", {{"backupTime", backup.backupTime.c_str()}});
    return false;
}

bool FbbRecoveryTask::openWriterBucket(fileref &reader, const ustring &name)
{
    // The reader's bucket of a container is its number / 10000, the backup
    // writer's the number's first six digits; the two differ for numbers
    // of more than ten digits, and the container lies where it was written.
    const std::string id = backup.backupTime.tostdstring();
    if (id.size() <= 10 || id.find_first_not_of("0123456789") != std::string::npos || !safeElementName(name))
        return false;
    ustring path(std::string("/") + backup.storageFolder.c_str() + "/1/2.0/data_ss/_ts10k_" +
                 id.substr(0, 6) + "/" + name.c_str());
    zqp_stat_t st;
    memset(&st, 0, sizeof(st));
    uint32_t rc = 0;
    if (!ZQR_GetFileStats(target.connectionHandle, zqrpath{ustring(), path}, &st, nullptr, &rc) || rc != 0)
        return false;
    fileref written;
    open_filezqrread(written, target.connectionHandle, ustring(), path, 0, ustring(), ustring(), ustring(),
                     0);
    if (readerFailed(written)) return false;
    reader = written;
    return true;
}

bool FbbRecoveryTask::open()
{
    fileref reader;
    if (!openReader(reader, backup.containerName, false)) return false;
    current = new qmsf_container(reader, 2, 2, 1, nullptr, false);
    FBB_PRINT(6, "create container obj successfully. new_container != NULL");
    return true;
}

bool FbbRecoveryTask::openContainer(int32_t id)
{
    auto found = containerTable.find(id);
    if (found == containerTable.end()) {
        FBB_PRINT(1, "Unable to het the container details for id '%d'.", (int)id);
        return false;
    }
    fileref reader;
    if (!openReader(reader, found->second.name, true)) return false;
    found->second.container = new qmsf_container(reader, 2, 2, 1, nullptr, false);
    FBB_PRINT(6, "new_container != NULL");
    return true;
}

void FbbRecoveryTask::initBackupMetadata()
{
    metadata.reset();
    try {
        metadata = file_index_impl::create(task.metadataPath, 10);
    } catch (const Exception &e) {
        metadata.reset();
    }
    if (!metadata) {
        FBB_PRINT(1, "Unable to initialize the backup metadata. The recovery operation is unsuccessful.");
        return;
    }
    try {
        for (const file_index_container &row : metadata->list_containers(1)) {
            int32_t id = (int32_t)strtol(row.id.c_str(), nullptr, 10);
            if (containerTable.count(id) != 0) continue;
            ContainerEntry entry;
            entry.hasGeneration = row.generation > 0 ? 1 : 0;
            entry.name = row.name;
            entry.size = strtoll(row.size.c_str(), nullptr, 10);
            containerTable[id] = entry;
        }
    } catch (const Exception &e) {
        FBB_PRINT(
            1,
            "Exception: Unable to query metadata for backup container list. Exception msg: %s (%d). The "
            "recovery operation is unsuccessful.",
            e.what(), e.errcode());
        throw;
    }
    dirStack.clear();
}

bool FbbRecoveryTask::listZQFiles(const ustring &path, stringlist &names)
{
    FBB_TRACE("\nEntering FbbRecoveryTask::listZQFiles()");
    if (Quit) {
        result.status = "CANCELED";
        return false;
    }
    FBB_TRACE("\nRetrieving file names from the path: %s", path.c_str());
    uint32_t rc = 0;
    bool ok = ZQR_EnumerateDir(task.target.connectionHandle, zqrpath{task.target.devicePath, path}, ustring(),
                               names, 2, &rc);
    if (!ok) {
        int e = errno;
        FBB_PRINT(1, "Unable to list all the files present in the path '%s'. The operation is failing.",
                  path.c_str());
        options.status = -1;
        fillAlert("ARF0014", {{"backupTime", task.backup.backupTime.c_str()},
                              {"assetName", task.backup.assetName.c_str()},
                              {"errString", kp_strerror(e)}});
    } else {
        FBB_TRACE("\nSuccessfully retrieved the list of file names from the path:  %s", path.c_str());
    }
    FBB_TRACE("\nExiting FbbRecoveryTask::listZQFiles()");
    return ok;
}

bool FbbRecoveryTask::setDataContainerFromRec(const upath &path, udirelemp &element, int64_t &size)
{
    ustring text = path.image('/');
    ustring id = lowhash_digest(text.c_str(), (uint32_t)text.length()).hexdigest().tolower();
    int64_t record = 0;
    if (!metadata || !metadata->get_rec_index(id.c_str(), record)) {
        FBB_TRACE("setDataContainerFromRec::failed to fetch previous data index from rec for file %s",
                  text.c_str());
        return false;
    }
    int64_t recordSize = 0;
    location loc;
    file_metadata md;
    bool located = false;
    try {
        located = metadata->get_record_stats(record, recordSize, loc, md);
    } catch (const Exception &) {
        located = false;
    }
    if (!located) {
        FBB_TRACE("setDataContainerFromRec::failed to fetch previous metadata from rec for file %s",
                  text.c_str());
        return false;
    }
    // The record locates the entry written without its data; its metadata
    // names where the data lie (the copy an earlier backup made).
    if (md.dataContainerId != 0) {
        loc.containerid = (uint32_t)md.dataContainerId;
        loc.abs_offset = (int64_t)md.dataOffset;
    }
    int32_t id32 = (int32_t)loc.containerid;
    auto found = containerTable.find(id32);
    if (found == containerTable.end() || found->second.container.isnull()) {
        if (!openContainer(id32)) {
            FBB_TRACE("%s: Could not get previous container %d", __func__, (int)id32);
            return false;
        }
        found = containerTable.find(id32);
        if (found == containerTable.end()) {
            FBB_TRACE("%s: Container %d not found after init", __func__, (int)id32);
            return false;
        }
    }
    current = found->second.container;
    int rc = current->seekobj(loc.abs_offset, 0);
    if (rc != 0) {
        FBB_TRACE("%s: processing ucontainer, problem calling getobj: %s ", __func__,
                  ucontainer_errortext(rc).c_str());
        return false;
    }
    fileoffset got = 0;
    element = udirelemp(); // getobj fills only an empty handle
    rc = current->getobj(element, got);
    if (rc != 0) {
        FBB_TRACE("Processing ucontainer, getobj failed: %s ", ucontainer_errortext(rc).c_str());
        return false;
    }
    size = got;
    return true;
}

bool FbbRecoveryTask::seekElement(udirelemp &element, int64_t offset, int64_t &size)
{
    int rc = current->seekobj(offset, 0);
    if (rc != 0)
        FBB_TRACE("restdata::read_data_from_ucontainer: processing ucontainer, problem calling getobj: %s ",
                  ucontainer_errortext(rc).c_str());
    fileoffset got = 0;
    element = udirelemp(); // getobj fills only an empty handle
    rc = current->getobj(element, got);
    if (rc != 0) {
        FBB_TRACE("restdata::read_data_from_ucontainer: processing ucontainer, problem calling getobj: %s ",
                  ucontainer_errortext(rc).c_str());
        return false;
    }
    size = got;
    if (element.isnull()) return false;
    std::shared_ptr<location> loc = element->getdataloc();
    return loc && loc->abs_offset == offset;
}

bool FbbRecoveryTask::elementAt(int32_t id, int64_t offset, udirelemp &element, int64_t &size)
{
    auto found = containerTable.find(id);
    if (found == containerTable.end() || found->second.size < 0) return false;
    const bool wasOpen = !found->second.container.isnull();
    if (!wasOpen && !openContainer(id)) return false;
    current = found->second.container;
    if (seekElement(element, offset, size)) return true;
    // A container read to its end keeps that end as its state: it is opened
    // afresh to be read again.
    if (!wasOpen || !openContainer(id)) return false;
    current = found->second.container;
    return seekElement(element, offset, size);
}

bool FbbRecoveryTask::skipElementData(udirelemp &element, int64_t &size)
{
    for (;;) {
        int64_t read = 0;
        while (read < size) {
            fileref block;
            fileoffset where = 0;
            int rc = current->getdata((fileoffset)std::min<int64_t>((int64_t)readBlock, size - read), block,
                                      where);
            if (rc != 0 || block.isnull() || block.size64() == 0) break;
            read += (int64_t)block.size64();
        }
        fileoffset next = 0;
        element = udirelemp(); // getobj fills only an empty handle
        int rc = current->getobj(element, next);
        if (rc != 0) {
            FBB_TRACE(
                "restdata::read_data_from_ucontainer: processing ucontainer, problem calling getobj: %s.",
                ucontainer_errortext(rc).c_str());
            return false;
        }
        size = next;
        if (element.isnull() || element->isAscend()) return true;
    }
}

bool FbbRecoveryTask::buildRootPath(udirelemp &element, int64_t &size)
{
    fileoffset got = 0;
    element = udirelemp(); // getobj fills only an empty handle
    int rc = current->getobj(element, got);
    if (rc != 0) {
        FBB_TRACE("processing ucontainer, problem calling getobj: %s ", ucontainer_errortext(rc).c_str());
        return false;
    }
    if (element.isnull()) {
        FBB_TRACE("DE is null");
        return false;
    }
    size = got;
    std::string N = element->getname().tostdstring();
    const std::string S = backup.assetName.tostdstring();
    std::string D = options.targetPath.tostdstring();
    std::vector<std::string> components;
    if (D.empty() || strcasecmp(D.c_str(), S.c_str()) == 0) {
        options.targetPath = backup.assetName;
        std::string text = !N.empty() && N != "/" ? afterLastSlash(S) : S;
        components = splitPath(text);
    } else if (N == "/" || N.empty()) {
        components = splitPath(S);
    } else {
        components.push_back(afterLastSlash(S));
    }
    N = N.empty() ? "/" : trimTrailingSlashes(N);
    if (!is_oruvel_backup()) {
        for (const std::string &component : components) {
            if (!element->isdir()) {
                FBB_PRINT(1, "the restore target is not exist, create restore target %s failed.",
                          backup.backupTime.c_str());
                return false;
            }
            if (strcasecmp(N.c_str(), component.c_str()) != 0) {
                FBB_TRACE("The content of the backup: %s container is invalid.", backup.backupTime.c_str());
                return false;
            }
            element = udirelemp(); // getobj fills only an empty handle
            rc = current->getobj(element, got);
            if (rc != 0) {
                // An element of the root path that cannot be read leaves no root to restore below.
                FBB_TRACE(
                    "restdata::read_data_from_ucontainer: processing ucontainer, problem calling getobj: %s ",
                    ucontainer_errortext(rc).c_str());
                fillAlert("ARF0008", {{"backupTime", backup.backupTime.c_str()}});
                if (result.alert.errorMessage[0] == 0)
                    snprintf(result.alert.errorMessage, sizeof(result.alert.errorMessage), "%s",
                             ucontainer_errortext(rc).c_str());
                return false;
            }
            if (element.isnull()) {
                FBB_TRACE("The direlem of the backup: %s container is invalid.", backup.backupTime.c_str());
                fillAlert("ARF0008", {{"backupTime", backup.backupTime.c_str()}});
                return false;
            }
            size = got;
            N = element->getname().tostdstring();
        }
    }
    FBB_TRACE("buildRootPath successful.");
    return true;
}

bool FbbRecoveryTask::recoverRootFileElement(udirelemp &element, ustring &targetDir, int64_t &size)
{
    if (!dirStack.empty()) {
        FBB_TRACE("The recovery of the backup: %s failed.", backup.backupTime.c_str());
        return false;
    }
    if (element.isnull()) return false;
    std::string N = element->getname().tostdstring();
    std::shared_ptr<location> loc = element->getdataloc();
    const int64_t O = loc ? loc->abs_offset : 0;
    const std::string S = backup.assetName.tostdstring();
    const std::string D = options.targetPath.tostdstring();
    std::vector<std::string> components;
    if (D.empty() || strcasecmp(D.c_str(), S.c_str()) == 0) {
        options.targetPath = backup.assetName;
        components.push_back("/");
    } else if (O == 0) {
        if (N == "/" || N.empty())
            components = splitPath(S);
        else
            components.push_back("/");
    }
    std::string T = targetDir.tostdstring();
    if (T.empty() || T.back() != '/') T += "/";
    targetDir = ustring(T);
    if (!checkRestoreTarget(backup.backupTime, targetDir, &result.alert, false)) return false;
    if (!createDirectory(targetDir)) {
        FBB_PRINT(1, "The restore target does not exist. Unable to create the restore target '%s'.",
                  T.c_str());
        return false;
    }
    N = N.empty() || O == 0 ? "/" : trimTrailingSlashes(N);
    for (const std::string &component : components) {
        if (!element->isdir()) {
            FBB_TRACE("the restore target is not exist, create restore target %s failed.",
                      backup.backupTime.c_str());
            return false;
        }
        if (strcasecmp(N.c_str(), component.c_str()) != 0) {
            FBB_TRACE("The content of the backup: %s container is invalid.", backup.backupTime.c_str());
            return false;
        }
        dirStack.push_back(ustring(N));
        fileoffset got = 0;
        element = udirelemp(); // getobj fills only an empty handle
        int rc = current->getobj(element, got);
        if (rc != 0) {
            FBB_TRACE(
                "restdata::read_data_from_ucontainer: processing ucontainer, problem calling getobj: %s ",
                ucontainer_errortext(rc).c_str());
            return true;
        }
        if (element.isnull()) {
            FBB_TRACE("The direlem of the backup: %s container is invalid.", backup.backupTime.c_str());
            break;
        }
        size = got;
        N = element->getname().tostdstring();
    }
    return true;
}

void FbbRecoveryTask::updateContainerTotals()
{
    containerBytes = 0;
    containerSeconds = 0;
    for (auto &entry : containerTable) {
        if (entry.second.container.isnull()) continue;
        uint64_t bytes = 0, time = 0;
        // A container without read statistics adds nothing: an unknown
        // transfer is reported as 0, never as all ones.
        if (container_file_stats(entry.second.container, bytes, time)) {
            containerBytes += bytes;
            containerSeconds += time / 10000000;
        }
        entry.second.container->close_container();
        entry.second.container = ucontainer::basep();
    }
}
