// regionahead: stored regions of previous containers read back and checked
// ahead of the walk, on a few threads of their own, so that the walk does not
// wait while a large object is read and hashed. Each region is read as the
// walk's own check reads it (the lane checksum, and the content walk of its
// file objects), through readers of the pool's own; the walk takes the
// result for exactly the region it asks about, waiting for it while it is
// being read, and reads a region itself that the pool has not begun (the
// pool then never begins it). A read that failed is no result: the walk
// reads the region again itself and meets the failure there. Results hold
// no bytes; each thread reads one region at a time.
//
// Thread safety: add, start, take and stop belong to one thread (the
// walk's); the pool's threads touch only their own readers, the appliance
// read calls and the pool's own state, under its lock.
#pragma once

#include "quillet/base/fileref.h"
#include "quillet/base/ustring.h"
#include "quillet/container/qmsf_filedigest.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdint.h>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace ucontainer
{

struct zqrservices;

class regionahead
{
  public:
    // A region as the check reads it: [start, start + length) of the
    // previous container at path, its lane checksum of type, its file
    // objects walked or not.
    struct region {
        std::string path;
        uint64_t start = 0, length = 0;
        uint32_t type = 1;
        bool walking = false;
        bool operator<(const region &o) const
        {
            return std::tie(path, start, length, type, walking) <
                   std::tie(o.path, o.start, o.length, o.type, o.walking);
        }
    };
    // What the read found: the lane checksum, and the file objects the
    // content walk closed (empty when not walked).
    struct result {
        uint32_t sum = 0;
        std::vector<qmsf_filedigest::fileobject> files;
    };

    // threads readers of the appliance session handle through z; regions
    // of at least first bytes are begun before the others, the longest
    // reads, so that the walk does not meet them still under way.
    regionahead(const zqrservices *z, int handle, unsigned threads, uint64_t first);
    ~regionahead(); // stop
    regionahead(const regionahead &) = delete;
    regionahead &operator=(const regionahead &) = delete;

    // Queues regions, in the order the walk is expected to ask (a region
    // queued twice is read once); a batch takes the lock and wakes the
    // threads once.
    void add(const std::vector<region> &batch);
    // Starts the threads; false when none could be started (take then
    // always answers false).
    bool start();
    // The result read for exactly r: true with out when the pool read it
    // whole (after waiting for a read under way); false when it was not
    // queued, not begun (it will not be), or its read failed.
    bool take(const region &r, result &out);
    // Waits until the pool has read every region it will begin (none is
    // left queued or under way); at once without threads.
    void settle();
    // Ends the reads: a read under way is finished, nothing more is begun,
    // and the threads are joined.
    void stop();

  private:
    enum state { queued, reading, read, failed, dropped };
    // Under lock: the job a thread begins next (moving the cursors past
    // those it will not begin), or false when there is none.
    bool nextjob(size_t &i);
    struct job {
        region where;
        state now = queued;
        result found;
    };
    void work();

    const zqrservices *z;
    int handle;
    unsigned wanted;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<job> jobs; // references stay put while it grows
    std::map<region, size_t> byregion;
    uint64_t firstfrom;
    std::vector<size_t> first; // the jobs of firstfrom bytes or more, in order
    size_t firstat = 0;        // the next of them a thread may begin
    // The next job a thread begins in order; the walk has passed those
    // before it that are still queued.
    size_t next = 0;
    unsigned underway = 0; // regions being read
    bool stopping = false;
    std::vector<std::thread> pool;
};

// The lane checksum of [start, start + length) of the previous container at
// path, read through in, walk (may be null) handed its bytes in order; a
// large region is read in pieces by a few threads with readers of their own.
// False (code in *code) when it cannot be read.
bool sumregion(const zqrservices *z, int handle, const ustring &path, const fileref &in, uint64_t start,
               uint64_t length, uint32_t type, uint32_t *sum, uint32_t *code, qmsf_filedigest *walk);

} // namespace ucontainer
