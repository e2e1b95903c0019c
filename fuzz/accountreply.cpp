// Replies of the dedup server's account layer: the first byte picks what
// the client reads from the rest, which is the reply's data part: a list
// reply into a statistics, name or domain list; parent information; a login
// answer's header; a move request's destination and statistics. Every list
// taken is then used as the client uses it.
#include "quillet/protocol/msgx.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"

#include <stdio.h>

namespace
{

FILE *nowhere()
{
    static FILE *f = fopen("/dev/null", "w");
    return f;
}

void uselists(msgx &m)
{
    MSGX_RANGE_T range;
    statlist stats;
    if (msgxauthList::getListReply(m, range, stats)) {
        kpfuzz::check(stats.valid(), "a taken statistics list is valid");
        for (int format = 0; format <= 9; format++)
            stats.printto(nowhere(), format);
        double d;
        stats.getDouble("atb1", d);
        stats.haspending();
        stats.setMonth();
        statlist copy(stats);
        copy.update(stats);
        copy.update();
    }
    namelist names;
    if (msgxauthList::getListReply(m, range, names)) {
        for (int format = 0; format <= 9; format++)
            names.printto(nowhere(), format);
        names.sort();
        names.select(range);
        ustring n, p;
        int kind;
        hashcode loc;
        names.entry(0, &n, &p, &kind, &loc);
        names.filter(1);
        names.search("a");
    }
    domainlist domains;
    if (msgxauthList::getListReply(m, range, domains)) {
        for (int format = 0; format <= 9; format++)
            domains.printlist(nowhere(), format);
        domains.nameof(1);
        m.translateDomains(domains);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t pick = in.byte();
    std::string rest = in.rest();
    msgx m;
    if (!rest.empty()) {
        fileref f;
        f.create_filemem_copy(rest.data(), (uint32_t)rest.size());
        m.setdata(f);
    }
    m.chkSecurity();
    switch (pick % 4) {
    case 0: uselists(m); break;
    case 1: {
        blkname name;
        hashcode id;
        msgxauthPathid::getParentInfo(m, name, id);
        name.isvalid();
        name.shortimage();
        break;
    }
    case 2:
        m.blkpath();
        m.submsg();
        m.externAuthDb();
        m.listRangePtr();
        m.dump();
        break;
    default: {
        msgxauthBlkmove mv(m);
        mv.destination();
        statlist s = mv.statistics();
        if (s.defined()) s.printto(nowhere(), 0);
        break;
    }
    }
    return 0;
}
