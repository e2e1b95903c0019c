// Seeds of the clone attribute target: values written by the client's own
// writers of clone retention and dedup statistics, and policy values.
#include "bxr/lib/media/mmdb_clone.h"
#include "fuzz/seedenc.h"

#include <string>

using kpseed::putfn;

void cloneattrseeds(putfn put)
{
    struct {
        const char *name;
        int64_t clone;
        int64_t time;
        int32_t offset;
        const char *policy;
    } seeds[] = {{"one-clone", 7, 1700000000, 3600, "gold: 7"},
                 {"two-clones", 3, 1, 0, "silver: 3 4"},
                 {"large", 200, 9223372036854775807LL, 2147483647, "wf: 200 201 202"}};
    for (auto &s : seeds) {
        attrlist al = nullptr;
        append_clone_retention_info(&al, s.clone, s.time, s.offset);
        mdb_build_clone_zq_stats_attr(&al, s.clone, 10, 20, 30);
        std::string in(1, (char)s.clone);
        in += attrlist_getvalue(al, CLONE_RETENTION_ATTR);
        in += '\0';
        in += attrlist_getvalue(al, SS_DEDUP_STATS_ATTR);
        in += '\0';
        in += s.policy;
        in += '\0';
        in += attrlist_getvalue(al, CLONE_RETENTION_ATTR);
        put("corpus", "mmdb_cloneattr", s.name, in);
        attrlist_free(al);
    }
}
