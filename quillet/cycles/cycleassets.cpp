#include "quillet/run/cycleassets.h"

#include "liblocal/kp_progress.h"
#include "quillet/base/output.h"
#include "quillet/cycles/prefetchpool.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/restore/file_index.h"
#include "quillet/run/workelem.h"

#include <stdarg.h>
#include <stdexcept>
#include <string>

namespace
{
mtex &registrylock()
{
    static mtex m;
    return m;
}
std::map<const context *, cycleassets *> &registry()
{
    static std::map<const context *, cycleassets *> r;
    return r;
}
// Moves on (under the registry lock) whenever a run's assets come or go, so that a thread's
// remembered answer of cycleassets::of is known to be still true without taking the lock.
std::atomic<uint64_t> registrygeneration{1};
std::atomic<uint64_t> nextserial{1};

// The last answers of this thread: the cycles ask for the same run and asset for every file,
// nearly always on one queue thread.
struct lastof_t {
    const context *ctx = nullptr;
    cycleassets *assets = nullptr;
    uint64_t generation = 0;
};
thread_local lastof_t lastof;
struct lastfind_t {
    uint64_t serial = 0; // the cycleassets asked; 0 none
    std::string name;    // the name as asked for
    cycleasset *asset = nullptr;
};
thread_local lastfind_t lastfind;
} // namespace

void cycleprint(int channel, const char *fmt, ...)
{
    output *o = output::global();
    if (o == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    ustring text = ustring::sprintfva(fmt, ap);
    va_end(ap);
    o->print(channel, "%s", text.c_str());
}

cycleasset::cycleasset(const ustring &n) : name(n), displayname(n) {}

cycleasset::~cycleasset()
{
    delete pool; // stops first
}

void cycleasset::set_error_alert(const ustring &c, const ustring &errstring)
{
    mtexscope hold(alertlock);
    if (code.length() == 0) code = c;
    const std::pair<const char *, ustring> args[] = {
        {"assetName", displayname}, {"backupTime", backuptime}, {"errString", errstring}};
    for (const auto &a : args) {
        ustring &slot = arguments[ustring(a.first)];
        if (slot.length() == 0) slot = a.second;
    }
}

ustring cycleasset::alert_code()
{
    mtexscope hold(alertlock);
    return code;
}

void cycleasset::report_progress() const
{
    // The file data read from the source so far, each byte once.
    kp_progress_report("Backing up", (uint64_t)finishedfiles.load(), (uint64_t)progressbytes.load(), 0);
}

ustring cycleasset::alert_argument(const ustring &n)
{
    mtexscope hold(alertlock);
    auto it = arguments.find(n);
    return it == arguments.end() ? ustring() : it->second;
}

cycleassets::cycleassets(context *c) : ctx(c), serial(nextserial.fetch_add(1))
{
    mtexscope hold(registrylock());
    registry()[c] = this;
    registrygeneration.fetch_add(1, std::memory_order_release);
}

cycleassets::~cycleassets()
{
    {
        mtexscope hold(registrylock());
        auto it = registry().find(ctx);
        if (it != registry().end() && it->second == this) registry().erase(it);
        registrygeneration.fetch_add(1, std::memory_order_release);
    }
    if (lastfind.serial == serial) lastfind = lastfind_t();
    lastasset = nullptr;
    assets.clear();
}

cycleassets *cycleassets::of(const context *c)
{
    uint64_t generation = registrygeneration.load(std::memory_order_acquire);
    if (lastof.ctx == c && lastof.generation == generation) return lastof.assets;
    mtexscope hold(registrylock());
    auto it = registry().find(c);
    cycleassets *found = it == registry().end() ? nullptr : it->second;
    lastof.ctx = c;
    lastof.assets = found;
    lastof.generation = registrygeneration.load(std::memory_order_relaxed);
    return found;
}

cycleasset *cycleassets::find(const ustring &n)
{
    // An asset once made lives as long as its run's assets: the answer this thread got for the
    // same name of the same run is still true.
    if (lastfind.serial == serial && lastfind.asset != nullptr && lastfind.name == n.c_str())
        return lastfind.asset;
    mtexscope hold(lock);
    // The cycles ask for the same asset many times for every file: the name as
    // given is compared with the last one found before it is case-folded.
    cycleasset *found = nullptr;
    if (lastasset != nullptr && n == lastname) {
        found = lastasset;
    } else {
        auto it = assets.find(n.tolower());
        if (it == assets.end()) return nullptr;
        lastname = n;
        lastasset = found = it->second.get();
    }
    lastfind.serial = serial;
    lastfind.name = n.c_str();
    lastfind.asset = found;
    return found;
}

cycleasset *cycleassets::get(const ustring &n)
{
    mtexscope hold(lock);
    std::unique_ptr<cycleasset> &slot = assets[n.tolower()];
    if (!slot) slot.reset(new cycleasset(n));
    return slot.get();
}

bool cycleassets::asset_running(const ustring &n)
{
    cycleasset *a = find(n);
    return a != nullptr && a->status.load() == 1;
}

void cycleassets::set_asset_backup_status(const upath &, const ustring &n, int32_t s)
{
    cycleasset *a = find(n);
    if (a == nullptr) {
        cycleprint(1, "Asset '%s' is not found in the original target list. Unable to set the backup status.",
                   n.c_str());
        return;
    }
    a->status = s;
    if (s == 0 || s == 3 || s == 13)
        cycleprint(3, "Setting backup status for '%s' to '%s'.", n.c_str(),
                   s == 0 ? "failed" : (s == 3 ? "cancelled" : "13"));
}

void cycleassets::fail_asset(const upath &path, const ustring &n, const ustring &errstring)
{
    set_asset_backup_status(path, n, 0);
    if (cycleasset *a = find(n)) a->set_error_alert(ustring("ABF0001"), errstring);
}

bool cycleassets::init_backup_metadata(workelem &w)
{
    (void)w;
    return true;
}

ucontainer::basep cycleassets::init_backup_containers(workelem &)
{
    return ucontainer::basep();
}

ucontainer::basep cycleassets::file_container(workelem &, int, bool)
{
    return ucontainer::basep();
}

void cycleassets::finalizeucontainer(ucontainer::basep &c, bool)
{
    if (!c.isnull()) c->close_container();
}

void cycleassets::index_entry(workelem &w, const DIRELEM &element, bool update)
{
    file_index_impl *index = file_index(w.assetname);
    if (index == nullptr) return;
    DIRELEMp e = w.direlemp.get() == &element ? w.direlemp : DIRELEMp(new DIRELEM(element));
    bool ok = update ? index->update_record(e) : index->insert_record(e);
    if (!ok) throw std::runtime_error("the metadata file refused the entry");
}

file_index_impl *cycleassets::file_index(const ustring &name)
{
    savesetinfo *a = ctx != nullptr ? ctx->asset(name) : nullptr;
    return a != nullptr ? a->fileindex.get() : nullptr;
}

ustring cycleassets::item_format(const ustring &, const upath &)
{
    return ustring();
}

bool cycleassets::asset_rollover(const ustring &)
{
    return false;
}

bool cycleassets::fastcopy(workelem &w)
{
    return ctx != nullptr && ctx->synth_file_container(&w);
}
