// The file-based recovery task: construction from the caller's records, the
// clean-up of the local metadata copy, and the alert filling all of its
// operations share.
#include "agent/recover/FbbRecoveryTask.h"

#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/FbbRecoveryOutput.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/io/filestream.h"
#include "zqrmgr/filezqr.h"

#include <errno.h>
#include <strings.h>
#include <unistd.h>

// Orders names without regard to case, so a container sorted by it treats Sales and SALES as the
// same key.
bool FbbRecoveryTask::NoCase::operator()(const ustring &a, const ustring &b) const
{
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

FbbRecoveryTask::FbbRecoveryTask(const DataTargetParams &target, const BackupParams &backup,
                                 const RecoverOptions &options)
    : target(target), backup(backup), options(options)
{
    // this-> is needed because the const parameter hides the member. Status starts at 0 and
    // failElement sets it to -1.
    this->options.status = 0;
    result.reset();
    // A full or read-only destination fails the file written to it, named
    // with the cause; it does not end the run, and the entries after it are
    // read and restored whole.
    filestream::nonfatalwrites = true;
}

// Closes the metadata before deleting its local copy, and skips the deletion if no file exists at
// the path. The descriptors closed at the end are those syncWrittenFileSystems has not already
// released.
FbbRecoveryTask::~FbbRecoveryTask()
{
    if (!task.metadataPath.empty() && kp_access(task.metadataPath.c_str(), F_OK) == 0) {
        if (metadata) metadata->close();
        kp_unlink(task.metadataPath.c_str());
    }
    dirStack.clear();
    metadata.reset();
    for (auto &written : writtenFileSystems)
        ::close(written.second.first);
}

// Flushes each file system through its held descriptor. A failure is printed and the loop goes on:
// if the second of three fails, the third is still synced, all three are closed and the result is
// false.
bool FbbRecoveryTask::syncWrittenFileSystems()
{
    bool ok = true;
    for (auto &written : writtenFileSystems) {
        if (::syncfs(written.second.first) != 0) {
            FBB_PRINT(1, "The restored data on the file system of '%s' could not be written to disk: %s.",
                      written.second.second.c_str(), kp_strerror(errno));
            ok = false;
        }
        ::close(written.second.first);
    }
    // The descriptors are closed by now, so emptying the map keeps the destructor from closing the
    // same numbers again.
    writtenFileSystems.clear();
    return ok;
}

void FbbRecoveryTask::fillAlert(const char *code,
                                std::initializer_list<std::pair<const char *, const char *>> args)
{
    set_error_alert_code(code, &result.alert);
    fill_error_alert_arguments(&result.alert);
    for (const auto &a : args)
        set_error_alert_argument(a.first, a.second, &result.alert);
}

// Marks the task failed, keeps the error text and fills the alert. It returns false every time, so
// a caller can return its result directly.
bool FbbRecoveryTask::failElement(const ustring &path, const char *errString)
{
    options.status = -1;
    elementFailure = errString != nullptr ? errString : "";
    fillAlert("ARF0035", {{"fileOrDirName", path.c_str()},
                          {"targetPath", options.targetPath.c_str()},
                          {"errString", errString}});
    return false;
}

// Succeeds only if the container's transport is a filezqr that has a reader. Otherwise it returns
// false and leaves bytes and time untouched.
bool container_file_stats(const ucontainer::basep &container, uint64_t &bytes, uint64_t &time)
{
    if (container.isnull()) return false;
    filezqr *reader = dynamic_cast<filezqr *>(container->gettransport().get());
    if (reader == nullptr || !reader->hasreader()) return false;
    return reader->readstats(bytes, time);
}

// Containers that are not qmsf_container have no terminator to test here and count as whole. A
// size of 0 or less means the length is not compared. With size 4096, a container at its
// terminator but at offset 4000 is not whole.
bool container_ends_whole(const ucontainer::basep &container, int64_t size)
{
    const qmsf_container *q = dynamic_cast<const qmsf_container *>(container.get());
    if (q == nullptr) return true;
    return q->at_terminator() && (size <= 0 || container->get_curroffset() == size);
}
