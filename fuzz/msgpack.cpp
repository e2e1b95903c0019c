// Replies and requests of the server protocol as a receiver unpacks them: the
// first byte picks a packer, the next 29 bytes are the argument words and the
// kind byte, the rest is the data part. Every list, datum, record and address
// form is read; a list that unpacks is packed again and must give the same
// data part back.
#include "quillet/protocol/msgpack.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/base/server_exception.h"

using namespace msgpack_base;
using namespace msgpack_c;

namespace
{
// Copies the whole data part into a string, so its state at one moment can be compared with a
// later one. A part of size zero gives an empty string without going through f.get().
std::string content(const fileref &f)
{
    std::string s(f.size(), '\0');
    if (!s.empty()) f.get()->getslice(0, (uint32_t)s.size(), s.data());
    return s;
}

// Packing what was unpacked gives back the part it came from.
template <class F> void roundtrip(message &m, F again)
{
    // Once unpacking has flagged corrupt data, the lists need not stand for the whole part, so the
    // comparison would prove nothing.
    if (m.error() == MSG_ERR_CORRUPT_DATA) return;
    // The copy has to be taken before again() runs, because packing writes its data part into the
    // same message.
    std::string before = content(m.data());
    again();
    kpfuzz::check(content(m.data()) == before, "a list packs back to the bytes it was read from");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    // Remainders 0 to 10 have their own case and 11 falls to default: a first byte of 14 picks
    // case 2, and 23 picks the address reply.
    int which = in.byte() % 12;
    message m = message::newbody(0);
    for (int i = 0; i < 7; i++)
        m.setarg(i, in.u32());
    m.setkind(in.byte());
    std::string rest = in.rest();
    // With nothing left over, setdata is skipped and the unpackers meet the message as newbody(0)
    // made it.
    if (!rest.empty()) {
        fileref part;
        part.create_filemem_copy(rest.data(), (uint32_t)rest.size());
        m.setdata(part);
    }
    packbase p(m);
    // These two are filled by UNPACK and handed back to PACK in several cases, so they must keep
    // their values between the two calls.
    int32_t i6 = 0;
    uint8_t kind = 0;
    try {
        switch (which) {
        case 0: {
            std::vector<tpersistentpair> pairs;
            readpersistentmap_reply(p, UNPACK, i6, pairs);
            roundtrip(m, [&] { readpersistentmap_reply(p, PACK, i6, pairs); });
            break;
        }
        case 1: {
            // The request forms put their message number on m before unpacking; the reply forms
            // that use p leave it alone.
            m.setnumber(MSGNO_READPERSISTENTMAP);
            hashcode h;
            int32_t i5 = 0;
            std::vector<tpersistentkey> keys;
            readpersistentmap(p, UNPACK, h, i6, i5, keys);
            roundtrip(m, [&] { readpersistentmap(p, PACK, h, i6, i5, keys); });
            break;
        }
        case 2: {
            m.setnumber(MSGNO_HASHLIST_IS_PRESENT);
            hashcode h;
            std::vector<hashcode> hashes;
            hashlist_is_present(p, UNPACK, h, hashes);
            roundtrip(m, [&] { hashlist_is_present(p, PACK, h, hashes); });
            break;
        }
        case 3: {
            std::vector<thashpresence> answers;
            hashlist_is_present_reply(p, UNPACK, answers);
            roundtrip(m, [&] { hashlist_is_present_reply(p, PACK, answers); });
            break;
        }
        case 4: {
            std::vector<thashinfo> infos;
            get_hash_info_reply(p, UNPACK, i6, kind, infos);
            // The rendered text is thrown away; the call is there to run text() over values taken
            // from arbitrary bytes.
            for (const thashinfo &i : infos)
                (void)i.text();
            roundtrip(m, [&] { get_hash_info_reply(p, PACK, i6, kind, infos); });
            break;
        }
        case 5: {
            // No length goes with the call, so this array must be large enough for everything the
            // unpacker stores.
            unsigned char info[71];
            getpersistentinfo_reply(p, UNPACK, info);
            break;
        }
        case 6: {
            std::vector<uint32_t> values;
            fileref payload;
            getcompdata_reply(p, UNPACK, kind, values, payload);
            break;
        }
        case 7: {
            // The lowest bit of the first argument word chooses the number, so one case covers
            // both forms: 7 gives MSGNO_REQUESTCONNECTION, 6 gives MSGNO_REQUESTCONNECTION6. The
            // packer q works on the same m that roundtrip compares.
            packbase q(m, (m.arg(0) & 1) ? MSGNO_REQUESTCONNECTION : MSGNO_REQUESTCONNECTION6);
            std::vector<std::string> records;
            generic_connectionlist_reply(q, UNPACK, records);
            roundtrip(m, [&] { generic_connectionlist_reply(q, PACK, records); });
            break;
        }
        case 8: {
            packbase q(m, (m.arg(0) & 1) ? MSGNO_GETNODEINDEXMAP : MSGNO_GETNODEINDEXMAP6);
            // Both s5 and i6 come out of the unpacking beside the records and go back in when
            // packing.
            uint16_t s5 = 0;
            std::vector<std::string> records;
            generic_nodemap_reply(q, UNPACK, s5, i6, records);
            roundtrip(m, [&] { generic_nodemap_reply(q, PACK, s5, i6, records); });
            break;
        }
        case 9: {
            tpersistentvalue v;
            lookuppersistentmap_reply(p, UNPACK, v);
            (void)v.text();
            break;
        }
        case 10: {
            m.setnumber(MSGNO_INSERTPERSISTENTMAP);
            hashcode h;
            uint16_t s5 = 0;
            tpersistentpair pair;
            insertpersistentmap(p, UNPACK, h, s5, pair);
            roundtrip(m, [&] { insertpersistentmap(p, PACK, h, s5, pair); });
            break;
        }
        default: {
            ipaddress first, second;
            getserverconnection6_reply(p, UNPACK, first, second);
            (void)first.text();
            (void)second.text();
            break;
        }
        }
    } catch (const server_exception &e) {
        // A refusal may come from unpacking or from packing again, and this is the one code
        // accepted. Exceptions of unrelated types are not caught here. After a refusal the message
        // is still rendered by image() below.
        kpfuzz::check(e.code() == MSG_ERR_INVALID_PARAMETERS, "refusals carry invalid parameters");
    }
    (void)m.image();
    return 0;
}
