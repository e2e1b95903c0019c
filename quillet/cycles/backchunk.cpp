#include "quillet/cycles/backchunk.h"

#include "quillet/base/debug.h"
#include "quillet/base/hashtype.h"
#include "quillet/base/memman.h"
#include "quillet/cycles/chunker.h"
#include "quillet/cycles/collator.h"
#include "quillet/fbb/context.h"
#include "quillet/protocol/message.h"
#include "quillet/protocol/msgpack.h"

void *backchunk::operator new(size_t size)
{
    return memman::getspace(size, "backchunk");
}
void backchunk::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "backchunk");
}

backchunk::backchunk(cycle *p, chunker *c, const fileref &d, uint8_t k, collator *cl)
    : BackCycle(p, nullptr, nullptr), chunk(c), data(d), size((int32_t)d.size()), kind(k), coll(cl),
      sequence(cl->nextsequence())
{
    add(context::K_CHUNK, this);
}

backchunk::~backchunk()
{
    data.reset(nullptr);
}

void backchunk::init()
{
    // The run's hash threads take no requests in this system: the chunk is
    // hashed here, which the reply path treats the same way.
    hashcode h;
    uint8_t k = kind;
    if (chunk != nullptr) {
        chunk->append_computehash(data, h, k);
    } else {
        data.hash(h);
    }
    message reply;
    msgpack_base::packbase p(reply);
    msgpack_c::clientonly_computehash_reply(p, msgpack_base::PACK, h, k, data);
    post_response(this, reply, 0);
}

void backchunk::response(const message &m)
{
    message r = m;
    msgpack_base::packbase p(r);
    hashcode h;
    uint8_t k = 0;
    fileref d;
    msgpack_c::clientonly_computehash_reply(p, msgpack_base::UNPACK, h, k, d);
    if (!d.isnull()) data = d;
    hashtype t(k);
    if (!t.isatomicdata() && !t.iscomposite()) debug::print("kind = %s", hashtype_text(t).c_str());
    coll->add(h, k, data, size, sequence);
    notifyparent();
}
