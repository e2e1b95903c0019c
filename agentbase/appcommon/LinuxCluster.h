// Linux high-availability cluster discovery: whether a Pacemaker cluster is
// active on this host, and from its configuration (read with cibadmin) the
// cluster's name, identifier, nodes and clustered file systems. Everything
// is read afresh at each call; nothing throws: a failure is a logged line
// and a false result.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace libappcommon
{

struct linux_cluster_node {
    std::string id;   // the node's id attribute
    std::string name; // its uname attribute
    int state = 1;    // 0 online, 1 offline, 2 standby
};

struct linux_cluster {
    std::string name; // empty when not found
    std::string uuid; // empty when not found
    std::vector<linux_cluster_node> nodes;
};

struct linux_cluster_filesystem_info {
    std::string fs_name;                // the resource's device
    std::string mnt_point;              // its mount directory
    std::vector<std::string> locations; // nodes where it is active
    std::string type;                   // its file-system type
    bool is_clone = false;              // under a clone (true) or a group (false)
};

using linux_cluster_filesystems = std::map<std::string, linux_cluster_filesystem_info>;

// Discovery allowed by the agent settings and a Pacemaker cluster active here.
bool is_linux_cluster_enabled();
// A new cluster record whose name is set (empty on failure).
std::shared_ptr<linux_cluster> get_linux_cluster_name();
// True when a non-empty identifier was found and stored in cluster->uuid.
bool get_linux_cluster_uuid(const std::shared_ptr<linux_cluster> &cluster);
// Stores a new random identifier in the configuration and reads it back.
bool generate_linux_cluster_uuid(const std::shared_ptr<linux_cluster> &cluster);
// Appends the configured nodes with their states; false for an empty pointer or unreadable nodes.
bool get_linux_cluster_nodes(const std::shared_ptr<linux_cluster> &cluster);
// Collects the file-system resources of the configuration into fs (by resource id).
void get_all_linux_cluster_filesystem_resources(linux_cluster_filesystems &fs);
// Fills the locations of fs's entries from the nodes' status.
bool get_filesystem_location(linux_cluster_filesystems &fs);
// The clustered file systems (the vector is made when the pointer is empty, and emptied).
bool get_linux_clustered_filesystems(std::shared_ptr<std::vector<linux_cluster_filesystem_info>> &list);
// True when a clustered file system has exactly this mount point; result then holds a copy.
bool find_linux_clustered_filesystem(const std::string &mnt_point,
                                     std::shared_ptr<linux_cluster_filesystem_info> &result);

// The XPath 1.0 literal of text: quoted with ' or ", or a concat() when it holds both.
std::string linux_cluster_xpath_literal(const std::string &text);
// Reads cibadmin's XML output into tree; false with the parser's message in error.
bool parse_linux_cluster_xml(const std::string &text, boost::property_tree::ptree &tree, std::string &error);

// Root below which /etc/os-release and /proc/1 are read ("" is the real root).
void set_linux_cluster_root(const std::string &root);

} // namespace libappcommon
