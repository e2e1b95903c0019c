// CMbsSynthesize: joins the plex images of a multi-stream backup, which lie
// on the appliance as a differencing chain, into the one dynamic VHDX image
// of the save set, written into the save set's own client-direct file. The
// tables of the new image are written through the host; the appliance
// assembles its data region by file-region synthesis from the plex files
// and from a file of zeros, so no payload passes through the host.
//
// The plex files come from the appliance: each is opened with the VHDX
// reader, which checks it before anything of it is used.
//
// Thread safety: used by the block save's thread only.
#pragma once

#include "agent/backup/bbcapture/BQZQStream.h"
#include "agent/backup/vhdx/BbbPropertyStore.h"
#include "agent/backup/vhdx/Guid.h"
#include "agent/backup/vhdx/VdfHandle.h"
#include "agent/backup/vhdx/VhdxMergeStream.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <map>
#include <memory>
#include <stdint.h>
#include <string>
#include <vector>

struct dfa_file_desc;

constexpr uint64_t MBS_ZERO_FILE_SIZE = 2097152; // bytes of the zero data file
constexpr uint32_t MBS_ZERO_WRITE = 524288;      // bytes of one write into it
constexpr uint32_t MBS_COPY_PIECE = 524288;      // bytes the pump copies at a time
constexpr uint64_t MBS_SYNTHESIS_STEP = 2097152; // bytes positioned at a time
constexpr const char *MBS_ZERO_SUFFIX = "_zero.dat";

// A stream over an appliance file that the merge stream's synthesis can name.
class MbsApplianceStream : public BQZQStream, public ApplianceFileStream
{
  public:
    explicit MbsApplianceStream(int descriptor) : fd(descriptor) { SetDescriptor(descriptor); }
    int ApplianceDescriptor() override { return fd; }

  private:
    int fd; // the appliance descriptor (not owned)
};

class CMbsSynthesize
{
  public:
    CMbsSynthesize();
    virtual ~CMbsSynthesize();
    CMbsSynthesize(const CMbsSynthesize &) = delete;
    CMbsSynthesize &operator=(const CMbsSynthesize &) = delete;

    // Takes the current client-direct save's file over: its own handle is
    // closed, the appliance connected, the file opened write-only and the
    // zero data file made. Throws errfailure.
    void OpenTarget();
    // Opens the plex images (appliance paths, plex order) and takes the
    // first one's logical sector size for the images built. Throws errfailure.
    void OpenPlexes(const std::vector<std::string> &paths);
    // Synthesizes the save set's image; bytes gets its length. Throws errfailure.
    void CommitSynthesis(uint64_t *bytes);
    // Writes the merged image into target over the plexes. Throws errfailure 155182.
    void SynthesizePlexes(uint64_t *bytes, Stream *target, Stream *firstPlexStream);
    // The merged image's attributes into list; throws errfailure (after setting
    // the image's own) when its location cannot be had.
    void GetSynthesisAttributes(attrlist *list);
    // Closes the plexes and the connection and ends the client-direct save.
    void CloseSynthesis();
    // The appliance copies length bytes of src at sourceOffset into dst at targetOffset; throws errfailure.
    void SynthesizeFileRegion(int src, int dst, uint64_t sourceOffset, uint64_t targetOffset,
                              uint64_t length);

    const Guid &ImageGuid() const { return guid; }
    const std::string &ZeroFilePath() const { return zeroPath; }

  private:
    std::unique_ptr<VhdxMergeStream> mergeStream;   // over the plexes
    Stream *firstPlexStream = nullptr;              // owned by the first handle
    std::unique_ptr<MbsApplianceStream> zeroStream; // over zeroFd
    std::map<std::wstring, std::wstring> parentMap; // always empty: the image has no parent
    std::vector<VdfHandle *> handles;               // the plexes in order (owned)
    BbbPropertyStore properties;                    // the merged image's attributes
    int connection = -1;                            // the appliance connection
    int targetFd = -1;                              // the save set's file
    int zeroFd = -1;                                // the zero data file
    dfa_file_desc *saveInfo = nullptr;              // the current client-direct save
    Guid guid = {};                                 // the merged image's GUID
    std::string zeroPath;                           // the zero data file's path
    bool loaded = false;                            // the appliance library was loaded here
    bool closed = false;                            // CloseSynthesis ran
};
