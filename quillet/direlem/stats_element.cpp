// The statistics of a whole directory element: kept with the elements, since
// the statistics below them know the element only by name.

#include "quillet/base/stats.h"

#include "quillet/direlem/direlem.h"

#include <stdint.h>

void stats::addelement(const DIRELEM &element, int why)
{
    if (why < 0 || why >= REASONS) return;
    double size = (double)element.file_size();
    if (!element.isdir()) {
        bytecells[PLAIN][why].add(size);
        countcells[PLAIN][why].add(1.0);
        return;
    }
    uint64_t bytes = 0, dirs = 0, files = 0;
    if (!element.getdirstats(bytes, dirs, files)) incompletecopies.add(1.0);
    bytecells[DIRRECIPE][why].add((double)bytes);
    bytecells[PLAIN][why].add(size);
    countcells[DIRRECIPE][why].add((double)dirs + 1);
    countcells[PLAIN][why].add((double)files);
}
