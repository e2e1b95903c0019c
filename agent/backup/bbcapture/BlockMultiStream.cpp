// The multi-stream image backup of one volume.
#include "agent/backup/bbcapture/BlockMultiStream.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/vhdx/MbsSynthesize.h"
#include "agent/backup/vhdx/VhdxMbsMgr.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/deviceless_backup.h"
#include "bxr/lib/storage/dfinfo.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"

#include <memory>

namespace
{

// The plexes can be synthesized only into an appliance file.
bool target_is_appliance()
{
    // The query can hand back a description even when it returns false, so the release below
    // depends on d alone. The answer is worked out first because it reads d->kind, which is gone
    // after the release.
    bxr_t *t = get_bxr_t_varp();
    dfa_file_desc *d = nullptr;
    bool appliance = dfa_get_save_info(t, &d) && d != nullptr && d->kind == 1;
    if (d != nullptr) dfa_free_save_info(t, &d);
    return appliance;
}

} // namespace

// The steps run in a fixed order: open the plexes, commit, read the attributes, close. The
// attributes gather in a list of their own, so the caller's attrs stays untouched when opening or
// committing throws.
void SynthesizeBlockPlexes(CMbsSynthesize *synthesizer, const std::vector<std::string> &plexPaths,
                           uint64_t *imageSize, attrlist *attrs)
{
    // Raised before the list exists and before the synthesizer is touched, so there is nothing to
    // free or close on this path.
    if (plexPaths.empty())
        errfailure::raise(msg_create(155204, 5000, "Plex paths are not available to synthesize saveset\n"));
    attrlist merged = nullptr;
    try {
        synthesizer->OpenPlexes(plexPaths);
        synthesizer->CommitSynthesis(imageSize);
        attrlist_set(&merged, "*BlockBasedBackup", "Yes");
        synthesizer->GetSynthesisAttributes(&merged);
        if (attrs != nullptr) attrlist_merge(&merged, attrs);
        synthesizer->CloseSynthesis();
    } catch (const errfailure &) {
        // This handler stands before the general one so that the synthesizer's own error number
        // reaches the caller instead of being wrapped in 155205.
        attrlist_free(merged);
        throw;
    } catch (const std::exception &x) {
        attrlist_free(merged);
        errfailure::raise(msg_create(155205, 5000, "Failed to synthesize block base backup plexes. %s\n",
                                     STX_KIND_TEXT, x.what()));
    }
    attrlist_free(merged);
}

void StartBlockMultiStreamBackup(const char *serverName, const char *clientName, const char *poolName,
                                 int32_t option, uint64_t volumeSize, uint8_t streamCount,
                                 const char *saveSetName, const char *volumeGuid, const char *devicePath,
                                 const std::vector<DiskExtent> &extents, attrlist *attrs, uint64_t *imageSize,
                                 attrlist jobAttrs)
{
    *imageSize = 0;
    // Only the upper bound is enforced here; write_image calls this function with more than one
    // stream.
    if (streamCount > MBS_MAX_PLEXES) streamCount = MBS_MAX_PLEXES;
    // Asked once, because the answer must agree in three places: whether a synthesizer is made,
    // how the emitters are spawned and how the plexes are finished.
    bool synthesizing = target_is_appliance();
    std::unique_ptr<CVhdxMbsMgr> manager;
    try {
        manager.reset(new CVhdxMbsMgr(extents, serverName, clientName, poolName, option, volumeSize,
                                      streamCount, saveSetName, volumeGuid, devicePath, attrs, imageSize,
                                      jobAttrs));
    } catch (const std::exception &) {
        manager.reset();
    }
    // The constructor's exception was turned into a null manager above, so a failed construction
    // ends in this one error number. At this point no emitter has been spawned.
    if (manager == nullptr)
        errfailure::raise(
            msg_create(155203, 5000, "Block Based Backup MBS Manager could not be instantiated \n"));
    std::unique_ptr<CMbsSynthesize> synthesis;
    if (synthesizing) {
        try {
            synthesis.reset(new CMbsSynthesize);
        } catch (const std::exception &) {
            synthesis.reset();
        }
        if (synthesis == nullptr)
            errfailure::raise(
                msg_create(162034, 5000, "Block Based Backup MBS Synthesizer could not be instantiated \n"));
    }
    // A run that fails leaves the save set's attributes as they were, for the single stream.
    attrlist before = attrlist_dup(*attrs);
    // Hands ownership of before over to *attrs, so it may run once at most and before must not be
    // freed afterwards. The synthesizer and the manager go first, while the list they were working
    // with still exists.
    auto failed = [&]() {
        synthesis.reset();
        manager.reset();
        *imageSize = 0;
        attrlist_free(*attrs);
        *attrs = before;
    };
    try {
        // The inner try lets the emitters go while the manager is still alive; the outer one then
        // destroys the manager and restores the attributes. Merging the two would call
        // DestroyEmitters on a manager already reset.
        try {
            manager->SpawnEmitters(streamCount, synthesizing);
            // The synthesizer takes the save set's file over only once the plexes
            // have their sessions: until then the single stream can still be
            // written into it.
            if (synthesizing) {
                try {
                    synthesis->OpenTarget();
                } catch (const errfailure &x) {
                    // The cause goes to the trace, and the caller gets the same 162034 as for a
                    // synthesizer that could not be constructed.
                    BB_TRACE(1, "The synthesizer could not open the save set's file: %s\n",
                             x.info()->text != nullptr ? x.info()->text : "");
                    errfailure::raise(msg_create(
                        162034, 5000, "Block Based Backup MBS Synthesizer could not be instantiated \n"));
                }
            }
            // The files must exist before the emitters start, and every emitter must be finished
            // before the plexes are joined or recorded, since both endings work on complete
            // plexes.
            manager->CreatePlexFiles();
            manager->StartEmitters();
            manager->WaitForAllEmitters();
            if (synthesizing)
                SynthesizeBlockPlexes(synthesis.get(), manager->GetPlexPaths(), imageSize, attrs);
            else
                manager->SetPlexAttributes();
        } catch (const errfailure &) {
            // A step that failed still lets its emitters go.
            manager->DestroyEmitters();
            throw;
        }
        // Still inside the outer try, so a failure while letting the emitters go also restores the
        // attributes and zeroes the image size.
        manager->DestroyEmitters();
    } catch (const errfailure &) {
        failed();
        throw;
    } catch (const std::exception &x) {
        failed();
        errfailure::raise(msg_create(155205, 5000, "Failed to synthesize block base backup plexes. %s\n",
                                     STX_KIND_TEXT, x.what()));
    }
    // On success *attrs keeps what the run added and the copy is dropped. The failure paths do the
    // reverse, which is why this free is not shared with them.
    synthesis.reset();
    manager.reset();
    attrlist_free(before);
}
