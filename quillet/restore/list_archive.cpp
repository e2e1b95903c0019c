// The archive listing and its output sinks: backups selected with the
// backup-selection options, each requested path walked depth first through
// a sink that selects the entries (patterns, entry limit, internal entries,
// recursion) and renders them as text, search-format or view records, or an
// XML "browse" tree printed at the end of each request.
#include "quillet/restore/list_archive.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/associd.h"
#include "quillet/base/debug.h"
#include "quillet/base/encodings.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/xslots.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/backstate.h"
#include "quillet/restore/readcontext.h"
#include "quillet/restore/utar_commands.h"

#include <exception>
#include <optional>
#include <string>

MEMMAN_POOLED(list_archive)
MEMMAN_POOLED(list_archive::outputsink)

namespace
{

// The path list of the listing, held by the run's context; null without one.
backstate *pathlist(utar_commands *c)
{
    readcontext *ctx = c->account().ctx;
    return ctx != nullptr ? ctx->runstate : nullptr;
}

// Every entity from an ampersand to the next semicolon decoded; an
// ampersand without a semicolon after it stays.
ustring fromentities(const ustring &text)
{
    const std::string s = text.tostdstring();
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t semi = s[i] == '&' ? s.find(';', i) : std::string::npos;
        if (semi == std::string::npos) {
            out += s[i++];
            continue;
        }
        out += xml_message::convert_fromentity(ustring(s.substr(i, semi - i + 1).c_str())).tostdstring();
        i = semi + 1;
    }
    return ustring(out.c_str());
}

} // namespace

// ---- the sinks ----

list_archive::outputsink::outputsink(utar_commands *c, const upath &base, bool inherit)
    : commands(c), entrypath(), excluded(inherit ? 1 : 0), descend(0), singlefile(0), basepath(base),
      inheritexcluded(inherit ? 1 : 0)
{
}

list_archive::outputsink::~outputsink() = default;

bool list_archive::outputsink::overlimit() const
{
    const int32_t limit = commands->options()->max_entries;
    return limit > 0 && (uint32_t)limit < commands->listed();
}

void list_archive::outputsink::makeentrypath(DIRELEM &entry)
{
    if (singlefile) {
        entrypath = basepath;
    } else {
        upath p(basepath);
        dirrecref r33 = entry.dirrecs()->find(33);
        if (!r33.isnull()) {
            ustring text;
            fileref data = r33->getdata();
            if (!data.isnull()) data.getdata(text);
            entry.setname(text);
            p.push_back_path(upath(text, upath::unixkind));
        } else if (commands->plugin().variant() == 49) {
            ustring name = ustring::unescapepath(entry.getname());
            entry.setname(name);
            p.push_back_path(upath(name, upath::unixkind));
        } else {
            uint8_t t23 = 0;
            uint64_t a = 0, b = 0;
            int type = upath_base::type_entry;
            if (entry.get23(t23, a, b) && t23 == 7)
                type = upath_base::type_uncserver;
            else if (basepath.numelems() == 1 && basepath.elemindex(upath_base::type_uncserver) == 0)
                type = upath_base::type_uncshare;
            p.push_back(entry.getname(), type);
        }
        entrypath = p;
    }
    entrypath.settrailingsep(entry.isdir());
}

bool list_archive::outputsink::process(direlem_iter &it)
{
    DIRELEMp entry = it.current();
    if (!entry) return true;
    return process(*entry, 0);
}

bool list_archive::outputsink::process(DIRELEM &entry, int position)
{
    utar_flags_info *flags = commands->options();
    const int32_t limit = flags->max_entries;
    if (overlimit()) {
        descend = 0;
        return true;
    }
    if (entry.isinternal() && !flags->internal) {
        excluded = 1;
        descend = 0;
        return true;
    }
    makeentrypath(entry);
    entry.setpath(entrypath);
    descend = entry.isdir() && !entry.islink() && !flags->no_recursion ? 1 : 0;
    backstate *paths = pathlist(commands);
    const bool byexclude = paths != nullptr && paths->excludes.ismember(entrypath) != 0;
    const bool byinclude = paths != nullptr && paths->includes.ismember(entrypath) != 0;
    const bool noincludes = paths == nullptr || paths->includes.isempty();
    excluded = (inheritexcluded || byexclude) && !byinclude ? 1 : 0;
    if (excluded) {
        if (!descend || noincludes) {
            descend = 0;
            return true;
        }
    } else {
        commands->setlisted(commands->listed() + 1);
        if (limit > 0 && (uint32_t)limit < commands->listed()) {
            descend = 0;
            return true;
        }
    }
    print(entry, position);
    if (!entry.isdir()) commands->setbytes(commands->totalbytes() + entry.file_size());
    return true;
}

void list_archive::outputsink::print(DIRELEM &, int) {}

void list_archive::outputsink::finish() {}

list_archive::stdoutputsink::stdoutputsink(utar_commands *c, const upath &path)
    : outputsink(c, path, false), toplevel(1)
{
}

list_archive::stdoutputsink::stdoutputsink(utar_commands *c, const upath &base, bool inherit)
    : outputsink(c, base, inherit), toplevel(0)
{
}

list_archive::stdoutputsink::~stdoutputsink()
{
    if (!toplevel && commands->options()->search_format && output::global() != nullptr)
        output::global()->printnonl(4, "record:EOD\n\n");
}

void list_archive::stdoutputsink::print(DIRELEM &entry, int)
{
    if (excluded || overlimit()) return;
    utar_flags_info *flags = commands->options();
    if (flags->format.equalnocase(ustring("view"))) {
        if (!entry.isdir())
            utar_say(4, "<file acnt=\"%s\" labelnum=\"%d\" fullname=\"%s\" />", flags->account.c_str(),
                     flags->sequencenumber, entrypath.image('/').c_str());
        return;
    }
    const bool verbose = flags->verbose != 0;
    const bool search = flags->web_format;
    const bool inodecolumn = flags->inode || (debugslot(19) & 2) != 0;
    ustring text;
    if (!verbose && !search) {
        text = entrypath.image('/');
    } else {
        DIRELEM::idnames users = utar_commands::idnames_of(*commands->usermap());
        DIRELEM::idnames groups = utar_commands::idnames_of(*commands->groupmap());
        DIRELEM::listingcolumns cols;
        cols.path = entrypath.image('/');
        cols.users = &users;
        cols.groups = &groups;
        cols.recordform = search;
        text = entry.listing_line(cols);
        if (inodecolumn && !search)
            text = ustring::concat(ustring::sprintf("%10llu ", (unsigned long long)entry.effective_inode()),
                                   text);
    }
    const int32_t limit = flags->max_entries;
    if (search && limit > 0 && commands->listed() == (uint32_t)limit) {
        std::string s = text.tostdstring(), out;
        const std::string key = "protection:";
        for (size_t i = 0;;) {
            size_t at = s.find(key, i);
            if (at == std::string::npos) {
                out += s.substr(i);
                break;
            }
            out += s.substr(i, at - i) + "truncated:true\n" + key;
            i = at + key.size();
        }
        text = ustring(out.c_str());
    }
    utar_say(4, "%s", text.c_str());
}

void list_archive::stdoutputsink::clone(velmo::shared_ptr<outputsink> &into)
{
    auto *block = new velmo::shared_ptr<stdoutputsink>::combined_control(commands, entrypath, excluded != 0);
    into.reset(block->object(), block);
}

list_archive::xmloutputsink::xmloutputsink(utar_commands *c, const backupmeta &, const upath &path)
    : outputsink(c, path, false), element(new xml_message(ustring("browse")))
{
    element->setattr(ustring("path"), path.image('/'));
    if (!c->options()->localeoverride.empty())
        element->setattr(ustring("env-locale-cs"), encodings::localecharset());
}

list_archive::xmloutputsink::xmloutputsink(utar_commands *c, const upath &base, bool inherit,
                                           const xml_messagep &parent)
    : outputsink(c, base, inherit), element(parent)
{
}

list_archive::xmloutputsink::~xmloutputsink()
{
    element = xml_messagep();
}

void list_archive::xmloutputsink::print(DIRELEM &entry, int)
{
    if (element.isnull() || overlimit()) return;
    utar_flags_info *flags = commands->options();
    DIRELEM::idnames users = utar_commands::idnames_of(*commands->usermap());
    DIRELEM::idnames groups = utar_commands::idnames_of(*commands->groupmap());
    xml_messagep e = entry.listing_xml(ustring(), flags->verbose != 0, &users, &groups, nullptr);
    if (e.isnull()) return;
    const int32_t limit = flags->max_entries;
    if (limit != 0 && commands->listed() == (uint32_t)limit)
        e->setattr(ustring("truncated"), ustring("true"));
    element->children.push_back(e);
}

void list_archive::xmloutputsink::finish()
{
    utar_flags_info *flags = commands->options();
    if (flags->view != utar_flags_info::view_redirect || (debugslot(29) & 0x200) != 0) return;
    if (!singlefile) {
        prepend_path_to_listing(element);
        return;
    }
    if (!element.isnull() && !element->children.empty()) {
        xml_messagep child = element->children.front();
        const ustring path = fromentities(element->get(ustring("path")));
        const ustring name = fromentities(child->get(ustring("name")));
        const std::string p = path.tostdstring(), n = name.tostdstring();
        const std::string tail = p.size() >= n.size() ? p.substr(p.size() - n.size()) : p;
        if (!(ustring(tail.c_str()) == name))
            utar_say(2, "Filename mismatch while performing listing for requested path");
        else
            child->setattr(ustring("name"), path);
        return;
    }
    utar_say(1, "Error generating XML listing for requested path");
}

void list_archive::xmloutputsink::clone(velmo::shared_ptr<outputsink> &into)
{
    xml_messagep last;
    if (!element.isnull() && !element->children.empty()) last = element->children.back();
    auto *block =
        new velmo::shared_ptr<xmloutputsink>::combined_control(commands, entrypath, excluded != 0, last);
    into.reset(block->object(), block);
}

void prepend_path_to_listing(const xml_messagep &element)
{
    if (debugslot(29) & 0x200) {
        debug::print("prepend_path_to_listing skipping due to xflag");
        return;
    }
    if (element.isnull() || !element->valid) {
        utar_say(1, "Failed to parse xml browse response");
        return;
    }
    const ustring &kind = element->name;
    ustring prefix;
    if (kind == ustring("dir") || kind == ustring("file")) {
        prefix = element->get(ustring("name"));
    } else if (kind == ustring("browse") || kind == ustring("browse_contents")) {
        debug::print("prepend_path_to_listing no redirect view, performing correction");
        prefix = element->get(ustring("path"));
    } else {
        return;
    }
    for (const xml_messagep &child : element->children) {
        if (child.isnull() || !(child->name == ustring("dir") || child->name == ustring("file"))) continue;
        const ustring stored = child->get(ustring("name"));
        const ustring name = fromentities(stored);
        const std::string n = name.tostdstring(), p = prefix.tostdstring();
        if (!prefix.empty() && !(ustring(n.substr(0, p.size()).c_str()) == prefix)) {
            upath joined(ustring::pathjoin(prefix, stored), upath::unixkind);
            child->setattr(ustring("name"), joined.image('/'));
        }
        prepend_path_to_listing(child);
    }
}

// ---- the listing ----

list_archive::list_archive(utar_commands *c) : commands(c) {}

list_archive::~list_archive() = default;

int list_archive::do_list_archive()
{
    utar_flags_info *flags = commands->options();
    if (flags->format.equalnocase(ustring("xml"))) commands->setxml(true);
    backstate paths(flags->args, false, flags->parallel_type, false, stringlist(), false);
    if (!paths.pathsvalid) {
        debug::print("%s: No valid targets exist, exiting", KP_FUNC);
        return 162;
    }
    readcontext *ctx = commands->account().ctx;
    // The context refers to the path list only while the listing runs.
    struct holder {
        readcontext *ctx;
        backstate *saved;
        ~holder()
        {
            if (ctx != nullptr) ctx->runstate = saved;
        }
    } hold{ctx, ctx != nullptr ? ctx->runstate : nullptr};
    if (ctx != nullptr) ctx->runstate = &paths;
    paths.enterlists(flags, true, true);

    backupmetalist all;
    if (!commands->get_backuplist(all, flags->incpartials, flags->count, false)) return 177;
    if (all.count() == 0) {
        if (!flags->label.empty() || flags->sequencenumber != 0)
            utar_say(1, "<5184>No matching backups found.");
        else
            utar_say(3, "<5200>No matching backups found.");
        return 177;
    }
    if (flags->sequencenumber > 0) all.sort(backupmetalist::newestfirst);
    backupmetalist selected;
    if (!commands->filter_selected(all, selected)) return 177;
    if (flags->diff_sequencenumber != 0) {
        if (flags->diff_sequencenumber == flags->sequencenumber) {
            utar_say(3,
                     "<7322>Both label numbers (%d) are identical for difference listing; nothing to compare",
                     flags->diff_sequencenumber);
            return 0;
        }
        location_types::SavesetId id;
        if (!flags->saveset_id.empty()) id = location_types::SavesetId(flags->saveset_id);
        backupmetalist other;
        if (!commands->filter_backuplist(all, ustring(), ustring(), flags->diff_sequencenumber, id, other))
            return 177;
        flags->vqdobj = true;
    }
    int32_t n = flags->count;
    if (n < 1) n = (!flags->after.empty() && !flags->before.empty()) || flags->within != 0 ? 2147483647 : 1;
    std::vector<backupmeta> &r = selected.records;
    if (!flags->after.empty() || flags->within != 0) return list_within_backups(r.rbegin(), r.rend(), n);
    return list_within_backups(r.begin(), r.end(), n);
}

int list_archive::list_within_backups(std::vector<backupmeta>::iterator first,
                                      std::vector<backupmeta>::iterator last, int32_t n)
{
    int result = 0;
    for (int32_t done = 0; first != last && done < n; ++first, ++done)
        if (!listone(*first, result)) break;
    return result;
}

int list_archive::list_within_backups(std::vector<backupmeta>::reverse_iterator first,
                                      std::vector<backupmeta>::reverse_iterator last, int32_t n)
{
    int result = 0;
    for (int32_t done = 0; first != last && done < n; ++first, ++done)
        if (!listone(*first, result)) break;
    return result;
}

bool list_archive::listone(const backupmeta &b, int &result)
{
    utar_flags_info *flags = commands->options();
    pluginid = b.pluginid();
    commands->setplugin(pluginid);
    debug::print("list_archive::list_within_backups Plugin OS:%s Kind:%s Number:%d",
                 clientos_name(pluginid.family()).c_str(), plugintype_name(pluginid.variant()).c_str(),
                 pluginid.number());
    if (flags->vqdobj) {
        result = 0;
        return false;
    }
    commands->preload_zqrfiles_from_peld(b);
    readcontext *ctx = commands->account().ctx;
    std::optional<readcontext::prep_for_sysinfo> nooffsets;
    if (!b.isnull() && b.isflagged()) {
        fileref list;
        if (commands->get_zqrfiles_xml(b, ustring("zqr_files.xml"), list) && !list.isnull() &&
            list.size64() > 0) {
            if (ctx != nullptr) ctx->load_zqr_files(b.created(), list);
        } else {
            utar_say(2, "Unable to calculate container offsets for backup contents");
            debug::print(
                "list_archive::list_within_backups failed to get zqr_files.xml from metadata server, "
                "trying ZQR");
            debug::print("list_archive::list_within_backups failed to retrieve zqr_files.xml from ZQR "
                         "(zqrfiles:%p), disabling calculation of offsets",
                         (void *)nullptr);
            if (ctx != nullptr) nooffsets.emplace(*ctx);
        }
    }
    const stringlist &targets = flags->args;
    if (targets.size() > 0) {
        for (uint32_t i = 0; i < targets.size(); i++) {
            ustring text = targets[i];
            if (!commands->get_frompath(text)) {
                result = 152;
                return false;
            }
            debug::print("list_archive::list_within_backups frompath = %s", text.c_str());
            if (!list_path_within_backup(b, upath(text, upath::unixkind))) result = 157;
        }
    } else if (!list_path_within_backup(b, upath())) {
        result = 157;
    }
    return true;
}

bool list_archive::list_path_within_backup(const backupmeta &b, const upath &requested)
{
    utar_flags_info *flags = commands->options();
    if (!commands->load_id_tables(b)) debug::print("%s: no user or group names", KP_FUNC);
    commands->setbytes(0);
    DIRELEMp made = b.todirelem();
    DIRELEM root(*made);
    root.setmetadataid(static_cast<const baselocation &>(b.location()));
    root.set_isdir(true);
    upath path(requested);
    const int32_t variant = pluginid.variant();
    if (variant == 3 || variant == 49) {
        bool routed = false;
        if (ndmp_route(b, root, path, routed)) return routed;
    }
    const bool nocase = !flags->case_sensitive;
    hfs_info *hfs = commands->account().hfs;
    bool result = true;
    try {
        DIRELEM top(root);
        direlem_iter at;
        bool single = false;
        const bool whole = path.isempty();
        if (!whole) {
            direlem_iter start(root, hfs, false);
            upath found;
            ustring error;
            at = commands->find_direlem_iter(start, path, found, error, nocase);
            if (at.atend() || !at.current()) {
                utar_say(1, "<5186>\"%s\" not found in backup.", path.image('/').c_str());
                return false;
            }
            top = *at.current();
            if (top.gethash().isnull() && top.location().media < ::location::media_zqr) {
                utar_say(1, "<5541>Insufficient privilege to view contents");
                return true;
            }
            single = !top.isdir();
        }
        velmo::shared_ptr<outputsink> sink;
        xmloutputsink *xmlsink = nullptr;
        if (commands->isxml()) {
            xmlsink = new xmloutputsink(commands, b, path);
            sink = velmo::shared_ptr<outputsink>(xmlsink);
        } else {
            stdoutputsink *text = new stdoutputsink(commands, path);
            text->toplevel = 1;
            sink = velmo::shared_ptr<outputsink>(text);
        }
        if (single) {
            debug::print("%s is single file", KP_FUNC);
            sink->singlefile = 1;
            result = sink->process(top, 0);
        } else {
            debug::print("%s skip_set_location: %d", KP_FUNC, (int)flags->skip_set_location);
            direlem_iter children =
                whole ? direlem_iter(root, hfs, flags->skip_set_location) : direlem_iter(top, at);
            result = ls_archive(children, sink);
        }
        sink->finish();
        // The request's XML document is the listing: it is printed, not dropped.
        if (xmlsink != nullptr && !xmlsink->element.isnull())
            utar_say(4, "%s", xmlsink->element->simage(ustring("\n"), true).c_str());
        sink.reset();
    } catch (const std::exception &x) {
        utar_say(1, "Unable to list \"%s\": %s", path.image('/').c_str(), x.what());
        return false;
    }
    if (flags->totals) {
        const ustring total = ustring::sprintf("%llu", (unsigned long long)commands->totalbytes());
        if (flags->web_format)
            output::printstdout("size: %s\n", total.c_str());
        else
            utar_say(5, "%s bytes total.", total.c_str());
    }
    return result;
}

bool list_archive::ls_archive(direlem_iter &it, const velmo::shared_ptr<outputsink> &sink)
{
    if (!sink) return false;
    const int32_t limit = commands->options()->max_entries;
    auto beyond = [&]() { return limit > 0 && (uint32_t)limit < commands->listed(); };
    for (; !it.atend(); it.next()) {
        if (beyond()) return true;
        DIRELEMp entry = it.current();
        if (!entry) continue;
        if (!sink->process(it)) {
            debug::print("%s failed to process '%s' (fullpath='%s')", KP_FUNC, entry->getname().c_str(),
                         entry->getpath().image('/').c_str());
            return false;
        }
        if (beyond()) return true;
        if (!sink->descend) continue;
        velmo::shared_ptr<outputsink> child;
        sink->clone(child);
        direlem_iter below(*entry, it);
        bool ok = ls_archive(below, child);
        child.reset();
        if (!ok) return false;
    }
    return true;
}
