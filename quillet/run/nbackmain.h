// nbackmain: the object that starts one file-based backup. The client's run
// body makes it on its own thread, copies the run label into it, runs it and
// destroys it when the run returns. discovery_progress is the callback the
// run's start hands to the sub-asset discovery of a large asset, so that the
// walk reports how much it has found.
//
// Thread safety: an nbackmain belongs to one thread. discovery_progress is
// called from several walker threads at once; it keeps no state and
// publishes under the context's status lock.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/io/xml_message.h"

#include <stddef.h>
#include <stdint.h>
#include <vector>

class context;
class savesetinfo;
class utar_flags_info;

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
    // (preparing the backup, the root cycle) installed in start; without one
    // the run cannot begin and answers 157 with an error line.
    int run();

    // The start of one backup run. It lives with the per-run context's root
    // cycle and is installed there; tests install their own.
    static int (*start)(nbackmain &m);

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
