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
// Every other container it holds ranges in is stamped so too when the record
// is stored (held): the ranges of any container are trusted only while it is
// as stamped, and a record without those stamps (of an older form) vouches
// for no range.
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

#include <iterator>
#include <map>
#include <stdint.h>
#include <string>
#include <vector>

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
    // Enters every range source holds of the container at from under to.
    void copyranges(const checkedrecord &source, const std::string &from, const std::string &to);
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
    // Sets the size and modification time (seconds) of a container that
    // holds ranges but was not written whole; one without them vouches for
    // none of its ranges once stored.
    void stampheld(const std::string &path, int64_t size, int64_t mtime);
    const std::map<std::string, writtenstamp> &heldstamps() const { return held; }
    // The containers that hold ranges, in path order.
    std::vector<std::string> rangedcontainers() const
    {
        std::vector<std::string> out;
        for (const auto &c : ranges)
            out.push_back(c.first);
        return out;
    }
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
    // What a stored record vouches for as the appliance holds its containers
    // now: the ranges of a container only while it is as stamped (written or
    // held), then every written container as trustwritten says (whole only
    // when stamped before the record's own time). Each container is asked
    // for once.
    template <typename statfn> void trust(int64_t recordtime, statfn now)
    {
        std::map<std::string, writtenstamp> seen;
        std::map<std::string, bool> found;
        auto ask = [&](const std::string &path, int64_t &size, int64_t &mtime) {
            auto f = found.find(path);
            if (f == found.end()) {
                writtenstamp s;
                f = found.emplace(path, now(path, s.size, s.mtime)).first;
                seen[path] = s;
            }
            size = seen[path].size;
            mtime = seen[path].mtime;
            return f->second;
        };
        for (auto c = ranges.begin(); c != ranges.end();) {
            writtenstamp stamp;
            auto w = written.find(c->first);
            auto h = held.find(c->first);
            if (w != written.end() && w->second.size >= 0)
                stamp = w->second;
            else if (h != held.end())
                stamp = h->second;
            int64_t size = -1, mtime = -1;
            bool same = stamp.size >= 0 && stamp.mtime >= 0 && ask(c->first, size, mtime) &&
                        size == stamp.size && mtime == stamp.mtime;
            c = same ? std::next(c) : ranges.erase(c);
        }
        held.clear();
        trustwritten(recordtime, ask);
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
        held.erase(path);
    }
    // Drops everything.
    void clear()
    {
        ranges.clear();
        written.clear();
        held.clear();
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
    // stamps of the other containers with ranges, as stored
    std::map<std::string, writtenstamp> held;
    uint32_t round = 0;
    int64_t started = 0;
};
