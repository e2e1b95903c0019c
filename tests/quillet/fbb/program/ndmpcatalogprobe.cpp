// A small engine program that plays the dump reader's part for the catalog
// stream's tests: it starts on the application frame (which notes whether
// descriptor 3 was passed), opens the catalog, reports directory entries
// named on its command line as "directory:name:entry", and closes it.
// Given "dump" (and "ndmpcontrol" to set that option) it writes a small dump
// stream through the dump writer with the catalog as its catalog, so the
// writer's own entries reach the catalog.
#include "quillet/base/lowhash.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/dumpcontext.h"
#include "quillet/fbb/ndmpcatalog.h"
#include "quillet/options/uapp.h"
#include "quillet/options/utar_flags_info.h"

#include <stdlib.h>
#include <string.h>

namespace
{

DIRELEM item(const char *name, uint32_t inode, bool dir)
{
    DIRELEM e;
    e.set_fields(lowhash_digest(name, (uint32_t)strlen(name)), 1600000000, 1600000000, 1600000000, dir ? 0 : 10,
                 dir ? DIRELEM::attr_dir : 0, ustring(name));
    e.set_inodeinfo(0, inode, 1);
    e.set_unixattrs((uint16_t)(dir ? 040755 : 0100644), 0, 0);
    e.set_hasattrblock();
    return e;
}

// A root holding "a", "sub" and "odd\nHD 1 x 1", and "b" inside "sub".
void writedump(ndmp_catalog &catalog, bool ndmpcontrol)
{
    utar_flags_info flags;
    flags.ndmpcontrol = ndmpcontrol;
    context ctx(&flags);
    fileref out;
    out.create_filelist(65536, true);
    dumpcontext w(&ctx, out, true, ustring(""), &catalog);
    DIRELEM a = item("a", 40, false), sub = item("sub", 30, true), odd = item("odd\nHD 1 x 1", 42, false),
            b = item("b", 41, false);
    fileref top, below;
    a.dolayout(top, true);
    sub.dolayout(top, true);
    odd.dolayout(top, true);
    b.dolayout(below, true);
    dirlistelem *r = w.add_directory(item("root", 2, true), top, nullptr);
    w.add_directory(sub, below, r);
    w.do_maps();
    w.do_directories();
    w.do_end();
}

class probe : public uapp
{
  public:
    probe(int count, char **args) : uapp(count, args) {}

    int run() override
    {
        ndmp_catalog catalog;
        catalog.open(true);
        catalog.openhook();
        bool dump = argc > 1 && strcmp(argv[1], "dump") == 0;
        if (dump) writedump(catalog, argc > 2 && strcmp(argv[2], "ndmpcontrol") == 0);
        for (int i = dump ? argc : 1; i < argc; i++) {
            char *first = strchr(argv[i], ':');
            char *last = strrchr(argv[i], ':');
            if (first == nullptr || first == last) continue;
            catalog.direntry(atoi(argv[i]), ustring(first + 1, (int)(last - first - 1)), atoi(last + 1));
        }
        catalog.closehook();
        catalog.close();
        return 0;
    }
};

} // namespace

int main(int argc, char **argv)
{
    probe app(argc, argv);
    app.startup("ndmpcatalogprobe", 2);
    app.createlogs("ndmpcatalogprobe", false, 3);
    return app.saferun(false);
}
