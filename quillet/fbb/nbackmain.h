// nbackmain: the object that starts one file-based backup. The engine
// client's run body (quillet/run/client.cpp) makes it on its own thread,
// copies the run label into it, runs it and destroys it when the run returns.
// Its members are defined here in quillet/fbb: the object and the discovery
// progress in nbackmain.cpp, the run's start in runstart.cpp, the sub-asset
// split in splitassets.cpp. The run prepares (targets, rules, quota,
// root element), connects to the data target, queues the root cycle on the
// context and runs the context's loop, then prints the summary and answers
// the engine exit code. discovery_progress is the callback the
// run's start hands to the sub-asset discovery of a large asset, so that the
// walk reports how much it has found.
//
// Thread safety: an nbackmain belongs to one thread. discovery_progress is
// called from several walker threads at once; it keeps no state and
// publishes under the context's status lock.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/xml_message.h"

#include <stddef.h>
#include <stdint.h>
#include <vector>

class backstate;
class context;
class DIRELEM;
class savesetinfo;
class utar_flags_info;

// What the mount scan found on the file systems to be backed up.
struct mountsizes {
    int32_t numdirs = 0;  // stays 0
    int32_t numfiles = 0; // files of the file systems scanned
    double numbytes = 0;  // used bytes of those file systems
};

class nbackmain
{
  public:
    // The three pointers kept (none owned); both texts "--not set--".
    nbackmain(context *c, utar_flags_info *flags, utar_flags_info *second);
    // Releases the message handle; the pointers are not followed.
    ~nbackmain();
    nbackmain(const nbackmain &) = delete;
    nbackmain &operator=(const nbackmain &) = delete;

    // Runs the backup and returns its exit code: the start of the run
    // installed in start; without one the run cannot begin and answers 157
    // with an error line.
    int run();

    // The start of one backup run: startrun (below, in this folder), unless
    // a test installs its own.
    static int (*start)(nbackmain &m);
    // The real start: an empty root element, initBackup ("<8939>" for every
    // failing code but 185, which only warns), then runBackup.
    static int startrun(nbackmain &m);

    // Preparation: targets, streams, rules, quota, the root path and element,
    // chunker options. 0, 185 (quota soft limit) or the exit code that ends
    // the run. root is filled from disk.
    int initBackup(DIRELEM &root);
    // Execution: mount scan, connection, the root cycle through the
    // context's loop, the summary and the connection close; the exit code.
    int runBackup(backstate *state, DIRELEM &root);
    // The mount rules of the run and the scan of the mounted file systems;
    // false only for a loopback root without force.
    bool enter_default_mount_rules(backstate &state, const ustring &rootpath, mountsizes &sizes);

    // The sub-asset split of large assets (the chunking decision of each
    // asset, then the context's stream count): 0 or an exit code that ends
    // the run. Null until the split is linked in; the run then keeps every
    // asset whole.
    static int (*splitassets)(nbackmain &m);
    // The process's start time (seconds, with fraction) for the elapsed-time line.
    static double processstart;

    // ---- sub-assets of large assets, before the root cycle starts ----
    // Cuts the context's large assets into sub-assets by the chunkersize
    // option and settles the run's stream count; npaths is the number of
    // paths the run was given.
    void split_assets(size_t npaths);
    // Cuts one asset by a discovery of its folders; true when the asset has
    // sub-assets afterwards. Its work folder is removed again.
    bool create_chunks(const ustring &path, savesetinfo &asset, const ustring &key, uint64_t chunkersize,
                       int32_t threshold);
    // Builds the asset's sub-assets from a list of their root paths.
    bool create_chunks(savesetinfo &asset, const ustring &key, const std::vector<ustring> &paths);
    // The used bytes of the volume holding path (0 when path is no
    // directory or the volume cannot be read); tests replace it.
    static uint64_t (*usedspace)(const char *path);

    utar_flags_info *flags;       // the run options; borrowed
    utar_flags_info *secondflags; // the client's untouched second option set; borrowed
    context *ctx;                 // the run's context; borrowed (the client owns it)
    ustring label;                // the run label, copied from the application frame
    ustring root;                 // the backup root, stored by the run's start
    bool softquota = false;       // the quota pre-check found the soft limit exceeded
    xml_messagep message;         // a message of the run; empty at construction
};

// The discovery progress of one asset: "Discovered %.2f %s (%llu files) of
// the total used space" published as the asset's moving-data progress.
struct discovery_progress {
    savesetinfo *asset; // the asset walked; borrowed
    context *ctx;       // the run's context (its message-bus client); borrowed

    // The folder path is accepted and not used.
    void operator()(uint64_t files, uint64_t bytes, ustring folder) const;
    // The text published for files and bytes.
    static ustring text(uint64_t files, uint64_t bytes);
};
