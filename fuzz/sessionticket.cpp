// Session-ticket texts as they arrive from a ticket file, the plug-in
// interface or a message. The first byte picks the form: even a secure
// ticket, odd a plain one. A complete secure ticket is written, signed and
// converted; a plain one is written and must read back with the same id.
#include "quillet/base/sessionticket.h"

#include "fuzz/fuzzinput.h"
#include "fuzz/xmlquiet.h"
#include "quillet/base/xmldoc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    bool secure = (in.byte() & 1) == 0;
    std::string text = in.rest();
    ustring u(text.c_str(), (int)text.size());
    if (secure) {
        securesessionticket t(u);
        if (t.iscomplete()) {
            (void)t.toxml(false);
            (void)t.signedtext();
            (void)t.tosessionticket();
        }
        return 0;
    }
    sessionticket t(u);
    sessionticket back(t.toxml());
    kpfuzz::check(back.id == t.id && back.validtimeend == t.validtimeend,
                  "a written plain ticket reads back");
    return 0;
}
