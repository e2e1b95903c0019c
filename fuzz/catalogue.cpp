// Catalogue configuration as an installation ships it: the input is a
// "configcat" text, a NUL, then locale and module names separated by
// blanks. Two language folders with catalogues made by gencat serve them;
// each run loads the table afresh, maps the names, renders one message and
// switches the rendering catalogues.
#include "fuzz/fuzzinput.h"
#include "liblocal/kp_locale.h"

#include <sstream>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static std::string root;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *base = getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/kpfuzz-catalogue.XXXXXX";
    if (mkdtemp(t.data()) == nullptr) abort();
    root = t;
    atexit([] { (void)system(("rm -rf '" + root + "'").c_str()); });
    for (const char *folder : {"de", "fr"}) {
        std::string d = root + "/cat/" + folder;
        mkdir((root + "/cat").c_str(), 0700);
        mkdir(d.c_str(), 0700);
        FILE *f = fopen((d + "/src.msg").c_str(), "w");
        if (f == nullptr) continue;
        fprintf(f, "$set 1\n1 BXRYOLGMT:0102:\n2 BXRSETCOUNT:100:\n4 $Id: brellixr.cat 2.5 $\n5 %s\n",
                folder);
        fclose(f);
        std::string cmd = "gencat " + d + "/brellixr.cat " + d + "/src.msg >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) continue;
    }
    setenv("BXRCATALOGDIR", (root + "/cat").c_str(), 1);
    kp_locale_set_config_dir(root.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    std::string config = in.text();
    std::string names = in.rest();
    FILE *f = fopen((root + "/configcat").c_str(), "w");
    if (f == nullptr) return 0;
    fwrite(config.data(), 1, config.size(), f);
    fclose(f);
    kp_locales_reset();
    init_locales("fuzz", "");
    std::istringstream words(names);
    vallist restrict_to = nullptr;
    for (std::string w; words >> w;) {
        const char *folder = kp_map_locale(w.c_str());
        kpfuzz::check(folder != nullptr && *folder != '\0', "mapped folder");
        const char *text = kp_catgets(w.c_str(), 5, "english");
        kpfuzz::check(text != nullptr, "catalogue text");
        kp_change_locale(w.c_str());
        bxr_enable_locales(w.c_str());
        vallist_add(&restrict_to, w.c_str());
    }
    vallist unmatched = msg_restrict_render_locales(restrict_to);
    vallist_free(unmatched);
    vallist_free(restrict_to);
    kp_locales_reset();
    return 0;
}
