// CVhdxMbsMgr: the director of a multi-stream image backup of one volume.
// It obtains one save session per plex through emitter threads, splits the
// volume's allocated extents among the plexes, hands each emitter its share
// and the link to the previous plex, waits for all of them, and then gives
// the plexes' paths to the synthesis or records them in the save set's
// attributes. The plex files (the extents file and the template file of
// each plex) lie in the temporary folder and are removed with the manager.
//
// An emitter that has a session waits for its go signal; whatever ends the
// run early (too few sessions, a failure on the way) releases such emitters
// without work and waits for them, so no thread outlives its context.
//
// Thread safety: the manager runs on the block save's thread; emitters are
// created one after another and talk to it only through their contexts.
#pragma once

#include "agent/backup/bbcapture/DiskExtent.h"
#include "agent/backup/vhdx/PlexEmitter.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>
#include <string>
#include <vector>

constexpr int MBS_MAX_PLEXES = 4;

class CVhdxMbsMgr
{
  public:
    // volumeExtents, attributesOut, bytesOut and inputAttributes are borrowed
    // and must outlive the manager.
    CVhdxMbsMgr(const std::vector<DiskExtent> &volumeExtents, const char *serverName, const char *clientName,
                const char *poolName, int32_t option, uint64_t volumeLength, uint8_t plexCount,
                const char *saveSetName, const char *volumeGuid, const char *devicePath,
                attrlist *attributesOut, uint64_t *bytesOut, attrlist inputAttributes);
    virtual ~CVhdxMbsMgr();
    CVhdxMbsMgr(const CVhdxMbsMgr &) = delete;
    CVhdxMbsMgr &operator=(const CVhdxMbsMgr &) = delete;

    // Creates n emitters one after another, each with its save session;
    // throws errfailure (message 158610 when one session or none was obtained).
    void SpawnEmitters(uint8_t n, bool synthesize);
    // Splits the extents among the plexes and writes their extents files; throws errfailure.
    void CreatePlexFiles();
    // Starts the emitters in plex order, each once its predecessor wrote its template; throws errfailure.
    void StartEmitters();
    // Waits for every started emitter; throws errfailure when a plex failed.
    void WaitForAllEmitters();
    // Where the plexes' save sets lie, in plex order.
    std::vector<std::string> GetPlexPaths() const;
    // "*BBB_MBS_PLEX_COUNT" and the plex paths into the caller's attributes; throws errfailure 155197.
    void SetPlexAttributes();
    // Releases the emitters and frees their contexts.
    void DestroyEmitters();

    uint8_t PlexCount() const { return plexCount; }
    const std::vector<std::wstring> &ExtentsPaths() const { return extentsPaths; }
    const std::vector<std::wstring> &TemplatePaths() const { return templatePaths; }
    // The plex save-set names of the emitters, in creation order.
    std::vector<std::string> PlexSaveSetNames() const;

  private:
    std::vector<PlexEmitterContext *> Plexes() const;
    void ReleaseEmitters();
    void FreeContext(PlexEmitterContext *c);
    void ReadPolicyTexts();

    const std::vector<DiskExtent> &volumeExtents; // not owned
    std::string serverName, clientName, poolName; // for the plexes' sessions
    int32_t option;                               // kept with each context
    std::string saveSetName;                      // the plexes' names are made from it
    std::string volumeGuid;                       // the volume's GUID text
    std::string devicePath;                       // the device the emitters read
    uint64_t volumeLength;                        // bytes of the volume
    uint8_t plexCount;                            // requested, then the sessions obtained
    std::vector<std::wstring> extentsPaths;       // per plex
    std::vector<std::wstring> templatePaths;      // per plex
    std::vector<kp_thread *> threads;             // per started plex (the contexts own them)
    attrlist *attributesOut;                      // the caller's attributes of the save set
    uint64_t *bytesOut;                           // the last plex's bytes written
    attrlist inputAttributes;                     // the caller's input attributes
    MbsRunValues run;                             // shared with the emitters; run.emitters is the list
    std::vector<PlexEmitterContext *> joined;     // contexts whose threads were waited for
};
