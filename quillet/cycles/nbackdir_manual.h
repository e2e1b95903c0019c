// nbackdir_manual_unc: a directory cycle whose entries are handed to it one
// by one instead of being read from disk. The target-driven backup builds a
// tree of them above its targets ("root", the backup-prefix elements, the
// directories leading to each target): the builder asks a node for an
// entry's element (do_direlem), makes the child cycle and registers it
// (add_subcycle), closes every node (do_file_finish) and starts the top one
// (do_stuff). A node starts its children itself, one at a time when it writes
// into a container without the parallel option, writes each child's result
// into its element, finishes a target when a child stands for one (metadata
// commit, status, catalogue, final statistics), adds the hidden metadata
// directory under the top node, and completes through a backdataconsumer.
//
// Thread safety: do_stuff and processSubcycles run on the starter's thread;
// children report from the threads that run them, a child on a path of its
// own even before the node is started. cycle_lock (recursive, since
// childdone calls processSubcycles and a manual child that completes inside
// its do_stuff reports back on the same thread) serialises them, and
// do_stuff holds it throughout. A report before do_stuff is only counted, so
// a node completes only once started; its consumer is queued only after the
// lock is let go, as the last thing done with the node, since it may finish
// and delete the node at once on another thread. elements_lock guards
// appends to elements.
#pragma once

#include "quillet/base/mtex.h"
#include "quillet/base/ustring.h"
#include "quillet/cycles/backdataconsumer.h"
#include "quillet/cycles/nbackdir.h"
#include "quillet/direlem/direlem.h"
#include "quillet/run/cycle.h"

#include <stdint.h>
#include <vector>

class nbackfile;
class savesetinfo;

class nbackdir_manual_unc : public BackCycle, public hiddendirfuncs, public backdataconsumer::producer
{
  public:
    // Builds (and starts) the hidden ".system_info" directory below node for
    // w (element index, size value, whether it writes the backup catalogue);
    // the cycle takes w over; null when it could not be made. Default
    // hiddencycle; null: no hidden directory is added.
    static cycle *(*starthidden)(nbackdir_manual_unc *node, workelem *w, int64_t index, int64_t size,
                                 bool catalogue);
    // The hidden-directory cycle (backhidden).
    static cycle *hiddencycle(nbackdir_manual_unc *node, workelem *w, int64_t index, int64_t size,
                              bool catalogue);

    // Not queued: the builder or the parent node starts it with do_stuff.
    // index is where the parent keeps this node's element. A null info makes
    // an unusable node (reported on the debug error dump).
    nbackdir_manual_unc(cycle *parent, workelem *info, int64_t index, bool write_hidden, bool top_level,
                        bool use_container);
    ~nbackdir_manual_unc() override;

    // Trace lines only: a manual node has no steps of its own.
    void init() override;
    void response(const message &m) override;
    // Counts an included child into the parent, then the base's notification.
    void notifyparent() override;
    // A child, the consumer or (null) the node itself reports.
    void childdone(cycle *child) override;
    // Dropped: registered children wait in their lists until started here.
    void setnext(uint8_t kind, cycle *target, int64_t ordinal) override;
    // A manual node takes no synthetic files.
    void do_file(const ustring &name, int attributes, const fileref &data, bool use_container) override;
    // Ends registration: no more children will be added.
    void do_file_finish() override;
    // Never read by a run.
    bool nextdatablock(fileref &) override { return false; }

    // Makes the element of entry name (attributes into its flags; kind 1 a
    // synthetic 0666 root-owned entry; dont_stat: nothing is looked up on
    // disk, else name is looked up, following a link with follow) and
    // appends it; its index. out, when given, receives the element.
    int64_t do_direlem(const ustring &name, int attributes, int kind, bool dont_stat, bool follow,
                       DIRELEMp *out);
    // Registers a manual node, directory or file cycle (other classes are
    // ignored); an already_enqueued child is only counted.
    void add_subcycle(cycle *child, bool already_enqueued);
    // Starts the node: its pending children, or its completion when it has
    // none. Whether something was started.
    bool do_stuff();
    // Starts the pending children (one only under the serial rule).
    bool processSubcycles();
    // Writes a collected child's hash and size into its element; 1.
    int modify_child_de(cycle *child);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    std::vector<DIRELEMp> elements;               // entries by the index do_direlem returned
    std::vector<nbackdir_manual_unc *> nbackmans; // registered manual children; not owned
    std::vector<nbackdir *> nbackdirs;            // registered directory cycles; not owned
    std::vector<nbackfile *> nbackfiles;          // registered file cycles; not owned
    std::vector<cycle *> backstreams;             // stream children; nothing registers one
    cycle *consumer = nullptr;                    // the completion consumer; null until started
    DIRELEMp hidden_element;                      // ".system_info" once added
    bool top_level;                               // the "root" node
    uint64_t total = 0;                           // sum of the collected children's sizes
    mtex elements_lock{false};
    bool use_container;
    mtex cycle_lock{true};
    bool write_hidden; // ".system_info" is still to be added under this node
    int64_t hidden_index = -1;
    cycle *hidden_cycle = nullptr;      // the hidden directory's cycle once started; only compared
    ucontainer::basep hidden_container; // the container the hidden directory writes into
    bool finalize_after_hidden = false; // it closes when the hidden directory reports
    int32_t next_nbackman = 0, next_nbackdir = 0, next_nbackfile = 0, next_backstream = 0;
    bool done_adding = false; // do_file_finish has run
    bool begun = false;       // do_stuff has run: a report may complete the node from then on

  private:
    // The report's trace lines (child null: the node itself).
    void tracechilddone(cycle *child);
    // Collects a report into a node not yet complete, under cycle_lock; the
    // consumer that completes the node, for the caller to start once no lock
    // of the node is held, else null.
    backdataconsumer *collect(cycle *child);
    // Metadata commit, status, catalogue and statistics of the target child stands for.
    void finish_target(cycle *child);
    // The node's error, the asset's status failed and its coded error "ABF0001".
    void fail_target(savesetinfo *a, const ustring &s, const ustring &path, const char *errstring);
    // Starts the hidden directory below this node; child is the reporting
    // one (may be null). False when no cycle could be made.
    bool start_hidden(cycle *child);
    // The digest of the listing: each entry's name, size and hash.
    hashcode listingdigest();
    // The sort of elements by container position (container mode only).
    void sort_elements();
    bool serial() const;
};

// Publishes the asset's final statistics (once per asset) on the agent bus
// with its status, level and cancel texts. s is the asset's save set ID.
void publish_asset_statistics(context *ctx, const ustring &s);
// True when the asset of s is marked cancelled (the work order's
// "BXR_DFA_SI_CANCEL_LIST" names it, or its walk was cancelled).
bool asset_cancelled(context *ctx, const ustring &s);
