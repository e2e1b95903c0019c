// Partial backups of the root cycle: a "begin" run opens a backup without a
// root path, "partial" runs add to it without the hidden metadata directory,
// and a "final" run seals it with the root hash the partial runs left.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/base/xslots.h"
#include "quillet/cycles/nbackdir.h"
#include "quillet/direlem/backupmeta.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/nbackroot.h"
#include "quillet/options/flags_account.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/utar_commands.h"
#include "quillet/run/workelem.h"

namespace
{

// Look-ups of earlier backups are traced with x30 bit 2048.
bool lookuptrace()
{
    return (debugslot(30) & 2048) != 0;
}

// The container of a "begin" run's asset, opened with its file index; false
// for a run without containers or when either cannot be had (the context
// has then reported why).
bool begin_container(context *c, workelem *info)
{
    if (!info->use_container || c == nullptr) return false;
    if (!c->init_backup_metadata(info)) return false;
    if (!info->container) info->container = c->init_backup_containers(info);
    return (bool)info->container;
}

} // namespace

bool nbackroot::init_partial()
{
    context *c = BackCycle::ctx;
    const int32_t state = flags->backupstate;
    if ((state == 1 || state == 3) && flags->backuptime == 0 && !get_roothash_by_label(c, flags)) {
        // Ends as a backup without data.
        cycle temporary(this, c);
        childdone(&temporary);
        return true;
    }
    if (state == 1) {
        saved_nohiddendir = flags->nohiddendir;
        flags->nohiddendir = true;
        return false;
    }
    if (state == 3) {
        hashcode h = get_partial_root(c, flags->backuptime);
        if (h.isnull()) {
            if (output::global() != nullptr)
                output::global()->fatal(
                    "Starting backup - unable to find root hash to finish partial backup (time) %ld",
                    (long)flags->backuptime);
            // No child will report back: the root ends the loop and releases itself.
            seterror(this, 1, "");
            cycle::add(context::K_DONE, nullptr);
            notifyparent();
            return true;
        }
        if (tracing())
            debug::print("%s -- final partial, nforked %d ncollected %d, hash %s", KP_FUNC, nforked,
                         ncollected, h.shorthex().c_str());
        flags->nohiddendir = false;
        cycle temporary(this, c);
        temporary.hash = h;
        childdone(&temporary);
        return true;
    }
    if (state == -1) {
        if (tracing())
            debug::print("%s -- begin partial, nforked %d ncollected %d", KP_FUNC, nforked, ncollected);
        flags->backupstate = 0;
        flags->nohiddendir = false;
        begin_partial = true;
        // The hidden directory is all a "begin" run stores. It goes into the
        // asset's container as a normal run's directories do: there is no
        // dedup server to take it on the chunk path, and a directory that
        // goes nowhere must not count as stored.
        const bool container = begin_container(c, info);
        if (info->use_container && !container) {
            if (output::global() != nullptr)
                output::global()->fatal("Starting backup - no container for the partial backup's hidden "
                                        "directory of '%s'",
                                        info->assetname.c_str());
            seterror(this, 1, "");
            cycle::add(context::K_DONE, nullptr);
            notifyparent();
            return true;
        }
        workelem *w = new workelem(info, upath(), info->asset);
        w->use_container = container ? 1 : 0;
        w->container = info->container;
        // An empty top directory: manual, so it is queued here, with its
        // contents skipped. Like a normal run's first directory it stands
        // above every path and has no records of its own in the container;
        // its work element carries the container to the hidden directory.
        nbackdir *top = new nbackdir(this, w, 0, true, true, false, true, 0, 0, true, nullptr, false, true,
                                     nullptr, nullptr, true);
        top->add_insert(context::K_DIR, top, 0);
        return true;
    }
    return false;
}

bool nbackroot::get_roothash_by_label(context *c, utar_flags_info *options)
{
    utar_flags_info lookup;
    lookup.account = options->account;
    lookup.label = options->label;
    lookup.sequencenumber = options->sequencenumber;
    lookup.incpartials = true;
    utar_commands::accountref ref;
    ref.ctx = c;
    ref.path = flags_account::normalized_id(options->account);
    ref.hash = blockref::unknownid();
    utar_flags_info second;
    backupmeta found;
    {
        utar_commands commands(&lookup, ref, &second);
        commands.selectbackup(found, false, nullptr);
    }
    options->backuptime = (int64_t)found.savesetid_value();
    if (options->backuptime != 0) {
        if (lookuptrace())
            debug::print("%s found backup by time %lu", KP_FUNC, (unsigned long)options->backuptime);
        return true;
    }
    if (output::global() != nullptr)
        output::global()->fatal("Can't find backup by label '%s' or number %d", options->label.c_str(),
                                options->sequencenumber);
    return false;
}

hashcode nbackroot::get_partial_root(context *c, int64_t time)
{
    const bool trace = lookuptrace();
    if (trace) debug::print("%s(%ld)", __func__, (long)time);
    roothashlistrec answer;
    bool found = get_roothash(c, answer, time, true, ustring());
    const bool partial = (answer.flags & roothashlistrec::F_PARTIAL) != 0;
    if (trace)
        debug::print("%s: foundit:%d, roothash ==>> '%s', ispartial:%d", __func__, (int)found,
                     answer.roothash.shorthex().c_str(), (int)partial);
    if (found && partial) {
        if (trace) debug::print("%s: Reading snapup with Snapup Time = %ld", __func__, (long)answer.created);
        return answer.roothash;
    }
    debug::print("%s: Could not find previous partial snapup, time=%ld", __func__, (long)time);
    return hashcode();
}

bool nbackroot::get_roothash(context *c, roothashlistrec &answer, int64_t time, bool include_partials,
                             const ustring &account)
{
    const bool trace = lookuptrace();
    if (trace)
        debug::print("%s(main %p, &answer, %s, include_partials %c, cid '%s')", __func__, (void *)c,
                     ustring::sprintf("%#lx", (unsigned long)time).c_str(), include_partials ? 'T' : 'F',
                     account.c_str());
    // The server's list of root hashes is not consulted: the list stays empty.
    roothashlist list;
    roothashlistrec first;
    if (list.count() > 0 && list.getrecord(&first, 0)) answer = first;
    if (trace) debug::print("%s: previous root hash:%s", __func__, answer.roothash.shorthex().c_str());
    return true;
}
