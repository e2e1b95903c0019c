// Seeds of the save-point operations target: "-o" texts as the save
// command is given them and as the scheduler rewrites them for its children.
#include "bxr/save/spsched.h"

#include <string>
#include <vector>

using putfn = void (*)(const char *kind, const char *target, const std::string &name,
                       const std::string &bytes);

void savepointseeds(putfn put)
{
    const char *given[] = {"PSS:timeout_mins=30;MODIFIED_ASOF_TIME:timeval=5;X:y=1",
                           "PSS:streams_per_ss=2,/data*,4,All;RENAMED_DIRECTORIES:index_lookup=off",
                           "BACKUPTIME:lookup_range=1:2;;A:b=1;"};
    int n = 0;
    for (const char *g : given) {
        put("corpus", "savepointops", "given" + std::to_string(n), g);
        std::vector<char> out(12288);
        build_saveops_for_savepoint(g, 1700000000, 2, 1690000000, 1700000000, out.data(), out.size());
        put("corpus", "savepointops", "rewritten" + std::to_string(n), out.data());
        n++;
    }
    put("regressions", "savepointops", "only-semicolons", std::string(300, ';'));
    put("regressions", "savepointops", "long-entry", "PSS:x=" + std::string(6000, 'v'));
    put("regressions", "savepointops", "own-keywords-any-case",
        "modified_asof_time:timeval=1;Renamed_Directories:;BACKUPTIME;backuptime:lookup_range=9:9");
}
