// checkedrecord: the byte ranges of stored containers that a committed
// backup knows to hold what was written there, so that a later incremental
// copying them forward need not read them back again. A range is entered
// when a run read it back and found it intact, or when the run wrote it as a
// copy of such a range; bytes read fresh from a source are never entered.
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
    // Whether [start, end) of the container at path lies inside one range.
    bool covers(const std::string &path, int64_t start, int64_t end) const;
    // Whether any range of the container at path is entered.
    bool holds(const std::string &path) const { return ranges.count(path) != 0; }
    // True when no range is entered.
    bool empty() const { return ranges.empty(); }
    // Number of containers with ranges.
    size_t containers() const { return ranges.size(); }
    // Drops the ranges of the container at path.
    void drop(const std::string &path) { ranges.erase(path); }
    // Drops everything.
    void clear() { ranges.clear(); }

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
};
