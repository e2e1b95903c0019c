// backrand: the random-data test cycle. In place of a directory tree it
// sends random chunks, each through an atom cycle exactly as a chunk of a
// file would go, one chunk per step, until the debug object's random source
// is used up or the run stops; it finishes to its parent once every atom it
// started has reported.
//
// Thread safety: runs on the loop thread that serves its track, as its atom
// children do.
#pragma once

#include "quillet/run/cycle.h"

#include <stddef.h>

class backrand : public BackCycle
{
  public:
    // Queues itself as a file element (kind 4) below parent, on the parent's context.
    explicit backrand(cycle *parent);
    // One chunk: an atom cycle for it and this cycle queued again; with no
    // chunk left, or the run stopped, the cycle stops forking.
    void init() override;
    // An atom reported (child), or forking stopped (none); finishes when both
    // forking stopped and every started atom reported.
    void childdone(cycle *child) override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};
