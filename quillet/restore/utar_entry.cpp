// The command object's entry points: the dispatcher, the backup listing,
// the deletion of a backup and the change history of one file across the
// account's backups.
#include "liblocal/kp_funcname.h"
#include "quillet/base/associd.h"
#include "quillet/base/datetime.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/base/xml_message.h"
#include "quillet/base/xslots.h"
#include "quillet/options/backuptype.h"
#include "quillet/options/retentiontypes.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/protocol/acntmngr.h"
#include "quillet/protocol/message.h"
#include "quillet/restore/sysinfo_read.h"
#include "quillet/restore/utar_commands.h"

#include <vector>

namespace
{

// Without a server connection every request fails.
class noserver : public acntconnection
{
  public:
    message exchange(message &, uint32_t) override { return message(); }
};

uint64_t unixseconds(uint64_t ticks)
{
    return ticks > datetime::unix_epoch_ticks
               ? (ticks - datetime::unix_epoch_ticks) / datetime::ticks_per_second
               : 0;
}

ustring localtext(uint64_t ticks)
{
    return datetime(ticks).to_string(false);
}

// The saveset id as the lists show it: the label number of a server record.
ustring idtext(const backupmeta &b)
{
    return b.kind == backupmeta::kind_server ? ustring::sprintf("%u", b.record.labelnum)
                                             : b.savesetid().image();
}

bool dumpfamily(int32_t family)
{
    return family == 7000 || family == 8000 || family == 14000 || family == 15000;
}

// A file path as the backup of plugin writes it.
upath historypath(const ustring &file, const ::pluginid &plugin)
{
    if (plugin.family() == 3000) {
        debug::print("utar_commands::display_history(): Fetching history of a windows backup");
        std::string t = file.tostdstring();
        size_t lead = t.find_first_not_of('\\');
        t = lead == std::string::npos ? std::string() : t.substr(lead);
        for (char &c : t)
            if (c == '\\') c = '/';
        return upath(ustring(t.c_str()), upath::windowskind);
    }
    debug::print("utar_commands::display_history(): Fetching history of a non-windows backup");
    return upath(file, upath::unixkind);
}

ustring xmltext(xml_message &m)
{
    return m.simage(ustring("\n"), true);
}

} // namespace

void utar_commands::print_header()
{
    const ustring who = !flags->account.empty() ? flags->account : ref.path;
    const uint64_t now = datetime::now().ticks();
    utar_say(3, "<7377>Backups for %s as of %.888s %s", who.c_str(), localtext(now).c_str(),
             datetime::zonenameat(now).c_str());
}

void utar_commands::print_emptylist()
{
    if (!flags->label.empty() || flags->sequencenumber != 0)
        utar_say(1, "<5184>No matching backups found.");
    else
        utar_say(3, "<5200>No matching backups found.");
}

int utar_commands::run()
{
    if (flags->catalog_address.empty() && !flags->cmdline.empty()) debug::sendtext(flags->cmdline.c_str());
    if (flags->sequencenumber < 0) {
        utar_say(1, "<5687>Illegal sequencenumber %d, must be positive.", flags->sequencenumber);
        return 152;
    }
    if (flags->backups) return listbackups(false, true);
    if (flags->history) return showhistory();
    if (flags->list) return 0;
    if (flags->deletebackups) return do_delete();
    return 0;
}

int utar_commands::listbackups(bool noheader, bool display)
{
    backupmetalist list;
    if (!get_backuplist(list, flags->incpartials, flags->count, false)) return 157;
    if (!noheader) {
        print_header();
        if (list.count() == 0) print_emptylist();
    }
    if (!filter_selected(list, list)) return 177;
    if (display && !display_list(list)) return 157;
    return 0;
}

bool utar_commands::display_list(backupmetalist &list)
{
    const bool xmlmode = xml || flags->format.equalnocase(ustring("xml"));
    xml_messagep doc;
    if (xmlmode) doc = xml_messagep(new xml_message(ustring("list_backups")));
    if (list.count() == 0) {
        if (flags->web_format) utar_say(4, "0");
        utar_say(1, "<5184>No matching backups found.");
        return false;
    }
    debug::print("%s: path:%s, mount:%s comment:%s", KP_FUNC, ".system_info/archive_info",
                 ".system_info/mounts", ".system_info/comment");
    list.sort(backupmetalist::newestfirst);
    for (const backupmeta &b : list.records) {
        if (!b.isflagged()) continue;
        if (!flags->inctiered && b.istiered()) {
            debug::print("%s: Skipping tiered backup (Label:'%s')", KP_FUNC, b.label().c_str());
            continue;
        }
        if (!flags->incpartials && b.partial()) continue;
        const ustring id = idtext(b);
        const ustring when = localtext(b.created());
        if (xmlmode) {
            xml_messagep e = b.xml(get_backuptag(b), flags->verbose >= 2, ustring());
            if (!e.isnull()) doc->children.push_back(e);
        } else if (flags->web_format) {
            utar_say(4, "\nrecord:\ndate:%.888s\nlabel:%s\nlabelnum:%s%s", when.c_str(), b.label().c_str(),
                     id.c_str(), b.partial() ? "\npartial:" : "");
        } else if (flags->short_output) {
            utar_say(4, "%s\n", id.c_str());
        } else {
            utar_say(4, "%s%.888s %5s %-16s", b.partial() ? "*" : " ", when.c_str(), id.c_str(),
                     b.label().c_str());
            if (flags->verbose >= 2) {
                utar_say(5, "-- comment --");
                fileref comment;
                bool got;
                {
                    sysinfo_read reading(ref.ctx);
                    got = get_file(b, comment, upath(ustring(".system_info/comment"), upath::unixkind));
                }
                if (got) {
                    ustring text;
                    comment.getdata(text);
                    utar_say(5, "%s", text.c_str());
                }
            }
            if (flags->verbose > 2) output::printstdout("\n");
        }
    }
    if (xmlmode) utar_say(4, "%s", xmltext(*doc).c_str());
    return true;
}

int utar_commands::do_delete()
{
    backupmetalist list;
    if (!get_backuplist(list, flags->incpartials, flags->count, false)) return 157;
    print_header();
    if (list.count() == 0) print_emptylist();
    debug::print("%s found %s records", KP_FUNC, ustring::sprintf("%u", list.count()).c_str());
    if (!filter_selected(list, list)) return 177;
    list.sort(!flags->after.empty() || flags->within != 0 ? backupmetalist::oldestfirst
                                                          : backupmetalist::newestfirst);
    if (list.count() == 0) {
        utar_say(1, "<5184>No matching backups found.");
        return 177;
    }
    const backupmeta b = list.records[0];
    const ustring id = idtext(b), when = localtext(b.created()), zone = datetime::zonenameat(b.created());
    if (!flags->force) {
        utar_say(
            1,
            "<5538>Backup #%s timestamp %.888s %s label \"%s\" not deleted; --force option must be used to "
            "delete",
            id.c_str(), when.c_str(), zone.c_str(), b.label().c_str());
        return 0;
    }
    noserver none;
    acntmngr mgr(ref.server != nullptr ? *ref.server : (acntconnection &)none);
    int rc =
        mgr.sendBackup(blockref(ref.hash, ref.path, ref.number), ref.credentials, b.created(), false, false);
    if (rc == MSG_ERR_NONE) {
        utar_say(3, "<7380>Deleted backup #%s timestamp %.888s %s label \"%s\"", id.c_str(), when.c_str(),
                 zone.c_str(), b.label().c_str());
        return 0;
    }
    utar_say(2, "<8031>Deletion of backup %s in \"%s\" failed during move",
             ustring::sprintf("%llu", (unsigned long long)b.created()).c_str(), b.image().c_str());
    // A deletion that did not happen is not reported as done.
    return 157;
}

int utar_commands::showhistory()
{
    if (flags->args.size() == 0 || flags->args[0].empty()) {
        utar_say(1, "<5921>You must specify a file for --history");
        return 152;
    }
    const ustring file = flags->args[0];
    backupmetalist list;
    if (!get_backuplist(list, flags->incpartials, flags->count, false)) return 177;
    const uint64_t now = datetime::now().ticks();
    utar_say(3, "<5922>History of %s for %s as of %.888s %s", file.c_str(), ref.path.c_str(),
             localtext(now).c_str(), datetime::zonenameat(now).c_str());
    if (list.count() == 0) {
        print_emptylist();
        return 177;
    }
    if (!filter_selected(list, list)) return 177;
    return display_history(list) ? 0 : 177;
}

bool utar_commands::display_history(backupmetalist &list)
{
    debug::print("%s: list.size=%s", KP_FUNC, ustring::sprintf("%u", list.count()).c_str());
    if (list.count() == 0) {
        if (flags->web_format) utar_say(4, "0");
        utar_say(1, "<5184>No matching backups found.");
        return false;
    }
    const ustring file = flags->args.size() > 0 ? flags->args[0] : ustring();
    list.sort(backupmetalist::newestfirst);
    const bool xmlmode = flags->format.equalnocase(ustring("xml"));
    xml_messagep doc;
    if (xmlmode) doc = xml_messagep(new xml_message(ustring("history")));
    bool printed = false, headed = false;
    hashcode lasthash;
    uint32_t lastmtime = 0;
    for (const backupmeta &b : list.records) {
        const ::pluginid plugin = b.pluginid();
        upath path = historypath(file, plugin);
        if (b.kind == backupmeta::kind_catalogue && plugin.variant() == 3 &&
            !get_ndmp_prefix_for_catalog_backup("utar_commands::display_history", b)) {
            utar_say(3,
                     "Unable to retrieve top-level (volume) name of NDMP Catalog backup (Label:'%s') while "
                     "traversing "
                     "list of previous backups.",
                     b.label().c_str());
            continue;
        }
        if (!flags->inctiered && b.istiered()) {
            debug::print("%s(): Skipping tiered backup (Label:'%s')", KP_FUNC, b.label().c_str());
            continue;
        }
        preload_zqrfiles_from_peld(b);
        if (!b.isflagged()) continue;
        const bool nocase = plugin.family() == 10000;
        DIRELEMp root = b.todirelem();
        DIRELEM e(*root);
        ustring error;
        bool found = get_direlem(b.location(), path, e, error, upath(), nocase);
        if (!found && dumpfamily(plugin.family())) {
            std::vector<ustring> names;
            ustring listerror;
            if (list_location_entries(b.location(), names, listerror)) {
                upath rel(path);
                rel.setabsolute(false);
                for (const ustring &raw : names) {
                    upath name(ustring::unescapepath(raw), upath::unixkind);
                    name.setabsolute(false);
                    const int k = name.numelems();
                    if (k <= 1 || k > rel.numelems()) continue;
                    const ustring lead = rel.slice(0, k - 1, true).image('/');
                    if (debugslot(2) & 0x1000)
                        debug::print("%s: comparing '%s' with '%s'", KP_FUNC, name.image('/').c_str(),
                                     lead.c_str());
                    if (!(name.image('/') == lead)) continue;
                    upath substitute;
                    substitute.setabsolute(path.isabsolute());
                    substitute.push_back(raw);
                    for (int i = k; i < rel.numelems(); i++)
                        substitute.push_back(rel.elem(i));
                    if (debugslot(2) & 0x800)
                        debug::print("%s: Substitute path found: '%s'", KP_FUNC,
                                     substitute.image('/').c_str());
                    DIRELEMp again = b.todirelem();
                    e = *again;
                    found = get_direlem(b.location(), substitute, e, error, upath(), nocase);
                    break;
                }
            }
        }
        if (!found) continue;
        const bool changed = !printed || e.gethash() != lasthash || e.base_mtime() != lastmtime;
        if (!changed && !flags->allbackups) continue;
        lasthash = e.gethash();
        lastmtime = e.base_mtime();
        printed = true;
        const ustring id = idtext(b);
        const uint64_t createsecs = unixseconds(b.created());
        const ustring size = ustring::sprintf("%ld", (long)e.file_size());
        if (xmlmode) {
            xml_messagep el(new xml_message(ustring("elem")));
            el->setattr(ustring(b.kind == backupmeta::kind_catalogue ? "savesetid" : "labelnum"), id);
            el->setattr(ustring("label"), b.label());
            el->setattr(ustring("mtime"), ustring::sprintf("%u", e.base_mtime()));
            el->setattr(ustring("size"), size);
            el->setattr(ustring("plugin"), ustring::sprintf("%d", plugin.number()));
            el->setattr(ustring("createtime"), ustring::sprintf("%llu", (unsigned long long)createsecs));
            el->setattr(ustring("created_prectime"), ustring::sprintf("%#lx", (unsigned long)b.created()));
            el->setattr(ustring("expires"),
                        ustring::sprintf("%llu", (unsigned long long)unixseconds(b.expires())));
            el->setattr(ustring("retentiontype"), b.retentiontypes().text());
            el->setattr(ustring("backuptype"), b.backuptype().name());
            el->setattr(ustring("zqrindex"), ustring::sprintf("%d", (int)b.zqrindex()));
            ustring tag = get_backuptag(b);
            if (!tag.empty()) el->setattr(ustring("backuptag"), tag);
            doc->children.push_back(el);
            continue;
        }
        const ustring mdate = datetime::from_unixtime((int32_t)e.base_mtime()).to_string(false);
        if (flags->verbose < 2 && flags->web_format) {
            utar_say(4, "\nrecord:\nlabelnum:%s\nlabel:%s\ndate:%s\nsize:%s\nplugin:%d\ncreatetime:%lu",
                     id.c_str(), b.label().c_str(), mdate.c_str(), size.c_str(), plugin.number(),
                     (unsigned long)createsecs);
            continue;
        }
        if (!headed && !flags->web_format) {
            utar_say(4, "  Seq       Label          Date      Time     Size   Plugin  Create  ");
            utar_say(4, " ----- ---------------- ---------- -------- -------- ------ ---------");
            headed = true;
        }
        if (flags->verbose < 2) {
            utar_say(4, " %5s %-16s %s %8s %6d %9lu", id.c_str(), b.label().c_str(), mdate.c_str(),
                     size.c_str(), plugin.number(), (unsigned long)createsecs);
        } else {
            datetimefields f = datetime::breakdown(datetime::tolocal(b.created()));
            DIRELEM::listingcolumns cols;
            DIRELEM::idnames un = idnames_of(*users), gn = idnames_of(*groups);
            cols.users = &un;
            cols.groups = &gn;
            utar_say(4, "%5s %s: %s", id.c_str(),
                     ustring::sprintf("%04d-%02d-%02d %02d:%02d:%02d", (int)f.year, (int)f.month + 1,
                                      (int)f.day + 1, (int)f.hour, (int)f.minute, (int)f.second)
                         .c_str(),
                     e.listing_line(cols).c_str());
        }
    }
    if (printed) {
        if (xmlmode) utar_say(4, "%s", xmltext(*doc).c_str());
        return true;
    }
    if (flags->web_format) utar_say(4, "0");
    utar_say(1, "<5920>File %s not found.", file.c_str());
    return false;
}
