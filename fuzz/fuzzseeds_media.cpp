// Seeds of the media and index record targets, made by our own encoders.
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "rpc/lib/xdr_liblocal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using putfn = void (*)(const char *kind, const char *target, const std::string &name,
                       const std::string &bytes);

template <class T> std::string enc(bool_t (*f)(XDR *, T *), T *obj)
{
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    if (!f(&x, obj)) {
        fprintf(stderr, "fuzzseeds: a media record encode failed\n");
        exit(1);
    }
    return std::string(buf.data(), xdr_getpos(&x));
}

std::string w(uint32_t v)
{
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

void mmdbseeds(putfn put)
{
    kpui_t a, b;
    memset(a.bytes, 0x11, 20);
    memset(b.bytes, 0x22, 20);
    ssfrag_t frags[2] = {{0, a, 1, 2, 3, -1}, {65536, b, 4, 5, 6, 7}};
    ssclone_t clones[2] = {};
    clones[0].ssc_cloneid = 1700000001;
    clones[0].ssc_flag = SSCF_INCOMPLETE;
    clones[0].ssc_frag.ssc_frag_len = 2;
    clones[0].ssc_frag.ssc_frag_val = frags;
    ss_t ss = {};
    ss.ss_ssid = a;
    ss.ss_clientid = b;
    ss.ss_level = 9;
    ss.ss_time = ss.ss_basetime = 1700000000;
    ss.ss_flags = SSF_ENDED | SSF_CHECKPOINT;
    ss.ss_host = (char *)"client";
    ss.ss_name = (char *)"/data";
    ss.ss_size = 12345;
    ss.ss_retent = 86400;
    attrlist_add(&ss.ss_al, "*snapset", "Yes");
    ss.ss_clones.ss_clones_len = 2;
    ss.ss_clones.ss_clones_val = clones;
    kpui_t ids[2] = {a, b};
    vol_t vol = {};
    vol.v_volid = b;
    vol.v_name = (char *)"vol.001";
    vol.v_family = (char *)"cloud";
    vol.v_pool = (char *)"Default";
    vol.v_flags = VF_FULL;
    vol.v_al = ss.ss_al;
    vol.v_ssids = {2, ids};
    errinfo err = {};
    err.code = 83001;
    err.text = (char *)"media database down";

    ss_lst s2 = {nullptr, &ss}, s1 = {&s2, &ss};
    vol_lst v1 = {nullptr, &vol};
    ss_err_lst e1 = {nullptr, a, err};
    volid_list vl = {nullptr, b};
    client_id_map cm = {a, (char *)"client"};
    client_id_map_lst c2 = {nullptr, &cm}, c1 = {&c2, &cm};
    int64_t times[2] = {1, 2};
    ss_clone_del_lst d1 = {nullptr, a, {2, times}, {2, ids}};
    select_vol_info si = {};
    si.svi_text1 = (char *)"Default";
    si.svi_range = {0, 1800000000, 8192};
    si.svi_al = ss.ss_al;
    ssid_lst i2 = {nullptr, b}, i1 = {&i2, a};

    ss_rslt r1 = {MMDB_STATUS_OK, &s1, {}}, r1e = {MMDB_STATUS_FAILED, nullptr, err};
    ssr_rslt r2 = {MMDB_STATUS_OK, &s1, MMDB_MORE_SAMETIME, {}};
    ssid_rslt r3 = {MMDB_STATUS_OK, &e1, {}};
    vol_rslt r4 = {MMDB_STATUS_OK, &v1, {}};
    volr_rslt r5 = {MMDB_STATUS_OK, &v1, MMDB_MORE_AFTER, {}};
    volf_rslt r6 = {MMDB_STATUS_FAILED, err, &vl};
    client_id_rslt r7 = {MMDB_STATUS_OK, &cm, {}};

    struct {
        int pick;
        const char *name;
        std::string bytes;
    } seeds[] = {
        {0, "ss", enc(xdr_ss_t, &ss)},
        {1, "vol", enc(xdr_vol_t, &vol)},
        {2, "ss-rslt", enc(xdr_ss_rslt, &r1)},
        {2, "ss-rslt-error", enc(xdr_ss_rslt, &r1e)},
        {3, "ssr-rslt", enc(xdr_ssr_rslt, &r2)},
        {4, "ssid-rslt", enc(xdr_ssid_rslt, &r3)},
        {5, "vol-rslt", enc(xdr_vol_rslt, &r4)},
        {6, "volr-rslt", enc(xdr_volr_rslt, &r5)},
        {7, "volf-rslt", enc(xdr_volf_rslt, &r6)},
        {8, "client-id-rslt", enc(xdr_client_id_rslt, &r7)},
        {8, "client-id-rslt-none", w(32)},
        {9, "select-vol-info", enc(xdr_select_vol_info, &si)},
        {10, "clone-del-lst", enc(xdr_ss_clone_del_lst, &d1)},
        {11, "client-id-map-lst", enc(xdr_client_id_map_lst, &c1)},
        {12, "ssid-lst", enc(xdr_ssid_lst, &i1)},
    };
    for (const auto &s : seeds)
        for (int peer : {0, 0x80})
            put("corpus", "mmdb_records", std::string(s.name) + (peer ? "-peer" : ""),
                std::string(1, char(s.pick | peer)) + s.bytes);
    for (int peer : {0, 0x80}) {
        std::string k = peer ? "-peer" : "";
        // A volume claiming 2^30 save-set ids with two sent; a list whose more word is 2.
        std::string v = enc(xdr_vol_t, &vol);
        v.replace(v.size() - 44, 4, w(0x40000000));
        put("regressions", "mmdb_records", "vol-ssids-2p30" + k, std::string(1, char(1 | peer)) + v);
        put("regressions", "mmdb_records", "more-word-2" + k,
            std::string(1, char(12 | peer)) + std::string(20, 'a') + w(2) + std::string(20, 'b') + w(0));
    }
    attrlist_free(ss.ss_al);
}

void rapcryptseeds(putfn put)
{
    static const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    vallist list = nullptr;
    vallist_add(&list, "appliance password");
    if (rap_s_encrypt_withkey(&list, key, 16) != nullptr) exit(1);
    put("corpus", "rapcrypt", "keyed", std::string(1, '\0') + list->text);
    vallist_free(list);
    put("corpus", "rapcrypt", "legacy", std::string(1, '\0') + "\x09\x07\x0f");
    put("corpus", "rapcrypt", "fixed", std::string(1, '\0') + "\t$1$$00112233445566778899aabbccddeeff");
    unsigned char *buf = nullptr;
    size_t len = 0;
    if (aes_encrypt_with_sha_key("secret for a child", 18, "phrase", &buf, &len) != nullptr) exit(1);
    put("corpus", "rapcrypt", "passphrase", std::string(1, '\1') + std::string((const char *)buf, len));
    free(buf);
    put("regressions", "rapcrypt", "keyed-21", std::string(1, '\0') + "\t$1$ABCDEFGHIJKLMNOP$");
    put("regressions", "rapcrypt", "passphrase-33", std::string(1, '\1') + std::string(33, 'x'));
}

} // namespace

void mediaseeds(putfn put)
{
    mmdbseeds(put);
    rapcryptseeds(put);
}
