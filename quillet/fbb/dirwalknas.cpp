// The NAS share walker: a directory read through the calling thread's NAS
// connection, entries converted to stat records, a failed first read retried.
#include "quillet/fbb/dirwalknas.h"

#include "liblocal/kp_funcname.h"
#include "liblocal/kp_thread.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/fbb/agenthooks.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/fbb/walkentry.h"
#include "quillet/run/cycleassets.h"
#include "quillet/run/workelem.h"

#include <errno.h>
#include <mutex>
#include <set>
#include <string.h>
#include <string>
#include <sys/stat.h>

namespace
{
bool walktrace()
{
    return (debugslot(2) & 0x40) != 0;
}

void error(const char *fmt, const char *a = "", const char *b = "")
{
    if (output *o = output::global()) o->print(1, fmt, a, b);
}

// A step of the retry of a first read: information, since a retry that
// reads the directory leaves it whole; one that does not ends in an error.
void retrynote(const char *fmt, const char *a = "", const char *b = "")
{
    if (output *o = output::global()) o->print(3, fmt, a, b);
}

// A connection's warning, said once a run (each walking thread connects anew).
void tellwarning(const std::shared_ptr<nasfslib::Nasfsbase> &conn)
{
    if (!conn || conn->runWarning().empty()) return;
    static std::mutex lock;
    static std::set<std::string> told;
    {
        std::lock_guard<std::mutex> g(lock);
        if (!told.insert(conn->runWarning()).second) return;
    }
    if (output *o = output::global()) o->print(2, "%s", conn->runWarning().c_str());
}

// The NAS library's answer of call: its errinfo as the errfailure, or none.
template <class Call> std::optional<errfailure> answerof(Call call)
{
    try {
        errfailure::raise(call());
    } catch (const errfailure &x) {
        return x;
    }
    return std::nullopt;
}

const char *textof(const std::optional<errfailure> &e)
{
    return e ? e->what() : "";
}

// Sleeps in short steps so that a stopping run ends the pause at once.
bool stagedpause(uint32_t ms)
{
    while (ms > 0) {
        if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) return false;
        uint32_t step = ms < 100 ? ms : 100;
        kp_thread_sleep(step);
        ms -= step;
    }
    return RunStage::notbeyond(RunStage::RSTAGE_RUNNING);
}
} // namespace

uint32_t dirwalknas::retrypause = 120000;
bool (*dirwalknas::pause)(uint32_t ms) = stagedpause;

fwdDataConnection *context::nas_source() const
{
    if (nasconn) return nasconn.get();
    return dataconn.get();
}

void *dirwalknas::operator new(size_t size)
{
    return memman::getspace(size, "dirwalknas");
}
void dirwalknas::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "dirwalknas");
}

dirwalknas::dirwalknas(const DIRELEM &dir, bool skipsec, bool grp, bool nost, file_system_info *fs,
                       backstate *own, context *c, workelem *w)
    : skipsecurity(skipsec), group(grp), nostat(nost), fsinfo(fs), owner(own), ctx(c),
      directory(dir.getpath()), impl(new treewalknasimpl()), endreached(false), info(w)
{
}

dirwalknas *dirwalknas::create(const DIRELEM &dir, bool skipsecurity, bool group, bool nostat,
                               file_system_info *fsinfo, backstate *owner, context *ctx, workelem *info)
{
    dirwalknas *w = new dirwalknas(dir, skipsecurity, group, nostat, fsinfo, owner, ctx, info);
    ustring image = w->directory.image('/');
    fwdDataConnection *source = ctx != nullptr ? ctx->nas_source() : nullptr;
    if (source != nullptr) w->impl->conn = fbb_nas_connection(source, 0);
    tellwarning(w->impl->conn);
    // smbd lists the write time as the change time: a file renamed over
    // another one shows by its new file id alone.
    int smb = fbb_nas_over_smb(source);
    if (smb >= 0) w->compareid = smb == 1;
    answer e;
    if (w->impl->conn) {
        e = answerof([&] { return w->impl->conn->nasfs_opendir(image.c_str(), w->impl->dir); });
        // A connection lost before the open: once more on a fresh one, which
        // waits for a server that does not answer.
        if (w->impl->dir == nullptr && source != nullptr && !w->rootopens(w->impl->conn)) {
            w->impl->conn = fbb_nas_reconnect(source, 0);
            if (w->impl->conn)
                e = answerof([&] { return w->impl->conn->nasfs_opendir(image.c_str(), w->impl->dir); });
        }
    } else {
        error("Unable to crawl directory %s as we are not able to open NASFS connection object.",
              image.c_str());
        e = answerof(
            [] { return err_setstr(3, 53000, "Unable to open new NASFS connection for readirplus.\n"); });
        w->cause = ustring(source != nullptr ? fbb_nas_connect_error(source).c_str() : "");
    }
    if (w->impl->dir == nullptr) w->fail(e, "Unable to open directory for readdirplus.");
    if (walktrace()) debug::print("%s path=%s impl->dir=%p", KP_FUNC, image.c_str(), w->impl->dir);
    return w;
}

dirwalknas::~dirwalknas()
{
    // A failed close leaves nothing to do.
    if (impl->dir != nullptr && impl->conn)
        (void)answerof([&] { return impl->conn->nasfs_closedir(impl->dir); });
    delete impl;
}

void dirwalknas::fail(const answer &e, const char *fallback)
{
    // The directory cycle takes an empty text for a directory read whole:
    // a failure always leaves a text.
    const char *t = textof(e);
    errtext = *t != 0 ? ustring(t) : ustring(fallback);
    errnum = 2;
    // A directory of a share that answers is skipped like a local one; one
    // of a share that does not answer any more must fail the backup, which
    // would otherwise be complete without the rest of the share.
    if (!sharereachable()) {
        errnum = ENOTCONN;
        // The fresh connection's failure says why; else what this directory met.
        fwdDataConnection *source = ctx != nullptr ? ctx->nas_source() : nullptr;
        std::string why = source != nullptr ? fbb_nas_connect_error(source) : std::string();
        if (!why.empty()) cause = ustring(why.c_str());
        if (cause.empty()) cause = errtext;
    }
}

upath dirwalknas::treeroot()
{
    savesetinfo *a = ctx != nullptr && info != nullptr ? walkentry_asset(ctx, info->assetname) : nullptr;
    return a != nullptr ? upath(a->assetname) : upath();
}

bool dirwalknas::rootopens(const std::shared_ptr<nasfslib::Nasfsbase> &conn)
{
    fwdDataConnection *source = ctx != nullptr ? ctx->nas_source() : nullptr;
    if (source == nullptr || !conn) return false;
    void *d = nullptr;
    // Only whether the root opened counts, not the library's words.
    (void)answerof([&] { return conn->nasfs_opendir(fbb_nas_mount_point(source), d); });
    if (d == nullptr) return false;
    (void)answerof([&] { return conn->nasfs_closedir(d); });
    return true;
}

bool dirwalknas::sharereachable()
{
    fwdDataConnection *source = ctx != nullptr ? ctx->nas_source() : nullptr;
    if (source == nullptr) return false;
    // The thread's connection may be the broken one: a fresh one decides.
    return rootopens(impl->conn) || rootopens(fbb_nas_reconnect(source, 0));
}

bool dirwalknas::retry(answer &e, bool &eof, bool &stopped)
{
    ustring image = directory.image('/');
    fwdDataConnection *source = ctx != nullptr ? ctx->nas_source() : nullptr;
    for (int attempt = 1; attempt <= 3; attempt++) {
        if (output *o = output::global())
            o->print(3, "Encountered error while reading dir for %d time, closing and trying again path %s.",
                     attempt, image.c_str());
        // A connection that no longer opens the share's root is lost (the
        // server closed it or is gone): waiting serves nothing there, and the
        // retry's new connection says at once whether the share still answers.
        // The pause is for a server that answers but failed this read.
        bool lost = !rootopens(impl->conn);
        if (lost) {
            if (output *o = output::global())
                o->print(3,
                         "The NAS connection does not answer any more, trying again at once on a new "
                         "connection path %s.",
                         image.c_str());
        } else if (!pause(retrypause)) {
            stopped = true;
            return false;
        }
        retrynote("closing dir again.");
        if (impl->dir != nullptr && impl->conn) {
            answer ce = answerof([&] { return impl->conn->nasfs_closedir(impl->dir); });
            // A lost connection cannot close what it had open: no fault of the directory.
            if (ce) {
                if (lost)
                    retrynote("Error while closing the directory '%s'. Error is: '%s'.", image.c_str(), textof(ce));
                else
                    error("Error while closing the directory '%s'. Error is: '%s'.", image.c_str(),
                          textof(ce));
            }
        }
        impl->dir = nullptr;
        impl->conn = source != nullptr ? fbb_nas_reconnect(source, 0) : nullptr;
        if (!impl->conn) {
            e = answerof([] {
                return err_setstr(3, 53000, "Unable to open new NASFS connection for readirplus again.\n");
            });
            return false;
        }
        retrynote("opening dir again.");
        answer oe = answerof([&] { return impl->conn->nasfs_opendir(image.c_str(), impl->dir); });
        if (oe || impl->dir == nullptr) {
            error("opening dir again failed. Error is: '%s'.", textof(oe));
            e = oe;
            return false;
        }
        retrynote("rd+ dir again.");
        e = answerof([&] { return impl->conn->nasfs_readdir(impl->ent, impl->attrs, eof, impl->dir); });
        if (!e) {
            if (output *o = output::global())
                o->print(3, "rd+ passed for path %s after %d retry.", image.c_str(), attempt);
            return true;
        }
    }
    return false;
}

bool dirwalknas::getnext(DIRELEM &out)
{
    if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING) || !errtext.empty() || impl->dir == nullptr)
        return false;
    if (endreached) {
        debug::print("%s(), returning as it reached last entry.", KP_FUNC);
        return false;
    }
    ustring image = directory.image('/');
    for (;;) {
        if (!readone(out, image)) return false;
        uint8_t type = impl->ent.d_type;
        if (type != nasfslib::NASFS_DT_UNCARRIED_NAME && type != nasfslib::NASFS_DT_UNLISTED_NAME)
            return true;
        // The server listed the entry under a name it made up, or not at all:
        // the file by its true name is not read, which leaves the backup without it.
        if (output *o = output::global()) {
            if (type == nasfslib::NASFS_DT_UNLISTED_NAME)
                o->print(1,
                         "<5137>Unable to back up '%s/%s': its name is not UTF-8, which SMB cannot carry, so "
                         "the server does not list it.",
                         image.c_str(), impl->ent.d_name);
            else
                o->print(1,
                         "<5137>Unable to back up the entry the server lists as '%s/%s': its name is one SMB "
                         "cannot carry, so the server made this one up, under which it cannot be read.",
                         image.c_str(), impl->ent.d_name);
        }
        if (ctx != nullptr && info != nullptr) {
            ctx->getstats(0, info->assetname)->filesfailed.add(1.0);
            // Left out of the backup as a file whose data is skipped.
            if (cycleassets *r = cycleassets::of(ctx))
                if (cycleasset *a = r->get(info->assetname)) a->skippedfiles++;
        }
    }
}

bool dirwalknas::readone(DIRELEM &out, const ustring &image)
{
    bool trace = walktrace();
    errno = 0;
    if (trace) error("%s(), call nas reddirplus.", KP_FUNC);
    bool eof = false;
    answer e = answerof([&] { return impl->conn->nasfs_readdir(impl->ent, impl->attrs, eof, impl->dir); });
    if (impl->firstread && e) {
        impl->firstread = false;
        retrynote("Error while reading dir for first time. Error is '%s'.", textof(e));
        bool stopped = false;
        if (!retry(e, eof, stopped) && stopped) return false;
        if (!e && impl->dir == nullptr) e = answerof([] { return err_setstr(3, 53000, ""); });
    }
    impl->firstread = false;
    if (e) {
        error("Error while reading the directory using rd+ '%s'. Error is: '%s'.", image.c_str(), textof(e));
        ustring fallback =
            ustring::sprintf("Error while reading the directory using rd+ '%s'.", image.c_str());
        fail(e, fallback.c_str());
        return false;
    }
    if (eof) {
        endreached = true;
        return false;
    }
    if (impl->ent.d_type == nasfslib::NASFS_DT_UNCARRIED_NAME ||
        impl->ent.d_type == nasfslib::NASFS_DT_UNLISTED_NAME)
        return true;
    ustring name(impl->ent.d_name);
    if (walkentry_fill(out, directory, name, fsinfo, "", "%sdirwalknas avoiding %s",
                       "<5113>%sNot traversing mount point \"%s\""))
        return true;
    out.fromwalk = 1;
    out.compareid = compareid ? 1 : 0;
    struct stat st = impl->attrs.st;
    st.st_ino = (ino_t)impl->attrs.kp_st_ino64;
    st.st_size = (off_t)impl->attrs.kp_st_size64;
    st.st_blocks = (blkcnt_t)impl->attrs.kp_st_blocks64;
    st.st_dev = info != nullptr && info->direlemp.get() != nullptr ? info->direlemp->get_fstype() : 0;
    // The share is not mounted here: security attributes of a host path of
    // the same name are not the entry's, so none are read.
    if (!nostat) out.restat_from(st, true);
    if (name == ustring(".")) impl->dot = out;
    if (trace && !out.dont_stat()) debug::print("%s fullpath=%s", KP_FUNC, out.getpath().image('/').c_str());
    return true;
}
