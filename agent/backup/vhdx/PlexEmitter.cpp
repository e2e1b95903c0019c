// The emitter thread of one plex, its backup, its image builder and the
// location attributes of a block-based save set.
#include "agent/backup/vhdx/PlexEmitter.h"

#include "agent/backup/bbcapture/BBSessionMgr.h"
#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/bbcapture/StreamPump.h"
#include "agent/backup/bbcapture/XdrDfaStream.h"
#include "agent/backup/vhdx/BuiltStream.h"
#include "agent/backup/vhdx/ImageBuilderStream.h"
#include "agent/backup/vhdx/VHDxDiffDiskBuilder.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "agent/backup/vhdx/VolumeStream.h"
#include "agent/backup/vhdx/WideText.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_devinfo.h"
#include "bxr/lib/media/mmd_save.h"
#include "bxr/lib/media/mmd_xfer.h"
#include "bxr/libbqp/bqp_intf.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_thread.h"
#include "quillet/base/errfailure.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

namespace
{

constexpr int64_t FOUR_MIB = 4194304;

std::string cut(const std::string &s, size_t most)
{
    return s.size() > most ? s.substr(0, most) : s;
}

// Serves both directions. Encoding points p at the string's own bytes; decoding starts from null
// so that the XDR routine allocates the text, which is copied into s and freed here.
bool xdr_text(XDR *xdrs, std::string &s)
{
    char *p = xdrs->x_op == XDR_ENCODE ? const_cast<char *>(s.c_str()) : nullptr;
    if (!__krzm_xdr_wrapstring(xdrs, &p)) return false;
    if (xdrs->x_op == XDR_DECODE) {
        s = p != nullptr ? p : "";
        free(p);
    }
    return true;
}

// The order of the fields is the wire format. Both directions run through this one chain, so a
// field added here is written and read alike. The chain stops at the first failure, so a failed
// decode can leave the earlier fields already filled.
bool xdr_plex_data(XDR *xdrs, PlexEmitterData &d)
{
    std::string empty;
    return __krzm_xdr_int(xdrs, &d.first) && __krzm_xdr_int(xdrs, &d.plexIndex) &&
           __krzm_xdr_int(xdrs, &d.plexIndexAgain) && xdr_text(xdrs, d.saveSetName) &&
           xdr_text(xdrs, d.volumeGuid) && xdr_text(xdrs, d.devicePath) && xdr_text(xdrs, d.templatePath) &&
           xdr_text(xdrs, d.extentsPath) && xdr_text(xdrs, empty);
}

std::string ssid_text(bxr_t *state)
{
    char id[KPUI_STRING_SIZE] = {};
    kpui_to_string(&state->bxr_sc.bxr_ssid, id, 0);
    return id;
}

std::string relative_vhdx_path(bxr_t *state)
{
    // Hashes 7 and 42 give "..\..\07\42\" followed by the save-set id: up out of two directory
    // levels and down into two others.
    uint32_t first = 0, second = 0;
    mm_direct_file_compute_hashes(state->bxr_sc.bxr_ssid, &first, &second);
    char path[PLEX_PATH_SIZE];
    snprintf(path, sizeof path, "..\\..\\%02u\\%02u\\%s", first, second, ssid_text(state).c_str());
    return path;
}

// Ends the plex session a failed emitter started: aborted, so that no save set of it is kept as good.
void abort_plex_session(CBQBackupSessionMgr *manager, const char *why)
{
    // A null manager means the session came from the caller, so it is not this emitter's to abort.
    if (manager == nullptr || !manager->Started()) return;
    bqp_errinfo *e = bqp_backup_abort(why);
    // The abort's own error is dropped; the reason for aborting is what matters to the callers.
    if (e != nullptr && e->pfn_free != nullptr) e->pfn_free(e);
}

// Prints the failure that ends an emitter.
void post(const errfailure &x)
{
    err_print(x.info());
}

// The contexts by their channels, for the threads started over a channel.
std::mutex RegistryLock;
// Keyed by channel because that pointer is all the thread receives as its argument.
std::map<const emitter_context *, PlexEmitterContext *> Registry;

// The lock covers the lookup only. The context is used long after it is released, so it must
// outlive the thread that asked for it.
PlexEmitterContext *registered(const emitter_context *channel)
{
    std::lock_guard<std::mutex> hold(RegistryLock);
    auto found = Registry.find(channel);
    return found != Registry.end() ? found->second : nullptr;
}

// Finds the context whose thread is the calling one. The list is read without a lock, so call this
// only after the go signal. Contexts that have no channel or thread yet are skipped.
PlexEmitterContext *find_own_context(MbsRunValues *run)
{
    kp_thread *self = kp_thread_self();
    for (PlexEmitterContext *c : run->emitters)
        if (c->channel != nullptr && c->channel->thread != nullptr &&
            kp_thread_equal(self, c->channel->thread))
            return c;
    return nullptr;
}

} // namespace

bool EncodePlexEmitterData(XDR *xdrs, const PlexEmitterData &data)
{
    // A stream set to decode would overwrite the copy and still report success, so the direction
    // is checked first.
    if (xdrs == nullptr || xdrs->x_op != XDR_ENCODE) return false;
    // The shared routine takes a record it may change, as decoding does, so a const record goes in
    // as a copy.
    PlexEmitterData copy = data;
    return xdr_plex_data(xdrs, copy);
}

bool DecodePlexEmitterData(XDR *xdrs, PlexEmitterData &data)
{
    if (xdrs == nullptr || xdrs->x_op != XDR_DECODE) return false;
    return xdr_plex_data(xdrs, data);
}

DiskGeometry PlexDiskGeometry(int64_t diskLength)
{
    // Each limit is 1024 cylinders at that head count: 1024 * 16 * 63 * 512 = 528482304. Larger
    // disks take the next head count, and from 255 heads on the cylinders may pass 1024.
    int32_t heads = diskLength <= 528482304LL    ? 16
                    : diskLength <= 1056964608LL ? 32
                    : diskLength <= 2113929216LL ? 64
                    : diskLength <= 4227858432LL ? 128
                                                 : 255;
    // The division drops a partial last cylinder: 10 GiB with 255 heads is 10737418240 / 8225280,
    // so 1305 cylinders.
    return DiskGeometry{int32_t(diskLength / (int64_t(heads) * 63 * 512)), heads, 63, 512};
}

int64_t PlexDiskLength(int64_t volumeLength)
{
    int64_t size = GptVolumeBuilder::GptDiskSize(volumeLength);
    // A size of 10000000 becomes 3 * 4194304 = 12582912; an exact multiple stays as it is.
    return (size + FOUR_MIB - 1) / FOUR_MIB * FOUR_MIB;
}

// ---- CPlexVhdxImageBuilder ----

CPlexVhdxImageBuilder::CPlexVhdxImageBuilder(const PlexTemplate &plexTemplate_, uint8_t plexIndex_,
                                             SparseStream *source_, BbbPropertyStore &properties_,
                                             const std::string &savePath_)
    : plexTemplate(plexTemplate_), plexIndex(plexIndex_), source(source_), properties(properties_),
      savePath(savePath_), differencing(plexTemplate_.differencing)
{
}

CPlexVhdxImageBuilder::~CPlexVhdxImageBuilder() = default;

DiskImageFileSpecifcation *CPlexVhdxImageBuilder::CreateSpecification()
{
    wchar_t id[GUID_TEXT_SIZE];
    GuidToWString(&plexTemplate.id, id);
    // emplace keeps an entry that already exists, so this id stands even if the builder's
    // properties, merged later in the same way, hold the same key.
    properties.wide.emplace(L"VHDX_GUID", id);
    uint64_t length = uint64_t(source->GetLength());
    // The VHDX chunk ratio is 2^23 * sector size / block size. With the 2 MiB PLEX_BLOCK_SIZE that
    // is 4 * sector size, so 512-byte sectors give 2048. The factor 4 must change if the block
    // size does.
    uint32_t chunkRatio = 4 * GetVhdxLogicalSectorSize();
    // Held by a unique_ptr until the return, so a builder constructor that throws does not leak
    // the record.
    std::unique_ptr<DiskImageFileSpecifcation> layout(new DiskImageFileSpecifcation);
    layout->formatName = L"VHDX";
    if (plexTemplate.differencing != 0) {
        wchar_t parent[GUID_TEXT_SIZE];
        GuidToWString(&plexTemplate.parentId, parent);
        // A reader of a differencing image finds its parent through this locator. Path and id both
        // come from the template, where CreateNextTemplate of the previous plex put them.
        std::map<std::wstring, std::wstring> locator = {{L"relative_path", plexTemplate.path},
                                                        {L"parent_linkage", parent}};
        auto *b =
            new VHDxDiffDiskBuilder(source, PLEX_BLOCK_SIZE, length, chunkRatio, locator, plexTemplate.id);
        layout->builder.reset(b);
        differencingBuilder = b;
    } else {
        auto *b =
            new VHDxDynamicDiskBuilder(source, PLEX_BLOCK_SIZE, length, chunkRatio, plexTemplate.id, nullptr);
        layout->builder.reset(b);
        dynamicBuilder = b;
    }
    return layout.release();
}

// Links the plexes into a chain. If this image has id A, the next template gets a fresh id B with
// parent A; the plex that reads it builds B over A and in turn names B as the parent of its
// successor. Only the value is made here; Run writes it to the file.
PlexTemplate CPlexVhdxImageBuilder::CreateNextTemplate() const
{
    PlexTemplate next;
    CreateGuid(&next.id);
    next.parentId = plexTemplate.id;
    // Set whatever kind this image is, since a successor has a parent in either case.
    next.differencing = 1;
    next.path = utf8_to_wide(savePath, PLEX_TEMPLATE_PATH_MAX);
    return next;
}

void CPlexVhdxImageBuilder::GetImageAttributes()
{
    const BbbPropertyStore *from = nullptr;
    if (differencing != 0 && differencingBuilder != nullptr) from = &differencingBuilder->Properties();
    if (differencing == 0 && dynamicBuilder != nullptr) from = &dynamicBuilder->Properties();
    if (from == nullptr) return;
    for (const auto &p : from->narrow)
        properties.narrow.emplace(p.first, p.second);
    for (const auto &p : from->wide)
        properties.wide.emplace(p.first, p.second);
}

// ---- CVhdxPlexEmitterBackup ----

CVhdxPlexEmitterBackup::CVhdxPlexEmitterBackup(PlexEmitterContext *context_, bool synthesize_,
                                               bxr_t *session_)
    : context(context_), volumeLength(context_->volumeLength), session(session_), synthesize(synthesize_)
{
}

CVhdxPlexEmitterBackup::~CVhdxPlexEmitterBackup()
{
    // The image layout's builder reads through the GPT disk, which reads the volume.
    imageLayout.reset();
    imageBuilder.reset();
    gptBuilder.reset();
    // Still -1 when Prepare failed before it opened the device.
    if (deviceFd >= 0) close(deviceFd);
}

// Each step feeds the next: the channel's streams carry the start message, and the message names
// the template, the extent list and the device. Everything is checked here, before Run writes
// anything to the save set.
void CVhdxPlexEmitterBackup::Prepare()
{
    if (!open_emitter_streams(context->channel))
        errfailure::raise(
            msg_create(155200, 5000, "Could not create interface for director - emitter communication.\n"));
    if (!DecodePlexEmitterData(context->channel->emitterIn, data))
        errfailure::raise(msg_create(155201, 5000, "Could not get MBS data from director.\n"));
    // Must be read before Run, which writes the successor's template to this same path.
    if (!ReadPlexTemplateFile(data.templatePath, &plexTemplate))
        errfailure::raise(msg_create(155201, 5000, "Could not get MBS data from director.\n"));
    std::wstring extentsPath = utf8_to_wide(data.extentsPath, PLEX_PATH_SIZE);
    try {
        extents.reset(load_extent_list(extentsPath.c_str()));
    } catch (const std::exception &x) {
        // The list file's own failure first: the message below does not say it.
        std::string why = x.what();
        // The format below ends the line itself, so a newline in the text would print an empty
        // line.
        if (!why.empty() && why.back() == '\n') why.pop_back();
        msg_print(0, 55000, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, why.c_str());
        extents.reset();
    }
    // A plex without its share of the volume would pass for a plex of nothing.
    if (extents == nullptr)
        errfailure::raise(msg_create(155201, 5000, "Could not get MBS data from director.\n"));
    deviceFd = kp_open(data.devicePath.c_str(), O_RDONLY, 0, 0);
    if (deviceFd < 0) {
        // Saved at once, because building the message may change errno.
        int err = errno;
        // The code carries errno shifted by 15000, so ENOENT (2) is raised as 15002.
        errfailure::raise(msg_create(117684, err + 15000, "Cannot get a handle to the source volume %s.\n",
                                     STX_KIND_PATH, data.devicePath.c_str()));
    }
    diskLength = PlexDiskLength(int64_t(volumeLength));
    // Built on the rounded length, not the volume's own, so geometry and disk agree. The volume
    // data is attached later, in Run.
    gptBuilder.reset(new GptVolumeBuilder(diskLength, PlexDiskGeometry(diskLength)));
}

// Builds a stack of streams and pulls the image through it: device, volume stream, the plex's
// extents, GPT disk, VHDX image, and at the end the session's XDR stream. Each layer reads from
// the one before it. bytes stays 0 unless the whole copy succeeds, and standard exceptions leave
// as message 155202 with their text.
void CVhdxPlexEmitterBackup::Run(uint64_t *bytes)
{
    *bytes = 0;
    try {
        VolumeStream volume(deviceFd, 512, int32_t(PLEX_COPY_PIECE), true, true, false);
        // The length is the one the manager put in the context; the device is not asked for it
        // here.
        volume.SetLength(int64_t(volumeLength));
        SparseWrapperStream sparse(&volume, 0, extents->extents);
        gptBuilder->SetVolumeStream(&sparse);
        std::unique_ptr<BuiltStream> disk(gptBuilder->Build());
        // CreateNextTemplate passes this path on, so it becomes the parent path in the next plex's
        // image.
        std::string savePath = session->bbs_image_path;
        imageBuilder.reset(new CPlexVhdxImageBuilder(plexTemplate, uint8_t(data.plexIndex), disk.get(),
                                                     properties, savePath));
        imageLayout.reset(imageBuilder->CreateSpecification());

        // The next plex may start as soon as it knows its parent.
        PlexTemplate next = imageBuilder->CreateNextTemplate();
        if (!WritePlexTemplateFile(data.templatePath, next))
            throw std::runtime_error("Unable to write the template of the next plex.");
        // Signalled only once the template file is written, because whoever wakes may start the
        // next plex from it. It comes before the copy, so the plexes can overlap instead of
        // waiting for each other's data.
        kp_event_signal(context->channel->emitterSignal);

        // Declared outside the inner try, as the pump still needs it after the open.
        std::unique_ptr<BuiltStream> image;
        try {
            image.reset(OpenImageBuilderStream(*imageLayout));
        } catch (...) { // traces whatever the builder threw, then lets it go on
            BB_TRACE(5, "DiskImageFileSpecifcation failure, unable to open the builder stream\n");
            throw;
        }
        XdrDfaStream output(&session->bxr_sc.sc_xdrs);
        StreamPump pump(image.get(), &output, nullptr, PLEX_COPY_PIECE, PLEX_COPY_PIECE, 100);
        pump.Run();
        // Flushed before the count is taken, so the count includes whatever the flush still
        // writes.
        output.Flush();
        *bytes = uint64_t(output.GetBytesWritten());
        // The image lives on in the attributes only; the disk it read goes with this scope.
        image.reset();
        imageLayout.reset();
    } catch (const std::exception &x) {
        BB_TRACE(1, "%s failure. Exception messsage %s\n", KP_FUNC, x.what());
        errfailure::raise(msg_create(155202, 5000, "Unable to generate VHDx backup stream for volume : %s\n",
                                     STX_KIND_TEXT, x.what()));
    }
}

// With synthesize set, only the volume GUID and the volume offset are added; the image properties
// and the location belong to plexes kept as separate images. A failed location lookup is held back
// to the end, and the caller then hands out no attributes and reports no status.
void CVhdxPlexEmitterBackup::GetPlexAttributes(attrlist *list)
{
    std::exception_ptr failure; // thrown once the plex's other attributes are set
    if (!synthesize) {
        if (imageBuilder != nullptr) imageBuilder->GetImageAttributes();
        for (const auto &p : properties.narrow) {
            BB_TRACE(1, "key = %s, value = %s\n", p.first.c_str(), p.second.c_str());
            // The limit of 63 bytes includes the asterisk, so a key of 70 bytes keeps its first
            // 62.
            attrlist_add(list, cut("*" + p.first, 63).c_str(), cut(p.second, 63).c_str());
        }
        for (const auto &p : properties.wide) {
            std::string key = wide_to_utf8(p.first), value = wide_to_utf8(p.second);
            BB_TRACE(1, "key = %s, value = %s\n", key.c_str(), value.c_str());
            attrlist_add(list, cut("*" + key, 63).c_str(), cut(value, 63).c_str());
        }
        attrlist location = nullptr;
        try {
            GetSaveSetLocationAttributes(session, &location);
        } catch (const errfailure &x) {
            // location is still empty at this point, because that function sets attributes only
            // after it has a volume id.
            failure = std::current_exception();
        }
        GetVhdxPathAttribute(session, &location);
        attrlist_merge(&location, list);
        attrlist_free(location);
    }
    attrlist_add(list, "*VOLUME_GUID", data.volumeGuid.c_str());
    // Tells where the volume begins inside the GPT disk; 0 when Prepare did not get as far as
    // making the builder.
    attrlist_set(list, "*BBB_START_VOLUME_OFFSET",
                 std::to_string(gptBuilder != nullptr ? gptBuilder->GetVolumeOffset() : 0).c_str());
    if (failure) std::rethrow_exception(failure);
}

void CVhdxPlexEmitterBackup::ReportPlexStatus(int32_t report, uint64_t bytes, attrlist list)
{
    if (report == 0) return;
    // raise throws only when the call returned an error, so on success this simply returns.
    errfailure::raise(mm_set_backup_status(session->bxr_sc.bxr_mm_handle, 5, bytes, list, 1));
}

// ---- the emitter thread ----

void RegisterPlexEmitter(PlexEmitterContext *context)
{
    // Must happen before the thread looks itself up. A thread that finds no context ends with 1
    // and signals nobody.
    std::lock_guard<std::mutex> hold(RegistryLock);
    Registry[context->channel] = context;
}

void UnregisterPlexEmitter(PlexEmitterContext *context)
{
    std::lock_guard<std::mutex> hold(RegistryLock);
    // Finds the entry by the channel pointer, so the context must still hold its channel here.
    Registry.erase(context->channel);
}

// Works in step with the manager. First it obtains a session, or takes the caller's, checks the
// volume and signals spawnEvent; give_up sends the same signal on failure. Then it waits for the
// go signal with the session open. Finally it backs up the plex, where emitterSignal tells the
// manager that the next template is written or that this plex failed. Later exits release the
// session objects and clear running, and a nonzero return means the plex was not backed up.
uint64_t PlexEmitterThread(void *arg)
{
    PlexEmitterContext *c = arg != nullptr ? registered(static_cast<emitter_context *>(arg)) : nullptr;
    if (c == nullptr) return 1;
    MbsRunValues *run = c->run;
    // The thread body is called by the thread library: what its steps throw is
    // printed here, and nothing is let out of the thread. A failure other than
    // errfailure is printed as the errinfo of code 5000 its text makes.
    auto failure_of = [](const auto &step) -> std::optional<errfailure> {
        try {
            step();
        } catch (const errfailure &x) {
            return x;
        } catch (const std::exception &x) {
            try {
                // raise followed by the catch is how an errinfo is turned into an errfailure value
                // that can be returned.
                errfailure::raise(errfailure::to_errinfo(x, 5000));
            } catch (const errfailure &made) {
                return made;
            }
        }
        return std::nullopt;
    };
    auto give_up = [&](const std::optional<errfailure> &e) {
        // The flags are set before the signal, so the woken manager already sees the failure
        // instead of taking the plex for a live one.
        c->obtained = 0;
        c->failed = 1;
        kp_event_signal(run->spawnEvent);
        if (e) post(*e);
        return uint64_t(1);
    };

    attrlist attrs = nullptr;
    attrlist_set(&attrs, "*BlockBasedBackup", "Yes");
    std::unique_ptr<CBQBackupSessionMgr> manager;
    block_backup_info *info = nullptr;
    auto release = [&]() {
        // Freed in the reverse order of making: the manager was built from info, and info from
        // attrs.
        manager.reset();
        free_block_backup_info(info);
        info = nullptr;
        attrlist_free(attrs);
        attrs = nullptr;
    };

    // When the caller supplies a session this block is skipped and manager stays null. That later
    // turns the aborts into no-ops and leaves closing the session to the caller.
    if (c->saveState == nullptr) {
        // The plex's own session, with the caller's session settings.
        set_bxr_t_varp_for_nwt(run->parent);
        std::string preferred;
        {
            // Another emitter may be setting the id at this moment, hence the lock. The value is
            // only a preference for the new session; the comparison after LookupVolumeId decides.
            std::lock_guard<std::mutex> hold(run->lock);
            preferred = run->expectedVolumeId;
        }
        info =
            new_block_backup_info(c->serverName.c_str(), c->clientName.c_str(), preferred.c_str(),
                                  run->policy[1].c_str(), 0, run->policy[2].c_str(), run->policy[3].c_str(),
                                  c->poolName.c_str(), run->policy[0].c_str(), attrs);
        if (info == nullptr) {
            release();
            // There is no error object to print here, so only the flags and the signal report the
            // failure.
            return give_up(std::nullopt);
        }
        manager.reset(new CBQBackupSessionMgr(info, c->saveSetName.c_str()));
        manager->PrepareSession();
        std::optional<errfailure> e = failure_of([&] { manager->StartSession(); });
        if (e) {
            release();
            return give_up(e);
        }
        c->saveState = get_bxr_t_varp();
    }

    // The plexes of one save set lie on one volume: that of the caller's save set, else of the first plex.
    c->saveSetId = ssid_text(c->saveState);
    char volume[KPUI_STRING_SIZE * 2] = {};
    std::optional<errfailure> e = failure_of([&] {
        LookupVolumeId(c->saveState, volume, sizeof volume);
        c->volumeId = volume;
        // Test and set share one lock, so two emitters cannot both act as the first plex. If the
        // first lies on V1, V1 becomes the expected id and a later plex on V2 fails.
        std::lock_guard<std::mutex> hold(run->lock);
        if (run->expectedVolumeId.empty()) run->expectedVolumeId = c->volumeId;
        c->expectedVolumeId = run->expectedVolumeId;
        // The test for empty is needed because a failed lookup on the first plex would leave both
        // ids empty, and they would compare equal.
        if (c->volumeId.empty() || c->volumeId != c->expectedVolumeId)
            errfailure::raise(msg_create(
                158612, 5000,
                "GUID of the current plex and previous plex for the save set '%s' are different.\n",
                STX_KIND_TEXT, c->saveSetName.c_str()));
    });
    if (e) {
        // Comes before release, which destroys the manager that the abort checks.
        abort_plex_session(manager.get(), "The plex lies on another volume than the save set.");
        // Only a state from this emitter's own session is cleared; one supplied by the caller
        // stays set.
        if (manager != nullptr) c->saveState = nullptr;
        release();
        return give_up(e);
    }
    BB_TRACE(1, "GUID of the current plex and previous plex for the save set '%s' are equal.\n",
             c->saveSetName.c_str());
    // Count and flags are updated before the signal, so the manager finds them in place when it
    // wakes.
    kp_atomic_increment(run->obtainedSessions);
    c->obtained = 1;
    c->running = 1;
    kp_event_signal(run->spawnEvent);

    wait_manager_signal(c->channel);
    // Meaningful only after the wait, since the same signal is used both to start the work and to
    // end the run early.
    if (c->released) {
        abort_plex_session(manager.get(), "The multi-stream backup ended before this plex was started.");
        c->running = 0;
        release();
        return 1;
    }
    // The manager lets an emitter go only once every emitter exists.
    if (find_own_context(run) != c) {
        e = failure_of([] {
            errfailure::raise(
                msg_create(158613, 5000, "Could not get emitter information corresponding to this plex.\n"));
        });
        abort_plex_session(manager.get(), "No work was handed to the plex.");
        c->failed = 1;
        c->running = 0;
        kp_event_signal(c->channel->emitterSignal);
        release();
        post(*e);
        return 1;
    }

    uint64_t bytes = 0;
    // Plex attributes go into a copy, so the list that info was built with stays unchanged.
    attrlist plexAttrs = attrlist_dup(attrs);
    {
        // The block ends the backup object, and with it closes the device, before the session is
        // aborted or closed.
        CVhdxPlexEmitterBackup backup(c, run->synthesize, c->saveState);
        // The first step that throws skips the rest. The caller's outputs are therefore filled
        // only after the image is copied and all its attributes are known.
        e = failure_of([&] {
            backup.Prepare();
            backup.Run(&bytes);
            // The error text below is empty because get_zq_plex_path has already printed the
            // detailed reason. The path is absolute when the plexes are synthesized, otherwise
            // relative.
            if (!get_zq_plex_path(c->saveState, c->plexPath, sizeof c->plexPath, run->synthesize))
                errfailure::raise(msg_create(102557, 55000,
                                             "Unable to get media location information, error = %s\n",
                                             STX_KIND_ERRTEXT, ""));
            backup.GetPlexAttributes(&plexAttrs);
            if (c->attributesOut != nullptr) {
                attrlist_merge(&plexAttrs, c->attributesOut);
                // The byte count is handed out only together with the attributes.
                if (c->bytesOut != nullptr) *c->bytesOut = bytes;
            }
            backup.ReportPlexStatus(c->reportStatus, bytes, plexAttrs);
        });
    }
    // Freed before the result is looked at, so both outcomes are covered.
    attrlist_free(plexAttrs);
    if (e) {
        abort_plex_session(manager.get(), e->what());
        c->failed = 1;
        c->running = 0;
        // The manager may still wait for this plex's template of its successor.
        kp_event_signal(c->channel->emitterSignal);
        release();
        post(*e);
        return 1;
    }
    if (manager != nullptr) {
        // A failed close needs no emitterSignal, because Run has already given it.
        e = failure_of([&] { manager->CloseSession(); });
        if (e) {
            c->failed = 1;
            c->running = 0;
            release();
            post(*e);
            return 1;
        }
    }
    release();
    // Cleared last, so that whoever sees 0 knows the session objects are gone.
    c->running = 0;
    return 0;
}

// ---- where a save set lies ----

void LookupVolumeId(bxr_t *state, char *buffer, size_t size)
{
    lookup_current_volume_id(state, buffer, size);
}

// With device "/dd", hashes 7 and 42 and id X, the absolute form is "/dd/07/42/X" and the relative
// one "..\..\07\42\X". A failed query is printed here and becomes 0 instead of an exception, so
// callers must check the result.
int get_zq_plex_path(bxr_t *state, char *buffer, size_t size, int absolute)
{
    char *s1 = nullptr, *device = nullptr, *s3 = nullptr;
    try {
        errfailure::raise(mm_get_device_and_host(state->bxr_sc.bxr_mm_handle, &s1, &device, &s3));
    } catch (const errfailure &x) {
        BB_TRACE(3, "%s: mm_get_device_and_host failed.", __func__);
        msg_print(102557, 55000, MSG_DEST_STDERR, "Unable to get media location information, error = %s\n",
                  STX_KIND_ERRTEXT, x.what());
        // The strings may be partly filled even on failure, so they are freed on this path too.
        free(s1);
        free(device);
        free(s3);
        return 0;
    }
    uint32_t first = 0, second = 0;
    mm_direct_file_compute_hashes(state->bxr_sc.bxr_ssid, &first, &second);
    std::string id = ssid_text(state);
    if (absolute)
        snprintf(buffer, size, "%s/%02u/%02u/%s", device != nullptr ? device : "", first, second, id.c_str());
    else
        snprintf(buffer, size, "..\\..\\%02u\\%02u\\%s", first, second, id.c_str());
    free(s1);
    free(device);
    free(s3);
    return 1;
}

// The volume id comes from the lookup and the rest from the media device information. Nothing is
// added to list unless the id is found.
void GetSaveSetLocationAttributes(bxr_t *state, attrlist *list)
{
    char id[KPUI_STRING_SIZE * 2] = {};
    lookup_current_volume_id(state, id, sizeof id);
    mm_device_info device = {};
    errfailure::raise(
        mm_get_device_info(state->bxr_sc.bxr_mm_handle, nullptr, &device, state->bxr_sc.bxr_ssid));
    // Copied into a string because the name inside device is freed before the message is built.
    std::string missing; // the volume no id was found for
    if (id[0] == '\0') {
        missing = device.name1 != nullptr ? device.name1 : "";
    } else {
        attrlist_set(list, "*SAVESET_VOLUME_ID", id);
        const char *type = device.media_type != nullptr ? device.media_type : "";
        // Types match in any letter case but are stored in one fixed spelling. A volume of another
        // type gets only its id.
        if (strcasecmp(type, "adv_file") == 0) {
            attrlist_set(list, "*SAVESET_VOLUME_TYPE", "adv_file");
        } else if (strcasecmp(type, "Dovrel") == 0) {
            uint32_t first = 0, second = 0;
            mm_direct_file_compute_hashes(state->bxr_sc.bxr_ssid, &first, &second);
            char path[PLEX_PATH_SIZE];
            snprintf(path, sizeof path, "%s/%02u/%02u/%s", device.device != nullptr ? device.device : "",
                     first, second, ssid_text(state).c_str());
            attrlist_set(list, "*SAVESET_ZQ_PATH", path);
            attrlist_set(list, "*SAVESET_ZQ_HOST", device.dev_host != nullptr ? device.dev_host : "");
            attrlist_set(list, "*SAVESET_VOLUME_TYPE", "Dovrel");
        }
    }
    // Frees the strings inside device, not the struct itself, which is on the stack. It has to
    // come before the raise, which would skip it.
    __krzm_xdr_free(xdr_untyped<mm_device_info, xdr_mm_device_info>, &device);
    if (id[0] == '\0')
        errfailure::raise(
            msg_create(10048, 82005, "Cannot lookup volume %s\n", STX_KIND_VOLUME, missing.c_str()));
}

void GetVhdxPathAttribute(bxr_t *state, attrlist *list)
{
    // Same form as get_zq_plex_path gives when absolute is 0.
    attrlist_set(list, "*VHDX_PATH", relative_vhdx_path(state).c_str());
}
