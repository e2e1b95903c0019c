// The backup server and the media database of a block-based recovery run
// against the appliance stand-in: one full backup (identifier and save time
// OWN) whose clones are save sets like it, all on one online disk volume;
// the session calls that need nothing of the media; the data file of a
// save set found by its identifier in the stand-in's folder; and the target
// host's size query of a regular file. The recover stream's start (rstart)
// is the caller's, as it decides what serves the data.
#pragma once

#include "agent/recover/RecoverCommandLine.h"
#include "agent/recover/bbrestore/BbbImageRecover.h"
#include "agent/recover/bbrestore/XdrMmdStream.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/requiredvols.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_rapcrypt.h"

#include <filesystem>
#include <map>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace backupserver
{

inline const uint64_t OWN = 1234567; // the backup's identifier and save time
inline const std::string OWN_TEXT = std::to_string(OWN);

inline std::map<std::string, std::string> saveSetAttributes; // "*" names, as the save set carries them
inline uint64_t saveSetSize = 0;

// The save-set identifier of a text; false when it is not one.
inline bool parse_id(const std::string &text, kpui_t &id)
{
    unsigned long clone = 0;
    return string_to_kpui_cloneid(text.c_str(), &id, &clone) == 1;
}

// The save set id as the media database holds it: level full, the attributes above, one clone on volume 1.
inline ss_t *make_ss(const kpui_t &id)
{
    ss_t *ss = static_cast<ss_t *>(calloc(1, sizeof(ss_t)));
    ss->ss_ssid = id;
    ss->ss_level = 0;
    ss->ss_time = int64_t(OWN);
    ss->ss_size = saveSetSize;
    ss->ss_host = strdup("client1");
    ss->ss_name = strdup("/data");
    for (const auto &a : saveSetAttributes)
        attrlist_set(&ss->ss_al, a.first.c_str(), a.second.c_str());
    ss->ss_clones.ss_clones_len = 1;
    ss->ss_clones.ss_clones_val = static_cast<ssclone_t *>(calloc(1, sizeof(ssclone_t)));
    ssclone_t &c = ss->ss_clones.ss_clones_val[0];
    c.ssc_cloneid = 1;
    c.ssc_frag.ssc_frag_len = 1;
    c.ssc_frag.ssc_frag_val = static_cast<ssfrag_t *>(calloc(1, sizeof(ssfrag_t)));
    c.ssc_frag.ssc_frag_val[0].ssf_volid.bytes[19] = 1;
    return ss;
}

// Every clone is a save set of the media database as its backup is.
inline ss_t *fetch_save_set(const ssid_t *id)
{
    kpui_t k{};
    memcpy(&k, id, sizeof k);
    return make_ss(k);
}

inline vol_t *fetch_volume(const volid_t *id)
{
    vol_t *v = static_cast<vol_t *>(calloc(1, sizeof(vol_t)));
    v->v_volid = *id;
    v->v_name = strdup("disk1");
    v->v_family = strdup("disk");
    v->v_mtype = strdup("adv_file");
    return v;
}

inline volreq *required_volumes(entry *)
{
    volreq *head = static_cast<volreq *>(calloc(1, sizeof(volreq)));
    volreq *v = static_cast<volreq *>(calloc(1, sizeof(volreq)));
    v->name = strdup("disk1");
    v->volume = strdup("disk1");
    v->status = VOL_ONLINE;
    head->next = v;
    return head;
}

// The recover list of the single-stream road names the backup itself.
inline void build_list()
{
    free_recover_list();
    Recover.recover_list = static_cast<rlist_t *>(calloc(1, sizeof(rlist_t)));
    kpui_t k{};
    parse_id(OWN_TEXT, k);
    memcpy(&Recover.recover_list->ssid, &k, sizeof k);
}

inline int runtime_init(const char *)
{
    return 1;
}
inline char *find_server(const char *)
{
    return strdup("backup-server");
}
inline errinfo *no_error(const char *)
{
    return nullptr;
}
inline errinfo *rebind()
{
    return nullptr;
}
inline errinfo *bind_media(recstream_info *, const char *, const char *)
{
    return nullptr;
}
inline errinfo *retrieve_info(recstream_info *, XDR **)
{
    return msg_create(3, 55000, "no direct file");
}
inline errinfo *report(const char *, const errinfo *)
{
    return nullptr;
}
inline void no_pause(unsigned) {}
inline errinfo *no_chain(const char *, const char *, int64_t, std::vector<ss_t *> &)
{
    return nullptr;
}

// The session calls around the given recover stream start.
inline bbb_recover_session_calls session_calls(errinfo *(*rstart)(rlist_t *, uint32_t, rstart_reply *))
{
    return {runtime_init,   find_server,  no_error,         rebind,     rstart, bind_media, retrieve_info,
            fetch_save_set, fetch_volume, required_volumes, build_list, report, no_pause,   no_chain};
}

// The recover stream's record list of the given segments, each named whole.
inline rlist_t *segment_list(const std::vector<XdrMmdSegment> &segments)
{
    rlist_t *head = nullptr, **tail = &head;
    for (const XdrMmdSegment &s : segments) {
        rlist_t *e = static_cast<rlist_t *>(calloc(1, sizeof(rlist_t)));
        e->ssid = s.ssid;
        e->first = s.first;
        e->last = s.last;
        e->chunks = static_cast<rchnk_t *>(calloc(1, sizeof(rchnk_t)));
        e->chunks->chunks_len = 1;
        e->chunks->chunks_val = static_cast<clist_t *>(calloc(1, sizeof(clist_t)));
        e->chunks->chunks_val[0] = {0, s.length, 0};
        *tail = e;
        tail = &e->next;
    }
    return head;
}

// The identifier of the data file ("<identifier>.ss") in folder whose save-set id is id; 0 for none.
inline uint64_t data_file_of(const std::string &folder, const ssid_t &id)
{
    for (const auto &f : std::filesystem::directory_iterator(folder)) {
        std::string name = f.path().filename().string();
        if (name.size() < 4 || name.compare(name.size() - 3, 3, ".ss") != 0) continue;
        std::string stem = name.substr(0, name.size() - 3);
        kpui_t k{};
        if (parse_id(stem, k) && memcmp(&k, &id, sizeof k) == 0) return std::stoull(stem);
    }
    return 0;
}

// The target's size query: a regular file's length stands for the device's.
inline int file_size(int fd, uint64_t *size)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    *size = uint64_t(st.st_size);
    return 0;
}
inline ss_t *no_save_set(const ssid_t *)
{
    return nullptr;
}

// The recover attributes of a restore job from the appliance stand-in's unit "su" on "zq1", its
// password kept as the hand-over keeps it.
inline void appliance_job_attrs()
{
    std::string password = "s3cret";
    rap_crypt_keyed(password.data(), rap_default_key());
    set_recover_attrs(nullptr);
    set_recover_attr("BXR_DFA_SI_ZQ_HOST", "zq1");
    set_recover_attr("BXR_DFA_SI_ZQ_USER", "backup");
    set_recover_attr("password", password.c_str());
    set_recover_attr("BXR_DFA_SI_DEVICE_PATH", "su");
    set_recover_attr("BXR_DFA_SI_ZQTAG", "tag7");
    set_recover_attr("JOB_TYPE", "RESTORE");
    set_recover_attr("JOB_ID", "job-1");
    set_recover_attr("TASK_ID", "t1");
}

// The command line of a restore of the backup OWN onto the volume mounted on mountPoint, asked nothing.
inline recover_option_state restore_options(const std::string &mountPoint)
{
    recover_option_state o;
    o.backup_ids = {OWN_TEXT};
    o.backup_id_count = 1;
    o.last_backup_id = OWN_TEXT;
    o.target_volume = mountPoint;
    o.server = "backup-server";
    o.answer = 'Y';
    o.local_host = "host1";
    return o;
}

} // namespace backupserver
