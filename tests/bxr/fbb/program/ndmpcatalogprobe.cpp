// A small engine program that plays the dump reader's part for the catalog
// stream's tests: it starts on the application frame (which notes whether
// descriptor 3 was passed), opens the catalog, reports directory entries
// named on its command line as "directory:name:entry", and closes it.
#include "bxr/fbb/ndmpcatalog.h"
#include "quillet/options/uapp.h"

#include <stdlib.h>
#include <string.h>

namespace
{

class probe : public uapp
{
  public:
    probe(int count, char **args) : uapp(count, args) {}

    int run() override
    {
        ndmp_catalog catalog;
        catalog.open(true);
        catalog.openhook();
        for (int i = 1; i < argc; i++) {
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
