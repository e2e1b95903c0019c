// The clone attribute values of save-set records as the media-database
// client reads and rewrites them: a byte picks the clone id, then three
// NUL-ended texts become values of "*ss clone retention", "*ss dovrel dedup
// statistics" and "*policy name" (the rest a second retention value). Each
// value is parsed, looked up, replaced and removed; a parsed text is left as
// it was, at most 32 numbers are read, nothing leaks.
#include "bxr/lib/media/mmdb_clone.h"
#include "fuzz/fuzzinput.h"

#include <string.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    int64_t cloneid = in.byte();
    std::string ret = in.text(), stats = in.text(), policy = in.text(), ret2 = in.rest();

    std::string copy = ret;
    int64_t id, t;
    int32_t off;
    cloneinfo_from_val(&copy[0], &id, &t, &off);
    kpfuzz::check(copy == ret, "the colons are put back");
    uint64_t nums[CLONE_STATS_NUMBERS_MAX];
    int n = -1;
    if (parse_colon_numbers(stats.c_str(), nums, &n) >= 0)
        kpfuzz::check(n >= 0 && n <= CLONE_STATS_NUMBERS_MAX, "the count stays in its array");

    ss_t ss;
    memset(&ss, 0, sizeof ss);
    attrlist_add(&ss.ss_al, SS_CLONE_RETENTION_ATTR, ret.c_str());
    attrlist_add(&ss.ss_al, SS_CLONE_RETENTION_ATTR, ret2.c_str());
    attrlist_add(&ss.ss_al, SS_DEDUP_STATS_ATTR, stats.c_str());
    attrlist_add(&ss.ss_al, "*policy name", policy.c_str());
    attrlist_add(&ss.ss_al, "*policy workflow name", policy.c_str());
    ssclone_t c;
    memset(&c, 0, sizeof c);
    c.ssc_cloneid = cloneid;
    get_clone_rtime(&ss, &c);
    get_clone_rtime_from_ss(&ss, cloneid, &t, &off);
    uint64_t a, b, d;
    mdb_get_clone_zq_stats_from_ss(&ss, cloneid, &a, &b, &d);
    append_clone_retention_info(&ss.ss_al, cloneid, t, off);
    mdb_add_clone_zq_stats_to_ss(&ss, cloneid, 1, 2, 3);
    kpfuzz::check(cloneid == 0 || mdb_get_clone_zq_stats_from_ss(&ss, cloneid, &a, &b, &d) == 1,
                  "written statistics are read back");
    mdb_remove_clone_zq_stats_attr(&ss.ss_al, cloneid);
    mdb_remove_clone_policy_stats_attr(&ss.ss_al, cloneid);
    attrlist_free(ss.ss_al);
    return 0;
}
