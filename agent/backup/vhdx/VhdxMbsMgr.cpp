// The director of a multi-stream image backup.
#include "agent/backup/vhdx/VhdxMbsMgr.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/bbcapture/ExtentList.h"
#include "agent/backup/vhdx/Guid.h"
#include "agent/backup/vhdx/IscsiClient.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_save.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_list.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_thread.h"
#include "quillet/base/errfailure.h"

#include <algorithm>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace
{

// Runs a backup split over several save sessions, in the order SpawnEmitters, CreatePlexFiles,
// StartEmitters, WaitForAllEmitters. Spawning settles plexCount, which decides how many shares the
// extents are split into, and the emitters then start one by one because each needs the template
// its predecessor leaves behind. Manager and emitter threads share the run values and one context
// per emitter, and hand over control through events. Failures are raised as errfailure, and
// DestroyEmitters, which the destructor also calls, then joins the threads still outstanding
// before it frees their contexts.
const char *const POLICY_KEYS[4] = {"*policy action jobid", "*policy name", "*policy workflow name",
                                    "*policy action name"};

std::string narrow(const std::wstring &w)
{
    // Four bytes per character plus a terminator is enough for UTF-8, so three characters get 13
    // bytes. The result ends at the first zero character.
    std::vector<char> out(4 * w.size() + 1, 0);
    size_t length = 0;
    kp_wcs_to_utf8s(out.data(), w.c_str(), out.size(), &length);
    return std::string(out.data());
}

std::wstring wide(const std::string &s)
{
    // UTF-8 never decodes to more wide characters than it has bytes, so one slot per byte plus a
    // terminator suffices: five bytes get six slots.
    std::vector<wchar_t> out(s.size() + 1, 0);
    size_t count = 0;
    kp_utf8s_to_wcs(out.data(), s.c_str(), out.size(), &count);
    return std::wstring(out.data());
}

} // namespace

// Null texts become empty strings, and a null or empty pool name becomes "Default". Only
// references and pointers to the extents, the output attributes and the byte count are kept, so
// what they refer to must outlive the manager.
CVhdxMbsMgr::CVhdxMbsMgr(const std::vector<DiskExtent> &volumeExtents_, const char *serverName_,
                         const char *clientName_, const char *poolName_, int32_t option_,
                         uint64_t volumeLength_, uint8_t plexCount_, const char *saveSetName_,
                         const char *volumeGuid_, const char *devicePath_, attrlist *attributesOut_,
                         uint64_t *bytesOut_, attrlist inputAttributes_)
    : volumeExtents(volumeExtents_), serverName(serverName_ != nullptr ? serverName_ : ""),
      clientName(clientName_ != nullptr ? clientName_ : ""),
      poolName(poolName_ != nullptr && *poolName_ != '\0' ? poolName_ : "Default"), option(option_),
      saveSetName(saveSetName_ != nullptr ? saveSetName_ : ""),
      volumeGuid(volumeGuid_ != nullptr ? volumeGuid_ : ""),
      devicePath(devicePath_ != nullptr ? devicePath_ : ""), volumeLength(volumeLength_),
      plexCount(plexCount_), attributesOut(attributesOut_), bytesOut(bytesOut_),
      inputAttributes(inputAttributes_)
{
    run.obtainedSessions = kp_atomic_new(0);
    run.parent = get_bxr_t_varp();
    // Every plex goes to the volume the save set itself was given.
    const char *volume =
        attributesOut != nullptr ? attrlist_getvalue(*attributesOut, "*SAVESET_VOLUME_ID") : nullptr;
    if (volume != nullptr) run.expectedVolumeId = volume;
}

CVhdxMbsMgr::~CVhdxMbsMgr()
{
    // The emitters go first: their threads use the run values, including the events destroyed
    // below, and may still be working with the plex files. A path whose file was never written is
    // tolerated through ENOENT.
    DestroyEmitters();
    threads.clear();
    for (const auto *paths : {&extentsPaths, &templatePaths})
        for (const std::wstring &w : *paths) {
            std::string p = narrow(w);
            if (unlink(p.c_str()) != 0 && errno != ENOENT)
                BB_TRACE(3, "Could not delete the file %s: err = %d\n", p.c_str(), errno);
        }
    if (run.spawnEvent != nullptr) kp_event_destroy(run.spawnEvent);
    if (run.obtainedSessions != nullptr) kp_atomic_destroy(run.obtainedSessions);
}

void CVhdxMbsMgr::ReadPolicyTexts()
{
    for (int i = 0; i < 4; i++) {
        const char *v = attrlist_getvalue(inputAttributes, POLICY_KEYS[i]);
        run.policy[i] = v != nullptr ? v : "";
    }
}

// Picks the contexts that got a session, in creation order, and caps them at plexCount. A position
// in this list is the plex number that also indexes extentsPaths and templatePaths, so those three
// must stay in step.
std::vector<PlexEmitterContext *> CVhdxMbsMgr::Plexes() const
{
    std::vector<PlexEmitterContext *> plexes;
    for (PlexEmitterContext *c : run.emitters)
        if (c->obtained) plexes.push_back(c);
    if (plexes.size() > plexCount) plexes.resize(plexCount);
    return plexes;
}

std::vector<std::string> CVhdxMbsMgr::PlexSaveSetNames() const
{
    std::vector<std::string> names;
    for (PlexEmitterContext *c : run.emitters)
        names.push_back(c->saveSetName);
    return names;
}

// Only for a context whose thread never started or has been joined, because the channel and the
// context itself are gone afterwards.
void CVhdxMbsMgr::FreeContext(PlexEmitterContext *c)
{
    UnregisterPlexEmitter(c);
    free_emitter_context(c->channel);
    attrlist_free(c->policyAttributes);
    delete c;
}

void CVhdxMbsMgr::SpawnEmitters(uint8_t n, bool synthesize)
{
    run.synthesize = synthesize;
    kp_atomic_exchange(run.obtainedSessions, 0);
    uint32_t obtained = 0;
    for (uint32_t j = 0; j < n; j++) {
        // The event is shared through run and replaced for every emitter. That works only because
        // the loop waits for one emitter's answer before it creates the next.
        if (run.spawnEvent != nullptr) kp_event_destroy(run.spawnEvent);
        run.spawnEvent = kp_event_new();
        PlexEmitterContext *c = new PlexEmitterContext;
        c->channel = create_emitter_context();
        c->run = &run;
        // An emitter without a session does not use up an index. If the second of four fails, the
        // indexes given are 0, 1, 1 and 2, and three plexes remain. For the same reason the
        // caller's own save set passes to the next emitter when the first gets no session.
        c->plexIndex = obtained;
        c->option = option;
        // Without synthesis the first plex is the caller's own save set.
        if (!synthesize && obtained == 0) c->saveState = run.parent;
        if (c->channel != nullptr) c->channel->number = c->plexIndex;
        if (run.spawnEvent == nullptr || c->channel == nullptr ||
            !init_emitter_context(c->channel, serverName.c_str(), clientName.c_str(), poolName.c_str(),
                                  saveSetName.c_str(), option, synthesize, inputAttributes)) {
            FreeContext(c);
            errfailure::raise(msg_create(158608, 55000, "Creation of Emitter unsuccessfull for plex %d\n",
                                         STX_KIND_INT, std::to_string(j).c_str()));
        }
        c->saveSetName = std::string(c->channel->label).substr(0, PLEX_SAVESET_NAME_MAX);
        c->serverName = serverName;
        c->clientName = clientName;
        c->poolName = poolName;
        // Each context gets its own copy of the list, which FreeContext releases, so the caller's
        // input attributes are left alone.
        c->policyAttributes = attrlist_dup(inputAttributes);
        c->volumeLength = volumeLength;
        ReadPolicyTexts();
        // The context is filled in and registered before the thread starts, so the emitter finds
        // it complete.
        RegisterPlexEmitter(c);
        if (!start_emitter_thread(c->channel, PlexEmitterThread)) {
            FreeContext(c);
            errfailure::raise(msg_create(158609, 55000,
                                         "Spawning of emitter thread unsuccessfull for plex %d\n",
                                         STX_KIND_INT, std::to_string(j).c_str()));
        }
        // From here on the list answers for the context, and cleanup will signal and join its
        // thread. The failure paths above free the context directly because it is not listed yet.
        run.emitters.push_back(c);
        kp_event_wait(run.spawnEvent);
        if (c->obtained) obtained++;
    }
    // One session is not enough to split a backup, so both 0 and 1 raise. The emitter that did get
    // a session stays listed and waits until DestroyEmitters releases it.
    if (obtained <= 1)
        errfailure::raise(msg_create(
            158610, 55000,
            "Number of save sessions obtained is %d. Hence falling back up to non MBS backup using "
            "a single plex\n",
            STX_KIND_INT, std::to_string(obtained).c_str()));
    plexCount = uint8_t(obtained);
}

void CVhdxMbsMgr::CreatePlexFiles()
{
    std::vector<std::vector<DiskExtent>> lists;
    // Uses the number of sessions obtained, not the number asked for, so SpawnEmitters must have
    // finished before the split.
    SplitExtentList(volumeExtents, lists, plexCount);
    for (uint8_t k = 0; k < plexCount; k++) {
        Guid guid;
        CreateGuid(&guid);
        char text[GUID_TEXT_SIZE];
        GuidToString(&guid, text);
        char extents[PLEX_PATH_SIZE], plexTemplate[PLEX_PATH_SIZE];
        char name[GUID_TEXT_SIZE + 64];
        snprintf(name, sizeof name, "plex_%s.%s", text, "extents");
        bool named = make_temp_file_name(name, extents, sizeof extents);
        snprintf(name, sizeof name, "plex_template_%s.%s", text, "vhdx_temp");
        named = make_temp_file_name(name, plexTemplate, sizeof plexTemplate) && named;
        // A plex without its share on file would be backed up as a plex of nothing.
        if (!named || k >= lists.size() || lists[k].empty())
            errfailure::raise(msg_create(155195, 5000, "Unable to start all the split savesets.\n"));
        // Both paths are recorded before the file is saved, so the destructor also removes a file
        // that was only partly written.
        extentsPaths.push_back(wide(extents));
        templatePaths.push_back(wide(plexTemplate));
        StreamExtentList list(uint32_t(lists[k].size()));
        list.extents = lists[k];
        if (save_extent_list(&list, extentsPaths.back().c_str()) != 1)
            errfailure::raise(msg_create(155195, 5000, "Unable to start all the split savesets.\n"));
    }
    ReadPolicyTexts();
}

void CVhdxMbsMgr::StartEmitters()
{
    std::vector<PlexEmitterContext *> plexes = Plexes();
    PlexTemplate t;
    // The first plex has no predecessor, so its template carries a fresh GUID. With three plexes,
    // plex 1 gets what plex 0 wrote back, plex 2 gets what plex 1 wrote back, and nothing is read
    // after plex 2.
    CreateGuid(&t.id);
    const char *why = nullptr;
    for (size_t k = 0; k < plexes.size() && why == nullptr; k++) {
        PlexEmitterContext *c = plexes[k];
        if (k >= templatePaths.size() || k >= extentsPaths.size()) {
            why = "no plex files";
            break;
        }
        std::string templatePath = narrow(templatePaths[k]), extentsPath = narrow(extentsPaths[k]);
        if (!WritePlexTemplateFile(templatePath, t)) {
            why = "the template could not be written";
            break;
        }
        PlexEmitterData d;
        d.plexIndex = d.plexIndexAgain = int32_t(k);
        d.saveSetName = saveSetName;
        d.volumeGuid = volumeGuid;
        d.devicePath = devicePath;
        d.templatePath = templatePath;
        d.extentsPath = extentsPath;
        // The flush pushes the encoded work out of the stream's buffer, so it is on its way before
        // the emitter is signalled to go on.
        if (!EncodePlexEmitterData(c->channel->managerOut, d) ||
            !xdr_control(c->channel->managerOut, XDR_CTL_FLUSH, nullptr)) {
            why = "the plex's work could not be sent";
            break;
        }
        c->reportStatus = 1;
        c->volumeLength = volumeLength;
        bool last = k + 1 == plexes.size();
        // Only the last plex gets the caller's attributes and byte counter, so no two emitters
        // write to them. These fields are set before the signal, since the emitter may run as soon
        // as it comes.
        if (last) {
            c->attributesOut = attributesOut;
            c->bytesOut = bytesOut;
            c->reportStatus = 0;
        }
        kp_event_signal(c->channel->managerSignal);
        // Being in threads marks an emitter as started: WaitForAllEmitters waits for just these,
        // and ReleaseEmitters lets the others go without work. A plex whose work could not be sent
        // never gets this far and counts as not started.
        threads.push_back(c->channel->thread);
        // Holds back the next plex until this one has reported, since the template read below
        // comes from it. The emitter's thread may still be running afterwards and is joined later.
        kp_event_wait(c->channel->emitterSignal);
        // A plex that failed before it named its successor's parent breaks the chain.
        if (c->failed) {
            why = "a plex failed before it wrote the next template";
            break;
        }
        if (!last && !ReadPlexTemplateFile(templatePath, &t)) why = "the next template could not be read";
    }
    if (why != nullptr) {
        BB_TRACE(1, "%s() failure. exception message %s\n", KP_FUNC, why);
        errfailure::raise(msg_create(155195, 5000, "Unable to start all the split savesets.\n"));
    }
}

void CVhdxMbsMgr::WaitForAllEmitters()
{
    kp_list *waiting = kp_list_new(nullptr, nullptr, nullptr, nullptr, 0);
    if (waiting == nullptr)
        errfailure::raise(
            msg_create(155196, 55000, "wait_for_all_emitters(): Call to kp_list_new() is unsuccessful.\n"));
    std::vector<PlexEmitterContext *> plexes = Plexes();
    for (PlexEmitterContext *c : plexes) {
        // Emitters that were never started would not end on their own, so waiting for them here
        // would not return. ReleaseEmitters deals with them.
        if (std::find(threads.begin(), threads.end(), c->channel->thread) == threads.end()) continue;
        if (kp_list_append(waiting, nullptr, c) != 0) {
            kp_list_destroy(waiting);
            errfailure::raise(
                msg_create(115012, 55000, "mbs_md_save: kp_list_append() returned unsuccessfully.\n"));
        }
    }
    while (kp_list_size(waiting) > 0) {
        void *v = nullptr;
        kp_list_pop(waiting, &v);
        PlexEmitterContext *c = static_cast<PlexEmitterContext *>(v);
        if (run.synthesize) bxr_save_inactivity_keepalive();
        uint64_t result = 0;
        unsigned int rc = kp_thread_tryjoin(c->channel->thread, &result);
        // On 12 the context goes back to the end of the queue and is tried again after a pause, so
        // the loop takes the threads in turn and keeps reaching the keepalive call. Any other code
        // takes the context off the queue for good.
        if (rc == 12) {
            if (kp_list_append(waiting, nullptr, c) != 0) {
                BB_TRACE(1, "wait_for_multiple_threads(): failed to append thread back to executing list\n");
                // If it cannot be queued again, the context would be lost from the loop, so its
                // thread is joined here and now, blocking until it ends.
                kp_thread_join(c->channel->thread, &result);
                joined.push_back(c);
            }
            kp_thread_sleep(1000);
            continue;
        }
        // Recording the context keeps ReleaseEmitters from joining the same thread a second time.
        joined.push_back(c);
        if (rc != 0)
            kp_thread_sleep(1000);
        else if (result != 0)
            BB_TRACE(1, "wait_for_multiple_threads(): thread startup proc failed with error code %lu\n",
                     (unsigned long)result);
    }
    kp_list_destroy(waiting);
    // A failed plex leaves a hole in the chain: the backup must not be taken as whole.
    for (size_t k = 0; k < plexes.size(); k++)
        if (plexes[k]->failed)
            errfailure::raise(msg_create(155195, 5000, "Unable to start all the split savesets.\n"));
}

std::vector<std::string> CVhdxMbsMgr::GetPlexPaths() const
{
    std::vector<std::string> paths;
    for (PlexEmitterContext *c : Plexes())
        paths.push_back(c->plexPath);
    return paths;
}

void CVhdxMbsMgr::SetPlexAttributes()
{
    if (plexCount == 0)
        errfailure::raise(
            msg_create(155197, 5000, "Plex information is not available as the plex count is 0 \n"));
    attrlist_set(attributesOut, "*BBB_MBS_PLEX_COUNT", std::to_string(plexCount).c_str());
    std::vector<std::string> paths = GetPlexPaths();
    for (size_t i = 0; i < paths.size(); i++) {
        char key[64];
        // The numbers start at 0 and follow plex order, so two plexes give BXRATTR_BBB_PLEX_0_PATH
        // and BXRATTR_BBB_PLEX_1_PATH.
        snprintf(key, sizeof key, "BXRATTR_BBB_PLEX_%d_PATH", int(i));
        attrlist_set(attributesOut, key, paths[i].c_str());
    }
}

void CVhdxMbsMgr::ReleaseEmitters()
{
    for (PlexEmitterContext *c : run.emitters) {
        if (std::find(joined.begin(), joined.end(), c) != joined.end()) continue;
        if (c->channel == nullptr || c->channel->thread == nullptr) continue;
        // An emitter still waiting for its work is let go without any.
        if (std::find(threads.begin(), threads.end(), c->channel->thread) == threads.end()) c->released = 1;
        kp_event_signal(c->channel->managerSignal);
        kp_thread_join(c->channel->thread, nullptr);
        joined.push_back(c);
    }
}

void CVhdxMbsMgr::DestroyEmitters()
{
    // Threads work on their contexts, so all must be joined before any context is freed. Clearing
    // both lists drops the pointers to freed contexts and leaves a second call, such as the
    // destructor's, with nothing to do.
    ReleaseEmitters();
    for (PlexEmitterContext *c : run.emitters)
        FreeContext(c);
    run.emitters.clear();
    joined.clear();
}
