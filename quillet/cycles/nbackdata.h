// nbackdata: the cycle that stores one stream of data already at hand (the
// workelem's data) as the content of one element: the synthetic files of a
// directory, an item the root backs up directly, and the security data of a
// directory. It makes the element's statistics record, starts one append
// cycle over the data and, when that has finished, puts the result hash into
// the element (plain content only) and reports to its parent.
//
// Thread safety: runs on the loop of its track; no lock of its own. The
// creation counter it draws its ordinal from is the file cycles' atomic one.
#pragma once

#include "quillet/run/cycle.h"

#include <stdint.h>

class nbackdata : public BackCycle
{
  public:
    enum : int32_t { dep_none = 0, dep_security = 4 };

    // The element's own content; queued as kind 4 ("file").
    nbackdata(cycle *parent, workelem *w, int64_t index, bool isdir, bool use_container);
    // Dependent data (the only creator passes dep_security); queued as kind 3 with offset -1.
    nbackdata(cycle *parent, workelem *w, int32_t depkind);
    // Deletes the workelem unless its keep flag is set.
    ~nbackdata() override;

    void init() override;
    void childdone(cycle *child) override;
    void notifyparent() override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    int32_t depkind = dep_none;
    bool isdirstream = false;
    bool use_container = false;
};
