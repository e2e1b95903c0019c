// The cluster configuration reader over what cibadmin may print: the input
// is the XML text, read as each query's answer reads it. The reader never
// throws, and a text it accepts reads the same the second time.
#include "agentbase/appcommon/LinuxCluster.h"
#include "fuzz/fuzzinput.h"

#include <boost/property_tree/xml_parser.hpp>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    std::string text = in.rest();
    boost::property_tree::ptree tree, again;
    std::string error;
    if (!libappcommon::parse_linux_cluster_xml(text, tree, error)) {
        kpfuzz::check(!error.empty(), "a refusal says why");
        return 0;
    }
    // What each query takes from its answer.
    (void)tree.get<std::string>("nvpair.<xmlattr>.value", "");
    for (const char *top : {"nodes", "xpath-query", "node_state"}) {
        auto c = tree.get_child_optional(top);
        if (!c) continue;
        for (const auto &child : *c) {
            (void)child.second.get<std::string>("<xmlattr>.id", "");
            (void)child.second.get_child_optional("instance_attributes");
            (void)child.second.get_child_optional("lrm.lrm_resources");
        }
    }
    std::ostringstream out;
    boost::property_tree::write_xml(out, tree);
    kpfuzz::check(libappcommon::parse_linux_cluster_xml(out.str(), again, error), "written tree reads back");
    kpfuzz::check(again == tree, "same tree twice");
    return 0;
}
