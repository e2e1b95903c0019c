// backtree: the cycle of one chunk-tree node. It offers the node to the
// dedup server top-down: a presence query; a node found present ends its
// subtree; one not present has its children sent first (at or below the send
// depth), then its own data, alone or consolidated with its atomic children.
// The cycles of one tree form a tree: each is a forked child of the cycle of
// its parent node, the root's of the cycle reading the element.
//
// No dedup server exists for this system: every message goes to
// dedupanswer_send, which answers it locally.
//
// Thread safety: runs on the loop thread serving its track.
#pragma once

#include "quillet/io/filestats.h"
#include "quillet/run/cycle.h"
#include "quillet/cycles/chunker.h"

#include <stdint.h>

class backstats;
class message;

class backtree : public BackCycle
{
  public:
    enum : int { REASON_ISPRESENT = 7, REASON_SENT = 8 };

    // nostats: the element is security data; its sizes are not counted.
    backtree(cycle *parent, bool nostats);
    ~backtree() override;

    // Binds the node; the parent will wait for this cycle.
    void setup(cycle *parent, chunktree::node *node, backstats *stats, const filestatsref &fstats);
    void init() override;
    void response(const message &m) override;
    void notifyparent() override;
    void childdone(cycle *child) override;

    // Checks that the node's data is a whole sequence of references.
    bool check_children();
    // Prepares the next consolidated message into out; false when none.
    bool buildconsolidated(message &out);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    uint8_t inlookup;
    uint8_t present;
    uint8_t doconsolidate;
    uint32_t ncons;
    uint8_t presenceonly;
    uint8_t nostats;
    uint8_t collectdone;
    chunktree::node *tree;
    backstats *stats;
    filestatsref fstats;

  private:
    // The send depth (option depth).
    int32_t senddepth() const;
    void senddata();
};
