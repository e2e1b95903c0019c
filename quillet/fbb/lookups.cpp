// The context's synchronous look-ups on the dedup server and the decoding
// of their replies, which are outside bytes.
#include "quillet/base/debug.h"
#include "quillet/base/hashtype.h"
#include "quillet/fbb/context.h"
#include "quillet/io/dataregions.h"
#include "quillet/protocol/msgpack.h"
#include "quillet/run/dedupanswer.h"
#include "quillet/run/synccall.h"

namespace
{
// Status 1 with the error bit clear; a presence query's "not present"
// (status 0) is no success here.
bool success(const message &m)
{
    return !m.isnull() && m.error() == MSG_ERR_NONE && (m.flags() & message::FLAG_E) == 0;
}
} // namespace

void context::send_lookup(cycle *call, const message &request)
{
    dedupanswer_send(call, request);
}

bool context::get_hash_data(const hashcode &h, uint64_t &size, bool &isdir)
{
    message q;
    msgpack_base::packbase p(q);
    hashcode hc = h;
    uint32_t aux = 0;
    int64_t long5 = 0;
    msgpack_c::get_hash_data(p, msgpack_base::PACK, hc, aux, long5);
    synccall call(this);
    // The request goes out through send_lookup before call.call takes it and yields the reply; the
    // other look-ups here keep the same order.
    send_lookup(&call, q);
    return hash_data_reply(h, call.call(q), datakey, size, isdir);
}

// A failed reply leaves both outputs untouched. A later failure has already set isdir to false but
// not size, so the outputs count only when this returns true.
bool context::hash_data_reply(const hashcode &h, const message &reply, const fileref &key, uint64_t &size,
                              bool &isdir)
{
    if (!success(reply)) return false;
    uint8_t kindbyte = 0;
    fileref data;
    uint32_t word5 = 0;
    message copy = reply;
    msgpack_base::packbase r(copy);
    msgpack_c::get_hash_data_reply(r, msgpack_base::UNPACK, kindbyte, data, word5);
    hashtype kind(kindbyte);
    if (kind.isdir()) {
        isdir = true;
        size = 0;
        return true;
    }
    isdir = false;
    if (kind.isextatomic()) {
        // Unpacked in place with the key, so that size64() below measures the restored data; the
        // kind then becomes atomic to take that branch.
        if (!data.ucompress(key)) {
            debug::print("\"%s\": INTERNAL uncompress/decrypt failure, data not restored correctly",
                         h.shorthex().c_str());
            return false;
        }
        kind = hashtype::atomic;
    }
    if (kind.isatomic()) {
        size = data.size64();
        return true;
    }
    // A composite: the size field of its last entry.
    compentry last(kindbyte);
    uint64_t entrybytes = hashcode::length + (uint64_t)last.width();
    // Checked before the subtraction below, which would wrap around for data shorter than one
    // entry.
    if (last.width() == 0 || data.size64() < entrybytes) return false; // not a whole entry
    // The last entry ends where the data ends: if an entry took 24 bytes and the data held 72,
    // reading would start at 48.
    uint32_t pos = (uint32_t)(data.size64() - entrybytes);
    last.read(data, pos);
    size = last.size();
    return true;
}

// False does not prove the hash absent: a null reply or one carrying an error gives the same
// answer as "not present".
bool context::hash_is_present(const hashcode &h)
{
    message q;
    msgpack_base::packbase p(q);
    hashcode hc = h;
    msgpack_c::hash_is_present(p, msgpack_base::PACK, hc);
    synccall call(this);
    send_lookup(&call, q);
    return success(call.call(q));
}

bool context::lookup_path(const hashcode &h, const ustring &path, DIRELEM &e)
{
    message q;
    msgpack_base::packbase p(q);
    ustring pathtext = path;
    hashcode hc = h;
    msgpack_c::lookup_path(p, msgpack_base::PACK, pathtext, hc);
    synccall call(this);
    send_lookup(&call, q);
    return lookup_path_reply(call.call(q), e);
}

// On an unsuccessful reply e is left as it was; otherwise the result is that of initialize, which
// reads the record from its first byte.
bool context::lookup_path_reply(const message &reply, DIRELEM &e)
{
    if (!success(reply)) return false;
    fileref record;
    message copy = reply;
    msgpack_base::packbase r(copy);
    msgpack_c::lookup_path_reply(r, msgpack_base::UNPACK, record);
    uint64_t pos = 0;
    return e.initialize(record, pos, upath(), false);
}
