// Values the dedup server sends about its persistent objects: the first
// byte picks a packed datum (read as every type), the text form of a datum,
// a 71-byte object info record, or the text of a hash reference and of a
// server identity.
#include "quillet/protocol/persistentdata.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/protocol/hashref.h"
#include "quillet/protocol/persistentinfo.h"
#include "quillet/base/server_exception.h"
#include "quillet/base/serverid.h"

#include <string.h>

namespace
{

template <class T> void readas(const tpersistentdata &d)
{
    T v{};
    d.get(v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t pick = in.byte();
    std::string rest = in.rest();
    switch (pick % 4) {
    case 0: {
        tpersistentdata d;
        size_t used = 0;
        if (!d.deserialise((const unsigned char *)rest.data(), rest.size(), used)) return 0;
        kpfuzz::check(used <= rest.size(), "a datum lies within its bytes");
        readas<ustring>(d);
        readas<thashreference>(d);
        readas<tnodeid>(d);
        readas<tstripeid>(d);
        readas<tdatacenter>(d);
        readas<bool>(d);
        readas<signed char>(d);
        readas<unsigned char>(d);
        readas<short>(d);
        readas<unsigned short>(d);
        readas<int>(d);
        readas<unsigned int>(d);
        readas<int64_t>(d);
        readas<uint64_t>(d);
        readas<float>(d);
        readas<double>(d);
        ustring image = d.image();
        tpersistentdata back;
        if (d.kind != tpersistentdata::T_RAW && back.parse(image)) (void)back.compare(d);
        (void)d.compare(tpersistentdata(5));
        break;
    }
    case 1: {
        tpersistentdata d;
        // Booleans and integers (but unsigned 64-bit, printed signed) read back
        // from their image to the same value.
        if (d.parse(ustring(rest)) && d.kind >= tpersistentdata::T_BOOL && d.kind <= tpersistentdata::T_LONGLONG) {
            tpersistentdata again;
            kpfuzz::check(again.parse(d.image()) && again.compare(d), "a parsed datum's image parses again");
        }
        break;
    }
    case 2: {
        if (rest.size() < sizeof(tpersistentinfo)) return 0;
        tpersistentinfo info;
        memcpy((void *)&info, rest.data(), sizeof info);
        if (!info.isvalid()) return 0;
        info.image();
        blockhashiter it(&info, 0);
        for (int i = 0; i < 16 && !it.atend(); i++, it.advance())
            it.image();
        info.slotofkey(tpersistentdata(ustring("k")));
        break;
    }
    default: {
        thashreference h{ustring(rest)};
        h.image(false);
        try {
            tvqdid id{ustring(rest)};
            id.image();
        } catch (server_exception &) {
        }
        break;
    }
    }
    return 0;
}
