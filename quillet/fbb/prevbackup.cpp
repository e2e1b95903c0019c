// The previous backup of an asset: its id (the newest complete backup) and
// the asset's level, container generations with the periodic dead-space
// clean-up generation, the copy-forward of earlier containers by appliance
// clones, the record of which backups' catalogues list raw container files,
// and the removal of what a failed backup wrote.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/fileref.h"
#include "quillet/base/output.h"
#include "quillet/base/xslots.h"
#include "quillet/container/qmsf_filedigest.h"
#include "quillet/container/ucontainer.h"
#include "quillet/container/zqrfiles_xml.h"
#include "quillet/direlem/emd_element.h"
#include "quillet/fbb/agenthooks.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/file_index.h"
#include "quillet/run/workelem.h"
#include "zqrmgr/zqr_target_mgr.h"
#include "zqrmgr/zqrapi.h"

#include <algorithm>
#include <map>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{

void say(int channel, const char *fmt, const char *a = "", const char *b = "", const char *c = "")
{
    if (output::global() != nullptr) output::global()->print(channel, fmt, a, b, c);
}

std::string text(const ustring &u)
{
    return std::string(u.c_str(), u.length());
}

} // namespace

bool context::backup_on_target(const ustring &id) const
{
    if (zqconn == nullptr) return true; // nothing to ask: the driver's word stands
    ustring rec = rec_path(meta_rec_folder(flags->clientid, flags->app_id, flags->version_number, id), id);
    uint32_t rc = 0;
    return ZQR_FileAccess(zqconn->handle(), zqrpath{flags->zqr_storageunit, rec}, 0, &rc) && rc == 0;
}

ustring context::newest_complete_backup(const savesetinfo &a, const ustring &given, const ustring &s,
                                       ustring *refused)
{
    // An id that is not one name component is never looked up: the metadata
    // set-up refuses it.
    if (given.empty() || given == ".." || given == "." || given.containschar('/') || given.containschar('\0'))
        return given;
    // A backup is complete once its catalogue row is written, which happens
    // after its containers and its metadata file: a failed or killed run has
    // no row. Without a local catalogue to ask, its metadata file on the
    // data target is the sign.
    std::vector<ustring> candidates;
    auto mode = orderrecord.attributes.find("DFA_SI_CATALOG");
    bool local = mode == orderrecord.attributes.end() || (mode->second != "None" && mode->second != "Remote");
    bool asked = false;
    if (local) {
        auto device = orderrecord.attributes.find("BXR_DFA_SI_DEVICE_PATH");
        std::vector<uint64_t> ids;
        std::string why;
        if (!fbb_local_backups_of(text(a.assetname), device != orderrecord.attributes.end() ? device->second : "",
                             "FBB", ids, why)) {
            say(2, "%s", why.c_str());
        } else if (access(fbb_local_catalog_path().c_str(), F_OK) == 0) {
            asked = true;
            for (uint64_t id : ids) {
                ustring t = ustring::fromulong((unsigned long)id);
                if (t != s) candidates.push_back(t);
            }
        }
    }
    // The backup the catalogue lookup gave may be one the local catalogue
    // does not list: it is tried in its place among them, by its id (the
    // save time), only where the data target's catalogue lists it, since
    // a killed run's metadata file may be whole but no row was written.
    bool take = std::find(candidates.begin(), candidates.end(), given) == candidates.end();
    if (take && asked) {
        std::vector<uint64_t> remote;
        std::string why;
        uint64_t want = strtoull(given.c_str(), nullptr, 10);
        take = data_target_backups_of(a, remote, why) &&
               std::find(remote.begin(), remote.end(), want) != remote.end();
    }
    // A parent the work order names is built on or refused, never swapped
    // for another backup of the same path (another order's).
    if (a.parentnamed) {
        const char *why = nullptr;
        std::string damage;
        if (!take && std::find(candidates.begin(), candidates.end(), given) == candidates.end())
            why = "no catalogue lists it as a complete backup of the asset";
        else if (!backup_on_target(given))
            why = "its metadata file is not on the data target";
        else if (!(damage = backup_damage(a, given)).empty())
            damage = "it is damaged (" + damage + ")";
        if (why == nullptr && damage.empty()) return given;
        if (refused != nullptr) *refused = why != nullptr ? ustring(why) : ustring(damage.c_str());
        return ustring();
    }
    if (take) {
        auto later = [](const ustring &a, const ustring &b) {
            return strtoull(a.c_str(), nullptr, 10) > strtoull(b.c_str(), nullptr, 10);
        };
        candidates.insert(std::upper_bound(candidates.begin(), candidates.end(), given, later), given);
    }
    bool named = false; // the given backup passed over in a warning of its own
    for (const ustring &id : candidates) {
        if (!backup_on_target(id)) {
            say(2, "The metadata file of backup '%s' of '%s' is not on the data target; it is not built on.",
                id.c_str(), a.assetname.c_str());
            // Named once: a later run's read-back in its turn passes it by.
            note_named(a, text(id));
            named = named || id == given;
            continue;
        }
        // A cut metadata file or a cut or missing container would stop every
        // later incremental: the backup before it is built on instead.
        std::string damage = backup_damage(a, id);
        if (!damage.empty()) {
            say(2, "Backup '%s' of '%s' is damaged (%s); it is not built on.", id.c_str(),
                a.assetname.c_str(), damage.c_str());
            note_named(a, text(id));
            named = named || id == given;
            continue;
        }
        if (id != given && !named)
            say(2, "Backup '%s' of '%s' is not its newest complete backup; the incremental builds on '%s'.",
                given.c_str(), a.assetname.c_str(), id.c_str());
        return id;
    }
    say(2, "Backup '%s' of '%s' did not complete, and no earlier complete backup is known.", given.c_str(),
        a.assetname.c_str());
    return ustring();
}

std::string context::container_damage(const ustring &path, int64_t size, bool first, bool walk)
{
    if (zqconn == nullptr) return std::string();
    int32_t handle = zqconn->handle();
    zqrpath where{flags->zqr_storageunit, path};
    auto error = [](uint32_t rc) { return std::string(ZQR_GetErrorString(rc)); };
    uint32_t rc = 0;
    if (!ZQR_FileAccess(handle, where, 0, &rc) || rc != 0) return "is missing (" + error(rc) + ")";
    zqp_stat_t st;
    memset(&st, 0, sizeof st);
    rc = 0;
    if (!ZQR_GetFileStats(handle, where, &st, nullptr, &rc) || rc != 0)
        return "cannot be read (" + error(rc) + ")";
    if (size >= 0 && (int64_t)st.size != size)
        return "holds " + std::to_string((unsigned long long)st.size) + " bytes, not the " +
               std::to_string((long long)size) + " it was written with";
    if (st.size == 0) return std::string();
    // A container whose ranges the appliance serves from a cut or lost one
    // opens and reads at its start, but not at its end.
    uint32_t stream = (uint32_t)-1;
    rc = 0;
    if (!ZQR_OpenStream(handle, where, 0, 0, std::map<ustring, ustring>(), &stream, &rc) || rc != 0)
        return "cannot be opened for reading (" + error(rc) + ")";
    fileref byte;
    byte.create_filemem(1);
    uint64_t got = 0;
    bool end = false;
    rc = 0;
    bool read = ZQR_RawRead(handle, stream, byte, st.size - 1, 1, &got, &end, &rc) && rc == 0 && got == 1;
    uint32_t closed = 0;
    ZQR_CloseStream(handle, stream, &closed);
    if (!read) return "cannot be read at its end (" + error(rc) + ")";
    if (!walk) return std::string();
    // Changed bytes leave it readable to its end; a changed top directory's
    // footer or terminator is found by a walk of its headers.
    const ucontainer::zqrservices *z = ucontainer::get_zqrservices();
    if (z == nullptr || z->open_read == nullptr) return std::string();
    fileref in;
    z->open_read(in, handle, path);
    return text(ucontainer::whole_damage(in, !first));
}

std::vector<uint64_t> context::backups_before(const savesetinfo &a, uint64_t before)
{
    std::vector<uint64_t> older;
    std::string why;
    auto device = orderrecord.attributes.find("BXR_DFA_SI_DEVICE_PATH");
    if (access(fbb_local_catalog_path().c_str(), F_OK) != 0 ||
        !fbb_local_backups_of(text(a.assetname), device != orderrecord.attributes.end() ? device->second : "",
                         "FBB", older, why) ||
        older.empty())
        data_target_backups_of(a, older, why);
    older.erase(std::remove_if(older.begin(), older.end(), [&](uint64_t id) { return id >= before; }),
                older.end());
    std::sort(older.rbegin(), older.rend());
    return older;
}

void context::name_lost_backups(savesetinfo &a, const ustring &path, int64_t start, int64_t length,
                                uint32_t type, uint32_t sum, const ustring &what)
{
    const ucontainer::zqrservices *z = ucontainer::get_zqrservices();
    if (zqconn == nullptr || a.prevbackupid.empty()) return;
    // Rare, and called from the walk's threads: one region at a time.
    static std::mutex one;
    std::lock_guard<std::mutex> hold(one);
    // The previous backup holds the damaged object; a container it took
    // over is a copy of the one of its name in the backup before it, whose
    // bytes the appliance may serve for it: each older one whose region is
    // damaged too is lost with it, up to the first that holds it intact.
    std::vector<ustring> lost = {a.prevbackupid};
    std::string p = text(path), id = text(a.prevbackupid);
    size_t slash = p.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    std::string name = p.substr(folder.size());
    if (z != nullptr && z->open_read != nullptr && z->checksum != nullptr && name.size() > id.size() &&
        name.compare(0, id.size(), id) == 0) {
        for (uint64_t older : backups_before(a, strtoull(id.c_str(), nullptr, 10))) {
            ustring other = ustring::sprintf("%s%llu%s", folder.c_str(), (unsigned long long)older,
                                             name.substr(id.size()).c_str());
            uint32_t rc = 0;
            if (!ZQR_FileAccess(zqconn->handle(), zqrpath{flags->zqr_storageunit, other}, 0, &rc) || rc != 0)
                continue; // removed since: passed by
            // An object written after that backup is not in its container.
            zqp_stat_t st;
            memset(&st, 0, sizeof st);
            zqrpath at{flags->zqr_storageunit, other};
            if (!ZQR_GetFileStats(zqconn->handle(), at, &st, nullptr, &rc) || rc != 0 ||
                st.size < (uint64_t)(start + length))
                break;
            fileref in;
            z->open_read(in, zqconn->handle(), other);
            bool damaged = in.isnull() || in.get()->iserror(0);
            if (!damaged) {
                qmsf_filedigest walk;
                uint32_t got = 0, code = 0;
                damaged = !z->checksum(in, (uint64_t)start, (uint64_t)length, type, &got, &code,
                                       qmsf_filedigest::observe, &walk) ||
                          (sum != 0 && got != sum);
                for (const qmsf_filedigest::fileobject &f : walk.files())
                    damaged = damaged || f.found == qmsf_filedigest::mismatch;
            }
            if (!damaged) break;
            lost.push_back(ustring::fromulong((unsigned long)older));
        }
    }
    for (const ustring &b : lost) {
        if (!a.lostnamed.insert(text(b)).second) continue;
        note_named(a, text(b));
        std::string told = "Backup '" + text(b) + "' of '" + text(a.assetname) +
                           "' can no longer be restored whole: the stored copy of '" + text(what) +
                           "' in its container is damaged.";
        say(2, "%s", told.c_str());
    }
}

void context::check_shared_containers(savesetinfo &a)
{
    a.damagedshared.clear();
    if (zqconn == nullptr || a.level == 0 || a.prevbackupid.empty()) return;
    const ustring &parent = a.prevbackupid;
    uint64_t parentid = strtoull(parent.c_str(), nullptr, 10);
    std::vector<uint64_t> older;
    bool listed = false;
    auto list = [&]() {
        listed = true;
        older = backups_before(a, parentid);
    };
    load_previous_checked(a);
    for (const file_index_container &row : a.prevcontainers) {
        ustring path = ustring::sprintf("%s/%s", row.path.c_str(), row.name.c_str());
        int64_t size = row.size.empty() ? -1 : (int64_t)row.size.toulong(10);
        // A container the previous record vouches for whole is as it was
        // read back or written: its headers need no walk.
        bool vouched = size > 0 && a.previouschecked && a.previouschecked->covers(text(path), 0, size);
        std::string why = container_damage(path, size, row.id.toulong(10) == 1, !vouched);
        if (why.empty()) continue;
        a.damagedshared[path] = ustring(why.c_str());
        // A container an incremental took over is a copy of the one of its
        // name in the backup before it, whose bytes the appliance may serve
        // for it: each older backup whose copy is damaged too is lost with
        // it, up to the first that holds it whole. One removed since (an
        // expired backup's) is passed by.
        std::vector<std::pair<std::string, std::string>> chain; // older backup -> its damaged copy's why
        std::vector<std::string> chainpaths;
        std::string name = text(row.name), id = text(parent);
        if (name.size() > id.size() && name.compare(0, id.size(), id) == 0) {
            if (!listed) list();
            std::string rest = name.substr(id.size());
            for (uint64_t o : older) {
                ustring p =
                    ustring::sprintf("%s/%llu%s", row.path.c_str(), (unsigned long long)o, rest.c_str());
                uint32_t rc = 0;
                if (!ZQR_FileAccess(zqconn->handle(), zqrpath{flags->zqr_storageunit, p}, 0, &rc) || rc != 0)
                    continue;
                // Its size is of its own backup's record, not this one's.
                std::string w = container_damage(p, -1, row.id.toulong(10) == 1);
                if (w.empty()) break;
                chain.emplace_back(std::to_string((unsigned long long)o), w);
                chainpaths.push_back(text(p));
            }
        }
        if (a.lostnamed.insert(id).second) {
            note_named(a, id);
            std::string told = "Backup '" + id + "' of '" + text(a.assetname) + "' is damaged (its container '" +
                               text(path) + "' " + why +
                               "): nothing of that container is shared; its files are read again.";
            say(2, "%s", told.c_str());
        }
        for (size_t i = 0; i < chain.size(); i++) {
            if (!a.lostnamed.insert(chain[i].first).second) continue;
            note_named(a, chain[i].first);
            std::string told = "Backup '" + chain[i].first + "' of '" + text(a.assetname) +
                               "' can no longer be restored whole: its container '" + chainpaths[i] + "' " +
                               chain[i].second + ".";
            say(2, "%s", told.c_str());
        }
    }
    if (!listed) list();
    check_older_backups(a, older);
    // Nothing is taken over whole then: the run's one container holds the
    // copies of what is intact and the files read again.
    if (!a.damagedshared.empty() && flags->chunkersize != 0 && !a.cleanup) {
        a.cleanup = true;
        a.generation = -abs(a.generation);
    }
}

std::string context::stored_data_damage(const ustring &id, const ustring &index)
{
    const ucontainer::zqrservices *z = ucontainer::get_zqrservices();
    if (zqconn == nullptr || z == nullptr || z->open_read == nullptr || z->checksum == nullptr)
        return std::string();
    velmo::shared_ptr<file_index_impl> fi;
    std::map<uint32_t, ustring> paths;
    try {
        fi = file_index_impl::create(index, 1);
        for (const file_index_container &row : fi->list_containers(1))
            paths[(uint32_t)row.id.toulong(10)] = ustring::sprintf("%s/%s", row.path.c_str(), row.name.c_str());
    } catch (const std::exception &x) {
        return std::string("its metadata file cannot be read (") + x.what() + ")";
    }
    std::map<std::string, fileref> readers;
    std::string damage;
    try {
        fi->stored_files([&](const ustring &folder, const ustring &name, const ::location &where) {
            if (!damage.empty() || where.media != ::location::media_zqr || where.abs_offset < 0 ||
                where.coverage_size <= 0)
                return;
            auto known = paths.find(where.containerid);
            if (known == paths.end()) return;
            const std::string p = text(known->second);
            fileref &in = readers[p];
            if (in.isnull()) z->open_read(in, zqconn->handle(), known->second);
            std::string what = text(folder) + (text(folder).empty() || text(folder).back() == '/' ? "" : "/") +
                               text(name);
            if (in.isnull() || in.get()->iserror(0)) {
                damage = "its container '" + p + "' cannot be opened for reading";
                return;
            }
            qmsf_filedigest walk;
            uint32_t got = 0, code = 0;
            bool lane = where.chksum != 0 && where.chksum != ucontainer::badchecksum;
            bool read = z->checksum(in, (uint64_t)where.abs_offset, (uint64_t)where.coverage_size,
                                    where.chktype == 2 ? 2u : 1u, &got, &code,
                                    where.format == ::location::format_qmsf ? qmsf_filedigest::observe : nullptr,
                                    &walk);
            bool mismatch = false;
            for (const qmsf_filedigest::fileobject &f : walk.files())
                mismatch = mismatch || f.found == qmsf_filedigest::mismatch;
            if (!read || (lane && got != where.chksum) || mismatch)
                damage = "the stored copy of '" + what + "' in its container '" + p + "' is damaged";
        });
    } catch (const std::exception &x) {
        damage = std::string("its metadata file cannot be read (") + x.what() + ")";
    }
    (void)id;
    return damage;
}

namespace
{

std::string namednotes(const ustring &cache)
{
    return text(cache) + "/named-damage";
}

} // namespace

void context::note_named(const savesetinfo &a, const std::string &id)
{
    if (FILE *f = fopen(namednotes(metadata_cache_folder(a)).c_str(), "ae")) {
        fprintf(f, "%s\n", id.c_str());
        fclose(f);
    }
}

void context::check_older_backups(savesetinfo &a, const std::vector<uint64_t> &older)
{
    uint32_t runs = flags->verify_runs > 0 ? (uint32_t)flags->verify_runs : 0;
    if (zqconn == nullptr || runs == 0) return;
    const uint32_t round = a.checked.getround();
    // The backups a warning named already, one a line.
    const std::string notes = namednotes(metadata_cache_folder(a));
    std::set<std::string> named;
    {
        FILE *f = fopen(notes.c_str(), "re");
        char line[8192];
        while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
            std::string l(line);
            if (!l.empty() && l.back() == '\n') l.pop_back();
            named.insert(l);
        }
        if (f != nullptr) fclose(f);
    }
    for (uint64_t b : older) {
        const ustring id = ustring::fromulong((unsigned long)b);
        // Its turn comes once in runs consecutive runs.
        if (a.lostnamed.count(text(id)) != 0 || named.count(text(id)) != 0 ||
            !ucontainer::base::verifydue(id, runs, round))
            continue;
        std::string why = backup_damage(a, id);
        if (why.empty()) {
            ustring rec = rec_path(meta_rec_folder(flags->clientid, flags->app_id, flags->version_number, id), id);
            ustring local = ustring::sprintf("%s/%s.rec.readback", metadata_cache_folder(a).c_str(), id.c_str());
            ::unlink(local.c_str());
            bool got = false;
            try {
                got = copy_file_zq_to_local(rec, local);
            } catch (const std::exception &x) {
                debug::print("%s: the metadata file of '%s' cannot be fetched: %s", KP_FUNC, id.c_str(), x.what());
            }
            why = got ? stored_data_damage(id, local) : std::string("its metadata file cannot be read");
            ::unlink(local.c_str());
            ::unlink((text(local) + "-journal").c_str());
        }
        debug::print("%s: backup '%s' read back in its turn: %s", KP_FUNC, id.c_str(),
                     why.empty() ? "whole" : why.c_str());
        if (why.empty()) continue;
        a.lostnamed.insert(text(id));
        std::string told = "Backup '" + text(id) + "' of '" + text(a.assetname) +
                           "' can no longer be restored whole: " + why + ".";
        say(2, "%s", told.c_str());
        note_named(a, text(id));
    }
}

void context::discard_failed_backups()
{
    for (auto &e : assets) {
        const ustring &s = e.first;
        savesetinfo &a = *e.second;
        if (a.status == savesetinfo::SUCCESS || a.discarded) continue;
        if (a.metafilepath.empty() && a.containernames.empty()) continue;
        a.discarded = true;
        // Its container is closed first, while the connection is there: no
        // stream of it stays open on a file that goes.
        if (a.firstcontainer) finalizeucontainer(a.firstcontainer, false);
        // Only files named by this run's own save set id are ever removed.
        std::vector<ustring> files;
        for (const ustring &name : a.containernames)
            if (name.length() > s.length() && name.find(s, 0) == 0 &&
                (name.c_str()[s.length()] == '.' || name.c_str()[s.length()] == '_') &&
                !name.containschar('/'))
                files.push_back(slashjoin(a.datafolder, name));
        if (!a.metafilepath.empty()) {
            files.push_back(a.metafilepath);
            // Its checked record vouches for the containers that go with it.
            std::string checked =
                checkedrecord::pathbeside(std::string(a.metafilepath.c_str(), a.metafilepath.length()));
            files.push_back(ustring(checked.c_str()));
        }
        ustring failed;
        if (zqconn != nullptr) {
            for (const ustring &f : files) {
                uint32_t rc = 0;
                zqrpath where{flags->zqr_storageunit, f};
                if (!ZQR_FileAccess(zqconn->handle(), where, 0, &rc) || rc != 0) continue; // never written
                rc = 0;
                if (!ZQR_UnlinkFile(zqconn->handle(), where, &rc) || rc != 0) {
                    say(1, "Unable to remove '%s' of the failed backup '%s': %s.", f.c_str(), s.c_str(),
                        ZQR_GetErrorString(rc));
                    failed = f;
                }
            }
        } else if (!files.empty()) {
            failed = files[0];
            say(1, "Unable to remove the files of the failed backup '%s': no data target connection.",
                s.c_str());
        }
        ustring local = ustring::sprintf("%s/%s.rec", metadata_cache_folder(a).c_str(), s.c_str());
        for (const char *suffix : {"", "-journal"}) {
            ustring l = local;
            l += suffix;
            if (::unlink(l.c_str()) != 0 && errno != ENOENT)
                say(2, "Unable to remove the local metadata file '%s': %s.", l.c_str(), strerror(errno));
        }
        if (failed.empty())
            say(3, "The files of the failed backup '%s' of '%s' are removed from the data target.", s.c_str(),
                a.assetname.c_str());
    }
}

bool context::clear_killed_runs(const savesetinfo &a, const ustring &s)
{
    ustring cache = metadata_cache_folder(a);
    auto mode = orderrecord.attributes.find("DFA_SI_CATALOG");
    // The catalogue the setting writes the rows to tells which backups
    // completed: the local one, or with "Remote" the data target's; with
    // "None" none does.
    bool local = mode == orderrecord.attributes.end() || mode->second == "Local";
    bool remote = !local && mode->second == "Remote";
    bool remoteRead = false, remoteAsked = false;
    std::set<std::string> remoteRows;
    KilledRunsRoad road;
    road.catalogued = [&](std::set<std::string> &catalogued) {
        auto device = orderrecord.attributes.find("BXR_DFA_SI_DEVICE_PATH");
        std::vector<uint64_t> rows;
        std::string why;
        if (remote ? !data_target_backups_of(a, rows, why)
                   : access(fbb_local_catalog_path().c_str(), F_OK) != 0 ||
                         !fbb_local_backups_of(text(a.assetname),
                                          device != orderrecord.attributes.end() ? device->second : "", "FBB",
                                          rows, why))
            return false;
        for (uint64_t id : rows)
            catalogued.insert(std::to_string((unsigned long long)id));
        return true;
    };
    // A backup recorded in the data target's catalogue alone (the setting
    // "Remote" once) is kept too; where that catalogue cannot be read, so is
    // one whose metadata file is there.
    road.kept = [&](const std::string &id, bool noted) {
        if (!noted) return backup_on_target(ustring(id.c_str()));
        if (remote) return false;
        if (!remoteAsked) {
            remoteAsked = true;
            std::vector<uint64_t> ids;
            std::string ignored;
            remoteRead = data_target_backups_of(a, ids, ignored);
            for (uint64_t id : ids)
                remoteRows.insert(std::to_string((unsigned long long)id));
        }
        return remoteRead ? remoteRows.count(id) != 0 : backup_on_target(ustring(id.c_str()));
    };
    road.remove = [&](const std::string &id, uint64_t &freed) {
        int32_t handle = zqconn->handle();
        ustring uid(id.c_str());
        bool kept = false;
        for (const ustring &folder :
             {previous_data_folder(flags->clientid, flags->app_id, flags->version_number, uid),
              meta_rec_folder(flags->clientid, flags->app_id, flags->version_number, uid)}) {
            stringlist names;
            uint32_t rc = 0;
            // Files whose names start with the id, each as "<path>,<mtime>,.file".
            if (!ZQR_EnumerateDir(handle, zqrpath{flags->zqr_storageunit, folder}, uid, names, 0x12, &rc))
                continue;
            for (uint32_t i = 0; i < names.size(); i++) {
                std::string name = text(names[i]);
                size_t cut = name.rfind(',');
                cut = cut == std::string::npos || cut == 0 ? std::string::npos : name.rfind(',', cut - 1);
                if (cut == std::string::npos) continue;
                name = name.substr(0, cut);
                name = name.substr(name.rfind('/') + 1);
                if (name.size() <= id.size() || name.compare(0, id.size(), id) != 0 ||
                    (name[id.size()] != '.' && name[id.size()] != '_') || name.find('/') != std::string::npos)
                    continue;
                zqrpath where{flags->zqr_storageunit, slashjoin(folder, ustring(name.c_str()))};
                zqp_stat_t st;
                memset(&st, 0, sizeof st);
                rc = 0;
                uint64_t size = ZQR_GetFileStats(handle, where, &st, nullptr, &rc) && rc == 0 ? st.size : 0;
                rc = 0;
                if (ZQR_UnlinkFile(handle, where, &rc) && rc == 0) {
                    freed += size;
                } else {
                    kept = true;
                    say(2, "Unable to remove '%s' of the killed backup '%s': %s.", where.path.c_str(), id.c_str(),
                        ZQR_GetErrorString(rc));
                }
            }
        }
        // Its stub, the reservation of its id, last: a run that reserves
        // ids passes over those this host has cached or noted.
        if (!kept) {
            zqrpath stub{flags->zqr_storageunit, ustring::sprintf("/%s/%s", flags->clientid.c_str(), id.c_str())};
            uint32_t rc = 0;
            if (ZQR_FileAccess(handle, stub, 0, &rc) && rc == 0 &&
                (!ZQR_UnlinkFile(handle, stub, &rc) || rc != 0)) {
                kept = true;
                say(2, "Unable to remove '%s' of the killed backup '%s': %s.", stub.path.c_str(), id.c_str(),
                    ZQR_GetErrorString(rc));
            }
        }
        return !kept;
    };
    road.say = [&](int level, const std::string &line) { say(level, "%s", line.c_str()); };
    return fbb_clear_killed_runs(text(cache), text(a.assetname), text(s), (local || remote) && zqconn != nullptr,
                               road);
}

bool context::uses_multiple_containers(const ustring &s) const
{
    if (flags->chunkersize == 0) return false;
    savesetinfo *a = asset(s);
    return a != nullptr && !a->cleanup;
}

ustring context::init_prvs_backup_meta(const ustring &p, const ustring &s)
{
    debug::print("%s for '%s'", KP_FUNC, p.c_str());
    ustring r;
    if (flags->backup_level == 0) return r;
    savesetinfo *a = asset(s);
    if (a == nullptr) {
        if (p == "/") return r;
        say(2,
            "Asset '%s' not found in the original target list. Failed to get previous backup metadata. "
            "Asserting",
            p.c_str());
        say(3, "Last successful backup for '%s' not found. Setting level to full.", p.c_str());
        return r;
    }
    ustring refused;
    r = newest_complete_backup(*a, a->prevbackupid, s, &refused);
    if (!refused.empty()) {
        // The caller fails the asset: a full in its place is not what the order asked.
        a->parentrefused = ustring::sprintf("The incremental of '%s' cannot build on the backup '%s' its work "
                                            "order names: %s; nothing of it is backed up",
                                            p.c_str(), a->prevbackupid.c_str(), refused.c_str());
        return r;
    }
    a->prevbackupid = r;
    a->level = flags->backup_level;
    say(3, "Last successful backup for the asset '%s' : '%s'", p.c_str(),
        r.empty() ? "Not Available" : r.c_str());
    if (r.empty()) {
        say(3, "Last successful backup for '%s' not found. Setting level to full.", p.c_str());
        a->level = 0;
        a->generation = 0;
        return r;
    }
    int32_t g = abs(a->generation) + 1;
    // A threshold of 0 (or less) never asks for a clean-up generation.
    int32_t threshold = flags->threshold_generation;
    if (flags->chunkersize == 0) {
        a->generation = -g;
    } else if (threshold > 0 && g % threshold == 0) {
        a->cleanup = true;
        a->generation = -g;
    } else {
        a->generation = g;
    }
    return r;
}

bool context::fast_copy_previous_bkp(workelem *w)
{
    debug::print("%s", KP_FUNC);
    const ustring &s = w->assetname;
    savesetinfo *a = asset(s);
    if (a == nullptr || a->level == 0) return true;
    if (!a->fileindex) return true;
    std::vector<file_index_container> rows = a->fileindex->list_containers(1);
    if (rows.size() < 2) return true;
    int32_t handle = zqconn != nullptr ? zqconn->handle() : 0;
    const bool vouchcopies = a->previouschecked && a->damagedshared.empty() && a->lostnamed.empty() &&
                             !(w->container && w->container->founddamage());
    for (size_t k = 0; k + 1 < rows.size(); k++) {
        const file_index_container &row = rows[k];
        ustring name = a->prevbackupid.empty() ? row.name : row.name.replace(a->prevbackupid, s);
        uint32_t rc = 0;
        zqrpath from{flags->zqr_storageunit, ustring::sprintf("%s/%s", row.path.c_str(), row.name.c_str())};
        zqrpath to{flags->zqr_storageunit, ustring::sprintf("%s/%s", a->datafolder.c_str(), name.c_str())};
        // A container this run filled and rolled over from is one of its
        // own already: there is nothing to copy, and a clone onto itself fails.
        if (from.path == to.path) continue;
        if (!ZQR_Clone2(handle, from, to, 0x400, &rc)) {
            if (output::global() != nullptr)
                output::global()->print(
                    1, "Error occurred during fast copy of previous containers. Error code: %d.", (int)rc);
            set_asset_backup_status(a->assetname, s, 0);
            set_asset_error(*a, "Error occurred during fast copy of previous containers.");
            return false;
        }
        // What this run found intact in the container (read back or vouched
        // for) is intact in its copy: the next run's rotation turns over it.
        // So is what the previous record vouched for in it, unless this run
        // found damage anywhere: else the next run would walk the whole copy.
        {
            mtexscope hold(mutexes[1]);
            const std::string f(from.path.c_str(), from.path.length()), t(to.path.c_str(), to.path.length());
            a->checked.copyranges(f, t);
            if (vouchcopies) a->checked.copyranges(*a->previouschecked, f, t);
        }
        a->containernames.insert(a->containernames.begin() + (long)std::min(k, a->containernames.size()),
                                 name);
        if (!a->fileindex->update_container(row.id, name, a->datafolder, (int64_t)row.size.toulong(10))) {
            say(1, "Error occurred during SQLite update with the container information.");
            set_asset_backup_status(a->assetname, s, 0);
            set_asset_error(*a, "Unable to initialize the metadata.");
            return false;
        }
    }
    return true;
}

void context::load_zqr_files(uint64_t n, const fileref &f)
{
    if (rawformat.count(n) != 0) return;
    zqrfiles_xmlp x(new zqrfiles_xml());
    if (f.get() != nullptr && x->loadXmlBackupFileList(f)) {
        check_for_raw_format(n, *x);
        return;
    }
    debug::print("%s: failed to load zqr_files.xml for backup %s", KP_FUNC,
                 ustring::fromulong((unsigned long)n).c_str());
}

void context::check_for_raw_format(uint64_t n, zqrfiles_xml &x)
{
    if (rawformat.count(n) != 0) return;
    bool raw = false, qmsf = false;
    emd_elementp e;
    for (bool more = x.getFirstEmdElement(e); more && e.get() != nullptr; more = x.getNextEmdElement(e)) {
        if (e->streamType == 2) raw = true;
        if (e->streamType == 3) qmsf = true;
        if (raw && qmsf) {
            say(2, "Backup has mix of raw and QMSF format files. This may affect calculation of container "
                   "offsets.");
            break;
        }
    }
    if ((debugslot(1) & 8) && raw)
        debug::print("%s: found raw files, allowing lookups in zqr_files.xml to fail", KP_FUNC);
    rawformat[n] = raw;
}

bool context::has_raw_files(uint64_t n, bool *known) const
{
    auto it = rawformat.find(n);
    if (known != nullptr) *known = it != rawformat.end();
    return it != rawformat.end() && it->second;
}
