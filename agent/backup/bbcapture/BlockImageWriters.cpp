// The block image writers: the VHDX stream into the save session and the
// synthetic full on the appliance, their virtual-disk attributes, and the
// previous backup's recover information.
#include "agent/backup/bbcapture/BlockImageWriters.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/bbcapture/BQZQStream.h"
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/bbcapture/StreamPump.h"
#include "agent/backup/bbcapture/XdrDfaStream.h"
#include "agent/backup/vhdx/GptVolumeBuilder.h"
#include "agent/backup/vhdx/VhdxImageBuilder.h"
#include "agent/backup/vhdx/VolumeStream.h"
#include "agent/backup/vhdx/WideText.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_xfer.h"
#include "bxr/lib/storage/dfinfo.h"
#include "bxr/lib/storage/dfsave.h"
#include "bxr/lib/storage/libzqp.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"

#include <errno.h>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace
{

// The appliance library's open flag asking the file to keep the appliance's sums of its stored bytes.
constexpr int APPLIANCE_KEEPS_SUMS = 0x20000;

constexpr int64_t FOUR_MIB = 4194304;

// Does nothing when the host has set no stepTrace.
void step(const std::string &text)
{
    if (blocksave_host().stepTrace) blocksave_host().stepTrace(text);
}

// The parent locator of a differencing image: the previous backup's image names that it has.
std::map<std::wstring, std::wstring> parent_locator(const blocksavedata *record)
{
    // Each pair is the attribute's name on the previous save set, then the locator entry it fills.
    static const char *const keys[][2] = {{"*VHDX_GUID", "parent_linkage"},
                                          {"*VHDX_PATH", "relative_path"},
                                          {"*VHDX_PATH_VOLUME", "volume_path"},
                                          {"*VHDX_PATH_ABSOLUTE", "absolute_win32_path"}};
    std::map<std::wstring, std::wstring> locator;
    attrlist previous = record->previousBackup != nullptr && record->previousBackup->ss != nullptr
                            ? record->previousBackup->ss->ss_al
                            : nullptr;
    for (const auto &k : keys) {
        const char *v = attrlist_getvalue(previous, k[0]);
        // An attribute the previous save set lacks leaves its entry out of the locator instead of
        // adding an empty one.
        if (v != nullptr) locator[utf8_to_wide(k[1])] = utf8_to_wide(v);
    }
    return locator;
}

// A decimal attribute of the previous image; a missing or malformed one reads as -1.
int64_t image_number(attrlist attrs, const char *name)
{
    const char *v = attrlist_getvalue(attrs, name);
    if (v == nullptr || *v == '\0') return -1;
    char *end = nullptr;
    int error = 0;
    int64_t n = kp_strtoi64(v, &end, 10, &error);
    // The whole string must be a number: "4096" gives 4096, while "4096x" stops at the x and gives
    // -1, as "-5" does. The callers can use -1 as the mark for a bad value because offsets and
    // lengths are not negative.
    return error != 0 || *end != '\0' || n < 0 ? -1 : n;
}

// Counterpart of the calloc calls in fill_previous_backup_recover_info: releases each entry, its
// chunks and their value arrays. The next pointers are read before the node that holds them is
// freed.
void free_recover_list(rlist_t *l)
{
    while (l != nullptr) {
        rlist_t *next = l->next;
        for (rchnk_t *c = l->chunks; c != nullptr;) {
            rchnk_t *n = c->next;
            free(c->chunks_val);
            free(c);
            c = n;
        }
        free(l);
        l = next;
    }
}

} // namespace

DiskGeometry block_disk_geometry(int64_t diskSize)
{
    // Each bound is 1024 cylinders at that head count, for example 1024 * 16 * 63 * 512 =
    // 528482304, so the cylinder count stays at 1024 or below until the 255-head case takes over.
    int32_t heads = diskSize <= 528482304LL    ? 16
                    : diskSize <= 1056964608LL ? 32
                    : diskSize <= 2113929216LL ? 64
                    : diskSize <= 4227858432LL ? 128
                                               : 255;
    // The division drops a partial cylinder: 1 GiB gets 64 heads, and 1073741824 / (64 * 63 * 512)
    // gives 520 cylinders.
    return DiskGeometry{int32_t(diskSize / (int64_t(heads) * 63 * 512)), heads, 63, 512};
}

int64_t block_disk_size(int64_t volumeSize)
{
    int64_t size = GptVolumeBuilder::GptDiskSize(volumeSize);
    // Rounds up without changing an exact multiple: 10 MiB becomes 12 MiB, while 12 MiB stays 12
    // MiB.
    return (size + FOUR_MIB - 1) / FOUR_MIB * FOUR_MIB;
}

// Attributes that image_number could not read arrive as -1 and are refused here. The table length
// must be a multiple of 8 because a VHDX block allocation table entry takes 8 bytes. The offset is
// compared with the file size first, so the subtraction that follows cannot wrap below zero; with
// a 4 MiB file and an offset of 3 MiB, a length up to 1 MiB is accepted.
void set_previous_image_layout(GptVolumeBuilder *gpt, const block_recover_info &info, uint64_t previousSize,
                               Stream *previous, const std::vector<DiskExtent> &changed)
{
    // The attributes steer every read of the previous file, and the table is read whole.
    if (info.batOffset < 0 || info.batLength <= 0 || info.volumeStartOffset < 0 || info.batLength % 8 != 0 ||
        uint64_t(info.batOffset) > previousSize ||
        uint64_t(info.batLength) > previousSize - uint64_t(info.batOffset))
        throw std::runtime_error("The previous backup carries no valid image layout attributes.");
    gpt->SetVirtualSynthetic(info.previousFd, previous, info.batOffset, info.batLength,
                             info.volumeStartOffset, &changed);
}

// Runs after the image builder's GetImageAttributes has filled both maps of params, since it
// copies what they hold at that moment. The '*' put in front of each key matches the form in which
// parent_locator and fill_previous_backup_recover_info look up attributes of an earlier backup.
void add_virtual_disk_attributes(blocksavedata *record, GptVolumeBuilder *gpt, const image_parameters &params,
                                 attrlist *attrs)
{
    BB_TRACE(2, "Populate backup attribute list with Virtual Disk Parameters of volume '%s'.\n",
             record->name.c_str());
    for (const auto &p : params.text) {
        BB_TRACE(3, "key = %s, value = %s.\n", p.first.c_str(), p.second.c_str());
        attrlist_add(attrs, ("*" + p.first).c_str(), p.second.c_str());
    }
    attrlist_add(attrs, "*VHDX_PATH", record->imageRelativePath.c_str());
    // A later synthetic full reads this value back as volumeStartOffset, so the name and the
    // decimal form must stay in step with fill_previous_backup_recover_info.
    attrlist_add(attrs, "*BBB_START_VOLUME_OFFSET", std::to_string(gpt->GetVolumeOffset()).c_str());
    attrlist_add(attrs, "*BBB_BACKUP_VOLUME_LENGTH", std::to_string(record->volume->getVolumeSize()).c_str());
    attrlist_add(attrs, "*VOLUME_GUID", record->volume->getVolumeId().c_str());
    for (const auto &p : params.wide) {
        std::string key = wide_to_utf8(p.first, 64), value = wide_to_utf8(p.second, 64);
        BB_TRACE(1, "key = %s\n", key.c_str());
        BB_TRACE(1, "value = %s\n", value.c_str());
        attrlist_add(attrs, ("*" + key).c_str(), value.c_str());
    }
}

// The save session's image file on the appliance keeps the appliance's sums of what is written into
// it from now on, so that damage to its stored bytes is refused at every later read, never served.
// Where it cannot be asked (no appliance file, no connection) the image is written as before.
static void keep_appliance_sums()
{
    bxr_t *t = get_bxr_t_varp();
    dfa_file_desc *d = nullptr;
    // Requires a descriptor of kind 1 with a path. The descriptor can be set even when this test
    // fails, so the early return frees it too.
    if (!dfa_get_save_info(t, &d) || d->kind != 1 || d->path == nullptr) {
        if (d != nullptr) dfa_free_save_info(t, &d);
        return;
    }
    int cd = -1, fd = -1;
    bool loaded = false;
    try {
        errfailure::raise(bq_zqcl_init());
        // Set after the initialization has succeeded, so that the cleanup below calls bq_zqcl_fini
        // just for a library that was started.
        loaded = true;
        errfailure::raise(bq_zqcl_connect_config_with_cert(&cd, d->zq.host, d->zq.user, d->zq.password,
                                                           d->zq.storage_unit, d->zq.cert));
        // The file is opened for the sake of the flag alone: nothing is written through this
        // descriptor, and it is closed again below.
        errfailure::raise(
            bq_zqcl_open_ex_with_iflags(cd, d->path, O_RDWR, 0640, &fd, APPLIANCE_KEEPS_SUMS, nullptr, 0));
    } catch (const errfailure &x) {
        // The failure ends here in a trace line, so the backup goes on without the sums.
        BB_TRACE(1, "The image '%s' keeps no appliance sums: %s.\n", d->path, x.what());
    }
    // Undone in reverse order: file, connection, library. Errors from these calls are released and
    // dropped. The descriptor record goes last because the trace above still reads its path.
    if (fd >= 0) err_free(bq_zqcl_close(fd));
    if (cd >= 0) err_free(bq_zqcl_disconnect(cd));
    if (loaded) err_free(bq_zqcl_fini());
    dfa_free_save_info(t, &d);
}

// Builds a chain of streams and lets the pump pull through it: the volume, the sparse wrapper with
// the extents, the GPT disk, the VHDX image, and finally the session's XDR stream. Each layer
// holds a pointer to the one below, so the declaration order in the try block matters: locals are
// destroyed in reverse, upper layers first.
void OutputVHDxBackupStream(const char *shadowPath, const std::vector<DiskExtent> &extents, attrlist *attrs,
                            blocksavedata *record)
{
    uint64_t volumeSize = record->volume->getVolumeSize();
    int fd = kp_open(shadowPath, O_RDONLY, 0, 0);
    if (fd < 0) {
        // errno is saved at once, because the trace and the alert may change it. The raised code
        // is this number plus 15000, so ENOENT (2) becomes 15002.
        int err = errno;
        BB_TRACE(3, "Cannot open a handle to the volume, the error is: %d.\n", err);
        blocksave_alert("ABF0011", record->name);
        errfailure::raise(msg_create(117684, err + 15000, "Cannot get a handle to the source volume %s.\n",
                                     STX_KIND_PATH, shadowPath));
    }
    BB_TRACE(3, "Successfully opened handle to the source volume '%s' for backup '%s'.\n", shadowPath,
             record->name.c_str());
    try {
        int64_t diskSize = block_disk_size(int64_t(volumeSize));
        // The limit applies to the rounded GPT disk size, not to the volume size; a disk of
        // exactly 64 TiB still passes.
        if (diskSize > BLOCK_IMAGE_DISK_LIMIT) {
            BB_TRACE(1,
                     "OutputVHDxBackupStream failure, unable to create a disk container more than 64TB.\n");
            errfailure::raise(msg_create(
                101571, 5, "Block Based Backup does not support backup of volumes greater than 64 TB.\n"));
        }
        XdrDfaStream output(&get_bxr_t_varp()->bxr_sc.sc_xdrs);
        VolumeStream volume(fd, 512, int32_t(BLOCK_IMAGE_PIECE), true, true, false);
        volume.SetLength(int64_t(volumeSize));
        SparseWrapperStream sparse(&volume, 0, extents);
        GptVolumeBuilder gpt(diskSize, block_disk_geometry(diskSize));
        gpt.SetVolumeStream(&sparse);
        std::unique_ptr<BuiltStream> disk(gpt.Build());
        Guid guid;
        CreateGuid(&guid);
        VhdxImageBuilder builder(disk.get(), 0, guid);
        image_parameters params;
        // Level 10 selects a differencing image linked to the previous backup; other levels get a
        // dynamic image that stands alone.
        bool incremental = record->levelNumber == 10;
        std::unique_ptr<DiskImageFileSpecifcation> spec(
            incremental ? builder.CreateDifferencing(parent_locator(record), params.text)
                        : builder.CreateDynamic(params.text));
        std::unique_ptr<BuiltStream> image(spec->builder->Build());
        step("Writing the backup '" + record->name + "' to the target media device.\n");
        // Must come before the pump starts, since the sums cover what is written after the
        // request.
        keep_appliance_sums();
        StreamPump pump(image.get(), &output, record->jobAttributes, BLOCK_IMAGE_PIECE, BLOCK_IMAGE_PIECE,
                        uint32_t(record->throttle));
        pump.Run();
        output.Flush();
        // Taken after the pump and the flush, so that the count covers the whole image.
        record->imageSize = uint64_t(output.GetBytesWritten());
        // Fills the parameters that add_virtual_disk_attributes copies into the save set's
        // attributes on the next line.
        builder.GetImageAttributes(incremental, params.text, &params.wide);
        add_virtual_disk_attributes(record, &gpt, params, attrs);
        BB_TRACE(3, "Creation of Backup VHDx successful.\n");
    } catch (const errfailure &) {
        // An errfailure already carries its own number and text, so it is passed on unchanged
        // after this general line. The streams of the try block are gone by now, so nothing reads
        // the descriptor when it is closed.
        msg_print(117685, 5, MSG_DEST_STDERR, "Unable to generate VHDx backup stream for volume %s.\n",
                  STX_KIND_PATH, record->name.c_str());
        close(fd);
        throw;
    } catch (const std::exception &e) {
        close(fd);
        try {
            // Raised and caught on the spot, so that the same failure can be posted and then
            // thrown on: callers see an errfailure for standard exceptions too.
            errfailure::raise(msg_create(117686, 5,
                                         "Unable to generate VHDx backup stream for volume %s. Reason %s.\n",
                                         STX_KIND_PATH, record->name.c_str(), STX_KIND_TEXT, e.what()));
        } catch (const errfailure &made) {
            // Posts a duplicate, because the original still travels to the caller with the throw
            // below.
            msg_post(MSG_DEST_STDERR, err_dup(made.info()));
            throw;
        }
    }
    close(fd);
}

// Works in one of two ways. With fastcopy, the previous image is cloned to the save path and the
// clone is updated in place, so one descriptor serves for reading the old image and writing the
// new one. Without it, the previous image is opened read-only beside the save file. Afterwards
// params holds the attributes and the read check; the caller has to add them to a save set, as
// nothing here does.
void write_synthetic_backup_image(blocksavedata *record, block_recover_info *info, GptVolumeBuilder *gpt,
                                  const std::vector<DiskExtent> &extents, image_parameters &params)
{
    bxr_t *t = get_bxr_t_varp();
    Guid guid;
    CreateGuid(&guid);
    BQZQStream target;
    dfa_file_desc *d = nullptr;
    if (!dfa_get_save_info(t, &d) || d->kind != 1) {
        // Only an appliance file can be synthesized.
        if (d != nullptr) dfa_free_save_info(t, &d);
        errfailure::raise(msg_create(
            189243, 55000, "Unable to fetch the data target save device information for server '%s'.\n",
            STX_KIND_HOST, info->serverName.c_str()));
        return;
    }
    // zq and savePath point into d, so they are valid until release frees it.
    const zqinfo &zq = d->zq;
    bool loaded = false;
    int cd = -1, saveFd = -1, previousFd = -1;
    bool copy = t->fastcopy != 0;
    const char *savePath = d->path != nullptr ? d->path : "";
    const char *previousPath = info->recoverRecord != nullptr && info->recoverRecord->path != nullptr
                                   ? info->recoverRecord->path
                                   : "";
    // A failing step traces what it was; its failure goes on.
    auto attempt = [](const auto &call, const auto &trace) {
        try {
            call();
        } catch (const errfailure &x) {
            trace(x.what());
            throw;
        }
    };
    // Runs once on both the success and the failure path and undoes the steps that were reached,
    // judged by the descriptors and the loaded flag. With fastcopy previousFd stays -1, so the
    // descriptor shared through info->previousFd is closed once, as saveFd.
    auto release = [&]() {
        if (saveFd >= 0) err_free(bq_zqcl_close(saveFd));
        if (previousFd >= 0) err_free(bq_zqcl_close(previousFd));
        // The descriptor behind this field has just been closed, so the caller must not be left
        // with its number.
        info->previousFd = -1;
        if (cd >= 0) err_free(bq_zqcl_disconnect(cd));
        if (loaded) err_free(bq_zqcl_fini());
        dfa_free_save_info(t, &d);
        dfa_save_exit(t);
    };
    try {
        // The session's own file is closed first, because the steps below unlink, clone or open
        // the same path through the wrapper.
        attempt([&] { errfailure::raise(dfa_save_close_file(t, d)); },
                [&](const char *) {
                    BB_TRACE(1, "Unable to close the dfa session file for data target server '%s'.\n",
                             zq.host);
                });
        attempt([&] { errfailure::raise(bq_zqcl_init_ex(nullptr, int(BLOCK_IMAGE_PIECE), nullptr)); },
                [&](const char *) {
                    BB_TRACE(1, "Unable to initialize the zqcl library for data target server '%s'.\n",
                             zq.host);
                });
        // Reached when the initialization succeeded; a failure throws past this line and release
        // then leaves out bq_zqcl_fini.
        loaded = true;
        attempt(
            [&] {
                errfailure::raise(bq_zqcl_connect_config_with_cert(&cd, zq.host, zq.user, zq.password,
                                                                   zq.storage_unit, zq.cert));
            },
            [&](const char *) {
                BB_TRACE(1, "Unable to connect to the data target server '%s'.\n", zq.host);
                // Resets what a failed connect may have stored, so that release does not
                // disconnect it. The two open calls below treat their descriptors the same way.
                cd = -1;
            });
        int flags = 0;
        if (copy) {
            flags = t->ds_segmentation != 0 ? 0xC002 : 0;
            BB_TRACE(
                3,
                "Performing fastcopy of recovery file '%s' to save file '%s' on the data target host '%s'.\n",
                previousPath, savePath, zq.host);
            try {
                // A failed delete is just traced, for instance when no such file exists; whether
                // the copy can go ahead is decided by the clone call.
                errfailure::raise(bq_zqcl_unlink(cd, savePath));
            } catch (const errfailure &x) {
                BB_TRACE(1, "Unable to delete existing file '%s' on the data target host '%s': %s.\n",
                         savePath, zq.host, x.what());
            }
            attempt([&] { errfailure::raise(bq_zqcl_clone(cd, previousPath, savePath, 0)); },
                    [&](const char *why) {
                        BB_TRACE(1,
                                 "Unable to perform fastcopy of recovery file '%s' to save file '%s' on the "
                                 "data target "
                                 "host '%s': %s.\n",
                                 previousPath, savePath, zq.host, why);
                    });
        }
        BB_TRACE(3, "Opening the data target connection for save file '%s'.\n", savePath);
        attempt(
            [&] {
                // Opened for reading as well as writing, because with fastcopy the previous image
                // is read through this descriptor too.
                errfailure::raise(bq_zqcl_open_ex_with_iflags(cd, savePath, O_RDWR, 0640, &saveFd,
                                                              flags | APPLIANCE_KEEPS_SUMS, nullptr, 0));
            },
            [&](const char *) {
                saveFd = -1;
                BB_TRACE(1, "Unable to open the handle to save file '%s' on the data target server '%s'.\n",
                         savePath, zq.host);
            });
        if (!copy) {
            BB_TRACE(3, "Opening the data target connection for recover file '%s'.\n", previousPath);
            attempt([&] { errfailure::raise(bq_zqcl_open(cd, previousPath, O_RDONLY, 0600, &previousFd)); },
                    [&](const char *) {
                        previousFd = -1;
                        BB_TRACE(1,
                                 "Unable to open the handle to previous save file '%s' on the data target "
                                 "server '%s'.\n",
                                 previousPath, zq.host);
                    });
        }
        // With saveFd 7 and previousFd 8, the old image is read through 8; with fastcopy there is
        // no second descriptor and 7 is used.
        info->previousFd = copy ? saveFd : previousFd;
        BQZQStream previous;
        // With fastcopy previous and target share one descriptor. They do not disturb each other,
        // because each stream keeps its own position and passes it with every read and write.
        // Neither closes the descriptor; release does.
        previous.SetDescriptor(info->previousFd);
        // The appliance's failure to sync or measure the save file, thrown as it is after the
        // image's own failures have become the one message below.
        std::exception_ptr appliance;
        try {
            kpstat st = {};
            try {
                errfailure::raise(bq_zqcl_fstat(info->previousFd, &st));
            } catch (const errfailure &x) {
                // Turned into a plain exception so that its text becomes the reason in the message
                // raised at the end of this try block.
                throw std::runtime_error(x.what());
            }
            // The layout is checked against the size just measured and must be set before Build,
            // which makes the disk the image is read from.
            set_previous_image_layout(gpt, *info, st.kp_st_size64, &previous, extents);
            std::unique_ptr<BuiltStream> disk(gpt->Build());
            VhdxImageBuilder builder(disk.get(), 0, guid);
            // The clone already holds the previous image, so the builder is handed that stream to
            // work over; otherwise a new dynamic image is laid out.
            std::unique_ptr<DiskImageFileSpecifcation> spec(
                copy ? builder.CreateDynamicOverCopy(params.text, &previous)
                     : builder.CreateDynamic(params.text));
            std::unique_ptr<BuiltStream> image(spec->builder->Build());
            if (image == nullptr)
                throw std::runtime_error("Unable to open the input VHDx stream to the previous backup.");
            target.SetDescriptor(saveFd);
            step("Writing the data to target media device for the backup '" + record->name + "'.\n");
            StreamPump pump(image.get(), &target, record->jobAttributes, BLOCK_IMAGE_PIECE, BLOCK_IMAGE_PIECE,
                            uint32_t(record->throttle));
            dfile_info_t *saveRecord = (dfile_info_t *)t->bxr_sc.sc_xdrs.x_public;
            // In si_mode the pump gets neither the media data nor the save record, and the
            // precommit further down is skipped to match.
            pump.RunSyntheticBackup(saveFd, t->si_mode ? nullptr : d->mmd, t->si_mode ? nullptr : saveRecord,
                                    copy);
            try {
                // The file is synced before its size is taken, and a failed sync leaves the image
                // size unset here.
                errfailure::raise(bq_zqcl_fsync(saveFd));
                if (copy) {
                    kpstat saved = {};
                    try {
                        errfailure::raise(bq_zqcl_fstat(saveFd, &saved));
                    } catch (const errfailure &) {
                        // Even when the call fails the record gets a size: 0 unless the call
                        // filled the structure before failing.
                        record->imageSize = saved.kp_st_size64;
                        throw;
                    }
                    // A clone starts out with the previous image's bytes, so its size is asked
                    // from the file. A new file is written from position 0, and the target
                    // stream's position gives its size.
                    record->imageSize = saved.kp_st_size64;
                } else {
                    record->imageSize = uint64_t(target.GetPosition());
                }
            } catch (const errfailure &) {
                // Stored instead of thrown, because the handler below would replace it with
                // message 117688.
                appliance = std::current_exception();
            }
            if (!appliance) {
                // Has to run while disk is alive, as it evaluates the reads that disk recorded. A
                // false result throws nothing here; the caller finds it in params.readCheckPassed.
                params.readCheckPassed = gpt->VerifyVirtualSynthetic();
                builder.GetImageAttributes(false, params.text, &params.wide);
                // Skipped after a failed sync or measurement, so the precommit is given a size
                // that was actually obtained.
                if (!t->si_mode && d->mmd != nullptr)
                    mm_direct_file_precommit(d->mmd, saveRecord, record->imageSize, 0);
            }
        } catch (const std::exception &e) {
            errfailure::raise(
                msg_create(117688, 5, "Unable to generate ZQ-VHDx backup stream for volume %s. Reason %s.\n",
                           STX_KIND_PATH, record->name.c_str(), STX_KIND_TEXT, e.what()));
        }
        if (appliance) std::rethrow_exception(appliance);
    } catch (const std::exception &) {
        // Streams of the inner block are already destroyed. target still exists, but its
        // destructor leaves the descriptor alone, so closing it here does not clash.
        release();
        throw;
    }
    release();
}

// The first save set supplies the identity, the time and the image layout; the loop then adds up
// the sizes and makes a recover entry for each save set in the list. Without a first save set only
// the server name is changed.
void fill_previous_backup_recover_info(const char *serverName, const ss_lst *previous,
                                       block_recover_info *info)
{
    info->serverName = serverName != nullptr ? serverName : "";
    if (previous == nullptr || previous->ss == nullptr) return;
    const ss_t *first = previous->ss;
    info->ssid = first->ss_ssid;
    info->clientName = first->ss_host != nullptr ? first->ss_host : "";
    info->saveTime = first->ss_time;
    // A name that the caller has already set is kept.
    if (info->saveSetName.empty() && first->ss_name != nullptr) info->saveSetName = first->ss_name;
    // The three layout values become -1 when missing or malformed. That is not reported here;
    // set_previous_image_layout refuses them when the image is about to be read.
    info->batOffset = image_number(first->ss_al, "*BBB_VHDX_BAT_OFFSET");
    info->batLength = image_number(first->ss_al, "*BBB_VHDX_BAT_LENGTH");
    info->volumeStartOffset = image_number(first->ss_al, "*BBB_START_VOLUME_OFFSET");
    info->totalSize = 0;
    // tail points at the link to fill next, so an empty list needs no special case. Entries
    // already in the list stay, and new ones go behind them.
    rlist_t **tail = &info->recoverList;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    for (const ss_lst *l = previous; l != nullptr; l = l->next) {
        // List nodes without a save set add neither size nor entry.
        if (l->ss == nullptr) continue;
        const ss_t *s = l->ss;
        info->totalSize += s->ss_size;
        char text[KPUI_STRING_SIZE];
        BB_TRACE(2, "ss_ssid %s, ss_time %lld, ss_size %llu\n", kpui_to_string(&s->ss_ssid, text, 0),
                 (long long)s->ss_time, (unsigned long long)s->ss_size);
        // calloc leaves next null, which ends the list until another entry is linked.
        // free_recover_list releases these blocks with free, so the allocation must stay in the
        // same family.
        rlist_t *r = (rlist_t *)calloc(1, sizeof *r);
        r->first = s->ss_time;
        r->ssid = s->ss_ssid;
        r->chunks = (rchnk_t *)calloc(1, sizeof *r->chunks);
        r->chunks->chunks_len = 1;
        r->chunks->chunks_val = (clist_t *)calloc(1, sizeof(clist_t));
        // One chunk spans the whole save set: save sets of 300 and 200 bytes give the entries {0,
        // 300} and {0, 200} and a totalSize of 500.
        r->chunks->chunks_val[0].start = 0;
        r->chunks->chunks_val[0].end = s->ss_size;
        *tail = r;
        tail = &r->next;
    }
}

// Leaves previousFd and recoverRecord alone: the descriptor is closed by the synthetic writer, and
// the record belongs to the block save that made it.
void free_previous_backup_recover_info(block_recover_info *info)
{
    info->serverName.clear();
    info->clientName.clear();
    info->saveSetName.clear();
    free_recover_list(info->recoverList);
    // With the pointer cleared, a second call frees nothing twice and a new fill starts from an
    // empty list.
    info->recoverList = nullptr;
}
