// collator: puts the hashed atomic chunks of one element back into the order
// they were cut in. Chunk cycles take a sequence number when they are made
// and answer in any order; the collator enters each answer into the
// chunker's hash tree strictly by number, holding early ones back, and
// flushes the tree once the data has ended and every chunk is entered.
//
// Thread safety: used only on the loop thread serving the element's track.
#pragma once

#include "quillet/base/fileref.h"
#include "quillet/base/lowhash.h"

#include <stdint.h>

class chunker;

class collator
{
  public:
    // c: the element's atomic or directory chunker (null in container mode).
    explicit collator(chunker *c);
    ~collator();
    collator(const collator &) = delete;
    collator &operator=(const collator &) = delete;

    // The number of the next chunk cycle.
    int32_t nextsequence() { return issued++; }
    // A chunk's answer.
    void add(const hashcode &h, uint8_t kind, const fileref &data, int32_t size, int32_t n);
    // The element has no more data.
    void finish();
    // The root hash and whether the element is one atomic chunk.
    void result(hashcode &out, uint8_t &isatomic) const;
    bool flushed() const { return done; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    struct collelem {
        int32_t sequence;
        hashcode hash;
        uint8_t kind;
        fileref data;
        int32_t size;
        collelem *next;
        static void *operator new(size_t size);
        static void operator delete(void *p, size_t size);
    };

    int32_t issued;
    chunker *chunk;
    int32_t next;
    hashcode resulthash;
    uint8_t atomic;
    collelem *pending;

  private:
    void enter(const hashcode &h, uint8_t kind, const fileref &data, int32_t size);
    void flush();
    bool done;
};
