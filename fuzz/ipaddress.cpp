// Address records as the server protocol carries them: the 18-byte and
// 16-byte forms of an address and the 6-byte IPv4 form, read from a peer's
// buffer. Any other length is refused without a change; a read form writes
// back to the same bytes.
#include "quillet/base/ipaddr.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"

#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fileref f;
    f.create_filemem_copy(data, (uint32_t)size);
    ipaddress a;
    a.port = 77;
    bool ok = a.frombuffer(f);
    kpfuzz::check(ok == (size == 18), "only the 18-byte form is read");
    if (ok) {
        ustring back;
        a.tobuffer().getdata(back);
        kpfuzz::check(back.length() == 18 && memcmp(back.c_str(), data, 18) == 0, "18-byte form round trip");
        (void)a.text();
        (void)a.toipv4().text();
    } else {
        kpfuzz::check(a.port == 77 && !a.isset(), "a refused buffer changes nothing");
    }
    ipaddress b;
    kpfuzz::check(b.frombuffer16(f) == (size == 16), "only the 16-byte form is read");
    ipv4address v;
    kpfuzz::check(v.frombuffer(f) == (size == 6), "only the 6-byte form is read");
    (void)v.text();
    return 0;
}
