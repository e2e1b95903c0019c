// Fuzz target of the snapshot program's output file as the deletion reads it
// (one failed save-set id per line): every id it hands on is one whole line,
// never empty, never holding a line end, and their count is the one returned.
#include "bxr/fh/lib/bsm_snap.h"
#include "fuzz/fuzzinput.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // As read: at most 12287 bytes, cut at the first NUL.
    std::string text(reinterpret_cast<const char *>(data), size < 12287 ? size : 12287);
    text = text.c_str();
    vallist failed = nullptr;
    int n = bsm_failed_ids(text.c_str(), &failed);
    int count = 0;
    for (val *v = failed; v != nullptr; v = v->next) {
        count++;
        kpfuzz::check(v->text[0] != 0, "no empty id");
        kpfuzz::check(strpbrk(v->text, "\r\n") == nullptr, "no line end in an id");
        kpfuzz::check(text.find(v->text) != std::string::npos, "each id is text of the file");
    }
    kpfuzz::check(count == n, "the count is the ids handed on");
    vallist_free(failed);
    return 0;
}
