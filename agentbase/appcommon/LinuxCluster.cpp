// Linux HA cluster discovery through systemctl and cibadmin. The tools run
// from an argument vector, never through a shell: node names from the
// cluster configuration end up in the queries.
#include "agentbase/appcommon/LinuxCluster.h"

#include "agentbase/appcommon/AgentSettings.h"
#include "agentbase/appcommon/logger.h"
#include "liblocal/kp_file.h"

#include <algorithm>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <limits.h>
#include <spawn.h>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawnp, so the cluster tools run with the agent's own environment.
extern char **environ;

namespace libappcommon
{

namespace pt = boost::property_tree;

namespace
{

// Prefix of the /etc and /proc paths read below; the PATH search and the tools that are run don't
// use it. It is a plain global without a lock, so it must be set before other threads start a
// discovery.
std::string cluster_root;

// Adds the line break, so callers pass text without one. Progress lines use the default level,
// while most failed queries pass 0.
void log(const std::string &text, int level = 3)
{
    logger::log("[Linux-Cluster]: " + text + "\n", level);
}

std::string joined(const std::vector<std::string> &argv)
{
    std::string s;
    for (const std::string &a : argv)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// Runs argv (found on PATH) with its standard output read into output.
bool run_linux_cluster_command(const std::vector<std::string> &argv, std::string &output,
                               bool quiet_errors = false)
{
    log("running command: " + joined(argv));
    // Cleared before anything can fail, so a caller never sees the output of an earlier command
    // after a false result.
    output.clear();
    int fds[2];
    // With O_CLOEXEC both pipe ends close by themselves in any program started meanwhile. Another
    // child that inherited the write end would keep the read loop below from seeing the end of the
    // output. The copy that adddup2 makes as descriptor 1 doesn't carry the flag and so survives
    // in the tool.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        log("Run command failed: " + joined(argv));
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (quiet_errors) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args;
    // The pointers refer to the strings inside argv, which must stay alive and unchanged until the
    // spawn call has returned. The cast only satisfies the signature, as posix_spawnp doesn't
    // modify its arguments.
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end has to be closed before reading: while it is open, read would wait
    // forever instead of returning 0 once the tool has finished.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        log("Run command failed: " + joined(argv));
        return false;
    }
    char buf[12287];
    // The pipe is drained before waiting for the child, since a tool with more output than the
    // pipe holds would block on writing and never exit. An interrupted read is repeated; any other
    // error ends the loop with what has arrived so far.
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buf, (size_t)n);
    }
    close(fds[0]);
    int status;
    // Collects the child so that it doesn't stay behind as a zombie; a signal only restarts the
    // wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // True means that the tool was started and its output read. The exit status isn't part of the
    // result, so callers judge by the output.
    return true;
}

// The whole XPath expression travels as one argument, so blanks and quotes in it need no shell
// quoting.
std::vector<std::string> query(const std::string &xpath)
{
    return {"cibadmin", "--query", "--xpath", xpath};
}

bool run_linux_cluster_xml_query(const std::vector<std::string> &argv, pt::ptree &tree,
                                 bool quiet_errors = false)
{
    std::string out;
    // Empty output counts as "nothing found" and returns before the parser runs, so it leaves no
    // parse error in the log.
    if (!run_linux_cluster_command(argv, out, quiet_errors) || out.empty()) return false;
    std::string error;
    if (!parse_linux_cluster_xml(out, tree, error)) {
        log("Error while parsing xml from command: " + joined(argv) + ", error: " + error, 0);
        return false;
    }
    return true;
}

// property_tree keeps an element's attributes under the child "<xmlattr>". A missing attribute and
// an empty one both give the empty text.
std::string attr(const pt::ptree &node, const std::string &name)
{
    return node.get<std::string>("<xmlattr>." + name, "");
}

// The child at path, or an empty tree that lives as long as the program.
const pt::ptree &sub(const pt::ptree &tree, const std::string &path)
{
    static const pt::ptree empty;
    // A child that is found is returned as a reference into tree, so the caller must keep tree
    // alive and unchanged while using it.
    auto c = tree.get_child_optional(path);
    return c ? *c : empty;
}

// property_tree stores attributes, comments and separate text as children under these reserved
// keys, so loops over child elements have to skip them.
bool is_element(const std::string &key)
{
    return key != "<xmlattr>" && key != "<xmlcomment>" && key != "<xmltext>";
}

// One value query: 1 found (tree set), 0 cannot run, -1 does not parse (error set).
int value_query(const std::string &xpath, pt::ptree &tree, std::string &error)
{
    std::string out;
    // The two kinds of failure stay apart because callers log them differently; only -1 comes with
    // a message in error.
    if (!run_linux_cluster_command(query(xpath), out)) return 0;
    return parse_linux_cluster_xml(out, tree, error) ? 1 : -1;
}

bool is_linux_cluster_os_supported()
{
    std::ifstream in(cluster_root + "/etc/os-release");
    std::string line;
    bool supported = false;
    // ID, ID_LIKE and VERSION_ID lines all count, so a rhel-like system names rhel in its ID_LIKE.
    while (in && std::getline(in, line)) {
        // The key only has to contain "ID", while the distribution is looked for in the whole
        // line: ID_LIKE="rhel fedora" matches. A file that can't be opened leaves the result
        // false.
        size_t eq = line.find('=');
        if (eq != std::string::npos && line.substr(0, eq).find("ID") != std::string::npos &&
            (line.find("rhel") != std::string::npos || line.find("sles") != std::string::npos))
            supported = true;
    }
    log(supported ? " OS supported for Linux Cluster." : " OS is not supported for Linux Cluster.");
    return supported;
}

bool is_systemd_init()
{
    std::ifstream in(cluster_root + "/proc/1/comm");
    std::string line;
    if (in && std::getline(in, line) && line == "systemd") return true;
    // When the process name doesn't settle it, the link to the executable of process 1 is searched
    // for "systemd" anywhere in its path.
    char target[12288];
    ssize_t n = readlink((cluster_root + "/proc/1/exe").c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    // readlink doesn't terminate its result; the size passed above leaves one byte free for this
    // zero.
    target[n] = '\0';
    return strstr(target, "systemd") != nullptr;
}

bool find_program_in_path(const std::string &program)
{
    const char *path = getenv("PATH");
    if (path == nullptr) return false;
    std::string p = path;
    size_t start = 0;
    for (;;) {
        size_t colon = p.find(':', start);
        // For "/usr/bin:/usr/sbin" the first pass takes the 8 characters before the colon and the
        // next one starts at 9. Empty entries are skipped, and the last entry ends at npos.
        std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && kp_access((dir + "/" + program).c_str(), X_OK) == 0) {
            struct stat st;
            // Directories usually carry the execute bit too, so only a regular file counts as the
            // program.
            if (stat((dir + "/" + program).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                log(program + " binary found on system.");
                return true;
            }
        }
        if (colon == std::string::npos) return false;
        start = colon + 1;
    }
}

bool is_service_active(const std::string &service)
{
    std::string out;
    // Comparing the first six characters ignores the line break after the state and still tells
    // the states apart: "inactive" begins with "inacti" and "activating" with "activa".
    return run_linux_cluster_command({"systemctl", "is-active", service}, out) &&
           out.compare(0, 6, "active") == 0;
}

void get_linux_cluster_node_status(const std::string &uname, std::string &crmd, std::string &join)
{
    // Set before the query, so a node whose status can't be read counts as offline. After a
    // successful parse both values are overwritten, even by empty texts when the attributes are
    // missing.
    crmd = "offline";
    join = "down";
    pt::ptree tree;
    std::string error;
    int rc =
        value_query("//status//node_state[@uname=" + linux_cluster_xpath_literal(uname) + "]", tree, error);
    if (rc < 0) log("Error while parsing crmd status for node " + uname + ": " + error, 0);
    if (rc <= 0) return;
    const pt::ptree &state = sub(tree, "node_state");
    crmd = attr(state, "crmd");
    join = attr(state, "join");
    log("cluster node crmd status: " + crmd);
    log("cluster node join status: " + join);
}

// Accepts the word "online" or a decimal number other than zero: "0" and "000" are offline, "1"
// and "1712" online. A number too large for long saturates in strtol and still counts as online.
bool crmd_online(const std::string &crmd)
{
    if (crmd == "online") return true;
    if (crmd.empty() || crmd.find_first_not_of("0123456789") != std::string::npos) return false;
    return strtol(crmd.c_str(), nullptr, 10) >= 1 || crmd.find_first_not_of('0') != std::string::npos;
}

// For the id "fs1" and the operation "start" this expects the record "fs1_last_0" with the key
// "fs1_start_0" and both result codes 0. If the last operation was a stop, the key is
// "fs1_stop_0", which matches neither start nor monitor, so the node isn't listed as a location.
bool is_last_resource_operation(const pt::ptree &op, const std::string &id, const std::string &operation)
{
    return attr(op, "id") == id + "_last_0" && attr(op, "operation_key") == id + "_" + operation + "_0" &&
           attr(op, "operation") == operation && attr(op, "rc-code") == "0" && attr(op, "op-status") == "0";
}

void add_filesystem_location(const pt::ptree &state, const std::string &uname, linux_cluster_filesystems &fs)
{
    const pt::ptree &resources = sub(state, "lrm.lrm_resources");
    for (const auto &child : resources) {
        if (!is_element(child.first)) continue;
        const pt::ptree &res = child.second;
        std::string id = attr(res, "id");
        // Only resources already collected in fs are considered, so fs must be filled first. This
        // check also keeps the indexing below from creating new entries.
        if (attr(res, "type") != "Filesystem" || fs.find(id) == fs.end()) continue;
        for (const auto &op : res) {
            if (op.first != "lrm_rsc_op") continue;
            log("File system check location, id : " + id + " first: " + op.first + " file system found");
            if (is_last_resource_operation(op.second, id, "start") ||
                is_last_resource_operation(op.second, id, "monitor")) {
                fs[id].locations.push_back(uname);
                // One matching operation is enough; going on could list the node twice for the
                // same resource.
                break;
            }
        }
    }
}

void get_linux_cluster_filesystem_resources(const std::string &xpath, bool is_clone,
                                            linux_cluster_filesystems &fs)
{
    pt::ptree tree;
    if (!run_linux_cluster_xml_query(query(xpath), tree, true)) return;
    // cibadmin wraps several matches in an xpath-query element but prints a single match bare. In
    // the bare case the tree itself serves as the parent, so the loop below handles both forms
    // alike.
    const pt::ptree *top = nullptr;
    if (tree.get_child_optional("xpath-query"))
        top = &tree.get_child("xpath-query");
    else if (tree.get_child_optional("primitive"))
        top = &tree;
    if (top == nullptr) return;
    for (const auto &child : *top) {
        if (!is_element(child.first)) continue;
        const pt::ptree &res = child.second;
        std::string id = attr(res, "id");
        auto inst = res.get_child_optional("instance_attributes");
        // A resource without an id couldn't be matched with a node's status later, and one without
        // instance attributes has no device or directory to report.
        if (id.empty() || !inst) continue;
        linux_cluster_filesystem_info info;
        info.is_clone = is_clone;
        for (const auto &nv : *inst) {
            if (nv.first != "nvpair") continue;
            std::string name = attr(nv.second, "name"), value = attr(nv.second, "value");
            if (name == "fstype")
                info.type = value;
            else if (name == "directory")
                info.mnt_point = value;
            else if (name == "device")
                info.fs_name = value;
        }
        // Replaces an earlier entry with the same id, including its locations, so all resources
        // must be collected before locations are added.
        fs[id] = info;
        log("Found cluster filesystem resource: " + id + ", type: " + info.type +
            ", mnt_point: " + info.mnt_point + ", fs_name: " + info.fs_name);
    }
}

} // namespace

void set_linux_cluster_root(const std::string &root)
{
    cluster_root = root;
}

std::string linux_cluster_xpath_literal(const std::string &text)
{
    // The quote character that the text doesn't contain is used: plain names get single quotes,
    // and it's becomes "it's". This keeps a name from ending the literal early inside a query.
    if (text.find('\'') == std::string::npos) return "'" + text + "'";
    if (text.find('"') == std::string::npos) return "\"" + text + "\"";
    // Both quotes: XPath 1.0 has no escape, so the quotes are joined in between.
    std::string out = "concat('";
    // Each apostrophe closes the current piece, adds one in double quotes and opens the next
    // piece: a'b"c becomes concat('a', "'", 'b"c').
    for (char c : text)
        out += c == '\'' ? std::string("', \"'\", '") : std::string(1, c);
    return out + "')";
}

bool parse_linux_cluster_xml(const std::string &text, pt::ptree &tree, std::string &error)
{
    try {
        std::istringstream in(text);
        // Parsed into a local tree and swapped in only on success, so the caller's tree stays as
        // it was when the parser throws.
        pt::ptree t;
        pt::read_xml(in, t);
        tree.swap(t);
        return true;
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
}

bool is_linux_cluster_enabled()
{
    log("is_linux_cluster_enabled: Entering");
    // A true result from the settings means that discovery is to be skipped.
    if (readLinuxClusterSettings()) {
        log("Skipping Linux cluster discovery.");
        return false;
    }
    // The checks stop at the first failure, so their order matters: two file reads come before any
    // process is started, and systemctl is looked up before it is run for the two services.
    bool result = is_linux_cluster_os_supported() && is_systemd_init() && find_program_in_path("systemctl") &&
                  is_service_active("pacemaker") && is_service_active("corosync") &&
                  find_program_in_path("cibadmin");
    log("is_linux_cluster_enabled: Exiting");
    return result;
}

std::shared_ptr<linux_cluster> get_linux_cluster_name()
{
    log("get_linux_cluster_name: Entering");
    // The record is made before the query, so callers get a usable pointer even when the name
    // can't be read.
    auto cluster = std::make_shared<linux_cluster>();
    pt::ptree tree;
    std::string error;
    int rc = value_query("//configuration/crm_config/cluster_property_set/nvpair[@name='cluster-name']", tree,
                         error);
    if (rc == 0) {
        log("Unable to get cluster name from cib.", 0);
    } else if (rc < 0) {
        log("Error while parsing cluster name: " + error, 0);
    } else {
        // The path starts at nvpair because a single match is printed without a wrapper element
        // around it.
        cluster->name = tree.get<std::string>("nvpair.<xmlattr>.value", "");
        log("cluster name: " + cluster->name);
        log("get_linux_cluster_name: Exiting");
    }
    return cluster;
}

bool get_linux_cluster_uuid(const std::shared_ptr<linux_cluster> &cluster)
{
    log("get_linux_cluster_uuid: Entering");
    if (!cluster) return false;
    pt::ptree tree;
    std::string error;
    int rc = value_query(
        "//configuration/crm_config/cluster_property_set/nvpair[@name='trellm-cluster-uuid']", tree, error);
    if (rc == 0) {
        log("UUID property not found in cib.", 0);
        return false;
    }
    if (rc < 0) {
        log("Error while parsing cluster UUID: " + error, 0);
        return false;
    }
    std::string value = tree.get<std::string>("nvpair.<xmlattr>.value", "");
    // An empty value leaves the uuid already in the record untouched and makes the result false.
    if (!value.empty()) {
        cluster->uuid = value;
        log("cluster uuid: " + value);
    }
    log("get_linux_cluster_uuid: Exiting");
    return !value.empty();
}

bool generate_linux_cluster_uuid(const std::shared_ptr<linux_cluster> &cluster)
{
    log("generate_linux_cluster_uuid: Entering");
    if (!cluster) return false;
    std::string uuid = boost::uuids::to_string(boost::uuids::random_generator()());
    // The property name must stay the same as the one get_linux_cluster_uuid asks for, or the
    // value written here would not be found again. The UUID text consists of hexadecimal digits
    // and hyphens, so it needs no XML escaping.
    std::string xml = "<crm_config><cluster_property_set id=\"cib-bootstrap-options\"><nvpair "
                      "name=\"trellm-cluster-uuid\" value=\"" +
                      uuid + "\" id=\"trellm-property-cluster-uuid\" /></cluster_property_set></crm_config>";
    std::string out;
    if (!run_linux_cluster_command({"cibadmin", "--modify", "--xml-text", xml}, out)) {
        log("Error while adding cluster uuid to cib.", 0);
        return false;
    }
    // The cluster's only allowance to take the change before it is read back.
    sleep(2);
    // Success is decided by reading the value back, not by the modify command, and the record gets
    // its uuid from there. A call therefore takes at least the pause above.
    bool ok = get_linux_cluster_uuid(cluster);
    log("generate_linux_cluster_uuid: Exiting");
    return ok;
}

bool get_linux_cluster_nodes(const std::shared_ptr<linux_cluster> &cluster)
{
    log("get_linux_cluster_nodes: Entering");
    if (!cluster) return false;
    pt::ptree tree;
    std::string error;
    int rc = value_query("//configuration//nodes", tree, error);
    if (rc == 0) {
        log("Unable to retrieve nodes from cib.", 0);
        return false;
    }
    if (rc < 0) {
        log("Error while parsing cluster node info: " + error, 0);
        return false;
    }
    // Nodes are appended to those already in the record, so a second call with the same record
    // lists them twice. Each node costs one more cibadmin run for its status.
    for (const auto &child : sub(tree, "nodes")) {
        if (!is_element(child.first)) continue;
        const pt::ptree &node = child.second;
        linux_cluster_node n;
        n.id = attr(node, "id");
        n.name = attr(node, "uname");
        log("cluster node id : " + n.id + ", name: " + n.name);
        // A node without a standby attribute counts as not in standby; otherwise the first such
        // attribute decides.
        std::string standby = "off";
        for (const auto &nv : sub(node, "instance_attributes"))
            if (is_element(nv.first) && attr(nv.second, "name") == "standby") {
                standby = attr(nv.second, "value");
                break;
            }
        log("cluster node standby status: " + standby);
        std::string crmd, join;
        get_linux_cluster_node_status(n.name, crmd, join);
        // Being offline takes precedence over standby. A node with crmd "online", join "member"
        // and standby "on" gets 2; with join "down" it gets 1, whatever its standby value.
        if (join != "member" || !crmd_online(crmd))
            n.state = 1;
        else
            n.state = standby == "true" || standby == "on" ? 2 : 0;
        cluster->nodes.push_back(n);
    }
    log("get_linux_cluster_nodes: Exiting");
    return true;
}

void get_all_linux_cluster_filesystem_resources(linux_cluster_filesystems &fs)
{
    // The second query asks only for groups directly below resources, so a group inside a clone is
    // found by the first query alone and keeps its clone mark.
    get_linux_cluster_filesystem_resources("//configuration/resources/clone//primitive[@type='Filesystem']",
                                           true, fs);
    get_linux_cluster_filesystem_resources("//configuration/resources/group//primitive[@type='Filesystem']",
                                           false, fs);
}

// Expects fs to hold the collected resources with empty locations. Node names are appended, so a
// second call on the same map would double them and upset the count that
// get_linux_clustered_filesystems checks.
bool get_filesystem_location(linux_cluster_filesystems &fs)
{
    pt::ptree tree;
    if (!run_linux_cluster_xml_query(query("//status/node_state"), tree, true)) return false;
    // Several node_state elements arrive inside a wrapper, while that of a one-node cluster stands
    // alone at the top. The reference points into tree, which has to live to the end of the
    // function.
    const pt::ptree &top = tree.get_child_optional("xpath-query") ? tree.get_child("xpath-query") : tree;
    auto cluster = get_linux_cluster_name();
    if (!get_linux_cluster_nodes(cluster)) return false;
    std::vector<std::string> online;
    for (const linux_cluster_node &n : cluster->nodes)
        if (n.state == 0) {
            // Nodes are matched by id, while the locations receive the uname from the status
            // section.
            online.push_back(n.id);
            log("get_filesystem_location: online node: " + n.name);
        }
    for (const auto &child : top) {
        if (child.first != "node_state") continue;
        std::string id = attr(child.second, "id");
        // Offline and standby nodes are left out, since their recorded operations may still show a
        // successful start from earlier.
        if (std::find(online.begin(), online.end(), id) == online.end()) continue;
        std::string uname = attr(child.second, "uname");
        log("get_filesystem_location: begin processing node: " + uname);
        add_filesystem_location(child.second, uname, fs);
    }
    return true;
}

bool get_linux_clustered_filesystems(std::shared_ptr<std::vector<linux_cluster_filesystem_info>> &list)
{
    if (!is_linux_cluster_enabled()) return false;
    linux_cluster_filesystems fs;
    get_all_linux_cluster_filesystem_resources(fs);
    if (!get_filesystem_location(fs)) {
        log("get_linux_clustered_filesystems: unable to get filesystem location.");
        return false;
    }
    // The caller's list is touched only from here on, so a false result leaves it unchanged.
    if (!list) list = std::make_shared<std::vector<linux_cluster_filesystem_info>>();
    list->clear();
    for (const auto &entry : fs) {
        const linux_cluster_filesystem_info &info = entry.second;
        log("get_linux_clustered_filesystems: checking fs: " + info.mnt_point);
        // A clone may be active on several nodes, so one location or more will do. A file system
        // of a group must have exactly one: with two or none it is left out of the list.
        if (info.is_clone ? !info.locations.empty() : info.locations.size() == 1) {
            log("get_linux_clustered_filesystems: Adding filesystem " + info.mnt_point);
            list->push_back(info);
        } else {
            log("get_linux_clustered_filesystems: no locations found for: " + info.mnt_point);
        }
    }
    return true;
}

bool find_linux_clustered_filesystem(const std::string &mnt_point,
                                     std::shared_ptr<linux_cluster_filesystem_info> &result)
{
    std::shared_ptr<std::vector<linux_cluster_filesystem_info>> list;
    // Runs the complete discovery, with all its cibadmin calls, on every lookup, so it is costly
    // to call in a loop.
    if (!get_linux_clustered_filesystems(list) || list->empty()) return false;
    for (const linux_cluster_filesystem_info &info : *list)
        if (info.mnt_point == mnt_point) {
            // A copy is needed because the list ends with this function. Without a match, result
            // keeps what it held before.
            result = std::make_shared<linux_cluster_filesystem_info>(info);
            return true;
        }
    return false;
}

} // namespace libappcommon
