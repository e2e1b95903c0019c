// The catalogue record of a finished asset: its row in the backup catalogue
// with the files it left on the data target and, for a disaster-recovery
// asset, the bare-metal-recovery details built from its writers' files.
#include "agentbase/json/JSONBuild.h"
#include "agentbase/json/JSONNode.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "quillet/base/output.h"
#include "quillet/base/platerror.h"
#include "quillet/fbb/agenthooks.h"
#include "quillet/fbb/bmrwriter.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/utar_flags_info.h"
#include "zqrmgr/zqr_target_mgr.h"
#include "zqrmgr/zqrapi.h"

#include <errno.h>
#include <fcntl.h>
#include <jansson.h>
#include <list>
#include <map>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const char *const STEP_MESSAGE = "Creating the backup copy";

std::string text(const ustring &u)
{
    return std::string(u.c_str(), (size_t)u.length());
}

// The member name of a parsed object, or JSON null when it has none.
json_t *member(json_t *object, const char *name)
{
    json_t *v = object != nullptr ? json_object_get(object, name) : nullptr;
    return v != nullptr ? json_incref(v) : json_null();
}

// The catalogue's files on the run's appliance session. A full path
// "/<unit>/<path>" names the file <path> of storage unit <unit>.
class appliancetarget : public FwdbDataTarget
{
  public:
    explicit appliancetarget(context &c) : ctx(c), handle(c.zqconn != nullptr ? c.zqconn->handle() : 0) {}

    bool exists(const std::string &p, bool &present, std::string &error) override
    {
        zqp_stat_t st;
        memset(&st, 0, sizeof st);
        uint32_t rc = 0;
        present = ZQR_GetFileStats(handle, where(p), &st, nullptr, &rc) && rc == 0;
        if (present || rc == ZQP_ERR_NOENT) return true;
        return failed(rc, error);
    }
    bool createExclusive(const std::string &p, std::string &error) override
    {
        // A write stream without the overwrite flag refuses an existing file.
        uint32_t stream = (uint32_t)-1, rc = 0;
        if (!ZQR_OpenStream(handle, where(p), 1, 0, std::map<ustring, ustring>(), &stream, &rc) || rc != 0)
            return failed(rc, error);
        ZQR_CloseStream(handle, stream, &rc);
        return rc == 0 || failed(rc, error);
    }
    bool modifiedAt(const std::string &p, int64_t &seconds, std::string &error) override
    {
        zqp_stat_t st;
        memset(&st, 0, sizeof st);
        uint32_t rc = 0;
        if (!ZQR_GetFileStats(handle, where(p), &st, nullptr, &rc) || rc != 0) return failed(rc, error);
        seconds = st.mtime;
        return true;
    }
    bool sizeOf(const std::string &p, int64_t &bytes, std::string &error) override
    {
        zqp_stat_t st;
        memset(&st, 0, sizeof st);
        uint32_t rc = 0;
        if (!ZQR_GetFileStats(handle, where(p), &st, nullptr, &rc) || rc != 0) return failed(rc, error);
        bytes = (int64_t)st.size;
        return true;
    }
    bool readsBack(const std::string &p, std::string &error) override
    {
        uint32_t stream = (uint32_t)-1, rc = 0;
        if (!ZQR_OpenStream(handle, where(p), 0, 0, std::map<ustring, ustring>(), &stream, &rc) || rc != 0)
            return failed(rc, error);
        // A container whose shared ranges are lost opens, but reads nothing.
        fileref byte;
        byte.create_filemem(1);
        uint64_t got = 0;
        bool end = false;
        bool read = ZQR_RawRead(handle, stream, byte, 0, 1, &got, &end, &rc) && rc == 0;
        uint32_t closed = 0;
        ZQR_CloseStream(handle, stream, &closed);
        return read || failed(rc, error);
    }
    bool remove(const std::string &p, std::string &error) override
    {
        uint32_t rc = 0;
        return (ZQR_UnlinkFile(handle, where(p), &rc) && rc == 0) || failed(rc, error);
    }
    bool makeFolders(const std::string &p, std::string &error) override
    {
        zqrpath full = where(p);
        std::string sofar;
        for (const std::string &part : parts(full.path.c_str())) {
            sofar += (sofar.empty() ? "" : "/") + part;
            uint32_t rc = 0;
            if (!ZQR_MakeDir(handle, zqrpath{full.storageUnit, sofar.c_str()}, &rc) && rc != ZQP_ERR_EXISTS)
                return failed(rc, error);
        }
        return true;
    }
    bool fetch(const std::string &remote, const std::string &local, std::string &error) override
    {
        return withunit(remote, error,
                        [&](const ustring &path) { return ctx.copy_file_zq_to_local(path, local); });
    }
    bool store(const std::string &local, const std::string &remote, std::string &error) override
    {
        return withunit(remote, error,
                        [&](const ustring &path) { return ctx.copy_file_local_to_zq(local, path); });
    }
    bool touch(const std::string &p, std::string &error) override
    {
        // A write stream with the overwrite flag on the empty lock file gives it a new time.
        uint32_t stream = (uint32_t)-1, rc = 0;
        if (!ZQR_OpenStream(handle, where(p), 1, 1, std::map<ustring, ustring>(), &stream, &rc) || rc != 0)
            return failed(rc, error);
        ZQR_CloseStream(handle, stream, &rc);
        return rc == 0 || failed(rc, error);
    }
    bool rename(const std::string &from, const std::string &to, std::string &error) override
    {
        uint32_t rc = 0;
        return (ZQR_Rename(handle, where(from), where(to), &rc) && rc == 0) || failed(rc, error);
    }

  private:
    static std::vector<std::string> parts(const std::string &p)
    {
        std::vector<std::string> out;
        size_t at = 0;
        while (at <= p.size()) {
            size_t end = p.find('/', at);
            if (end == std::string::npos) end = p.size();
            if (end > at) out.push_back(p.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }
    static zqrpath where(const std::string &p)
    {
        std::vector<std::string> all = parts(p);
        zqrpath z;
        if (all.empty()) return z;
        z.storageUnit = all[0].c_str();
        std::string rest;
        for (size_t i = 1; i < all.size(); i++)
            rest += (i > 1 ? "/" : "") + all[i];
        z.path = rest.c_str();
        return z;
    }
    static bool failed(uint32_t rc, std::string &error)
    {
        error = ustring::sprintf("%s (%u)", ZQR_GetErrorString(rc), rc).c_str();
        return false;
    }
    // The run names its unit "/su1" or "su1", the catalogue's path "/su1/...": one unit.
    static bool sameunit(const char *a, const char *b)
    {
        while (*a == '/')
            a++;
        while (*b == '/')
            b++;
        return strcmp(a, b) == 0;
    }
    // The context's copies work in the run's storage unit; another unit is refused.
    template <class F> bool withunit(const std::string &p, std::string &error, F copy)
    {
        zqrpath z = where(p);
        if (!sameunit(z.storageUnit.c_str(), ctx.flags->zqr_storageunit.c_str())) {
            error = "not in the run's storage unit";
            return false;
        }
        try {
            if (copy(z.path)) return true;
            error = "copy failed";
        } catch (const std::exception &x) {
            error = x.what();
        }
        return false;
    }

    context &ctx;
    int32_t handle;
};

// Copies the local file from to the new file to; false when it cannot.
bool copy_local_file(const std::string &from, const std::string &to)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    ::unlink(to.c_str());
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    char buf[65536];
    while (ok) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = ::write(out, buf, (size_t)n) == n;
    }
    ::close(in);
    if (out >= 0 && ::close(out) != 0) ok = false;
    if (!ok) ::unlink(to.c_str());
    return ok;
}

} // namespace

std::string context::backup_damage(const savesetinfo &a, const ustring &id)
{
    if (zqconn == nullptr) return std::string();
    ustring rec = rec_path(meta_rec_folder(flags->clientid, flags->app_id, flags->version_number, id), id);
    std::string unit = text(flags->zqr_storageunit);
    while (!unit.empty() && unit[0] == '/')
        unit.erase(0, 1);
    appliancetarget target(*this);
    // The cached copy of the newest backup's metadata file spares fetching
    // it again, where it holds the stored file's bytes: one that differs
    // (the stored file changed since it was written) is not what is checked.
    std::string cached = text(metadata_cache_folder(a)) + "/" + text(id) + ".rec";
    const std::string stored = "/" + unit + (rec.c_str()[0] == '/' ? "" : "/") + text(rec);
    const int64_t ssid = strtoll(id.c_str(), nullptr, 10);
    // The look-up that named the parent checked this same stored file in this
    // run: its answer stands where this check would read that file too.
    const bool checked = !a.prevcheckedrec.empty() && text(a.prevcheckedrec) == stored;
    if (access(cached.c_str(), F_OK) != 0)
        return checked ? std::string() : fbb_backup_damage(target, stored, ssid, std::string());
    if (same_as_stored(ustring(cached.c_str()), rec))
        return checked ? std::string() : fbb_backup_damage(target, stored, ssid, cached);
    // The stored file is not the copy this host wrote at the commit. A
    // change that keeps it a sound database is told from damage to the
    // copy only by their records: the copy whose records agree with
    // themselves no less than the stored file's is the one written.
    std::string fetched = cached + ".stored";
    ::unlink(fetched.c_str());
    bool got = false;
    try {
        got = copy_file_zq_to_local(rec, ustring(fetched.c_str()));
    } catch (const std::exception &x) {
        debugprintf("The stored catalogue '%s' cannot be fetched: %s\n", stored.c_str(), x.what());
        got = false;
    }
    if (!got) {
        ::unlink(fetched.c_str());
        return fbb_backup_damage(target, stored, ssid, std::string());
    }
    std::string damage = fbb_backup_damage(target, stored, ssid, fetched);
    // Read on a copy: the cached file stays as it was for the run that takes it.
    std::string mine = cached + ".read";
    if (damage.empty() && copy_local_file(cached, mine)) {
        std::vector<ustring> ignored;
        if (unsure_metadata_records(ustring(fetched.c_str()), ignored) >=
            unsure_metadata_records(ustring(mine.c_str()), ignored))
            damage = "its metadata file '" + stored + "' is not the one this host wrote";
    }
    for (const std::string &f : {fetched, mine})
        for (const char *suffix : {"", "-journal", "-wal", "-shm"})
            ::unlink((f + suffix).c_str());
    return damage;
}

bool context::data_target_backups_of(const savesetinfo &a, std::vector<uint64_t> &ids, std::string &why)
{
    ids.clear();
    if (zqconn == nullptr) {
        why = "no data target connection";
        return false;
    }
    appliancetarget target(*this);
    return fbb_target_backups_of(target, orderrecord.attributes, text(a.assetname), "FBB", ids, why);
}

bool bmrwriter::readmetadata(ustring &out) const
{
    if (file.empty()) return false;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string t;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        t.append(buf, (size_t)n);
    close(fd);
    if (n < 0) return false; // a folder, or a read error part way
    out = ustring(t.data(), (int)t.size());
    return true;
}

ustring context::bmr_metadata(const std::vector<bmrwriter> &writers, const ustring &type)
{
    const bmrwriter *volumes = nullptr, *hostinfo = nullptr;
    bool activedirectory = false;
    for (const bmrwriter &w : writers) {
        if (w.name == ustring("CriticalVolumesMapping")) volumes = &w;
        if (w.name == ustring("HostInfo")) hostinfo = &w;
        if (w.name == ustring("NTDS") || strstr(w.name.c_str(), "ADAM") != nullptr) activedirectory = true;
    }
    return bmr_metadata_json(volumes, hostinfo, type, activedirectory);
}

ustring context::bmr_metadata_json(const bmrwriter *volumes, const bmrwriter *hostinfo, const ustring &type,
                                   bool activedirectory)
{
    ustring texts[2];
    const bmrwriter *which[2] = {volumes, hostinfo};
    const char *names[2] = {"CriticalVolumesMapping", "HostInfo"};
    for (int i = 0; i < 2; i++) {
        // A missing writer is as good as an unreadable file: the details
        // cannot be had, and the alert says so.
        if (which[i] != nullptr && which[i]->readmetadata(texts[i])) continue;
        texts[i] = ustring();
        if (output::global() != nullptr)
            output::global()->print(1, "Unable to read writer metadata file to fetch '%s'",
                                    which[i] != nullptr ? which[i]->name.c_str() : names[i]);
        ErrorAlert alert{};
        fbb_set_alert_code("ABF0027", &alert);
        fbb_set_alert_argument("assetName", "DISASTER_RECOVERY:", &alert);
        fbb_set_alert_argument("errString", "Unable to read writer metadata file.", &alert);
        fbb_write_alert_file(&alert, flags != nullptr ? flags->fwdquoralinktmpdir.c_str() : nullptr);
    }
    if (texts[0].empty() || texts[1].empty()) return ustring();
    json_error_t err;
    json_t *vol = json_loads(texts[0].c_str(), 0, &err);
    json_t *host = json_loads(texts[1].c_str(), 0, &err);
    ustring result;
    // Details that do not parse are no details: the text stays empty.
    if (vol != nullptr && host != nullptr) {
        namespace jb = libcpp::JSONBuild;
        json_t *root;
        jb::ClearJSON(root);
        json_t *parts[3] = {member(host, "systemManufacturer"), member(host, "systemModel"),
                            member(vol, "CriticalVolumesMapping")};
        try {
            std::list<jb::BuildNode> nodes{
                jb::Node("subType", text(type)), jb::Node("systemManufacturer", parts[0]),
                jb::Node("systemModel", parts[1]), jb::Node("backupAssetDetails", parts[2])};
            if (activedirectory) {
                jb::BuildNode attrs = jb::Node("fileSystemCopyAttrs");
                attrs.children.push_back(jb::Node("includesActiveDirectoryData", true));
                nodes.push_back(attrs);
            }
            jb::BuildRoot(root, nodes);
            std::string t = libcpp::JSONNode(root, false).ToString(false);
            result = ustring(t.data(), (int)t.size());
        } catch (const std::exception &e) {
            if (output::global() != nullptr)
                output::global()->print(1, "Unable to build the BMR metadata: %s", e.what());
        }
        jb::ReleaseJSON(root);
        for (json_t *p : parts)
            json_decref(p);
    } else if (output::global() != nullptr) {
        output::global()->print(1, "Unable to read writer metadata file to fetch '%s'",
                                vol == nullptr ? names[0] : names[1]);
    }
    json_decref(vol);
    json_decref(host);
    return result;
}

bool context::record_backup_in_catalogue(const ustring &s)
{
    auto at = orderrecord.attributes.find("DFA_SI_CATALOG");
    if (at != orderrecord.attributes.end() && at->second == "None") return false;
    savesetinfo *a = asset(s);
    if (a == nullptr) return false;
    a->publish_progress(jobstatus, STEP_MESSAGE, 5, true, 3, ustring(), ustring());

    orderrecord.assetName = text(a->assetname);
    auto attr = [&](const char *name) {
        auto it = orderrecord.attributes.find(name);
        return it == orderrecord.attributes.end() ? std::string() : it->second;
    };
    std::string device = attr("BXR_DFA_SI_DEVICE_PATH"), tag = attr("BXR_DFA_SI_ZQTAG");
    if (tag.empty()) tag = text(basepath);
    std::vector<std::string> files;
    files.push_back(device + "/" + tag + "/" + text(s));
    files.push_back(device + text(a->metafolder) + "/" + text(s) + ".rec");
    for (const ustring &name : a->containernames)
        files.push_back(device + text(slashjoin(a->datafolder, name)));
    orderrecord.savesetId = strtoull(s.c_str(), nullptr, 10);
    // The row's start is a time like its end, not the save set id.
    orderrecord.startTime = a->starttime != 0 ? a->starttime : (int64_t)starttime;

    bool result = true;
    bool attempt = true;
    if (a->assettype == ustring("BMR") || a->assettype == ustring("SSR")) {
        ustring bmr = a->writers.empty() ? ustring() : bmr_metadata(a->writers, a->assettype);
        if (bmr.empty()) {
            // Without its recovery details a disaster-recovery backup is not
            // recorded as good: the same path as a list without writers.
            a->status = 0;
            attempt = false;
        } else {
            orderrecord.attributes["DR_MDATAFILE_VAR"] = text(bmr);
        }
    }
    if (attempt && a->status != savesetinfo::SUCCESS) attempt = false;
    if (attempt) {
        std::string natural = text(a->naturalid).substr(0, 1023);
        appliancetarget target(*this);
        bool recorded = true;
        std::string why;
        try {
            fbb_record_backup(text(a->assetname), orderrecord, text(basepath), a->backupsize, files,
                              a->level != 0 ? "incr" : "full", "FBB", natural,
                              zqconn != nullptr ? &target : nullptr);
        } catch (const ufailure &x) { // every coded failure of the recording is told and alerted alike
            recorded = false;
            why = x.what();
        }
        if (recorded) {
            if (Nfs_trace & 1)
                debugprintf(
                    "Successfully inserted the backup record in the record database for asset '%s'.\n",
                    a->assetname.c_str());
            a->publish_progress(jobstatus, STEP_MESSAGE, 6, true, 3, ustring(), ustring());
            result = false;
        } else {
            msg_print(0, 53000, MSG_DEST_STDERR,
                      "Unable to insert the backup record in the record database for asset '%s': %s.\n",
                      STX_KIND_TEXT, a->assetname.c_str(), STX_KIND_TEXT, why.c_str());
            fbb_set_alert_code("ABF0008", &a->alert);
            fbb_set_alert_argument("assetName", a->assetname.c_str(), &a->alert);
            fbb_set_alert_argument("cmpName", "SQLITE", &a->alert);
            fbb_set_alert_argument("errString", why.c_str(), &a->alert);
            a->status = 0;
            a->publish_progress(jobstatus, STEP_MESSAGE, 7, true, 3, ustring(), ustring());
        }
    } else {
        a->publish_progress(jobstatus, STEP_MESSAGE, 7, true, 3, ustring(), ustring());
    }
    orderrecord.assetName.clear();
    orderrecord.startTime = 0;
    // The details belong to this asset's row only, not to the next asset's.
    orderrecord.attributes.erase("DR_MDATAFILE_VAR");
    return result;
}
