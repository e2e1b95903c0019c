// NDMP file history lines, one a line. A line "?offset count" asks for the
// children of the directory at offset, "-inode" deletes a directory's child
// list; every other line is a history line. The history then ends and every
// question left must be answered. A damaged history (parents in a circle,
// names repeated) must end and read nothing outside its lines.
#include "quillet/fbb/ndmphistory.h"

#include "fuzz/enginestart.h"
#include "quillet/base/debug.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/protocol/msgqueue.h"

#include <stdlib.h>
#include <string>

namespace
{
// The cycle the answers go to; it only counts them.
class asker : public cycle
{
  public:
    explicit asker(context *c) : cycle(nullptr, c) {}
    void init() override {}
    void response(const message &) override {}
    void notifyparent() override {}
    void childdone(cycle *) override {}
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A log present: a repeated name is reported as fatal without stopping the process.
    static debug *log = [] {
        debug *d = new debug("fuzz", 0, false, false);
        debug::setglobal(d);
        return d;
    }();
    (void)log;
    static utar_flags_info *flags = new utar_flags_info();
    static context *ctx = [] {
        context *c = new context(flags);
        c->open("1", "0", "", "");
        return c;
    }();
    std::string in((const char *)data, size);
    asker a(ctx);
    size_t asked = 0;
    {
        msgqueue q('n', 1, false);
        ndmp_history::processhist h(q, nullptr);
        ndmphist_itable itable;
        ndmphist_hlitable hlitable;
        std::vector<ustring> names{ustring("h")};
        size_t at = 0;
        while (at <= in.size()) {
            size_t end = in.find('\n', at);
            if (end == std::string::npos) end = in.size();
            std::string line = in.substr(at, end - at);
            at = end + 1;
            if (!line.empty() && line[0] == '?') {
                size_t sp = line.find(' ');
                ustring offset(line.substr(1, sp == std::string::npos ? std::string::npos : sp - 1).c_str());
                uint32_t n =
                    sp == std::string::npos ? 0 : (uint32_t)strtoul(line.c_str() + sp + 1, nullptr, 10);
                message m = ndmp_history::request(offset, n, &itable, &hlitable, &names);
                m.setlocalword((uint64_t)(uintptr_t)&a);
                h.handle_getndmphistlist(m);
                asked++;
            } else if (!line.empty() && line[0] == '-') {
                h.delete_child_elems((uint32_t)strtoul(line.c_str() + 1, nullptr, 10));
            } else {
                h.handle_ndmphistlistline(ustring(line.c_str()));
            }
        }
        h.finish(true);
        if (h.pending() != 0) abort();
    }
    // Every question kept was answered once; a repeated offset is dropped.
    size_t answers = 0;
    while (ctx->todo_queue->count(context::K_RESPONSE) > 0) {
        todoelem *t = static_cast<todoelem *>(ctx->todo_queue->dequeue());
        if (t == nullptr || t->cycle != &a) abort();
        delete t;
        answers++;
    }
    if (answers > asked) abort();
    return 0;
}
