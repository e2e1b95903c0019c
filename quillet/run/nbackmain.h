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

#include <stdint.h>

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
