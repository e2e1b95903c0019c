// locationchecker: validates the location records of backed-up elements and,
// per appliance container, checks that the stored objects tile the container
// without gaps or overlaps and that directories nest. The run context creates
// one on the first element it submits and runs summary at the end of its work
// loop. Everything found is printed on the output channels; nothing is
// corrected and nothing fails the run.
//
// Thread safety: a checker belongs to the context's thread.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/direlem/location.h"

#include <map>
#include <memory>
#include <stdint.h>
#include <vector>

class DIRELEM;

// One recorded extent of a container; end is inclusive.
struct checkextent {
    enum : int32_t { file = 1, directory = 2, dirheader = 3, dirfooter = 4 };
    int32_t ekind;
    int64_t start;
    int64_t end;
    // "[ekind=%d, %s length %s]": start and end - start + 1.
    ustring text() const;
};

// The extents recorded for one container.
struct containercheck {
    uint32_t containerid = 0;
    int64_t lastatomoff = 0;                    // largest atom end recorded
    int64_t lastdiroff = 0;                     // largest directory end recorded
    std::map<int64_t, checkextent> atoms;       // by start
    std::map<int64_t, checkextent> directories; // by start
};

class locationchecker
{
  public:
    enum : uint32_t { MAXCONTAINER = 100000 };
    // The relation of extent x (later in a walk) to y (earlier): 0 same, 3 y
    // starts after x ends, 2 or -1 when y starts after x, else 1, -1 or -2.
    // NOOVERLAP when x starts after y ends.
    enum : int { NOOVERLAP = 99 };
    static int classify(const checkextent &x, const checkextent &y);

    locationchecker();
    ~locationchecker();
    locationchecker(const locationchecker &) = delete;
    locationchecker &operator=(const locationchecker &) = delete;

    // Checks de's data location unless de needs none (null-hash special, or
    // flag 5 with the null hash and no placement: 1 unchecked).
    int checkelement(const DIRELEM &de, const ustring &prefix);
    // Validates one location of kind (1 file, 2 directory, 3 header, 4
    // footer) and records its extents; 0 for a storage-node location, else 1.
    // Only media, format, ids, sizes, checksums and abs_offset of loc are read.
    int checklocation(uint32_t kind, const ::location &loc, const ustring &prefix);
    // The container checks; their findings are printed.
    void summary();
    // Drops every container record.
    void clear();

    // Switch of the "Location PELD entry" and "Location other entry" lines.
    static bool trace;

    uint32_t peldcount;                                      // storage-node locations seen
    std::vector<std::unique_ptr<containercheck>> containers; // by container id; slot 0 unused

  private:
    void record(uint32_t containerid, bool directory, const checkextent &e);
    void checkcontainer(containercheck &c);
    // Walks the directories from it while they end within rangeend; returns
    // where it stopped.
    std::map<int64_t, checkextent>::const_iterator walk(const containercheck &c,
                                                        std::map<int64_t, checkextent>::const_iterator it,
                                                        int64_t rangeend, int depth, int &maxdepth);
};
