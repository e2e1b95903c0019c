// The command object's path lookup inside a backup (the catalogue walk, the
// dedup server's path lookup, the file read) and the system-info files of a
// backup.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/messagenumbers.h"
#include "quillet/base/output.h"
#include "quillet/base/xml_message.h"
#include "quillet/base/xslots.h"
#include "quillet/direlem/hfs_info.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/protocol/acntmngr.h"
#include "quillet/protocol/message.h"
#include "quillet/protocol/msgpack.h"
#include "quillet/restore/path2direlemp_table.h"
#include "quillet/restore/readcontext.h"
#include "quillet/restore/sysinfo_read.h"
#include "quillet/restore/udirelem_meta.h"
#include "quillet/restore/utar_commands.h"

#include <exception>
#include <mutex>

namespace
{

// Serialises every get_file of the process.
std::mutex getfilelock;

bool tracewalk()
{
    return (debugslot(2) & 0x20) != 0;
}

ustring pathtext(const upath &p)
{
    return p.image('/');
}

// An iterator over the same directory from its first child: copies of a
// catalogue iterator share its cursor, so a second search starts afresh.
direlem_iter rewound(const direlem_iter &it)
{
    direlem_iter again(it);
    if (again.catalog) {
        again.cursor.reset();
        again.next();
    }
    return again;
}

} // namespace

sysinfo_read::sysinfo_read(readcontext *c, bool nolookup) : ctx(c), warn(false), read(false), lookupoff(false)
{
    if (ctx == nullptr) return;
    warn = ctx->zqrwarn;
    read = ctx->sysfileread;
    lookupoff = ctx->nolookup;
    ctx->zqrwarn = false;
    ctx->sysfileread = true;
    if (nolookup) ctx->nolookup = true;
}

sysinfo_read::~sysinfo_read()
{
    if (ctx == nullptr) return;
    ctx->zqrwarn = warn;
    ctx->sysfileread = read;
    ctx->nolookup = lookupoff;
}

bool utar_commands::findchild(direlem_iter &it, const ustring &name, bool nocase)
{
    for (; !it.atend(); it.next()) {
        const DIRELEMp &c = it.current();
        if (!c) continue;
        if (nocase || c->iskind34() ? c->getname().equalnocase(name) : c->getname() == name) return true;
    }
    return false;
}

direlem_iter utar_commands::walk(const direlem_iter &start, const upath &searchpath, upath &found,
                                 ustring &error, utar_flags_info *options, bool nocase)
{
    if (tracewalk() && start.parent)
        debug::print("parentde (%s) Loc: %s", start.parent->getname().c_str(),
                     start.parentloc ? start.parentloc->image().c_str() : "");
    upath path = get_corrected_path(searchpath, false);
    const ustring whole = pathtext(searchpath);
    found = upath();
    direlem_iter it(start);
    if (path.isabsolute()) {
        found.setabsolute(true);
        if (!findchild(it, ustring("/"), nocase)) return direlem_iter();
        if (tracewalk())
            debug::print("founditer (%s), loc:%s", it->getname().c_str(), it->location().image().c_str());
        path = path.makerelative();
        // "/" alone is the backup's root element itself.
        if (path.numelems() == 0) return it;
        it = direlem_iter(*it, it);
    }
    const int n = path.numelems();
    if (n == 0) return it;
    auto notfound = [&](int i) {
        if (error.empty())
            error = ustring::sprintf("Element '%s' at position %d in search path '%s' not found",
                                     path.elem(i).c_str(), i, whole.c_str());
        return direlem_iter();
    };
    for (int i = 0; i < n; i++) {
        ustring name = path.elem(i);
        if (name.empty()) {
            error = ustring::sprintf("Internal error: unable to parse search path '%s'", whole.c_str());
            return direlem_iter();
        }
        if (options != nullptr && options->xmlunentitifyvqdpaths) {
            ustring plain = xml_message::unentitify(name);
            if (!(plain == name)) {
                debug::print("utar_commands::get_direlem unentitified name '%s' to '%s'", name.c_str(),
                             plain.c_str());
                name = plain;
            }
        }
        if (tracewalk())
            debug::print("searchiter(%s) Loc: %s", name.c_str(),
                         it.parentloc ? it.parentloc->image().c_str() : "");
        direlem_iter cand(rewound(it));
        bool direct = findchild(cand, name, nocase);
        if (!direct) {
            if (i > 0 || n < 2) return notfound(i);
            // A first level may be stored as one name holding "/".
            bool joined = false;
            ustring text = name;
            for (int j = 1; j < n && j <= 2 && !joined; j++) {
                text = ustring::sprintf("%s/%s", text.c_str(), path.elem(j).c_str());
                cand = rewound(it);
                if (findchild(cand, text, nocase)) {
                    joined = true;
                    i = j;
                }
            }
            if (!joined) return notfound(0);
        } else {
            int type = upath_base::type_entry;
            uint8_t t23 = 0;
            uint64_t a = 0, b = 0;
            bool typed = cand->get23(t23, a, b);
            if (typed && t23 == 7)
                type = upath_base::type_uncserver;
            else if (found.numelems() == 1 && found.elemindex(upath_base::type_uncserver) == 0)
                type = upath_base::type_uncshare;
            else if (typed && t23 == 8)
                type = upath_base::type_volume;
            else if (typed && t23 == 9)
                type = upath_base::type_globalroot;
            found.push_back(cand->getname(), type);
        }
        if (tracewalk())
            debug::print("founditer (%s), loc:%s", cand->getname().c_str(), cand->location().image().c_str());
        if (i == n - 1) return cand;
        if (ndmp_listing_active && n == 4 && i == 2) {
            upath key = path.slice(0, 2, true);
            debug::print("utar_commands::get_direlem-iter: Adding cache entry for path:'%s'",
                         pathtext(key).c_str());
            path2direlemp_table::add_table_entry(key, DIRELEMp(new DIRELEM(*cand)));
        }
        if (!cand->isdir()) {
            error = ustring::sprintf("Element '%s' at position %d in search path '%s' is not a directory",
                                     path.elem(i).c_str(), i, whole.c_str());
            return direlem_iter();
        }
        it = direlem_iter(*cand, cand);
    }
    return notfound(n - 1);
}

bool utar_commands::get_direlem(const ::location &loc, const upath &path, DIRELEM &element, ustring &error,
                                const upath &base, bool nocase)
{
    if (path.isempty()) {
        error = "Empty search path";
        return false;
    }
    const bool server = loc.media <= ::location::media_peld;
    const hashcode dirhash = loc.metadataid.tohash();
    if (server && (debugslot(10) & 0x10000))
        return lookup_peld_path(path, element, error, base, ref, dirhash);
    element.setmetadataid(static_cast<const baselocation &>(loc));
    element.set_isdir(true);
    if (server) {
        const hashcode &own = element.gethash();
        bool ownempty = own.isnull() || own == hashcode::emptyhash();
        if (dirhash == hashcode::emptyhash() || (dirhash.isnull() && ownempty)) {
            error = ustring::sprintf("Invalid or empty directory hash: %s", dirhash.shorthex().c_str());
            return false;
        }
        if (!dirhash.isnull() && !own.isnull() && dirhash != own)
            debug::print("%s mismatching metadata hashes: metaloc=%s, de.file_hash=%s", KP_FUNC,
                         dirhash.shorthex().c_str(), own.shorthex().c_str());
    }
    const bool casemode = flags->case_sensitive ? nocase : true;
    try {
        direlem_iter start(element, ref.hfs, false);
        upath found;
        direlem_iter at = walk(start, path, found, error, flags, casemode);
        if (at.atend() || !at.current()) return false;
        element = *at.current();
        if (!base.isempty())
            element.setpath(base / found);
        else if (!(debugslot(10) & 0x100000))
            element.setpath(found);
        return true;
    } catch (const std::exception &x) {
        error = ustring::sprintf("Exception looking up '%s': %s", pathtext(path).c_str(), x.what());
        return false;
    }
}

bool utar_commands::lookup_path_reply(const message &reply, DIRELEM &element, const upath &base,
                                      ustring &error)
{
    fileref data = reply.data();
    if (reply.error() != MSG_ERR_NONE || data.isnull() || data.size64() == 0) {
        ustring name = reply.errorname();
        if (name.empty()) name = ustring::sprintf("error %d", (int)reply.error());
        debug::print("utar_commands::lookup_peld_path error on LOOKUP_PATH (%s)", name.c_str());
        error = name;
        return false;
    }
    fileref record;
    message copy = reply;
    msgpack_base::packbase r(copy);
    msgpack_c::lookup_path_reply(r, msgpack_base::UNPACK, record);
    uint64_t pos = 0;
    if (record.isnull() || !element.initialize(record, pos, base, false)) {
        error = "DIRELEM::populate failed";
        return false;
    }
    return true;
}

bool utar_commands::lookup_peld_path(const upath &path, DIRELEM &element, ustring &error, const upath &base,
                                     const accountref &r, const hashcode &dirhash)
{
    upath rooted(path);
    rooted.setabsolute(true);
    upath absolute = get_corrected_path(rooted, true);
    if (r.server == nullptr) {
        error = msgerr_name(MSG_ERR_MISC);
        debug::print("%s error on LOOKUP_PATH (%s)", KP_FUNC, error.c_str());
        return false;
    }
    message request = message::newbody(MSGNO_LOOKUP_PATH);
    msgpack_base::packbase p(request);
    ustring text = pathtext(absolute);
    hashcode h = dirhash;
    msgpack_c::lookup_path(p, msgpack_base::PACK, text, h);
    message reply = r.server->exchange(request, 0);
    return lookup_path_reply(reply, element, base, error);
}

bool utar_commands::get_file(const backupmeta &b, fileref &file, const upath &path)
{
    std::lock_guard<std::mutex> hold(getfilelock);
    debug::print("%s: %s %s", KP_FUNC, b.image().c_str(), pathtext(path).c_str());
    DIRELEMp root = b.todirelem();
    DIRELEM found(*root);
    ustring error;
    if (!get_direlem(b.location(), path, found, error, upath(), false)) {
        debug::print("%s failed to get '%s': %s", KP_FUNC, pathtext(path).c_str(), error.c_str());
        return false;
    }
    // The element found is read back whole; a caller is never told of data it did not get.
    fileref data;
    if (found.isdir() || ref.hfs == nullptr || ref.hfs->data == nullptr ||
        !ref.hfs->data->read(found, data)) {
        debug::print("%s failed to read the data of '%s'", KP_FUNC, pathtext(path).c_str());
        return false;
    }
    file = data;
    return true;
}

ustring utar_commands::get_sysinfo_path(const char *caller, const backupmeta &b, bool force, ustring &prefix)
{
    ustring result(".system_info");
    if (prefix.empty()) prefix = flags->ndmp_prefix;
    const int32_t variant = b.pluginid().variant();
    const bool applies = (variant == 3 || variant == 49) && (force || b.kind == backupmeta::kind_catalogue);
    if (applies && prefix.empty()) {
        if (get_ndmp_prefix_for_catalog_backup("utar_commands::get_sysinfo_path", b))
            prefix = flags->ndmp_prefix;
        else
            debug::print("%s: Expected to pre-pend ndmp_prefix flag value to "
                         "'.system_info', but flag is empty.",
                         KP_FUNC);
    }
    if (applies && !prefix.empty())
        result =
            ustring::sprintf(prefix.last() == '/' ? "%s.system_info" : "%s/.system_info", prefix.c_str());
    debug::print("%s: Called from '%s'.  Returning '%s'", KP_FUNC, caller, result.c_str());
    return result;
}

bool utar_commands::get_ndmp_prefix_for_catalog_backup(const char *caller, const backupmeta &b)
{
    bool found = false;
    if (b.kind == backupmeta::kind_catalogue && b.pluginid().variant() == 3) {
        sysinfo_read reading(ref.ctx, true);
        try {
            direlem_iter it(b, ref.hfs);
            if (it.atend() || !it.current()) {
                debug::print("%s() - empty backup??", KP_FUNC);
            } else {
                flags->ndmp_prefix = it.current()->getname();
                found = true;
            }
        } catch (const std::exception &x) {
            if (output::global() != nullptr)
                output::global()->print(1, "exception thrown trying to iterate backup - %s", x.what());
        }
    }
    debug::print("%s: Called from '%s'.  Returning '%s'", KP_FUNC, caller, found ? "TRUE" : "FALSE");
    return found;
}

bool utar_commands::get_zqrfiles_xml(const backupmeta &b, const ustring &name, fileref &file)
{
    ustring prefix;
    ustring dir = get_sysinfo_path("utar_commands::get_zqrfiles_xml", b, false, prefix);
    const upath path(ustring::sprintf("%s/%s", dir.c_str(), name.c_str()), upath::unixkind);
    sysinfo_read reading(ref.ctx);
    return get_file(b, file, path);
}
