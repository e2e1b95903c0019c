#include "quillet/cycles/backatom.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/hashtype.h"
#include "quillet/base/memman.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/protocol/message.h"
#include "quillet/protocol/msgpack.h"
#include "quillet/run/dedupanswer.h"

void *backatom::operator new(size_t size)
{
    return memman::getspace(size, "backatom");
}
void backatom::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "backatom");
}

backatom::backatom(cycle *p, const fileref &d, bool first, const hashcode &h)
    : BackCycle(p, nullptr, nullptr), lookupfirst(first ? 1 : 0), inlookup(0), data(d)
{
    hash = h;
    add(context::K_CHUNK, this);
}

backatom::~backatom()
{
    data.reset(nullptr);
}

void backatom::init()
{
    if (flags->degenerate) {
        notifyparent();
        return;
    }
    inlookup = 1;
    if (!lookupfirst) {
        response(message());
        return;
    }
    message q;
    msgpack_base::packbase p(q);
    hashcode h = hash;
    msgpack_c::hash_is_present(p, msgpack_base::PACK, h);
    q.setkind(hashtype::ATOMIC);
    dedupanswer_send(this, q, dedupsender::random_test);
}

void backatom::response(const message &m)
{
    debug::print("%s inlookup=%d hash=%s", KP_FUNC, (int)inlookup, hash.hexdigest().c_str());
    bool body = !m.isnull();
    if (inlookup) {
        bool present = body && m.error() == MSG_ERR_NONE && (m.flags() & message::FLAG_E) == 0 &&
                       !flags->ignoreispresent;
        if (present) {
            debug::print("%s lookup suceeded, returning", KP_FUNC);
            notifyparent();
            return;
        }
        debug::print("%s lookup failed, enter %s", KP_FUNC, hash.hexdigest().c_str());
        message q;
        msgpack_base::packbase p(q);
        hashcode h = hash;
        uint8_t k = hashtype::ATOMIC;
        fileref d = data;
        msgpack_c::add_hash_data(p, msgpack_base::PACK, h, k, d);
        inlookup = 0;
        dedupanswer_send(this, q, dedupsender::random_test);
        return;
    }
    debug::print("add_hash_data succeeded, %s", hash.hexdigest().c_str());
    uint8_t e = body ? m.error() : 0;
    if (e == MSG_ERR_UNNECESSARY) {
        debug::print("enter unnecessary %s", m.name().c_str());
    } else if (e == MSG_ERR_NONE && (m.flags() & message::FLAG_E) == 0) {
        debug::print("good add_hash_data succeeded, %s", hash.hexdigest().c_str());
    } else {
        debug::error("backatom::response bad response %s hash=%s kind=%d", body ? m.name().c_str() : "(none)",
                     hash.hexdigest().c_str(), body ? (int)m.kind() : 0);
        // A chunk the server did not take must not count as stored.
        error = 1;
    }
    notifyparent();
}
