// The read-side command object: retrieval of an account's backup list, its
// narrowing by the selection options and the pick of one backup.
#include "quillet/restore/utar_commands.h"

#include "quillet/base/associd.h"
#include "quillet/base/datetime.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/xslots.h"
#include "quillet/options/backuptype.h"
#include "quillet/base/pluginid.h"
#include "quillet/options/retentiontypes.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/protocol/acntmngr.h"
#include "quillet/protocol/message.h"
#include "quillet/base/messagenumbers.h"
#include "quillet/direlem/hfs_info.h"
#include "quillet/restore/sysinfo_read.h"

#include <stdarg.h>
#include <time.h>

MEMMAN_POOLED(utar_commands)

namespace
{

// Without a server connection every request fails: the reply is empty, and
// its error byte reads as MSG_ERR_MISC.
class noserver : public acntconnection
{
  public:
    message exchange(message &, uint32_t) override { return message(); }
};

const uint8_t TYPE_METADATA = 8;

// A date option as local time into ticks; false after the error line bad.
bool parsedate(const ustring &text, const char *bad, uint64_t &ticks)
{
    datetime d = datetime::now();
    if (!d.parselocal(text.c_str())) {
        utar_say(1, bad, text.c_str());
        return false;
    }
    ticks = d.ticks();
    return true;
}

// A tag is read only for records whose hash matches unless x21 bit 12 asks for every record.
bool readeverytag()
{
    return (debugslot(21) & 0x1000) != 0;
}

} // namespace

utar_commands::utar_commands(utar_flags_info *f, const accountref &r, utar_flags_info *s)
    : flags(f), ref(r), second(s), users(userid::instance()), groups(groupid::instance())
{
}

utar_commands::~utar_commands()
{
    ref.credentials.user.credentials.clear();
}

uint8_t utar_commands::taghash(const ustring &tag)
{
    if (tag.empty()) return 0;
    return rhlLabel("", tag.c_str(), 0, 0).taghash;
}

bool utar_commands::get_backuplist(backupmetalist &list, bool partials, int32_t count, bool metadataonly)
{
    debug::print("utar_commands::get_backuplist");
    const uint64_t now = datetime::now().ticks() / datetime::ticks_per_second * datetime::ticks_per_second;
    uint64_t lower = now;
    uint64_t after = 0, before = 0;
    ustring description;
    if (!flags->after.empty() && !parsedate(flags->after, "<7699>Invalid date/time: --after=\"%s\"", lower))
        return false;
    if (flags->within != 0) {
        if (flags->within < 0) {
            if (output::global() != nullptr)
                output::global()->print(1, "Days cannot be negative: --within=%d", flags->within);
            return false;
        }
        const uint64_t span = (uint64_t)flags->within * datetime::ticks_per_day;
        if (now < span) {
            if (output::global() != nullptr)
                output::global()->print(1, "Days is too big: --within=%d", flags->within);
            return false;
        }
        if (now - span < lower) lower = now - span;
    }
    if (!flags->after.empty() || flags->within != 0) {
        after = lower;
        description = ustring::sprintf("after \"%s\"", datetime(after).to_string_zone(false).c_str());
    }
    if (!flags->before.empty()) {
        if (!parsedate(flags->before, "<7700>Invalid date/time: --before=\"%s\"", before)) return false;
        if (!description.empty()) description += " and ";
        description += ustring::sprintf("before \"%s\"", datetime(before).to_string_zone(false).c_str());
    }
    if (flags->backuptime != 0) {
        debug::print("Selecting backup based on --snapuptime=%ld", (long)flags->backuptime);
        after = before = (uint64_t)flags->backuptime;
    }
    pluginidlist plugins;
    if (!flags->get_pluginidlist(plugins)) return false;

    ustring counttext = count > 0 ? ustring::sprintf("%d ", count) : ustring();
    if (!counttext.empty() || !description.empty()) {
        ustring a = datetime(after).to_string(false), az = datetime::zonenameat(after);
        ustring b = datetime(before).to_string(false), bz = datetime::zonenameat(before);
        if (after != 0 && before != 0)
            utar_say(3, "<7701>Selecting %sbackups after \"%.888s %s\" before \"%.888s %s\"",
                     counttext.c_str(), a.c_str(), az.c_str(), b.c_str(), bz.c_str());
        else if (after != 0)
            utar_say(3, "Selecting %sbackups after \"%.888s %s\"", counttext.c_str(), a.c_str(), az.c_str());
        else if (before != 0)
            utar_say(3, "Selecting %sbackups before \"%.888s %s\"", counttext.c_str(), b.c_str(), bz.c_str());
        else
            utar_say(3, "Selecting %sbackups", counttext.c_str());
    }
    debug::print("utar_commands::get_backuplist: count=%d after=%#lx before=%#lx", count,
                 (unsigned long)after, (unsigned long)before);

    uint32_t retention = 0x1F;
    if (!flags->retention_type.empty()) {
        retentiontypes kinds(flags->retention_type);
        if (!kinds.error.empty()) utar_say(1, "%s", kinds.error.c_str());
        retention = kinds.bits;
    }
    uint32_t type = (uint32_t)flags->backup_type;
    backuptype checked(type);
    if (!checked.error().empty()) utar_say(1, "%s", checked.error().c_str());
    uint32_t metadata = flags->replicate ? 1 : (uint32_t)flags->account_metadata;
    const pluginidlist *filter = plugins.empty() ? nullptr : &plugins;

    int rc;
    backupmetalist got;
    if (metadataonly) {
        // A provider is asked the same narrowed question as the account manager.
        count = 1;
        type = TYPE_METADATA;
        metadata = 1;
    }
    if (ref.provider != nullptr) {
        rc =
            ref.provider->getBackups(got, blockref(ref.hash, ref.path, ref.number), ref.credentials, count,
                                     after, before, partials, false, true, retention, type, metadata, filter);
    } else {
        noserver none;
        acntmngr mgr(ref.server != nullptr ? *ref.server : (acntconnection &)none);
        roothashlist rhl;
        rc = mgr.getBackups(rhl, blockref(ref.hash, ref.path, ref.number), ref.credentials, count, after,
                            before, partials, false, true, retention, type, metadata != 0, filter, false);
        if (rc == MSG_ERR_NONE) {
            got = backupmetalist(rhl, backupmeta::kind_server);
            got.order = backupmetalist::newestfirst;
            if (metadataonly)
                debug::print("utar_commands::get_backuplist metadata only lst count=%s",
                             ustring::sprintf("%u", got.count()).c_str());
        }
    }
    if (rc != MSG_ERR_NONE) {
        if (metadataonly) return false;
        if (output::global() != nullptr) {
            output::global()->print(
                1, "<5180>Failed to retrieve backup list from account '%s' (error code %d %s).",
                ref.path.c_str(), rc, msgerr_name(rc).c_str());
            output::global()->print(1, "<5181>Did you specify the account (--acnt) correctly?");
        }
        return false;
    }
    list = got;
    return true;
}

bool utar_commands::filter_backuplist(const backupmetalist &in, const ustring &label, const ustring &tag,
                                      int32_t labelnum, const location_types::SavesetId &savesetid,
                                      backupmetalist &out)
{
    debug::print("utar_commands::filter_backuplist");
    if (in.count() == 0) return false;
    const bool wantid = !savesetid.isempty();
    if (label.empty() && tag.empty() && !wantid && labelnum == 0) {
        debug::print("utar_commands::filter_backuplist no label specified");
        if (&out != &in) out = in;
        return true;
    }
    std::vector<backupmeta> kept;
    if (labelnum > 0 || wantid) {
        debug::print("utar_commands::filter_backuplist looking for labelnum:%d, savesetId:%s", labelnum,
                     savesetid.shortimage().c_str());
        const location_types::SavesetId bynumber((uint64_t)labelnum);
        for (const backupmeta &b : in.records) {
            if (!b.isflagged()) continue;
            location_types::SavesetId id = b.savesetid();
            if ((labelnum != 0 && id == bynumber) || (wantid && id == savesetid)) {
                kept.push_back(b);
                break;
            }
        }
    } else {
        const uint8_t wanthash = taghash(tag);
        debug::print("utar_commands::filter_backuplist looking for label:%s", label.c_str());
        debug::print("utar_commands::filter_backuplist, label='%s', backuptag='%s', taghash=%d\n",
                     label.c_str(), tag.c_str(), (int)wanthash);
        for (const backupmeta &b : in.records) {
            if (!b.isflagged()) continue;
            if (!label.empty() && !b.label().equalnocase(label)) continue;
            if (!tag.empty() && !backuptag_match(tag, wanthash, b)) continue;
            kept.push_back(b);
        }
    }
    out.records = std::move(kept);
    out.order = backupmetalist::unsorted;
    debug::print("utar_commands::filter_backuplist new list.size() = %s",
                 ustring::sprintf("%u", out.count()).c_str());
    if (out.count() == 0) {
        if (output::global() != nullptr)
            output::global()->print(
                1,
                "<5183>No backups with a label matching '%s' or backuptag '%s' or labelnum %d "
                "were found.",
                label.c_str(), tag.c_str(), labelnum);
        return false;
    }
    return true;
}

bool utar_commands::filter_selected(const backupmetalist &in, backupmetalist &out)
{
    location_types::SavesetId id;
    if (!flags->saveset_id.empty()) id = location_types::SavesetId(flags->saveset_id);
    return filter_backuplist(in, flags->label, flags->backuptag, flags->sequencenumber, id, out);
}

ustring utar_commands::get_backuptag(const backupmeta &b)
{
    if (b.taghash() == 0 && !readeverytag()) return ustring();
    const upath path(ustring(".system_info/backuptag"), upath::unixkind);
    sysinfo_read reading(ref.ctx);
    DIRELEMp root = b.todirelem();
    DIRELEM found(*root);
    ustring error;
    bool res = get_direlem(b.location(), path, found, error, upath(), false);
    if (!res) {
        debug::print("utar_commands::get_backuptag have to get file %s", path.image('/').c_str());
        return ustring();
    }
    ustring tag;
    if (!found.getrecord20(tag)) {
        // A tag too long to go inline is stored as the file's data.
        fileref data;
        if (ref.hfs != nullptr && ref.hfs->data != nullptr && ref.hfs->data->read(found, data))
            data.getdata(tag);
    }
    debug::print("--------------------found res:%d tag:%s", (int)res, tag.c_str());
    return tag;
}

bool utar_commands::backuptag_match(const ustring &tag, uint8_t wanted, const backupmeta &b)
{
    if (b.taghash() != wanted && !readeverytag()) return false;
    ustring found = get_backuptag(b);
    debug::print("backuptag_match comparing, '%s' with '%s'", found.c_str(), tag.c_str());
    return found == tag;
}

bool utar_commands::selectbackup(backupmeta &out, bool bydate, backupmetalist *given)
{
    backupmetalist local;
    backupmetalist *work = given;
    if (given == nullptr || given->count() == 0) {
        work = given != nullptr ? given : &local;
        if (!get_backuplist(*work, flags->incpartials, flags->count, false)) return false;
        if (given != nullptr && !bydate) given->sort(backupmetalist::newestfirst);
    }
    backupmetalist result;
    if (!filter_selected(*work, result)) return false;
    if (bydate)
        result.sort(backupmetalist::oldestfirst);
    else if (work == &local)
        result.sort(backupmetalist::newestfirst);
    out = result.records[0];
    if (flags->replicate && !flags->account_metadata && result.count() >= 2 &&
        result.records[0].backuptype().type() == TYPE_METADATA)
        out = result.records[1];
    if (!flags->server.empty() && out.kind == backupmeta::kind_server && ref.server != nullptr) {
        // The server is told which backup is being read; its answer is not examined.
        message announce;
        announce.setnumber(MSGNO_INITUSERINFO);
        fileref h;
        h.create_filemem_copy(out.record.roothash.bytes, hashcode::length);
        announce.setdata(h);
        ref.server->exchange(announce, 0);
    }
    return true;
}

void utar_commands::print_backup(const backupmeta &b, bool quiet)
{
    if (quiet || output::global() == nullptr) return;
    ustring id = b.kind == backupmeta::kind_server ? ustring::sprintf("%u", b.record.labelnum)
                                                   : b.savesetid().shortimage();
    ustring label = b.label();
    ustring labelpart = label.empty() ? ustring() : ustring::sprintf(" label \"%s\"", label.c_str());
    datetime when(b.created());
    output::global()->print(3, "<6780>Backup #%s%s timestamp %.888s %s", id.c_str(), labelpart.c_str(),
                            when.to_string(false).c_str(), datetime::zonenameat(b.created()).c_str());
}

void utar_say(int channel, const char *fmt, ...)
{
    output *o = output::global();
    if (o == nullptr) return;
    va_list args;
    va_start(args, fmt);
    o->vmessage(channel, 1, true, false, fmt, args);
    va_end(args);
}
