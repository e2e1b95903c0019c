// backatom: the cycle of one atomic chunk offered to the dedup server as a
// whole: a presence query unless told otherwise, then the data when the hash
// is not present; the answer ends the cycle. Its creator is the random-chunk
// test cycle. A bad transfer answer completes the atom and sets its error,
// which reaches the parent.
//
// Thread safety: runs on the loop thread serving its track.
#pragma once

#include "quillet/base/fileref.h"
#include "quillet/run/cycle.h"

#include <stdint.h>

class message;

class backatom : public BackCycle
{
  public:
    // Stores hash, data and lookupfirst, then queues itself (kind 2).
    backatom(cycle *parent, const fileref &data, bool lookupfirst, const hashcode &h);
    ~backatom() override;
    void init() override;
    void response(const message &m) override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    uint8_t lookupfirst;
    uint8_t inlookup;
    fileref data;
};
