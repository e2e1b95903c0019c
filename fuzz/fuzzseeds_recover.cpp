// Seeds of the recovery request target, rendered by the agent layer's JSON
// classes: a request file at file level with symbolic links, one at image
// level, and job files with a disk and a cloud source behind a gateway.
#include "agentbase/json/JSONNode.h"

#include <jansson.h>
#include <string>

namespace
{

std::string rendered(json_t *value)
{
    return libcpp::JSONNode(value, true).ToString(true);
}

} // namespace

void recoverseeds(void (*put)(const char *, const char *, const std::string &, const std::string &))
{
    const char *t = "recovery_request";
    json_t *bus = json_pack("{s:s,s:s}", "endpoint", "tcp://127.0.0.1:5555", "jobId", "j1");
    // json_pack takes its arguments by position, each key followed by its value. The second size,
    // 12abc, gives the reader digits followed by letters.
    json_t *files = json_pack("[{s:s,s:s},{s:s,s:s}]", "fileName", "/nas/share/x", "fileSize", "10",
                              "fileName", "/nas/share/y", "fileSize", "12abc");
    // The format and the argument list must stay in step, since a mismatch shifts each later key
    // and value. The two links share the source /a but have different targets. O adds a reference
    // to files and bus, where o would hand over the caller's own.
    json_t *flr = json_pack(
        "{s:s,s:s,s:s,s:s,s:s,s:s,s:b,s:[{s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:O}],s:O,s:[{s:s,s:s},{s:s,s:s}]}",
        "version", "1.0", "recoveryLevel", "Flr", "assetSourcePath", "/nas/share", "assetRecoveryPath",
        "/restore", "flrTimestamp", "1700000000", "traceContext", "tc", "encryptionOverWire", 1, "container",
        "taskId", "t1", "naturalId", "n1", "ssid", "s1", "size", "4096", "assetName", "a1", "clientName",
        "c1", "assetTraceContext", "at", "fileList", files, "agentBus", bus, "symLinksInfo", "srcPath", "/a",
        "targetPath", "/b", "srcPath", "/a", "targetPath", "/c");
    // The leading byte is 0 for a request file and 1 for a job file further down. It is built with
    // a count because a plain "\0" literal would turn into an empty string.
    put("corpus", t, "request-flr", std::string(1, '\0') + rendered(flr));
    json_t *image = json_pack("{s:s,s:s,s:s,s:s,s:[{s:s,s:s,s:s,s:s,s:s,s:s}],s:O}", "version", "1.0",
                              "recoveryLevel", "Image", "assetSourcePath", "/vol", "assetRecoveryPath",
                              "/dev/sdz", "container", "taskId", "t1", "naturalId", "n1", "ssid", "s1",
                              "size", "1", "assetName", "a1", "clientName", "c1", "agentBus", bus);
    put("corpus", t, "request-image", std::string(1, '\0') + rendered(image));

    json_t *disk = json_pack("{s:{s:s,s:{s:{s:s,s:s},s:[{s:{s:s,s:s}}],s:[{s:s}],s:O}}}", "arguments", "type",
                             "FileRestore", "restoreArguments", "restoreParameters", "formatType", "QMSF",
                             "traceContext", "jt", "sourceDestinationInfo", "sourceInfo", "assetName", "a1",
                             "taskId", "t1", "sourceLocationInfo", "type", "DISK", "agentBus", bus);
    put("corpus", t, "job-disk", std::string(1, '\1') + rendered(disk));
    json_t *cloud = json_pack(
        "{s:{s:s,s:{s:{},s:[{s:{s:s,s:s}}],s:s,s:[{s:s,s:s,s:{s:s,s:s,s:s,s:s}},"
        "{s:s,s:{s:s,s:s,s:s,s:{s:{s:s},s:s,s:s,s:s,s:I}}}],s:O}}}",
        "arguments", "type", "FileRestore", "restoreArguments", "restoreParameters", "sourceDestinationInfo",
        "sourceInfo", "assetName", "a1", "taskId", "t1", "restoreType", "full", "sourceLocationInfo", "type",
        "CLOUD", "subType", "aws", "objectStore", "storageClass", "s0", "connectionPath", "p0",
        "cloudUnitBucketName", "b0", "region", "r0", "type", "CLOUD", "objectStore", "storageClass", "s1",
        "connectionPath", "p1", "cloudUnitBucketName", "b1", "gateWayInfo", "proxyHost", "value", "ph",
        "proxyScheme", "https", "proxyPassword", "cHc=", "proxyUsername", "pu", "proxyPort", (json_int_t)3128,
        "agentBus", bus);
    put("corpus", t, "job-cloud", std::string(1, '\1') + rendered(cloud));
    // These give back the references json_pack returned for the two shared values, once the last
    // document that uses them is rendered.
    json_decref(files);
    json_decref(bus);

    // The -I list of paths: the staging paths of a browse mount, Windows forms and line ends.
    const char *l = "recover_file_list";
    // The first byte of each list is a mode, 0, 1 or 2. The lists mix paths below this folder with
    // others outside it, such as /other/x.
    const std::string stage = "/tmp/kpfuzz-filelist/tmp/FBB/host1/";
    put("corpus", l, "plain", std::string(1, '\0') + stage + "1f/a/b.txt\n" + stage + "1f/dir/\r\n/other/x\n");
    put("corpus", l, "windows", std::string(1, '\0') + "C:\\Users\\x\\\r\nD:\\\n\n");
    put("corpus", l, "disaster", std::string(1, '\1') + stage + "1f\nboot/grub\nlone\n");
    // One line lies below folder 31 and the next is the folder itself, with nothing after it.
    put("corpus", l, "oruvel", std::string(1, '\2') + stage + "31/f\n" + stage + "31\n");
}
