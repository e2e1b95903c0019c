// The pool that reads stored regions back ahead of the walk (see regionahead.h).
#include "quillet/container/regionahead.h"

#include "quillet/container/ucontainer.h"

#include <system_error>

namespace ucontainer
{

regionahead::regionahead(const zqrservices *services, int h, unsigned threads, uint64_t firstbytes)
    : z(services), handle(h), wanted(threads), firstfrom(firstbytes)
{
}

regionahead::~regionahead()
{
    stop();
}

void regionahead::add(const std::vector<region> &batch)
{
    std::lock_guard<std::mutex> g(lock);
    if (stopping) return;
    size_t before = jobs.size();
    for (const region &r : batch) {
        if (!byregion.emplace(r, jobs.size()).second) continue;
        if (r.length >= firstfrom) first.push_back(jobs.size());
        jobs.push_back(job{r, queued, result()});
    }
    if (jobs.size() != before) changed.notify_all();
}

bool regionahead::start()
{
    if (z == nullptr || z->checksum == nullptr || z->open_read == nullptr || handle < 0) return false;
    try {
        for (unsigned t = 0; t < wanted; t++)
            pool.emplace_back([this] { work(); });
    } catch (const std::system_error &) {
        // Fewer threads only read less ahead; none leaves every read to the walk.
    }
    return !pool.empty();
}

bool regionahead::take(const region &r, result &out)
{
    std::unique_lock<std::mutex> g(lock);
    auto at = byregion.find(r);
    if (at == byregion.end()) return false;
    size_t i = at->second;
    job &j = jobs[i];
    // The walk is at this region: those queued before it are passed over
    // for now (the walk reads them itself if it asks for them after all).
    if (next <= i) next = i + 1;
    if (j.now == queued) j.now = dropped;
    changed.wait(g, [&] { return j.now != reading; });
    bool ok = j.now == read;
    if (ok) out = std::move(j.found);
    // A region is handed out once: a second question is the walk's own read.
    j.now = dropped;
    j.found = result();
    return ok;
}

bool regionahead::nextjob(size_t &i)
{
    while (firstat < first.size() && (first[firstat] < next || jobs[first[firstat]].now != queued))
        firstat++;
    while (next < jobs.size() && jobs[next].now != queued)
        next++;
    if (firstat < first.size()) {
        i = first[firstat++];
        return true;
    }
    if (next < jobs.size()) {
        i = next++;
        return true;
    }
    return false;
}

void regionahead::settle()
{
    std::unique_lock<std::mutex> g(lock);
    if (pool.empty()) return;
    changed.wait(g, [&] {
        if (stopping || underway > 0) return stopping && underway == 0;
        while (firstat < first.size() && (first[firstat] < next || jobs[first[firstat]].now != queued))
            firstat++;
        while (next < jobs.size() && jobs[next].now != queued)
            next++;
        return firstat >= first.size() && next >= jobs.size();
    });
}

void regionahead::stop()
{
    {
        std::lock_guard<std::mutex> g(lock);
        stopping = true;
        changed.notify_all();
    }
    for (std::thread &t : pool)
        t.join();
    pool.clear();
}

void regionahead::work()
{
    // Readers of this thread's own, one per container, closed when it ends.
    std::map<std::string, fileref> readers;
    for (;;) {
        size_t i = 0;
        region where;
        {
            std::unique_lock<std::mutex> g(lock);
            changed.wait(g, [&] { return stopping || nextjob(i); });
            if (stopping) break;
            jobs[i].now = reading;
            underway++;
            where = jobs[i].where;
        }
        result found;
        bool ok = false;
        try {
            ustring path(where.path.c_str());
            auto known = readers.find(where.path);
            if (known == readers.end()) {
                fileref in;
                z->open_read(in, handle, path);
                if (!in.isnull() && in.get()->iserror(0)) in = fileref();
                known = readers.emplace(where.path, in).first;
            }
            if (!known->second.isnull()) {
                qmsf_filedigest walk;
                uint32_t code = 0;
                ok = sumregion(z, handle, path, known->second, where.start, where.length, where.type,
                               &found.sum, &code, where.walking ? &walk : nullptr);
                if (ok) found.files = walk.files();
            }
        } catch (...) { // the failure is carried: the region is not ok
            ok = false;
        }
        std::lock_guard<std::mutex> g(lock);
        jobs[i].now = ok ? read : failed;
        underway--;
        if (ok) jobs[i].found = std::move(found);
        changed.notify_all();
    }
    readers.clear();
}

} // namespace ucontainer
