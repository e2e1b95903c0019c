// XDR encode and decode rates (records per second) of the save-set record
// ss_t and the index record idxrec6 in memory streams, with records shaped
// as a backup writes them: a save set with attributes and two clones, an
// index record with a path, a file id, module records and client attributes.
#include "bxr/lib/media/bxrfx_rec.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_attrlist.h"

#include <benchmark/benchmark.h>
#include <string.h>
#include <vector>

namespace
{

struct saveset {
    attrlist al = nullptr;
    ssfrag_t frags[2];
    ssclone_t clones[2];
    ss_t ss;
    saveset()
    {
        attrlist_add(&al, "*snapset", "Yes");
        attrlist_add(&al, "*policy name", "daily");
        attrlist_add(&al, "*checkpoint_id", "12");
        memset(frags, 0, sizeof frags);
        memset(clones, 0, sizeof clones);
        for (auto &c : clones) {
            c.ssc_cloneid = 1700000001;
            c.ssc_frag.ssc_frag_len = 2;
            c.ssc_frag.ssc_frag_val = frags;
        }
        memset(&ss, 0, sizeof ss);
        memset(ss.ss_ssid.bytes, 0x11, sizeof ss.ss_ssid.bytes);
        ss.ss_time = 1700000000;
        ss.ss_host = (char *)"client.example";
        ss.ss_name = (char *)"/data/home";
        ss.ss_size = 0x123456789ull;
        ss.ss_nfiles = 100000;
        ss.ss_al = al;
        ss.ss_clones.ss_clones_len = 2;
        ss.ss_clones.ss_clones_val = clones;
    }
    ~saveset() { attrlist_free(al); }
};

struct indexrec {
    char fid[24];
    char cattr[96];
    asmrec ar = {nullptr, (char *)"uasm", nullptr};
    idxrec6 r;
    indexrec()
    {
        memset(fid, 7, sizeof fid);
        memset(cattr, 'c', sizeof cattr);
        memset(&r, 0, sizeof r);
        r.sr_id = 1234567;
        r.sr_size = 65536;
        r.sr_savetime = 1700000000;
        r.sr_appid = 68;
        r.sr_filename = (char *)"/data/home/user/projects/garrison/src/file-000123.txt";
        r.fileid_len = sizeof fid;
        r.fileid_val = fid;
        r.sr_ar = &ar;
        r.sr_catype = 4;
        r.clientattr_len = sizeof cattr;
        r.clientattr_val = cattr;
    }
};

template <class T> void encode(benchmark::State &state, bool_t (*f)(XDR *, T *), T *obj)
{
    std::vector<char> buf(1 << 16);
    size_t bytes = 0;
    for (auto _ : state) {
        XDR x;
        __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
        if (!f(&x, obj)) state.SkipWithError("encode failed");
        bytes += xdr_getpos(&x);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed((int64_t)bytes);
}

template <class T> void decode(benchmark::State &state, bool_t (*f)(XDR *, T *), T *obj)
{
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    if (!f(&x, obj)) state.SkipWithError("encode failed");
    unsigned len = xdr_getpos(&x);
    for (auto _ : state) {
        T out;
        memset(&out, 0, sizeof out);
        __krzm_xdrmem_create(&x, buf.data(), len, XDR_DECODE);
        if (!f(&x, &out)) state.SkipWithError("decode failed");
        XDR fr;
        fr.x_op = XDR_FREE;
        f(&fr, &out);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed((int64_t)state.iterations() * len);
}

void BM_ss_t_encode(benchmark::State &state)
{
    saveset s;
    encode(state, xdr_ss_t, &s.ss);
}
void BM_ss_t_decode(benchmark::State &state)
{
    saveset s;
    decode(state, xdr_ss_t, &s.ss);
}
void BM_idxrec6_encode(benchmark::State &state)
{
    indexrec i;
    encode(state, xdr_idxrec6, &i.r);
}
void BM_idxrec6_decode(benchmark::State &state)
{
    indexrec i;
    decode(state, xdr_idxrec6, &i.r);
}

BENCHMARK(BM_ss_t_encode);
BENCHMARK(BM_ss_t_decode);
BENCHMARK(BM_idxrec6_encode);
BENCHMARK(BM_idxrec6_decode);

} // namespace

BENCHMARK_MAIN();
