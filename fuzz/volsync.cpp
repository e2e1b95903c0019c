// The media-database walkers over what a daemon sent: two volume records and
// a save-set reply, as decoded from the wire, handed to the id-list
// operations, the cross-check of a volume against its save sets, the clone
// look-ups, replica clones and the comparison of a source and a destination
// volume. The first byte holds the modes (bit 0 full comparison, bit 1 check
// only, bit 2 second clone, bit 3 drop the replica again, bits 4 to 7 the
// code of a volume update applied from the source to the destination). Lists from the
// wire need not be sorted nor free of repeats: what the comparison adds comes
// from the source, what it removes is not there; a clone's volumes (clone id 0:
// every clone's) hold its fragments.
#include "bxr/lib/media/mmdb_clone.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/media/mmdb_vol.h"
#include "bxr/lib/media/mmdb_volsync.h"
#include "fuzz/fuzzinput.h"

#include <stdlib.h>
#include <string.h>
#include <vector>

namespace
{

template <class T> void release(bool_t (*f)(XDR *, T *), T *obj)
{
    XDR fr;
    fr.x_op = XDR_FREE;
    f(&fr, obj);
}

bool ascending(const ssids_t &l)
{
    for (uint32_t i = 1; i < l.ssids_t_len; i++)
        if (comp_kpui(&l.ssids_t_val[i - 1], &l.ssids_t_val[i]) >= 0) return false;
    return true;
}

bool holds(const ssids_t &l, const kpui_t &id)
{
    for (uint32_t i = 0; i < l.ssids_t_len; i++)
        if (comp_kpui(&l.ssids_t_val[i], &id) == 0) return true;
    return false;
}

// The media database's id comparison orders ids of one kind; ids of the old
// 32-bit kinds and plain numbers compare by part of their bytes, which is no
// total order across kinds. The walkers are fed save-set ids, as a daemon
// sends them.
void savesetkind(kpui_t *id)
{
    id->bytes[0] = id->bytes[1] = id->bytes[2] = 0;
    id->bytes[3] = KPUI_TYPE_SAVESET;
}

void savesetkinds(ssids_t *l)
{
    for (uint32_t i = 0; i < l->ssids_t_len; i++)
        savesetkind(&l->ssids_t_val[i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const int modes = data[0];
    std::vector<char> wire(data + 1, data + size);
    XDR x;
    __krzm_xdrmem_create(&x, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    vol_t src, dst;
    ss_rslt recs;
    memset(&src, 0, sizeof src);
    memset(&dst, 0, sizeof dst);
    memset(&recs, 0, sizeof recs);
    if (xdr_vol_t(&x, &src) && xdr_vol_t(&x, &dst) && xdr_ss_rslt(&x, &recs)) {
        // Keep the work small: the walkers are quadratic by design on long lists.
        if (src.v_ssids.ssids_t_len > 512) src.v_ssids.ssids_t_len = 512;
        if (dst.v_ssids.ssids_t_len > 512) dst.v_ssids.ssids_t_len = 512;
        savesetkinds(&src.v_ssids);
        savesetkinds(&dst.v_ssids);
        for (ss_lst *r = recs.ss_list; r != nullptr; r = r->next)
            if (r->ss != nullptr) savesetkind(&r->ss->ss_ssid);

        crosscheckvol(&src, recs.ss_list, modes & 2);
        ssid_lst *ids = nullptr;
        create_ssid_lst(recs.ss_list, &ids, 1);
        for (ssid_lst *i = ids; i != nullptr; i = i->next)
            if (add_ssid(&dst, &i->sl_ssid) >= 0)
                kpfuzz::check(holds(dst.v_ssids, i->sl_ssid), "added id kept");
        while (ids != nullptr) {
            ssid_lst *next = ids->next;
            free(ids);
            ids = next;
        }

        ssids_t added, removed;
        errinfo *e = diff_vol_ssids(&src, &dst, &added, &removed, modes & 1);
        if (e == nullptr) {
            for (uint32_t i = 0; i < added.ssids_t_len; i++)
                kpfuzz::check(holds(src.v_ssids, added.ssids_t_val[i]) &&
                                  holds(dst.v_ssids, added.ssids_t_val[i]),
                              "added ids come from the source and reach the destination");
            // A save set still on the source is never removed from the destination.
            for (uint32_t i = 0; i < removed.ssids_t_len; i++)
                kpfuzz::check(!holds(src.v_ssids, removed.ssids_t_val[i]),
                              "removed ids are not on the source");
        } else {
            err_free(e);
        }
        free(added.ssids_t_val);
        free(removed.ssids_t_val);

        ssids_t both;
        if (ssids_union(&src.v_ssids, &dst.v_ssids, &both)) {
            kpfuzz::check(ascending(both), "union in order");
            free(both.ssids_t_val);
        }
        merge_vol_ssids(&src, &dst);
        for (ss_lst *r = recs.ss_list; r != nullptr; r = r->next) {
            if (r->ss == nullptr) continue;
            ss_t *ss = r->ss;
            for (uint32_t c = 0; c < ss->ss_clones.ss_clones_len; c++) {
                const ssclone_t *cl = &ss->ss_clones.ss_clones_val[c];
                kpui_t *vols = nullptr;
                int n = ss_clone_to_vols(ss, cl->ssc_cloneid, &vols);
                for (int v = 0; v < n; v++) {
                    bool held = false;
                    for (uint32_t o = 0; o < ss->ss_clones.ss_clones_len; o++)
                        if (cl->ssc_cloneid == 0 ||
                            ss->ss_clones.ss_clones_val[o].ssc_cloneid == cl->ssc_cloneid)
                            held = held || clone_has_vol(&ss->ss_clones.ss_clones_val[o], &vols[v]);
                    kpfuzz::check(held, "a clone's volumes hold its fragments");
                }
                free(vols);
                (void)other_recoverable_clones(ss, cl);
            }
            (void)clone_expired(&src.v_volid, ss);
            int64_t clone = 0;
            int added = mdb_replicate_clone_by_volid(ss, &clone, &src.v_volid, &dst.v_volid, 0, modes & 4);
            ssclone_t *on_dst = volid_clone_find(ss, &dst.v_volid);
            kpfuzz::check(!added || on_dst != nullptr, "a replica lies on the destination");
            // Dropping what was added leaves the record as it came.
            if (added && (modes & 8)) drop_clone(ss, on_dst);
            uint32_t before = dst.v_ssids.ssids_t_len;
            bool held = holds(dst.v_ssids, r->ss->ss_ssid);
            drop_ssid(&dst, &r->ss->ss_ssid);
            kpfuzz::check(dst.v_ssids.ssids_t_len == before - (held ? 1 : 0), "a held id is dropped once");
        }
        (void)filter_sync_bits(src.v_flags);
        // A volume update the daemon would apply, with the code from the high bits.
        uint32_t code = (uint32_t)modes >> 4;
        e = do_update_vol_op(code, &src, &dst);
        // Codes 0 to 9 are the valid ones; 10 (add an amount) is applied but refused in batches.
        kpfuzz::check((e == nullptr) == (is_valid_update_vol_opcode(code) != 0 || code == VOL_OP_ADD_AMOUNT),
                      "only known update codes apply");
        err_free(e);
    }
    release(xdr_vol_t, &src);
    release(xdr_vol_t, &dst);
    release(xdr_ss_rslt, &recs);
    return 0;
}
