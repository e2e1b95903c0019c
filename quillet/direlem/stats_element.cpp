// The statistics of a whole directory element.
#include "quillet/direlem/stats_element.h"

#include "quillet/base/stats.h"
#include "quillet/direlem/direlem.h"

#include <stdint.h>

// Guards the reason index, then adds a file once or a directory twice, its recipe share and its
// plain data share separately.
void stats_addelement(stats &s, const DIRELEM &element, int why)
{
    if (why < 0 || why >= stats::REASONS) return;
    double size = (double)element.file_size();
    if (!element.isdir()) {
        s.add(stats::PLAIN, why, size, 1.0);
        return;
    }
    uint64_t bytes = 0, dirs = 0, files = 0;
    if (!element.getdirstats(bytes, dirs, files)) s.addincomplete();
    // A directory holding 4 others counts 5 recipe items, an empty one 1.
    s.add(stats::DIRRECIPE, why, (double)bytes, (double)dirs + 1);
    s.add(stats::PLAIN, why, size, (double)files);
}
