/*
 * Feeds numbered chunk answers to the chunker in ascending order: add enters the one that is due,
 * then drains the successors waiting in the sorted pending list. finish ends the sequence, at once
 * or through a marker queued behind the outstanding answers.
 */
#include "quillet/cycles/collator.h"

#include "quillet/base/memman.h"
#include "quillet/cycles/chunker.h"

void *collator::operator new(size_t size)
{
    return memman::getspace(size, "collator");
}
void collator::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "collator");
}
void *collator::collelem::operator new(size_t size)
{
    return memman::getspace(size, "collelem");
}
void collator::collelem::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "collelem");
}

collator::collator(chunker *c) : issued(0), chunk(c), next(0), atomic(0), pending(nullptr), done(false) {}

collator::~collator()
{
    while (pending != nullptr) {
        collelem *e = pending;
        pending = e->next;
        delete e;
    }
}

void collator::enter(const hashcode &h, uint8_t kind, const fileref &data, int32_t size)
{
    if (chunk != nullptr) chunk->append_process(nullptr, h, kind, data, size);
}

void collator::flush()
{
    bool isroot = false;
    // Without a chunker, resulthash stays as constructed and atomic becomes 0, yet done is still
    // set.
    if (chunk != nullptr) resulthash = chunk->flush_tree(nullptr, isroot);
    atomic = isroot ? 1 : 0;
    done = true;
}

void collator::add(const hashcode &h, uint8_t kind, const fileref &data, int32_t size, int32_t n)
{
    if (n != next) {
        collelem *e = new collelem{n, h, kind, data, size, nullptr};
        collelem **at = &pending;
        // Ascending order lets the drain below test only the head.
        while (*at != nullptr && (*at)->sequence <= n)
            at = &(*at)->next;
        e->next = *at;
        *at = e;
        return;
    }
    enter(h, kind, data, size);
    next++;
    while (pending != nullptr && pending->sequence == next) {
        collelem *e = pending;
        pending = e->next;
        next = e->sequence + 1;
        // Chunk numbers lie below issued, so this is the end marker from finish, provided no
        // number is drawn after it.
        if (e->sequence == issued)
            flush();
        else
            enter(e->hash, e->kind, e->data, e->size);
        delete e;
    }
}

void collator::finish()
{
    // With 3 numbers issued and only 0 entered, marker 3 waits until 1 and 2 have drained.
    if (issued != next) {
        add(hashcode(), 0, fileref(), 0, issued);
        return;
    }
    flush();
    next++;
}

void collator::result(hashcode &out, uint8_t &isatomic) const
{
    out = resulthash;
    isatomic = atomic;
}
