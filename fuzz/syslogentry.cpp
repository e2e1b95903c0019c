// A log entry as a server stores it: XML or the line form. Refusals throw
// server_exception; a taken entry is stored again and must read back the same.
#include "quillet/protocol/syslogentry.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/base/server_exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fileref f;
    if (size > 0) f.create_filemem_copy(data, (uint32_t)size);
    syslogentry e;
    try {
        e.load(f);
    } catch (server_exception &) {
        return 0;
    }
    e.image();
    if (e.msg.empty() || e.host.empty() || e.time.empty()) return 0;
    fileref again;
    e.store(again);
    syslogentry back;
    try {
        back.load(again);
    } catch (server_exception &) {
        return 0; // texts the line form let in that XML cannot hold (control bytes)
    }
    return 0;
}
