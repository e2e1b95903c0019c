// One plex of a multi-stream image backup: the emitter thread that backs it
// up with a save session of its own, the work of that plex
// (CVhdxPlexEmitterBackup: the plex's extents read off the volume into a GPT
// disk, packed as a VHDX image and copied into the plex's save set), the
// choice of image (CPlexVhdxImageBuilder: dynamic for the first plex,
// differencing over the previous plex for the later ones, and the template
// of the next plex), and the attributes that say where a block-based save
// set lies on its device.
//
// Thread safety: each emitter thread works on its own context, session
// state and objects. It shares with the manager the run's values (the
// counter of obtained sessions, the spawn event, the expected volume
// identifier under its lock), its context's events and its template file;
// the manager's list of contexts is read by an emitter only after its go
// signal, when the manager no longer changes it.
#pragma once

#include "agent/backup/bbcapture/BBEmitter.h"
#include "agent/backup/bbcapture/DiskExtent.h"
#include "agent/backup/bbcapture/ExtentList.h"
#include "agent/backup/vhdx/BbbPropertyStore.h"
#include "agent/backup/vhdx/GptVolumeBuilder.h"
#include "agent/backup/vhdx/PlexTemplate.h"
#include "agent/backup/vhdx/StreamBuilder.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_lock.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdint.h>
#include <string>
#include <vector>

struct bxr_t;
class BuiltStream;
class VHDxDiffDiskBuilder;
class VHDxDynamicDiskBuilder;
struct PlexEmitterContext;

constexpr size_t PLEX_PATH_SIZE = 12288;       // bytes of a plex's save-set path
constexpr size_t PLEX_SAVESET_NAME_MAX = 1535; // bytes of a plex's save-set name
constexpr uint32_t PLEX_COPY_PIECE = 524288;   // bytes the pump copies at a time
constexpr uint32_t PLEX_BLOCK_SIZE = 2097152;  // payload block of a plex image
constexpr int32_t PLEX_START_MESSAGE_SIZE = 6; // texts of the start message

// The values one multi-stream run shares between its manager and its emitters.
struct MbsRunValues {
    kp_atomic *obtainedSessions = nullptr;      // sessions counted so far (the caller's, borrowed)
    kp_event *spawnEvent = nullptr;             // signalled by the emitter being created
    bool synthesize = false;                    // the plexes become one image on the appliance
    std::string policy[4];                      // action job id, policy, workflow and action names
    bxr_t *parent = nullptr;                    // the caller's session state, its settings inherited
    std::mutex lock;                            // guards expectedVolumeId
    std::string expectedVolumeId;               // the volume every plex must lie on; empty until known
    std::vector<PlexEmitterContext *> emitters; // the contexts in creation order (the manager's)
};

// One emitter thread's context, shared between the manager and that thread.
struct PlexEmitterContext {
    emitter_context *channel = nullptr; // pipes, XDR streams, events, thread; its label is the save-set name
    bxr_t *saveState = nullptr;         // the plex session's state; null until the emitter has one
    uint32_t plexIndex = 0;             // sessions obtained before this emitter was made
    std::string saveSetName;            // the plex's save-set name
    std::string serverName, clientName, poolName; // copies of the manager's
    attrlist policyAttributes = nullptr;          // a copy of the input attributes (owned)
    attrlist *attributesOut = nullptr;            // the caller's list for the last plex, else null
    uint64_t *bytesOut = nullptr;                 // the caller's output for the last plex, else null
    int32_t reportStatus = 1;                     // the emitter reports its save set's status itself
    uint64_t volumeLength = 0;                    // bytes of the volume
    int32_t option = 0;                           // the manager's 32-bit value, kept as it came
    std::atomic<int32_t> obtained{0};             // the emitter's session counts
    std::atomic<int32_t> running{0};              // the emitter thread has not finished its work
    std::atomic<int32_t> failed{0};               // the emitter thread ended with 1
    std::atomic<int32_t> released{0};             // the go signal carries no work: the run ended early
    char plexPath[PLEX_PATH_SIZE] = {};           // where the plex's save set lies
    std::string expectedVolumeId, volumeId;       // the volume the plex must lie on, and the one it does
    std::string saveSetId;                        // the plex session's save-set id
    MbsRunValues *run = nullptr;                  // the run's shared values (the manager's)
};

// What the manager sends an emitter first: 0, the plex index twice, the
// save-set name, the volume GUID text, the device path, the template and
// extents file paths, and an empty sixth text.
struct PlexEmitterData {
    int32_t first = 0;
    int32_t plexIndex = 0;
    int32_t plexIndexAgain = 0;
    std::string saveSetName, volumeGuid, devicePath, templatePath, extentsPath;
};
// Encodes data on xdrs; false when a field cannot be written.
bool EncodePlexEmitterData(XDR *xdrs, const PlexEmitterData &data);
// Decodes data from xdrs; false when the record is incomplete.
bool DecodePlexEmitterData(XDR *xdrs, PlexEmitterData &data);

// The emitter thread's body over the channel of its context (an
// emitter_context of a registered PlexEmitterContext); 0 when the plex was
// backed up, 1 on any failure. A null or unknown channel ends at once.
uint64_t PlexEmitterThread(void *channel);
// Makes context known to the thread started over its channel; forgotten
// again before the context is freed.
void RegisterPlexEmitter(PlexEmitterContext *context);
void UnregisterPlexEmitter(PlexEmitterContext *context);

// The disk geometry of a GPT disk of diskLength bytes.
DiskGeometry PlexDiskGeometry(int64_t diskLength);
// The GPT disk length of a volume of volumeLength bytes: its GPT disk size
// rounded up to a multiple of 4 MiB.
int64_t PlexDiskLength(int64_t volumeLength);

class CPlexVhdxImageBuilder
{
  public:
    // plexTemplate and source are borrowed; properties is the emitter's store.
    CPlexVhdxImageBuilder(const PlexTemplate &plexTemplate, uint8_t plexIndex, SparseStream *source,
                          BbbPropertyStore &properties, const std::string &savePath);
    virtual ~CPlexVhdxImageBuilder();

    // A differencing image over the previous plex when the template says so,
    // else a dynamic one; the record owns its builder, the caller the record.
    DiskImageFileSpecifcation *CreateSpecification();
    // The next plex's template: a fresh id, this image as its parent, this save set as its path.
    PlexTemplate CreateNextTemplate() const;
    // Copies the chosen builder's properties into the properties store.
    void GetImageAttributes();

  private:
    const PlexTemplate &plexTemplate;                   // borrowed
    uint8_t plexIndex;                                  // low byte of the plex index
    SparseStream *source;                               // the plex's GPT disk (borrowed)
    VHDxDiffDiskBuilder *differencingBuilder = nullptr; // owned by the record made
    VHDxDynamicDiskBuilder *dynamicBuilder = nullptr;   // likewise
    BbbPropertyStore &properties;                       // the emitter's
    std::string savePath;                               // the plex's save-set file path
    int32_t differencing;                               // the template's value
};

class CVhdxPlexEmitterBackup
{
  public:
    // context and session are borrowed.
    CVhdxPlexEmitterBackup(PlexEmitterContext *context, bool synthesize, bxr_t *session);
    virtual ~CVhdxPlexEmitterBackup();
    CVhdxPlexEmitterBackup(const CVhdxPlexEmitterBackup &) = delete;
    CVhdxPlexEmitterBackup &operator=(const CVhdxPlexEmitterBackup &) = delete;

    // Takes the manager's start message, the template, the extents and the
    // volume, and lays out the GPT disk. Throws errfailure.
    void Prepare();
    // Writes the next plex's template, then copies this plex's image into
    // its save set; bytes gets the bytes written. Throws errfailure.
    void Run(uint64_t *bytes);
    // The plex's attributes into list (see the algorithm); throws errfailure
    // (after setting the others) when the save set's location cannot be had.
    void GetPlexAttributes(attrlist *list);
    // Reports the save set's status with bytes and list when report is set; throws errfailure.
    void ReportPlexStatus(int32_t report, uint64_t bytes, attrlist list);

    const PlexEmitterData &Data() const { return data; }

  private:
    PlexEmitterContext *context;                            // borrowed
    PlexEmitterData data;                                   // the start message
    std::unique_ptr<StreamExtentList> extents;              // the plex's share of the volume
    PlexTemplate plexTemplate;                              // read from the template file
    int deviceFd = -1;                                      // the volume device, read-only
    std::unique_ptr<CPlexVhdxImageBuilder> imageBuilder;    // made by Run
    uint64_t volumeLength;                                  // bytes of the volume
    int64_t diskLength = 0;                                 // bytes of the GPT disk
    std::unique_ptr<GptVolumeBuilder> gptBuilder;           // made by Prepare
    bxr_t *session;                                         // the plex session's state (borrowed)
    std::unique_ptr<DiskImageFileSpecifcation> imageLayout; // the plex image's layout, made by Run
    BbbPropertyStore properties;                            // the image's attributes
    bool synthesize;                                        // the plexes become one image
};

// Into buffer (size bytes) where the save set of state lies: "%s/%02d/%02d/%s"
// under the device path when absolute, else "..\\..\\%02d\\%02d\\%s". 1, or 0
// after message 102557 when the media daemon cannot tell the device.
int get_zq_plex_path(bxr_t *state, char *buffer, size_t size, int absolute);
// "*SAVESET_VOLUME_ID" and, by device type, "*SAVESET_VOLUME_TYPE",
// "*SAVESET_ZQ_PATH" and "*SAVESET_ZQ_HOST" of state's save set into list;
// throws errfailure.
void GetSaveSetLocationAttributes(bxr_t *state, attrlist *list);
// "*VHDX_PATH" of state's save set into list.
void GetVhdxPathAttribute(bxr_t *state, attrlist *list);
// The identifier text of the volume state's save set is written to, into
// buffer (size bytes); throws errfailure (already posted).
void LookupVolumeId(bxr_t *state, char *buffer, size_t size);
