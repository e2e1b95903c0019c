// The block save of one volume and its registration as the save command's
// block-based capture.
#include "agent/backup/bbcapture/BlockSave.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/bbcapture/BlockChecksumRun.h"
#include "agent/backup/bbcapture/BlockImageWriters.h"
#include "agent/backup/bbcapture/BlockIndexEntry.h"
#include "agent/backup/bbcapture/BlockLevel.h"
#include "agent/backup/bbcapture/BlockMultiStream.h"
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/bbcapture/WTFSException.h"
#include "agent/backup/main/ErrorAlert.h"
#include "agent/backup/vhdx/GptVolumeBuilder.h"
#include "agent/backup/vhdx/VhdxMbsMgr.h"
#include "agent/backup/vhdx/VolumeStream.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/sessopts.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/media/deviceless_backup.h"
#include "bxr/lib/media/mmd_devinfo.h"
#include "bxr/lib/media/mmd_save.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_vol.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/save/blocksave.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "liblocal/kpinit.h"
#include "quillet/base/errfailure.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace
{

// Used as a printf format with the save set's name as its one argument. snapshot_step sizes its
// buffer from this text, so a change must keep exactly one %s.
const char *const SNAPSHOT_STEP = "Creating the snapshot for asset %s";
const char *const CLEANING_STEP = "Cleaning the snapshot";

// True when snprintf's result n says the whole text went into size bytes.
bool fits(int n, size_t size)
{
    // snprintf returns the length the whole text needs without its terminator, so a result equal
    // to size is already a cut. For a buffer of 100 bytes, 99 fits and 100 does not; a negative
    // result is a formatting error.
    return n >= 0 && size_t(n) < size;
}

// Throws for a data-target path that does not fit its buffer: a cut one would name another image.
void path_too_long(const char *start)
{
    errfailure::raise(msg_create(0, 15001, "The data target path of the image at '%s' is too long.\n",
                                 STX_KIND_PATH, start != nullptr ? start : ""));
}

// The save command calls the capture through its table of routines
// (bxr/save/blocksave.h) and reads an errinfo: the one place where what the
// capture threw becomes it, the errinfo of an errfailure given back whole.
errinfo *save_core_error(const std::exception &x)
{
    // The order of the tests decides the message: an errfailure keeps its own errinfo, a
    // WTFSException is reported as a block subsystem error, and anything else falls through to the
    // general text below.
    if (dynamic_cast<const errfailure *>(&x) != nullptr) return errfailure::to_errinfo(x, 55001);
    if (dynamic_cast<const WTFSException *>(&x) != nullptr)
        return msg_create(201917, 55001,
                          "Block based subsystem error occurred while performing the block based backup: %s.",
                          STX_KIND_TEXT, x.what());
    return msg_create(117683, 55001, "Unkown error while performing Block Based Backup. Description: '%s'.",
                      STX_KIND_TEXT, x.what());
}

// The options each prepared save set was prepared with, for its checksum run.
std::map<std::string, blocksave_options> Prepared;
// What the save command's preparations take for the checksum run.
std::string ChecksumProgram;
// hook_init copies this list for each save set and overwrites the last element with the save set's
// name, so the last element is a placeholder.
std::vector<std::string> ChecksumArguments;

bool server_independent()
{
    // Many branches below hang on this answer: such a session has no current media volume, reports
    // no level or failure status to the media daemon, and gets no index entry from this save.
    return get_bxr_t_varp()->si_mode != 0;
}

void step(const std::string &text)
{
    // The host may leave stepTrace unset, in which case step texts are dropped.
    if (blocksave_host().stepTrace) blocksave_host().stepTrace(text);
}

const char *yes_no(bool b)
{
    return b ? "YES" : "NO";
}

// One progress step of the save on the agent bus.
void publish(const blocksavedata &record, const std::string &stepText, const char *state)
{
    // Both identifiers come from the record's job attributes, so what is published depends on
    // save_volume having set that list earlier. A missing value is sent as an empty string.
    const char *job = attrlist_getvalue(record.jobAttributes, "JOB_ID");
    const char *task = attrlist_getvalue(record.jobAttributes, "TASK_ID");
    publish_progress(false, 0, get_bxr_t_varp()->progress, record.name.c_str(), "BACKUP", stepText.c_str(),
                     job != nullptr ? job : "", task != nullptr ? task : "", "", 0, 0, state, "", nullptr);
}

// Aborts the write-tracker session; a failing abort is printed, the save's own failure stays the result.
void abort_session(blocksavedata &record)
{
    // Called from BlockSave's exception handlers. An exception leaving here would escape them and
    // skip the clean-up at the end of BlockSave, so it is caught and traced.
    try {
        record.volume->abortBackupSession();
    } catch (const std::exception &x) {
        BB_TRACE(1, "Unable to abort the block based backup session for '%s': %s\n", record.name.c_str(),
                 x.what());
    }
}

std::string snapshot_step(const blocksavedata &record)
{
    // Sized for the whole name, however long.
    std::vector<char> text(strlen(SNAPSHOT_STEP) + record.name.size() + 1);
    // The format's own length counts the two characters of %s, which the name replaces, so the
    // buffer is slightly larger than needed. For the name "/data" it holds 34 + 5 + 1 = 40 bytes,
    // while the text takes 37 and its terminator one more.
    snprintf(text.data(), text.size(), SNAPSHOT_STEP, record.name.c_str());
    return text.data();
}

bool is_dovrel(const vol_t *v)
{
    // A null volume, as in a server-independent session, or one without a media type answers
    // false. The comparison ignores case.
    return v != nullptr && v->v_mtype != nullptr && strcasecmp(v->v_mtype, "Dovrel") == 0;
}

// The media daemon's status of the save, outside server-independent sessions; an error is printed and
// dropped.
void report_status(int status, attrlist attrs)
{
    try {
        // The save uses this for the level, with status 7, and for a failed end, with status 1.
        // Dropping the error means a daemon that refuses the status cannot change the result of
        // the save.
        errfailure::raise(mm_set_backup_status(get_bxr_t_varp()->bxr_sc.bxr_mm_handle, status, 0, attrs, 0));
    } catch (const errfailure &x) {
        err_print(x.info());
    }
}

// The current target volume of the media session; null in a server-independent session.
vol_t *current_volume(const blocksavedata &record, attrlist *attrs)
{
    // The attribute is set to null here because there is no media volume whose identifier could be
    // recorded. The null return later makes is_dovrel answer false.
    if (server_independent()) {
        attrlist_set(attrs, "*SAVESET_VOLUME_ID", nullptr);
        return nullptr;
    }
    const char *name = record.name.c_str();
    mm_vol_info info = {};
    try {
        errfailure::raise(mm_get_vol_info(get_bxr_t_varp()->bxr_sc.bxr_mm_handle, 0, &info));
    } catch (const errfailure &) {
        // The daemon's own error is replaced by one that names the save set being backed up.
        errfailure::raise(msg_create(188854, 5,
                                     "Cannot obtain the volume information from mmd for the backup '%s'.\n",
                                     STX_KIND_PATH, name));
    }
    // The name is copied because the strings of info belong to this function and are freed right
    // away; the lookup and its error message below still need the name.
    std::string volumeName = info.s[0] != nullptr ? info.s[0] : "";
    free(info.s[0]);
    free(info.s[1]);
    vol_lst *l = fetchvol_name(volumeName.c_str(), 0);
    if (l == nullptr || l->vol == nullptr) {
        vol_lst_free(l);
        errfailure::raise(msg_create(130143, 5, "Cannot obtain the volume ID for the volume name %s.\n",
                                     STX_KIND_VOLUME, volumeName.c_str()));
    }
    char id[KPUI_STRING_SIZE] = {};
    kpui_to_string(&l->vol->v_volid, id, 0);
    // Without a printable identifier the image could not be tied to its volume, so the save ends
    // here, before the attribute is written.
    if (id[0] == '\0') {
        vol_lst_free(l);
        errfailure::raise(
            msg_create(136454, 5, "Cannot obtain the volume ID of the current instance of the backup.\n"));
    }
    attrlist_set(attrs, "*SAVESET_VOLUME_ID", id);
    // The volume is taken out of the list before the list is freed, otherwise the free would take
    // the volume with it. The caller owns the result; BlockSave releases it with vol_free.
    vol_t *out = l->vol;
    l->vol = nullptr;
    vol_lst_free(l);
    return out;
}

// The synthetic full over the previous image on the appliance.
void write_synthetic_full(blocksavedata *record, const std::vector<DiskExtent> &changed,
                          const char *serverName, attrlist *attrs)
{
    bxr_t *t = get_bxr_t_varp();
    const char *name = record->name.c_str();
    block_recover_info info;
    // Filled as a C string by the lookups below, which need a writable buffer of this fixed size;
    // it is trimmed to its real length afterwards.
    std::string previousPath(BLOCK_SAVE_PATH_SIZE, '\0');
    dfa_file_desc recover = {};
    int fd = -1;
    // Each way out of the function calls this exactly once. The streams that read from fd live
    // inside the try block, so they are already destroyed when fd is closed here.
    auto release = [&]() {
        if (fd >= 0) close(fd);
        free_previous_backup_recover_info(&info);
    };
    try {
        if (server_independent()) {
            // The two kinds of session find the previous image differently: from the
            // appliance-kept catalogue by save time here, and from the attributes of the previous
            // backup's record in the other branch.
            errfailure::raise(zq_get_ss_path2(appliance_catalogue(), record->providedTime, &previousPath[0],
                                              previousPath.size()));
        } else {
            fill_previous_backup_recover_info(serverName, record->previousBackup, &info);
            const ss_t *first = record->previousBackup != nullptr ? record->previousBackup->ss : nullptr;
            BB_TRACE(3, "Clone ID corresponding to the backup for recovery is %ld.\n",
                     first != nullptr && first->ss_clones.ss_clones_len > 0
                         ? (long)first->ss_clones.ss_clones_val[0].ssc_cloneid
                         : 0L);
            try {
                // Takes the path from the first save set of the previous backup. A null first is
                // allowed and ends in the same error as a missing path attribute.
                get_previous_backup_path(first, &previousPath[0]);
            } catch (const errfailure &x) {
                err_print(x.info());
                msg_print(188856, 55000, MSG_DEST_STDERR,
                          "Unable to obtain the previous backup pathname for the backup '%s'.\n",
                          STX_KIND_PATH, name);
                // The alert is raised here because only this step knows that it was the previous
                // image that could not be found; the outer handler prints a general message for
                // the volume.
                blocksave_alert("ABF0010", record->name);
                throw;
            }
        }
        if (server_independent())
            fill_previous_backup_recover_info(serverName, record->previousBackup, &info);
        // Cuts the zero bytes that fill the rest of the buffer. This has to come before the next
        // lines, which pass on a pointer into the string: previousPath must not be changed or
        // reassigned once recover.path points into it.
        previousPath.resize(strlen(previousPath.c_str()));
        BB_TRACE(1, "Previous backup pathname is '%s'.\n", previousPath.c_str());
        recover.path = &previousPath[0];
        info.recoverRecord = &recover;

        std::string shadow = record->volume->getShadowPath();
        fd = kp_open(shadow.c_str(), O_RDONLY, 0, 0);
        if (fd < 0) {
            // errno is saved first because tracing may overwrite it. The error number carries it
            // as an offset: a missing path, ENOENT or 2, becomes 15002.
            int err = errno;
            BB_TRACE(3, "Cannot open a handle to the volume, the error is: %d.\n", err);
            errfailure::raise(msg_create(101569, err + 15000,
                                         "Cannot get a handle to the source volume %s.\n", STX_KIND_PATH,
                                         shadow.c_str()));
        }
        uint64_t volumeSize = record->volume->getVolumeSize();
        // The limit is checked against the size of the disk that will hold the volume, not the
        // size of the volume itself, and before any stream is built or image written.
        int64_t diskSize = block_disk_size(int64_t(volumeSize));
        if (diskSize > BLOCK_IMAGE_DISK_LIMIT) {
            BB_TRACE(1,
                     "OutputVHDxBackupStream failure, unable to create a disk container more than 64TB.\n");
            errfailure::raise(msg_create(
                101571, 5, "Block Based Backup does not support backup of volumes greater than 64 TB.\n"));
        }
        std::vector<DiskExtent> extents;
        record->volume->getVolumeExtents(extents);
        // By default the stream offers every extent reported for the volume. With fastcopy it is
        // narrowed to the changed ones, so the image builder sees no data outside the increment.
        if (t->fastcopy != 0) {
            BB_TRACE(1, "Performing a fastcopy based BBB backup.\n");
            BB_TRACE(3, "Creating a volume stream by using incremental extents only.\n");
            extents = changed;
        }
        // The readers are stacked: the volume reads fd, the sparse wrapper limits it to the
        // extents, and the partition builder places the result inside a disk. Each holds a pointer
        // to the one before, so the order of declaration matters; destruction runs the other way.
        VolumeStream volume(fd, 512, int32_t(BLOCK_IMAGE_PIECE), true, true, false);
        volume.SetLength(int64_t(volumeSize));
        SparseWrapperStream sparse(&volume, 0, extents);
        GptVolumeBuilder gpt(diskSize, block_disk_geometry(diskSize));
        gpt.SetVolumeStream(&sparse);
        image_parameters params;
        write_synthetic_backup_image(record, &info, &gpt, changed, params);
        // A failed read check is thrown as a plain exception, which the last handler below turns
        // into error 117688. The image's attributes are therefore not added for an image that
        // failed the check.
        if (!params.readCheckPassed) {
            msg_print(3, 5, MSG_DEST_STDOUT | MSG_DEST_STDERR,
                      "Unable to complete incr backup as read checks are unsuccessful.\n");
            throw std::runtime_error("zq incremental synthetic backup failed.\n");
        }
        msg_print(3, 1, MSG_DEST_STDOUT | MSG_DEST_STDERR,
                  "Committing incr backup as read/write checks are successful.\n");
        add_virtual_disk_attributes(record, &gpt, params, attrs);
        BB_TRACE(3, "Creation of Backup ZQ-VHD successful.\n");
    } catch (const errfailure &x) {
        msg_print(117689, 5, MSG_DEST_STDERR, "Unable to generate ZQ-VHDx backup  stream for volume %s.\n",
                  STX_KIND_PATH, name);
        err_print(x.info());
        release();
        throw;
    } catch (const WTFSException &) {
        // Passed on unchanged so that BlockSave still recognises the type, aborts the session and
        // reports it as a block subsystem error.
        release();
        throw;
    } catch (const std::exception &x) {
        release();
        // Raised and caught on the spot, so that the new error can be printed here and then travel
        // on as an errfailure. Resources were released beforehand, so the rethrow leaves nothing
        // open.
        try {
            errfailure::raise(
                msg_create(117688, 5, "Unable to generate ZQ-VHDx backup stream for volume %s. Reason %s.\n",
                           STX_KIND_PATH, name, STX_KIND_TEXT, x.what()));
        } catch (const errfailure &made) {
            err_print(made.info());
            throw;
        }
    }
    release();
}

// The parallel save streams of the save: one unless the client allows
// several, and never more than the multi-stream backup writes.
int parallel_streams(const char *name, attrlist saveSetAttrs)
{
    // Looked up with find because indexing the map would create an entry for a save set that was
    // not prepared. Such a save set gets one stream.
    auto options = Prepared.find(name);
    if (options == Prepared.end() || !attrlist_has_mbs_enabled(saveSetAttrs)) return 1;
    // The outer max keeps a zero or negative setting at one stream, and the inner min cuts a
    // larger one to MBS_MAX_PLEXES.
    return std::max(1, std::min(options->second.parallelStreams, MBS_MAX_PLEXES));
}

// The image into the save session's stream: as several plexes when the
// save allows it, else (and when that fails) as one stream.
void write_image(blocksavedata *record, attrlist saveSetAttrs, const std::vector<DiskExtent> &extents,
                 attrlist *attrs, const char *serverName)
{
    // The list is borrowed, not copied: the record then points at the caller's attributes.
    // BlockSave recognises this by comparing the pointers and clears the field before it returns.
    if (record->levelName != "incr" && record->jobAttributes == nullptr) record->jobAttributes = saveSetAttrs;
    int streams = parallel_streams(record->name.c_str(), saveSetAttrs);
    BB_TRACE(1, "Setting PSS value to %d\n", streams);
    // Several streams are used for full images outside server-independent sessions. Everything
    // else goes straight to the single stream at the end.
    if (record->levelName != "incr" && !server_independent() && streams > 1) {
        std::string shadow = record->volume->getShadowPath();
        uint64_t size = 0;
        int fd = kp_open(shadow.c_str(), O_RDONLY, 0, 0);
        if (fd >= 0) {
            // A failed ioctl resets the size to zero so that the fallback below is taken. The
            // handle serves this query alone; the backup itself is given the path.
            if (ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
            close(fd);
        }
        // A shadow that is no block device has the size the volume reports.
        if (size == 0) size = record->volume->getVolumeSize();
        BB_TRACE(2, "SIZE OF VOLUME BEING BACKED UP - %s\n", std::to_string(size).c_str());
        const char *pool = attrlist_getvalue(record->jobAttributes, "VOLUME POOL");
        std::string poolName =
            pool != nullptr && *pool != '\0' ? std::string(pool).substr(0, 1535) : "Default";
        kp_putenv2("BXR_STD_MSG_FD=");
        // Indexing cannot create an entry here: more than one stream means parallel_streams
        // already found this save set in the map.
        const blocksave_options &o = Prepared[record->name];
        // The list is detached from the record while the multi-stream backup works with it, and
        // put back below after success and after an errfailure alike, because the single stream
        // and later steps read it from the record.
        attrlist jobAttrs = record->jobAttributes;
        record->jobAttributes = nullptr;
        uint64_t imageSize = 0;
        bool written = false;
        try {
            // Raised inside the try on purpose: an unknown size then leads to the single stream
            // instead of failing the save.
            if (size == 0) errfailure::raise(msg_create(0, 5, "The size of the volume is not known.\n"));
            StartBlockMultiStreamBackup(serverName, o.clientName.c_str(), poolName.c_str(), 0, size,
                                        uint8_t(streams), record->name.c_str(),
                                        record->volume->getVolumeId().c_str(), shadow.c_str(), extents, attrs,
                                        &imageSize, jobAttrs);
            written = true;
        } catch (const errfailure &x) {
            // The single stream below is the fallback; the reason stays in the log.
            err_print(x.info());
        }
        record->jobAttributes = jobAttrs;
        if (written) {
            // The plexes already form the save set's data, so the record takes their size and the
            // function returns. Going on would write the volume a second time through the single
            // stream.
            record->imageSize = imageSize;
            attrlist_set(attrs, "*VOLUME_GUID", record->volume->getVolumeId().c_str());
            attrlist_set(attrs, "*BBB_BACKUP_VOLUME_LENGTH",
                         std::to_string(record->volume->getVolumeSize()).c_str());
            return;
        }
    }
    OutputVHDxBackupStream(record->volume->getShadowPath().c_str(), extents, attrs, record);
}

// Sorts extents and joins those that touch or overlap: the synthetic
// writer's read check compares them with the runs it read, which it joins.
void coalesce_extents(std::vector<DiskExtent> &extents)
{
    // Sorting by offset lets one pass over the list find every overlap, since an extent can then
    // only meet the last joined one. Extents with equal offsets may come in either order, because
    // the larger end wins.
    std::sort(extents.begin(), extents.end(),
              [](const DiskExtent &a, const DiskExtent &b) { return a.offset < b.offset; });
    std::vector<DiskExtent> joined;
    for (const DiskExtent &x : extents) {
        // Empty extents are dropped, so they neither appear in the result nor bridge a gap.
        if (x.length == 0) continue;
        // Equality joins extents that merely touch, and the max keeps a contained extent from
        // shortening the run. Given offset and length pairs 0/100, 100/50, 120/10 and 300/20, the
        // first three become 0/150 and the last stays 300/20.
        if (!joined.empty() && joined.back().offset + joined.back().length >= x.offset) {
            uint64_t end = std::max(joined.back().offset + joined.back().length, x.offset + x.length);
            joined.back().length = end - joined.back().offset;
        } else {
            joined.push_back(x);
        }
    }
    extents.swap(joined);
}

void dump_arguments(const blocksavedata &record, const std::string &shadow)
{
    // Leaving early also saves the queries to the volume below, which are made for the trace
    // alone.
    if (!bb_trace_on(3)) return;
    const char *name = record.name.c_str();
    WTFSVolume &v = *record.volume;
    debugprintf("Using '%s' as shadow volume for backup '%s'.\n", shadow.c_str(), name);
    debugprintf("************************************\n");
    debugprintf("Printing the arguments for backup '%s'.\n", name);
    debugprintf("HostName: '%s'.\n", record.clientName.c_str());
    debugprintf("HostIP: '%s'.\n", record.clientAddress.c_str());
    debugprintf("Backup name: '%s'.\n", name);
    debugprintf("LevelStr: '%s'.\n", record.levelName.c_str());
    debugprintf("volGUID: '%s'.\n", v.getVolumeId().c_str());
    debugprintf("VHDx File name: '%s'.\n", record.imageFileName.c_str());
    debugprintf("VHDx File path: '%s'.\n", record.imageRelativePath.c_str());
    debugprintf("volumeLength: '%s'.\n", std::to_string(v.getVolumeSize()).c_str());
    debugprintf("Managed by LVM: '%s'.\n", yes_no(v.isShadowSupported()));
    debugprintf("Tracking Available: '%s'.\n", yes_no(v.isTrackingAvailable()));
    // Whether tracking is enabled is asked only of a volume where tracking is available.
    debugprintf("Tracking Enabled: '%s'.\n", yes_no(v.isTrackingAvailable() && v.isTrackingEnabled()));
    debugprintf("File System Detected: '%s'.\n", yes_no(!v.getFileSystemType().empty()));
    debugprintf("File System Supported: '%s'.\n", yes_no(v.isFileSystemSupported()));
    debugprintf("************************************\n");
}

// The whole save of one volume into the started session; failures are thrown.
void save_volume(blocksavedata *record, attrlist saveSetAttrs, int64_t startTime, const vol_t *current,
                 attrlist *attrs, bool *sessionStarted)
{
    bxr_t *t = get_bxr_t_varp();
    bool si = server_independent();
    const char *name = record->name.c_str();
    // The count test avoids creating an entry by indexing. Without prepared options the server
    // name is empty and no checksums are made.
    const blocksave_options *options = Prepared.count(record->name) ? &Prepared[record->name] : nullptr;
    const char *serverName = options != nullptr ? options->serverName.c_str() : "";

    // 6: the image's name and place.
    char number[32];
    // The decimal form of the save set's identifier is what gets hashed into the directory
    // numbers, while the file is named by the text form in idText. The server-independent session
    // uses the 64-bit identifier, so it needs the wider format.
    if (si)
        snprintf(number, sizeof number, "%llu", (unsigned long long)kpui_get_private64(&t->bxr_sc.bxr_ssid));
    else
        snprintf(number, sizeof number, "%lu", (unsigned long)kpui_get_private(&t->bxr_sc.bxr_ssid));
    char idText[KPUI_STRING_SIZE];
    kpui_to_string(&t->bxr_sc.bxr_ssid, idText, 0);
    BB_TRACE(2, "Backup ID string: %s.\n", idText);
    int first = 0, second = 0;
    block_image_buckets(number, &first, &second);
    record->imageFileName = idText;
    char relative[BLOCK_SAVE_PATH_SIZE];
    // This path is relative and written with backslashes. The absolute one below uses slashes but
    // the same two numbers and the same file name, so both describe one place.
    if (!fits(snprintf(relative, sizeof relative, "..\\..\\%02d\\%02d\\%s", first, second, idText),
              sizeof relative))
        path_too_long(idText);
    record->imageRelativePath = relative;
    BB_TRACE(2, "VHDx destination path is '%s'.\n", relative);

    // 7: where the image lies on the data target.
    char where[BLOCK_SAVE_PATH_SIZE];
    // The job attributes must be in place before the first publish below, which reads the job and
    // task identifiers from them. The list is the caller's, and BlockSave clears the pointer at
    // the end.
    if (si) {
        record->jobAttributes = saveSetAttrs;
        const char *hosts = attrlist_getvalue(saveSetAttrs, "hosts");
        const char *device = attrlist_getvalue(saveSetAttrs, "Server independent device path");
        attrlist_set(attrs, "*SAVESET_ZQ_HOST", hosts != nullptr ? hosts : "");
        if (!fits(snprintf(where, sizeof where, "%s/%02d/%02d/%s", device != nullptr ? device : "", first,
                           second, idText),
                  sizeof where))
            path_too_long(device != nullptr ? device : "");
        attrlist_set(attrs, "*SAVESET_ZQ_PATH", where);
    } else if (is_dovrel(current)) {
        // Host and path are recorded here for an appliance volume. For another type of media
        // neither attribute is set in this step.
        attrlist_set(attrs, "*SAVESET_ZQ_HOST", current->v_location != nullptr ? current->v_location : "");
        char device[BLOCK_SAVE_PATH_SIZE] = {};
        try {
            get_current_backup_ZQpath(device);
        } catch (const errfailure &x) {
            err_print(x.info());
            throw;
        }
        // The device path is checked again after the directories and the name are added, since a
        // device path that fits its own buffer may still be too long once extended.
        if (!fits(snprintf(where, sizeof where, "%s/%02d/%02d/%s", device, first, second, idText),
                  sizeof where))
            path_too_long(device);
        attrlist_set(attrs, "*SAVESET_ZQ_PATH", where);
    }

    // 8 to 11: the snapshot and the session.
    std::string snapshot = snapshot_step(*record);
    publish(*record, snapshot, "STEP_STARTED");
    // The type depends on the level, so it can be computed only after decide_block_level has
    // settled it; a refused incremental must not ask for changed blocks.
    int type = block_session_type(*record);
    const char *started = attrlist_getvalue(saveSetAttrs, "*backup start time");
    // The recorded time is only moved forward: 1000 becomes 1005 for a start time of 1005, while
    // 1010 stays. A save set without the attribute does not get one here.
    if (started != nullptr && strtoll(started, nullptr, 10) < startTime) {
        BB_TRACE(2, "Updating the backup start time to %ld.\n", (long)startTime);
        attrlist_set(&saveSetAttrs, "*backup start time", std::to_string(startTime).c_str());
    }
    BB_TRACE(3, "Starting block based backup session for '%s', time %lu, and session type %d.\n", name,
             (unsigned long)startTime, type);
    msg_print(184504, 50000, MSG_DEST_STDOUT, "Performing a block based backup.\n");
    *sessionStarted = true;
    // sessionStarted is set before this call, so a session that fails halfway through starting is
    // aborted as well. The extents and the checksums below need the session, because they work on
    // its shadow.
    record->volume->BeginBackupSession(uint64_t(startTime), type);
    publish(*record, snapshot, "STEP_COMPLETED");

    // 12: the checksums of the snapshot for backup validation.
    if (options != nullptr && !options->checksumProgram.empty()) {
        // The run gets a copy, so whatever it does to the options leaves the prepared ones as they
        // were. It comes before the image is written, and its failure fails the whole save.
        blocksave_options copy = *options;
        try {
            generate_block_checksums(copy, record->volume->getShadowPath().c_str(),
                                     std::to_string(startTime).c_str());
        } catch (const errfailure &x) {
            msg_print(3, 50000, MSG_DEST_STDOUT,
                      "Backup validation checksum generation failed for the asset %s due to error: %s.\n",
                      STX_KIND_PATH, name, STX_KIND_ERRTEXT, err_text_of(x.info()));
            throw;
        }
    }

    // 13: the level the media database records.
    bool synthetic = record->virtualFull != 0 && record->levelNumber == 10;
    // Both conditions are needed: a save marked for a virtual full whose level was decided to be a
    // full is written as an ordinary image and reported under its own level name.
    if (synthetic) {
        msg_print(
            103111, 50000, MSG_DEST_STDOUT,
            "Attribute for Block base backup 'BXRATTR_BLOCK_BASED_VFULL_BACKUP' is setting to 'Yes'.\n");
        attrlist_set(attrs, "*BlockBased Virtual Full", "Yes");
        if (!si) {
            // The media database is told of a synthetic full, although the record's level number
            // remains 10, the one that made the session ask for changed blocks.
            attrlist level = attrlist_build("level", "synth_full", nullptr, nullptr);
            report_status(7, level);
            attrlist_free(level);
            job_set_level(-9);
        }
    } else if (!si) {
        attrlist level = attrlist_build("level", record->levelName.c_str(), nullptr, nullptr);
        report_status(7, level);
        attrlist_free(level);
    }

    // 14, 15: the extents to copy and the device to read.
    std::vector<DiskExtent> changed;
    // Asked for after the session has begun, so that the list belongs to the snapshot being read.
    // Both writers below receive it sorted and joined.
    record->volume->getChangedBlocks(changed, 0);
    coalesce_extents(changed);
    if (bb_trace_on(3)) {
        debugprintf("Changed Extents :\n");
        for (const DiskExtent &x : changed)
            debugprintf("Extent : offset %s length %s\n", std::to_string(x.offset).c_str(),
                        std::to_string(x.length).c_str());
    }
    std::string shadow = record->volume->getShadowPath();
    dump_arguments(*record, shadow);
    step("Generating the VHDx format, \t\t\tand performing the block based backup for '" + record->name +
         "'.\n");

    // 17 to 25: the image.
    if (synthetic)
        write_synthetic_full(record, changed, serverName, attrs);
    else
        write_image(record, saveSetAttrs, changed, attrs, serverName);

    // 26: the image's own attributes.
    BB_TRACE(2, "BlockSave succeeded.\n");
    step("The backup '" + record->name + "' has been \t\t\tsuccessfully written to the target media.\n");
    msg_print(188857, 1, MSG_DEST_STDOUT,
              "The write operation to the media completed successfully for '%s'.\n", STX_KIND_PATH, name);
    // A full, or any save of a server-independent session, gets level 0; otherwise the level is
    // one above the earlier backup's. An incremental over a backup of level 2 is recorded as 3.
    if (is_scheduled_backup()) {
        int level = record->levelNumber == 0 || si ? 0 : record->earlierLevel + 1;
        attrlist_set(attrs, "*BBB_LEVEL", std::to_string(level).c_str());
    }
    // Records the save time of the backup this one was built on. A virtual full gets it as well,
    // even though its level name may not be "incr".
    if (record->levelName == "incr" || record->virtualFull != 0) {
        std::string anchor = std::to_string(record->providedTime);
        BB_TRACE(3, "Setting the anchor backup time to %s.\n", anchor.c_str());
        attrlist_set(attrs, "*anchor save set time", anchor.c_str());
    }
    attrlist_set(attrs, "*BBB_FS_TYPE", record->volume->getFileSystemType().c_str());
    // The size becomes valid here, once an image has been written. BlockSave cleared both fields
    // at the start, so a save that fails before this point leaves no size behind.
    t->dfa_save_size = record->imageSize;
    t->dfa_save_size_valid = 1;

    // 27: the attributes to the media database.
    step("Sending the metadata information about \t\t\tthe backed-up target '" + record->name +
         "' to the media device through the bxrmmd process.\n");
    try {
        // A failure here is printed and the save goes on to its index entry and commit, in
        // contrast to the index update below, which ends the save.
        errfailure::raise(mm_set_backup_status(t->bxr_sc.bxr_mm_handle, 5, record->imageSize, *attrs, 1));
        step("The metadata information about the \t\t\t\tbacked-up target '" + record->name +
             "' has been successfully sent to the media device.\n");
    } catch (const errfailure &x) {
        err_print(x.info());
        step("Unable to send the metadata information about \t\t\t\tthe backed-up target '" + record->name +
             "' to the media device.\n");
    }

    // 28: the index entry and the commit.
    if (!si) {
        // Comes before the commit so that a failed entry can still undo the session: the rethrow
        // takes BlockSave into its handler, which aborts it.
        try {
            add_block_index_entry(record, saveSetAttrs, startTime);
        } catch (const errfailure &x) {
            err_print(x.info());
            step("Unable to update the index entry for the \t\t\t\tbackup '" + record->name + "'.\n");
            msg_print(188858, 55000, MSG_DEST_STDERR,
                      "Unable to update the index for the block based backup for the backup '%s'.\n",
                      STX_KIND_PATH, name);
            throw;
        }
        step("Index entry for backup '" + record->name + "' has \t\t\tbeen successfully added.\n");
        msg_print(188859, 1, MSG_DEST_STDOUT,
                  "Index update completed successfully for block based backup for '%s'.\n", STX_KIND_PATH,
                  name);
    }
    // The commit is the last step that can fail. Whatever throws earlier leaves the session
    // uncommitted, and an exception from the commit itself still makes the save a failure.
    publish(*record, CLEANING_STEP, "STEP_STARTED");
    record->volume->CommitBackupSession();
    publish(*record, CLEANING_STEP, "STEP_COMPLETED");
}

} // namespace

// Each part is switched off by its own field. With the shadow allowed, the parser off, tracking
// not ignored and level 10, the result is SESSION_SHADOW with SESSION_CHANGED_BLOCKS; at another
// level SESSION_TRACKING takes the place of the latter.
int block_session_type(const blocksavedata &record)
{
    int type = 0;
    if (!record.noShadow) type |= SESSION_SHADOW;
    if (!record.noFsParser) type |= SESSION_FS_PARSE;
    if (!record.ignoreTracking) type |= record.levelNumber == 10 ? SESSION_CHANGED_BLOCKS : SESSION_TRACKING;
    return type;
}

// The last two decimal digits of the hash give the first number and the next two the second, both
// from 0 to 99. A hash of 1234567 gives 67 and 45. The same identifier must be passed in the same
// text form to find the image again.
void block_image_buckets(const std::string &identifier, int *first, int *second)
{
    uint32_t hash = hashstr(identifier.c_str(), 0);
    *first = int(hash % 100);
    *second = int((hash / 100) % 100);
}

// The buffer at path must hold BLOCK_SAVE_PATH_SIZE bytes, as its size is not passed. A missing
// record and a missing attribute give the same error, 188795, and leave path untouched.
void get_previous_backup_path(const ss_t *previous, char *path)
{
    const char *v = previous != nullptr ? attrlist_getvalue(previous->ss_al, "*SAVESET_ZQ_PATH") : nullptr;
    if (v == nullptr)
        errfailure::raise(
            msg_create(188795, 15001, "An earlier backup path for the backup is not present.\n"));
    else if (!fits(snprintf(path, BLOCK_SAVE_PATH_SIZE, "%s", v), BLOCK_SAVE_PATH_SIZE)) {
        // The cut text is wiped before the throw, so a caller that catches the error finds an
        // empty path and not the beginning of a wrong one.
        path[0] = '\0';
        path_too_long(v);
    }
}

// As with the previous path, the caller provides BLOCK_SAVE_PATH_SIZE bytes. The media daemon is
// asked for the device of the current session, so this depends on an open media handle.
void get_current_backup_ZQpath(char *path)
{
    char *s1 = nullptr, *device = nullptr, *s3 = nullptr;
    auto release = [&]() {
        free(s1);
        free(device);
        free(s3);
    };
    try {
        errfailure::raise(mm_get_device_and_host(get_bxr_t_varp()->bxr_sc.bxr_mm_handle, &s1, &device, &s3));
    } catch (const errfailure &x) {
        // The call may have filled some of the three strings before it failed, so they are
        // released here too. They start as null, which free accepts.
        release();
        BB_TRACE(1, "%s: mm_get_device_and_host failed.\n", __func__);
        msg_print(102557, 55000, MSG_DEST_STDERR, "Unable to get media location information, error = %s\n",
                  STX_KIND_ERRTEXT, err_text_of(x.info()));
        throw;
    }
    // Copied before the release, because device is one of the strings being freed. A device that
    // is not given yields an empty path rather than an error.
    const std::string where = device != nullptr ? device : "";
    release();
    BB_TRACE(1, "Current device information is %s.\n", where.c_str());
    if (!fits(snprintf(path, BLOCK_SAVE_PATH_SIZE, "%s", where.c_str()), BLOCK_SAVE_PATH_SIZE)) {
        path[0] = '\0';
        path_too_long(where.c_str());
    }
}

namespace bbcapture
{

// Runs the whole save and returns null on success or the error as an errinfo; the failures of the
// inner steps arrive as exceptions and are converted here. Each stage runs only while result is
// null, and all of them meet at the clean-up at the end.
errinfo *BlockSave(const char *name, attrlist saveSetAttrs, int64_t startTime)
{
    bxr_t *t = get_bxr_t_varp();
    // 1
    blocksavedata *record = find_blocksavevars(name);
    // The record must have been made by prepare_block_save. The volume is given up when a save
    // ends, so saving the same name again needs a record that has been given a volume anew.
    if (record == nullptr || record->volume == nullptr)
        return msg_create(188840, 5, "Unable to determine the backup.\n");
    time64_t began = kp_time(nullptr);
    bool si = server_independent();
    attrlist attrs = nullptr;
    vol_t *current = nullptr;
    errinfo *result = nullptr;
    bool sessionStarted = false;
    t->block_incremental = 0;
    // A size from an earlier save set never stands for this one.
    t->dfa_save_size = 0;
    t->dfa_save_size_valid = 0;
    // 2
    if (t->dfa == 0) {
        BB_TRACE(1, "Direct file access, DFA is NOT enabled.\n");
        result =
            msg_create(94632, 3, "Direct File Access (DFA), to the device is not enabled for the client.\n");
    } else {
        BB_TRACE(2, "Direct File Access (DFA), to the device is enabled for the client.\n");
        // 3 to 5
        try {
            current = current_volume(*record, &attrs);
        } catch (const errfailure &x) {
            // Storing the error instead of returning it keeps the path to the common clean-up,
            // which also reports the failed status. The level decision and the save are then
            // skipped.
            result = save_core_error(x);
        }
        if (result == nullptr) {
            step("Checking the previous backup details for the \t\tbackup '" + record->name +
                 "' with the specified backup level.\n");
            try {
                decide_block_level(record, current, &attrs);
            } catch (const errfailure &x) {
                // A server-independent decision fails without a lookup to trace.
                if (!si) BB_TRACE(1, "Error fetching the last backup information for backup '%s'.\n", name);
                result = save_core_error(x);
            }
        }
    }
    // 6 to 29
    if (result == nullptr) {
        // Built outside the try because the handlers below publish the failed step under the same
        // text that save_volume used for its start.
        std::string snapshot = snapshot_step(*record);
        try {
            save_volume(record, saveSetAttrs, startTime, current, &attrs, &sessionStarted);
        } catch (const errfailure &x) {
            // An errfailure can come from steps before the session began, such as a path that is
            // too long, and then there is nothing to abort.
            if (sessionStarted) abort_session(*record);
            BB_TRACE(1, "Error Performing Block Based backup for '%s'.\n", name);
            publish(*record, snapshot, "STEP_FAILED");
            result = save_core_error(x);
        } catch (const WTFSException &x) {
            // Here the abort is made without looking at the flag. Should it fail, abort_session
            // traces that and returns, so the first error is still the one reported.
            abort_session(*record);
            BB_TRACE(1, "Error occurred in performing the block based backup for '%s'.\n", name);
            result = save_core_error(x);
            publish(*record, snapshot, "STEP_FAILED");
        } catch (const std::exception &x) {
            // No explicit abort is made for other exceptions; a session still open ends when the
            // record's volume is released below.
            BB_TRACE(1, "Unknown exception thrown while performing Block Based Exception for '%s'.\n", name);
            result = save_core_error(x);
            publish(*record, snapshot, "STEP_FAILED");
        }
    }
    // 30
    ss_lst_free(record->previousBackup);
    // The record outlives the save, so the pointer is cleared to keep later users of the record
    // from reaching the freed list.
    record->previousBackup = nullptr;
    attrlist_free(attrs);
    vol_free(current);
    if (result != nullptr) {
        // In a server-independent session the failure is returned to the caller without a status
        // report.
        if (!si) report_status(1, nullptr);
        if (Debug >= 0) debugprintf("BlockSave failed.\n");
    } else {
        // Read from the decided level, so a requested incremental that fell back to a full leaves
        // the flag at 0. A failed save leaves it at 0 too, as set at the start.
        t->block_incremental = record->levelName == "incr" ? 1 : 0;
        BB_TRACE(3, "%s: Save took %ld seconds.\n", __func__, (long)(kp_time(nullptr) - began));
    }
    // Only a borrowed list is dropped: it belongs to the caller and may be gone once this function
    // returns. A list of the record's own has a different address and stays.
    if (record->jobAttributes == saveSetAttrs) record->jobAttributes = nullptr;
    // The record keeps its level and image size; the volume ends with the save, which ends any session left.
    record->volume.reset();
    return result;
}

// Must succeed for a name before BlockSave is called with it. Exceptions are turned into an
// errinfo here, since the save command's table of routines expects one.
errinfo *prepare_block_save(blocksave_options &options, const char *name, int callerValue)
{
    try {
        init_blocksavevars(options, name, callerValue);
    } catch (const std::exception &x) {
        return save_core_error(x);
    }
    // Stored after the initialisation, which receives the options by reference and may change
    // them, and which by then has succeeded. Preparing a name again replaces its earlier options.
    if (name != nullptr) Prepared[name] = options;
    return nullptr;
}

// hook_init copies both values when it prepares a save set, so this has to be called first; a
// later call does not reach save sets already prepared.
void set_block_checksum_run(const std::string &program, const std::vector<std::string> &arguments)
{
    ChecksumProgram = program;
    ChecksumArguments = arguments;
}

} // namespace bbcapture

namespace
{

// Translates the save command's flags into the options of the block save. Null flags are accepted
// and leave the defaults of blocksave_options, with an empty client name.
errinfo *hook_init(save_flags *flags, savelist_node *, const char *name, int callerValue, int64_t asof)
{
    blocksave_options o;
    // A client named for this save wins over the default client, and without either the name is
    // empty.
    const char *client = flags != nullptr && flags->client != nullptr           ? flags->client
                         : flags != nullptr && flags->default_client != nullptr ? flags->default_client
                                                                                : "";
    o.clientName = client;
    const char *server = get_bxr_t_varp()->bxr_server;
    o.serverName = server != nullptr ? server : "";
    // The level's name and number are taken together or not at all, so they cannot come from
    // different sources.
    if (flags != nullptr && flags->level_name != nullptr) {
        o.levelName = flags->level_name;
        o.levelNumber = flags->level;
    }
    // A count of one or less keeps the default of the options; parallel_streams later applies the
    // upper bound.
    if (flags != nullptr && flags->emittercnt > 1) o.parallelStreams = flags->emittercnt;
    o.previousTime = asof;
    // The checksum tool takes the save set as its asset, in place of the
    // program's last argument, as the validation after the run does.
    o.checksumProgram = ChecksumProgram;
    o.arguments = ChecksumArguments;
    // The vector needs an element before back may be used on it. For the save set "/data", the
    // arguments "-a" and "x" become "-a" and "/data", and an empty list becomes just "/data".
    // Without a name the last argument stays.
    if (o.arguments.empty()) o.arguments.emplace_back();
    if (name != nullptr) o.arguments.back() = name;
    return bbcapture::prepare_block_save(o, name, callerValue);
}

void hook_free_all()
{
    // The records and the prepared options are dropped together, so that options from an earlier
    // run are not found for a save set of the same name later.
    free_all_blocksavevars();
    Prepared.clear();
}

int64_t hook_image_size(const char *name)
{
    // The largest unsigned value is the mark for a size that is not available. It is tested
    // explicitly and given to the save command as -1.
    uint64_t size = get_backup_image_size(name);
    return size == UINT64_MAX ? -1 : int64_t(size);
}

} // namespace

// Has to run before the save command looks for a block-based capture, since its table of routines
// is the way in to init, save and the queries registered here.
void bbcapture::register_block_save()
{
    // Cleared first, so that a routine of the table that is not assigned below is null rather than
    // a random address.
    blocksave_hooks h = {};
    h.init = hook_init;
    h.save = bbcapture::BlockSave;
    h.free_all = hook_free_all;
    h.image_kbytes = get_backup_image_size_kb;
    h.image_size = hook_image_size;
    h.prev_target_volume = get_previous_backup_volume_id;
    h.incremental = is_block_level_incr;
    set_blocksave_hooks(&h);
}
