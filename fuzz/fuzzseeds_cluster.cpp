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

    // Answers of the cluster configuration queries.
    put("corpus", "cib_xml", "name",
        "<nvpair id=\"cib-bootstrap-options-cluster-name\" name=\"cluster-name\" value=\"ha\"/>\n");
    put("corpus", "cib_xml", "nodes",
        "<nodes><node id=\"1\" uname=\"n&apos;1\"><instance_attributes id=\"ia\"><nvpair id=\"s\" "
        "name=\"standby\" "
        "value=\"on\"/></instance_attributes></node><node id=\"2\" uname=\"n2\"/></nodes>\n");
    put("corpus", "cib_xml", "status",
        "<xpath-query><node_state id=\"1\" uname=\"n1\" crmd=\"online\" join=\"member\"><lrm "
        "id=\"1\"><lrm_resources>"
        "<lrm_resource id=\"fs\" type=\"Filesystem\"><lrm_rsc_op id=\"fs_last_0\" "
        "operation_key=\"fs_start_0\" "
        "operation=\"start\" rc-code=\"0\" "
        "op-status=\"0\"/></lrm_resource></lrm_resources></lrm></node_state>"
        "</xpath-query>\n");
    put("corpus", "cib_xml", "resources",
        "<xpath-query><primitive id=\"fs\" class=\"ocf\" type=\"Filesystem\"><instance_attributes id=\"a\">"
        "<nvpair id=\"d\" name=\"device\" value=\"/dev/sdb1\"/><nvpair id=\"m\" name=\"directory\" "
        "value=\"/srv\"/>"
        "</instance_attributes></primitive><!-- more --></xpath-query>\n");
}
