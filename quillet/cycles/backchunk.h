// backchunk: the cycle of one atomic chunk cut from an element's data. It
// hashes the chunk (compressing it when the chunker says so) on the loop
// thread, answers itself with the hash as a kind-0 reply, hands the answer
// to the element's collator and reports to the cycle reading the element.
//
// Thread safety: runs on the loop thread serving its parent's track.
#pragma once

#include "quillet/base/fileref.h"
#include "quillet/run/cycle.h"

#include <stdint.h>

class chunker;
class collator;
class message;

class backchunk : public BackCycle
{
  public:
    // Takes its sequence number from coll and queues itself (kind 2).
    backchunk(cycle *parent, chunker *c, const fileref &data, uint8_t kind, collator *coll);
    ~backchunk() override;
    void init() override;
    void response(const message &m) override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    chunker *chunk;
    fileref data;
    int32_t size;
    uint8_t kind;
    collator *coll;
    int32_t sequence;
};
