// checkedrecord: the byte ranges of stored containers that a committed
// backup knows to hold what was written there, so that a later incremental
// copying them forward need not read them back again. A range is entered
// when a run read it back and found it intact, or when the run wrote it as a
// copy of such a range; bytes read fresh from a source are never entered.
//
// A container the run wrote and closed whole is entered as written, with
// its size and modification time on the appliance when the record is
// stored: the next run trusts all of it only while both are unchanged and
// that time is older than the record's own, so that a change made to it
// after the record was stored (in the same second included) is read back.
//
// Each record also counts its backup's run in the chain of incrementals
// (round): the next run is the one after it, and the rotating read-back of
// vouched ranges (see ucontainer::base::verifydue) turns with it. It keeps
// when its backup began too: the next incremental reuses that backup's
// capture of attributes and ACLs for files whose change time is older.
//
// The record is a small file of the backup's own on the appliance: it is
// outside bytes when read back. parse checks the whole image (magic, sizes,
// order, trailing digest) before any range is taken; anything short of a
// whole record leaves the record empty, which means "nothing checked".
//
// Thread safety: const members may be called from several threads; add,
// merge, drop and parse need external locking.
#pragma once

#include <map>
#include <stdint.h>
#include <string>

class checkedrecord
{
  public:
    // Enters [start, end) of the container at path (0 <= start < end, path
    // not empty; anything else is ignored), merging it with what it touches.
    void add(const std::string &path, int64_t start, int64_t end);
    // Enters every range of other.
    void merge(const checkedrecord &other);
    // Enters every range of the container at from under to as well: to is
    // a copy of from made after those ranges were found intact.
    void copyranges(const std::string &from, const std::string &to);
    // Whether [start, end) of the container at path lies inside one range.
    bool covers(const std::string &path, int64_t start, int64_t end) const;
    // Enters the container at path as written whole by this run.
    void addwritten(const std::string &path);
    // Sets the size and modification time (seconds) of a written container;
    // one without them is not stored.
    void stamp(const std::string &path, int64_t size, int64_t mtime);
    // Drops a written container.
    void dropwritten(const std::string &path) { written.erase(path); }
    // A written container's size and time as stored (-1 when not stamped).
    struct writtenstamp {
        int64_t size = -1;
        int64_t mtime = -1;
    };
    const std::map<std::string, writtenstamp> &writtencontainers() const { return written; }
    // Trusts every written container whose size and time are still those
    // stored (as now: size and mtime) and older than the record's own time:
    // it becomes one range [0, size). Every written entry is then dropped.
    template <typename statfn> void trustwritten(int64_t recordtime, statfn now)
    {
        for (const auto &w : written) {
            int64_t size = -1, mtime = -1;
            if (w.second.size < 0 || w.second.mtime < 0 || w.second.mtime >= recordtime) continue;
            if (!now(w.first, size, mtime) || size != w.second.size || mtime != w.second.mtime) continue;
            if (size > 0) add(w.first, 0, size);
        }
        written.clear();
    }

    // The run this record belongs to in the chain; 0 for a record stored
    // without one (written before runs were counted) and for a full backup.
    uint32_t getround() const { return round; }
    void setround(uint32_t r) { round = r; }
    // When the record's backup began, in seconds by the backing-up host's
    // clock: it read no file before then. 0 when not known (a record of an
    // older form).
    int64_t getstarted() const { return started; }
    void setstarted(int64_t t) { started = t > 0 ? t : 0; }

    // Whether any range of the container at path is entered.
    bool holds(const std::string &path) const { return ranges.count(path) != 0; }
    // True when no range is entered.
    bool empty() const { return ranges.empty() && written.empty(); }
    // Number of containers with ranges.
    size_t containers() const { return ranges.size(); }
    // Drops the ranges of the container at path.
    void drop(const std::string &path)
    {
        ranges.erase(path);
        written.erase(path);
    }
    // Drops everything.
    void clear()
    {
        ranges.clear();
        written.clear();
        round = 0;
        started = 0;
    }

    // The record's stored form.
    std::string image() const;
    // Replaces the record by the one in bytes[0, n) (bytes may be null when
    // n is 0); false, with the record left empty, when bytes are not one
    // whole record of this form.
    bool parse(const unsigned char *bytes, size_t n);

    // The stored record's name beside a backup's metadata file "<id>.rec".
    static std::string pathbeside(const std::string &recpath);

    // Bounds of what parse accepts.
    static const size_t maxpath = 4096;
    static const size_t maximage = 256u << 20;

  private:
    // container path -> start -> end, disjoint and never touching.
    std::map<std::string, std::map<int64_t, int64_t>> ranges;
    // containers written whole by this run
    std::map<std::string, writtenstamp> written;
    uint32_t round = 0;
    int64_t started = 0;
};
