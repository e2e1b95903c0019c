// Seeds of the snapshot saves' shared data file, appended by the savers'
// own writer: one client's paths from two processes, and a path with
// blanks.
#include "bxr/save/savelist.h"
#include "bxr/save/simconnect.h"

#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

std::vector<std::pair<std::string, std::string>> conndirdata_seed_inputs()
{
    std::vector<std::pair<std::string, std::string>> out;
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kpseed-cdir.XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) return out;
    const char *was = getenv("BXR_DIR_PATH");
    std::string kept = was != nullptr ? was : "";
    setenv("BXR_DIR_PATH", tmpl.c_str(), 1);
    mkdir((tmpl + "/tmp").c_str(), 0755);
    const std::vector<std::pair<std::string, std::vector<std::vector<const char *>>>> runs = {
        {"two_savers", {{"/snap/a/x", "/snap/b/y"}, {"/snap/a/z"}}},
        {"one_saver", {{"/data/home/user one/docs"}}},
        {"deep", {{"/v/1/2/3/4/5/6/7/8/9/leaf", "/v/1/2/other"}}},
    };
    for (const auto &run : runs) {
        int guard = simulated_conndir_lock_guard_file("seed");
        for (const auto &paths : run.second) {
            savelist_node *list = nullptr;
            for (const char *p : paths)
                save_list_add(&list, p, 0, 0);
            simulated_conndir_update("seed", list);
            free_save_list(list);
        }
        std::ifstream in(tmpl + "/tmp/seed-save_cdir_ents.dat", std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        out.push_back({run.first, bytes.str()});
        simulated_conndir_cleanup(guard, "seed");
    }
    if (was != nullptr)
        setenv("BXR_DIR_PATH", kept.c_str(), 1);
    else
        unsetenv("BXR_DIR_PATH");
    std::string cmd = "rm -rf '" + tmpl + "'";
    if (system(cmd.c_str()) != 0) return out;
    return out;
}
