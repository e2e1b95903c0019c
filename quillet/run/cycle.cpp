/*
 * Carries the finish of one unit of backup work up a chain of parents and queues whatever comes
 * next. A finishing cycle hands its error mark and hash to its parent, calls the parent's
 * childdone, queues the follow-up stored by setnext and then deletes itself if autodelete is set.
 * Queueing goes through rootinfo when the cycle has one and through the context otherwise, so a
 * child made under a parent uses the same route as that parent had then. BackCycle adds control
 * over the hash hand-over and the steps that open and close a directory in a container. The rest
 * decides whether a path may get a new stream thread and builds trace text.
 */
#include "quillet/run/cycle.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/backstate.h"
#include "quillet/run/mulqueue.h"
#include "quillet/run/multivolumeroot.h"
#include "quillet/run/workelem.h"

#include <atomic>
#include <cxxabi.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdlib.h>
#include <typeinfo>

cycle *const nocycle = reinterpret_cast<cycle *>(static_cast<uintptr_t>(4));

// Gives the class of the object itself, not of the pointer, so a BackCycle passed as a cycle is
// named as what it is. c must point to a live cycle; typeid throws on a null one.
ustring cycle_classname(const cycle *c)
{
    const char *raw = typeid(*c).name();
    int status = 0;
    char *plain = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    ustring r(status == 0 && plain != nullptr ? plain : raw);
    // The demangler allocates its result with malloc, hence free and not delete. On failure the
    // pointer is null, which free accepts.
    free(plain);
    return r;
}

namespace
{
// Shared by all threads of the process, so the count is atomic. The first cycle made gets serial
// 1.
std::atomic<int32_t> serials{0};

// fmt may use up to three %s and no other conversion, since the arguments are all strings. With no
// global output the text is dropped.
void printchannel(int channel, const char *fmt, const char *a, const char *b, const char *c)
{
    if (output *o = output::global()) o->print(channel, fmt, a, b, c);
}
} // namespace

void *cycle::operator new(size_t size)
{
    return memman::getspace(size, "cycle");
}
void cycle::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "cycle");
}
// Arrays use alloc and free, single cycles getspace and freespace; memory from one pair must go
// back through the same pair.
void *cycle::operator new[](size_t size)
{
    return memman::alloc(size, "cycle[]", true);
}
void cycle::operator delete[](void *p, size_t)
{
    memman::free(p, true);
}

// A context passed in wins over the parent's. Depth, rootinfo and track are copied at this moment,
// so later changes in the parent do not reach the child: a root has depth 0 and track -1, its
// child depth 1. As autodelete starts at 1, a cycle that is not made with new must clear it before
// it finishes.
cycle::cycle(cycle *p, context *c)
    : parent(p), ctx(c != nullptr   ? c
                     : p != nullptr ? p->ctx
                                    : nullptr),
      offset(0), spare(0), flags(nullptr), cb(nullptr), nforked(0), ncollected(0), included(0), isatomic(0),
      forksdone(0), dirmark(0), deleted(0), isdir(0), excluded(0), autodelete(1), flagbit6(0), flagbit7(0),
      next(nullptr), nextordinal(0), nextkind(0), error(0), serial(serials.fetch_add(1) + 1),
      depth(p != nullptr ? p->depth + 1 : 0), rootinfo(p != nullptr ? p->rootinfo : nullptr),
      track(p != nullptr ? p->track : -1)
{
    if (ctx != nullptr) flags = ctx->flags;
}

cycle::~cycle()
{
    deleted = 1;
}

void cycle::response(const message &) {}

// This form takes the first finished child as the end of this cycle too, so a finish runs up the
// chain in nested calls. A cycle that waits for several children needs its own form that counts
// them. This cycle may be gone when the call returns.
void cycle::childdone(cycle *)
{
    notifyparent();
}

// Only stores the follow-up; finish queues it. Ordinal 0 means a plain add, any other value an
// insert at that ordinal, and a null target means no follow-up.
void cycle::setnext(uint8_t kind, cycle *target, int64_t ordinal)
{
    nextkind = kind;
    next = target;
    nextordinal = ordinal;
}

// The follow-up element, then the delete; shared by both notifyparent forms.
static void finish(cycle *c)
{
    // Queueing comes before the delete because it reads the cycle's own members, its error among
    // them. Callers must not touch c after finish.
    if (c->next != nullptr) {
        if (c->nextordinal != 0)
            c->add_insert(c->nextkind, c->next, c->nextordinal);
        else
            c->add(c->nextkind, c->next);
    }
    if (c->autodelete) c->deleteonce();
}

void cycle::notifyparent()
{
    if (parent != nullptr) {
        // The parent gets 1 whatever the child's value, and a clean child leaves an earlier mark
        // alone: children ending with 3 and then 0 leave the parent at 1.
        if (error != 0) parent->error = 1;
        parent->hash = hash;
        // Error and hash must be in place before this call, as childdone may pass them further up
        // at once and delete the parent. The parent is not used afterwards.
        parent->childdone(this);
    }
    finish(this);
}

void cycle::deleteonce()
{
    if (deleted) {
        debug::print("Cycle Already deleted %p", (void *)this);
        return;
    }
    // Set before the delete, so that a destructor leading back here for the same cycle stops at
    // the check above.
    deleted = 1;
    delete this;
}

// Needs rootinfo or a context; ctx is not tested. The error sent along is this cycle's, not the
// target's.
void cycle::add(uint8_t kind, cycle *target)
{
    if (rootinfo != nullptr)
        rootinfo->add(kind, target, track, error);
    else
        ctx->add((int8_t)kind, target, error);
}

void cycle::add_insert(uint8_t kind, cycle *target, int64_t ordinal)
{
    if (rootinfo != nullptr)
        rootinfo->insert(kind, target, ordinal, track, error);
    else
        ctx->add_insert((int8_t)kind, target, (uint64_t)ordinal, error);
}

void cycle::post_response(cycle *target, const message &m, uint8_t result)
{
    if (rootinfo != nullptr)
        rootinfo->postresponse(target, m, result);
    else
        ctx->add_message(context::K_RESPONSE, target, m, result);
}

// The value is stored even when nothing is printed, so 0 clears an earlier error and an empty text
// sets one silently.
void cycle::seterror(cycle *c, uint8_t value, const char *text)
{
    if (value != 0 && text != nullptr && *text != '\0')
        if (output *o = output::global()) o->print(1, "<5445>INTERNAL CYCLE ERROR: %s", text);
    c->error = value;
}

bool cycle::tracing()
{
    return (debugslot(2) & 0x8) != 0 || (debugslot(11) & 0x800000) != 0;
}

ustring cycle::describe()
{
    // The kind shown is that of the follow-up, 0 until setnext is called.
    return ustring::sprintf("cycle kind=%X offset=%" PRId64 " hash=%s parent=%p error=%X cb=%p", nextkind,
                            offset, hash.shorthex().c_str(), (void *)parent, error, (void *)cb);
}

void cycle::bt_msg(const char *text)
{
    debug::print("%s '%s', cycles chain from child to parent:", KP_FUNC, text);
    for (cycle *c = this; c != nullptr; c = c->parent) {
        BackCycle *b = dynamic_cast<BackCycle *>(c);
        if (b != nullptr && b->info != nullptr && b->info->direlemp) {
            debug::print("    %p is_a %s: workelem(%s, use_cont:%d cont:%p): %s", (void *)c,
                         cycle_classname(c).c_str(), b->info->direlemp->getpath().image('/').c_str(),
                         (int)b->info->use_container, (void *)b->info->container.get(),
                         c->describe().c_str());
        } else {
            debug::print("    %p is_a %s: %s", (void *)c, cycle_classname(c).c_str(), c->describe().c_str());
        }
        // A cycle that is its own parent would otherwise keep the walk going for ever.
        if (c->parent == c) break;
    }
}

// With t -1 there is no current thread: a pool is needed, type 1 accepts any path and type 2 only
// one on a volume of the run's roots. With a current thread only type 2 can say yes, and only when
// one of two bits in debug slot 29 is set and the path lies on another mount. For a thread made
// for /home/a with /home mounted, /home/b gives false and a path on a separate /data mount gives
// true.
bool cycle::isNewStreamThreadOK(int32_t t, const ustring &path)
{
    if (ctx == nullptr) {
        debug::print("%s: no main context in cycle, can't multithread.", KP_FUNC);
        return false;
    }
    if (rootinfo == nullptr) {
        debug::print("%s: missing multithreading root information, can't multithread.", KP_FUNC);
        return false;
    }
    bool trace = tracing();
    int type = flags != nullptr ? flags->parallel_type : 0;
    if (trace)
        debug::print("%s(%d, %s) main %p rootinfo %p parallel type %d", KP_FUNC, t, path.c_str(), (void *)ctx,
                     (void *)rootinfo, type);
    // The mount point of path when it lies on a volume of the run's roots.
    auto onvolume = [&](const ustring &p, ustring &mount) {
        if (ctx->runstate == nullptr) return false;
        uint32_t offset = 0, size = 0;
        bool isparent = false;
        return ctx->runstate->roots.volumematch(upath(p), offset, size, isparent, mount);
    };
    bool ok = false;
    ustring mount;
    if (t != -1) {
        int32_t x29 = debugslot(29);
        if (type == 2 && (x29 & (0x400 | 0x100)) != 0 && onvolume(path, mount)) {
            // The thread's path is the path it was made for; both sides are
            // compared as mount points, or every directory below a thread
            // would get a thread of its own.
            ustring current = rootinfo->threadpath(t).striptrailing('/');
            // A thread path on none of the run's volumes stands for itself in the comparison.
            ustring currentmount;
            if (!onvolume(current, currentmount)) currentmount = current;
            if (trace) {
                debug::print("%s: Path %s has mounted point path %s.", KP_FUNC, path.c_str(), mount.c_str());
                debug::print("%s: Current thread has mount point path %s.", KP_FUNC, currentmount.c_str());
            }
            ok = !(mount.striptrailing('/') == currentmount.striptrailing('/'));
        }
    } else if (rootinfo->pool != nullptr) {
        ok = type == 2 ? onvolume(path, mount) : type == 1;
    }
    if (trace) debug::print("cycle:isNewStreamThreadOK returning %s", ok ? "true" : "false");
    return ok;
}

ustring todoelem_text(const todoelem &e)
{
    ustring r = ustring::sprintf("todoelem (kind:%d (%s) todo_error:%d", e.kind,
                                 mulqueue::kindname(e.kind).c_str(), e.result);
    if (e.cycle == nullptr) return ustring::sprintf("%s cy:(nil) )", r.c_str());
    // The marker is an address value, not a cycle: it has no text of its own.
    if (e.cycle == nocycle) return ustring::sprintf("%s cy:%p (nocycle) )", r.c_str(), (void *)e.cycle);
    return ustring::sprintf("%s cy:%p (%s) )", r.c_str(), (void *)e.cycle, e.cycle->describe().c_str());
}

// ---- BackCycle ----

BackCycle::BackCycle(cycle *p, context *c, workelem *w) : cycle(p, c), info(w) {}

void BackCycle::notifyparent()
{
    if (parent != nullptr) {
        if (error != 0) seterror(parent, 1, "");
        // Without hashtoparent the parent keeps the hash it has; a BackCycle with no info hands
        // its hash up as the base form does.
        if (info == nullptr || info->hashtoparent) parent->hash = hash;
        parent->childdone(this);
    }
    finish(this);
}

ustring BackCycle::describe()
{
    ustring infopath = "NULL INFO";
    ustring depath = "NULL DE";
    if (info != nullptr) {
        infopath = info->path.image('/');
        if (info->direlemp) depath = info->direlemp->getpath().image('/');
    }
    // The base form is named explicitly, since a plain describe() here would call itself without
    // end.
    return ustring::sprintf("'%s' at %p; info.path:%s, de.path:%s. cycle data: %s ",
                            cycle_classname(this).c_str(), (void *)this, infopath.c_str(), depath.c_str(),
                            cycle::describe().c_str());
}

int BackCycle::begin_dir(ucontainer::basep &c, DIRELEM &element, const char *label)
{
    ustring path = element.getpath().image('/');
    // Taken before begindir, so the messages of both steps give the offset where the directory
    // starts.
    ustring offset = ustring::sprintf("%" PRId64, (int64_t)c->get_curroffset());
    bool trace = tracing();
    if (trace)
        debug::print("%s    ucontainer before begindir  '%s' (offset:%s, mysize:%" PRIu64 ") %s", KP_FUNC,
                     path.c_str(), offset.c_str(), (uint64_t)element.file_size(),
                     label != nullptr ? label : "");
    int r = c->begindir(element);
    if (r != 0) {
        ustring why = ucontainer_errortext(r);
        // Once the run is past its running stage, the failure is printed on channel 1 instead of
        // as fatal, and the run is ended here with 171, the code of a run ended by an error.
        if (RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) {
            if (output *o = output::global())
                o->fatal("Problem calling begindir for '%s' (%s) offset=%s", path.c_str(), why.c_str(),
                         offset.c_str());
        } else {
            printchannel(1, "Problem after cancellation calling begindir for '%s' (%s) offset=%s",
                         path.c_str(), why.c_str(), offset.c_str());
            ustring text = "Fatal error encountered during cancellation";
            RunStage::current().startTermination(171, text, true);
            RunStage::current().setStageFinal(text, true);
        }
        return r;
    }
    if (trace) {
        debug::print("%s    ucontainer after  begindir  '%s' loc:%s size:%" PRIu64, KP_FUNC, path.c_str(),
                     element.location().image().c_str(), (uint64_t)element.file_size());
        debug::print("%s    ucontainer before begindirc '%s'", KP_FUNC, path.c_str());
    }
    r = c->begindircontent(element);
    if (r != 0) {
        if (output *o = output::global())
            o->fatal("Problem calling begindircontent for '%s' (%s) offset=%s", path.c_str(),
                     ucontainer_errortext(r).c_str(), offset.c_str());
        return r;
    }
    if (trace)
        debug::print("%s    ucontainer after  begindirc '%s' loc:%s size:%" PRIu64, KP_FUNC, path.c_str(),
                     element.location().image().c_str(), (uint64_t)element.file_size());
    return 0;
}

// Returns enddir's code unchanged, 0 for success. The path serves only the messages, and label,
// which may be null, only the trace.
int BackCycle::end_dir(ucontainer::basep &c, DIRELEM &element, const char *label, const ustring &path)
{
    ustring offset = ustring::sprintf("%" PRId64, (int64_t)c->get_curroffset());
    bool trace = tracing();
    if (trace)
        debug::print("%s      ucontainer before enddir    '%s' (offset: %s, mysize=%" PRIu64 ") %s", KP_FUNC,
                     path.c_str(), offset.c_str(), (uint64_t)element.file_size(),
                     label != nullptr ? label : "");
    int r = c->enddir(element, 0);
    if (r != 0) {
        if (output *o = output::global())
            o->fatal("BackCycle::end_dir Problem calling enddir for '%s' (%s) offset=%s", path.c_str(),
                     ucontainer_errortext(r).c_str(), offset.c_str());
    } else if (trace) {
        debug::print("BackCycle::end_dirr      ucontainer after  enddir    '%s' loc:%s size:%" PRIu64,
                     path.c_str(), element.location().image().c_str(), (uint64_t)element.file_size());
    }
    return r;
}
