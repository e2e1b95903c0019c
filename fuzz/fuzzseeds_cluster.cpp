// Seeds of the cluster readers: canned outputs of the cluster commands and
// mapping files as the cluster products write them.
#include "fuzz/seedenc.h"

#include <string>

using kpseed::putfn;

void clusterseeds(putfn put)
{
    // Node status (first byte even) and package list, NUL, mapping file (odd).
    put("corpus", "cluster_status", "node-up",
        std::string("\0", 1) + "NODE STATUS STATE\nnode1 up running\n");
    put("corpus", "cluster_status", "node-down",
        std::string("\0", 1) + "# status\nNODE STATUS STATE\nnode1 down halted\\\n   more\n\n");
    put("corpus", "cluster_status", "mapping",
        std::string("\1", 1) + "PACKAGE STATUS STATE\npkga up running\npkgb up running\n" +
            std::string("\0", 1) + "pkga:10.1.2.3:/:/tmp # root\npkgb:[fd00::3]:/\nunknown:10.0.0.1:/\n");
    put("corpus", "cluster_status", "delimiter",
        std::string("\1", 1) + "pkga up\n" + std::string("\0", 1) +
            "BXR_CLUSTER_DELIMITER='|'\npkga|127.0.0.1|/|\\\n/proc\npkga|[::1|/\n");

    // Cluster map texts as the map command prints them.
    put("corpus", "cluster_map", "hosts",
        "# cluster map\n\nclu_type: BXR_LC_TYPE;\ninterface version: 2;\nnodename: node7;\nhostname: "
        "vhost1;\n"
        "local: TRUE;\nowned paths: /, /dev/null;\nhostname: vhost2;\nlocal: FALSE;\nowned paths: /proc;\n");
    put("corpus", "cluster_map", "cluster-name",
        "clu_type: BXR_LC_TYPE;\nclu_name: vhostclu;\nhostname: vhost1;\nowned paths: /a, \"/b\" /c;\n");
    put("corpus", "cluster_map", "no-local",
        "clu_type: BXR_LC_TYPE;\nhostname: vhost3;\nowned paths: /, /x\n");
    put("corpus", "cluster_map", "other-type",
        "clu_type: OTHER;\nno colon\nhostname: vhost1;\nlocal: TRUE;\n");
}
