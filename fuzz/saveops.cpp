// A save-operations string ("-o") as the save command and the walker read it:
// the walker's fields stay within their values, and reading its "PSS:"
// entries one after the other always moves forward and ends.
#include "bxr/lib/storage/saveops.h"

#include "fuzz/fuzzinput.h"

#include <string.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536) return 0;
    std::string text((const char *)data, size);
    text = text.c_str();
    saveops_walk w = {7, 7, 7, 7, 7, "keep", nullptr};
    attrlist cr = nullptr;
    if (size > 0 && (data[0] & 1)) attrlist_set(&cr, "Checkpoint enabled", "Enabled");
    w.sv_options = cr;
    process_other_saveops(text.c_str(), &w);
    kpfuzz::check(w.sv_idx_lookup_ren_dir >= 0 && w.sv_idx_lookup_ren_dir <= 2, "renamed-folder switch");
    kpfuzz::check(w.sv_timelo <= w.sv_timehi, "a time range is ordered");
    kpfuzz::check(w.sv_idx_lookup_ren_dir == 2 || w.sv_timelo == 0, "a range only with renamed folders on");
    kpfuzz::check(cr == nullptr ? w.sv_checkpoint_by_file == 7
                                : w.sv_checkpoint_by_file == 1 || w.sv_checkpoint_by_file == 2,
                  "checkpoint granularity");
    kpfuzz::check(w.sv_level != nullptr, "a level name");
    attrlist_free(cr);

    saveops_work *work = new saveops_work;
    const char *at = text.c_str(), *next = nullptr;
    int rounds = 0;
    while (at != nullptr && *at != '\0') {
        int found = 0;
        if (get_saveops_info(at, "PSS:", &next, &found, work) == nullptr) break;
        kpfuzz::check(strlen(work->value) < SAVEOPS_PART_SIZE - 1, "a value within its limit");
        kpfuzz::check(next == nullptr || next > at, "the next entry lies further on");
        at = next;
        kpfuzz::check(++rounds <= (int)size, "reading ends");
    }
    delete work;
    return 0;
}
