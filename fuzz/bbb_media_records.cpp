// Fuzz target of the checks a block-based recovery makes on the media
// database's records: a save-set record, the volumes its clones lie on
// (XDR, as the media database sends them), the required volumes of the
// marked entries and the recover stream's record list, all from outside.
// The recoverable test, the clone's device state, the volume check of a
// backup ID with and without a clone, the local-clone check, the recover
// entries and the stream's segments run over them. A refusal is an answer;
// reading past a record, a clone or a fragment list is not.
#include "agent/recover/bbrestore/BbbImageRecover.h"
#include "agent/recover/bbrestore/BbbRecoverCtx.h"
#include "bxr/browser/requiredvols.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "fuzz/fuzzinput.h"
#include "liblocal/kp_kpui.h"
#include "quillet/base/errfailure.h"
#include "rpc/lib/xdr.h"
#include "rpc/lib/xdr_untyped.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// What the media database and the browse tree hold for one input.
struct Records {
    ss_t *ss = nullptr;
    std::vector<vol_t *> volumes;
    std::vector<std::pair<std::string, int>> required;
};
Records records;

ss_t *fetch_save_set(const ssid_t *id)
{
    if (records.ss == nullptr || memcmp(&records.ss->ss_ssid, id, sizeof *id) != 0) return nullptr;
    return (ss_t *)__krzm_xdr_dup(xdr_untyped<ss_t, xdr_ss_t>, records.ss, sizeof(ss_t));
}

vol_t *fetch_volume(const volid_t *id)
{
    for (vol_t *v : records.volumes)
        if (memcmp(&v->v_volid, id, sizeof *id) == 0)
            return (vol_t *)__krzm_xdr_dup(xdr_untyped<vol_t, xdr_vol_t>, v, sizeof(vol_t));
    return nullptr;
}

volreq *required_volumes(entry *)
{
    volreq *head = (volreq *)calloc(1, sizeof(volreq));
    volreq **tail = &head->next;
    for (const auto &r : records.required) {
        volreq *v = (volreq *)calloc(1, sizeof(volreq));
        v->name = strdup(r.first.c_str());
        v->volume = strdup(r.first.c_str());
        v->status = r.second;
        *tail = v;
        tail = &v->next;
    }
    return head;
}

const bbb_recover_session_calls CALLS = {nullptr, nullptr, nullptr,        nullptr,      nullptr,
                                         nullptr, nullptr, fetch_save_set, fetch_volume, required_volumes,
                                         nullptr, nullptr, nullptr,        nullptr};

// One record decoded from the input's XDR bytes, or null; the stream moves past what it took.
template <class T, bool_t (*F)(XDR *, T *)> T *decode(XDR *x)
{
    T *r = (T *)calloc(1, sizeof(T));
    if (F(x, r)) return r;
    __krzm_xdr_free_pointer(xdr_untyped<T, F>, r);
    return nullptr;
}

std::string backup_id(const ss_t *ss, uint64_t clone)
{
    char text[KPUI_STRING_SIZE];
    kpui_to_string(&ss->ss_ssid, text, 1);
    std::string id = text;
    if (clone != 0) id += "/" + std::to_string(clone);
    return id;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t choice = in.byte();
    uint64_t otherClone = in.u64();
    size_t required = in.byte() % 5;
    for (size_t i = 0; i < required; i++) {
        std::string name = in.text();
        records.required.push_back({name, int(in.u32())});
    }
    size_t skip = size - in.left();
    XDR x;
    __krzm_xdrmem_create(&x, (char *)data + skip, unsigned(size - skip), XDR_DECODE);
    records.ss = decode<ss_t, xdr_ss_t>(&x);
    uint32_t count = 0;
    if (records.ss != nullptr && __krzm_xdr_uint32_t(&x, &count))
        for (uint32_t i = 0; i < count % 9; i++) {
            vol_t *v = decode<vol_t, xdr_vol_t>(&x);
            if (v == nullptr) break;
            records.volumes.push_back(v);
        }
    rlist_t *list = records.ss != nullptr ? decode<rlist_t, xdr_rlist_t>(&x) : nullptr;
    xdr_destroy(&x);

    bbb_recover_session_config(&CALLS);
    if (records.ss != nullptr) {
        const ss_t *ss = records.ss;
        bbb_is_recoverable_ss(ss);
        // the clone asked for: none, one of the record's, or one it does not have
        uint64_t clone = 0;
        if ((choice & 3) == 1 && ss->ss_clones.ss_clones_len != 0)
            clone = uint64_t(
                ss->ss_clones.ss_clones_val[(choice >> 2) % ss->ss_clones.ss_clones_len].ssc_cloneid);
        else if ((choice & 3) == 2)
            clone = otherClone;
        uint64_t state = clone;
        int device = bbb_get_clone_device_state(ss, &state);
        kpfuzz::check(device >= 1 && device <= 3, "a device state is 1, 2 or 3");
        std::string id = backup_id(ss, clone);
        bbb_recover_ctx *ctx = bbb_recover_ctx_new();
        ctx->backupId = strdup(id.c_str());
        ctx->target = (choice & 4) != 0 ? "/target" : nullptr;
        int online = bbb_check_volume_online(ctx);
        kpfuzz::check(online == 0 || online == 1, "the volume check answers 0 or 1");
        recstream_info stream{};
        stream.rlist = list;
        try {
            bbb_check_local_clone(id.c_str(), clone, &stream);
        } catch (const errfailure &) {
        }
        bbb_rlist_free(bbb_savetime_entry(id.c_str(), ss->ss_time, clone));
        std::vector<XdrMmdSegment> segments = bbb_recover_segments(list);
        size_t entries = 0;
        for (const rlist_t *e = list; e != nullptr; e = e->next)
            entries++;
        kpfuzz::check(segments.size() == entries, "one segment per entry of the record list");
        bbb_recover_ctx_free(ctx);
    }
    bbb_recover_session_config(nullptr);
    bbb_rlist_free(list);
    for (vol_t *v : records.volumes)
        vol_free(v);
    if (records.ss != nullptr) ss_free(records.ss);
    records = Records();
    return 0;
}
