// Received ICMP datagrams as the ping probe reads them off its raw socket: the
// first four bytes are the probe's id and sequence (as they lie in memory),
// the rest the datagram, IP header first. The verdict is one of the documented
// ones and fits the datagram's type: a reply only for an echo reply, time
// exceeded only for type 11, another type only for one that is none of these.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/io/netsys.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint16_t id = 0, seq = 0;
    if (size >= 4) {
        memcpy(&id, data, 2);
        memcpy(&seq, data + 2, 2);
    }
    std::string dgram = size >= 4 ? std::string((const char *)data + 4, size - 4) : std::string();
    // A heap copy of just the datagram, so a read past its end is caught.
    std::vector<uint8_t> buf(dgram.begin(), dgram.end());
    const uint8_t *p = buf.empty() ? nullptr : buf.data();
    int r = pingsock::classify(p, buf.size(), id, seq);
    kpfuzz::check(r >= -5 && r <= 1 && r != -1 && r != -2, "verdict");
    size_t hl = buf.empty() ? 0 : (size_t)(buf[0] & 0x0F) * 4;
    if (buf.size() < hl + 8) {
        kpfuzz::check(r == -3, "a short datagram is reported short");
        return 0;
    }
    uint8_t type = buf[hl];
    kpfuzz::check(r != 1 || type == 0, "a reply only for an echo reply");
    kpfuzz::check(r != -4 || type == 11, "time exceeded only for type 11");
    kpfuzz::check((r == -5) == (type != 0 && type != 8 && type != 11), "other types");
    return 0;
}
