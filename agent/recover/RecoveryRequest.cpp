// The reader of recovery requests: the request file and the controller's job
// file, each member checked for presence and type through the JSON
// extractor, each failure turned into the reader's own text.
#include "agent/recover/RecoveryRequest.h"

#include "agentbase/appcommon/JSONFile.h"
#include "agentbase/json/JSONExtract.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace jx = libcpp::JSONExtract;

namespace
{

const char *const MissingInRequest = "Missing attribute from recover request.";
const char *const MissingInContainer = "Missing attribute in container.";
const char *const ParseContainer = "Unable to parse the container in JSON file.";

// The member key of an object, or null when it is missing.
json_t *member(json_t *object, const char *key)
{
    // The pointer is borrowed from the object's tree, so callers must not release it. An object
    // that is null or of another JSON type reads as having no member, which lets callers pass
    // array elements unchecked.
    return json_is_object(object) ? json_object_get(object, key) : nullptr;
}

// A required member that must be an object: a missing one counts as a missing member.
json_t *requiredObject(json_t *object, const char *key)
{
    json_t *m = member(object, key);
    // JSON null counts as missing here, so "arguments": null raises NullNodeException while
    // "arguments": 5 raises InvalidNodeTypeException. The callers' handlers turn the two into
    // different texts.
    if (m == nullptr || json_is_null(m)) throw jx::NullNodeException(key);
    if (!json_is_object(m))
        throw jx::InvalidNodeTypeException((std::string("'") + key + "' is not a JSON object").c_str());
    return m;
}

// The container readers' mapping of what an element's reading threw; nullText is the text
// of a missing member, withText whether the extractor's own text follows it.
[[noreturn]] void rethrowAsContainer(const char *nullText, bool withText)
{
    try {
        // The bare throw raises the exception now being handled once more, so that it can be
        // sorted by type. It needs a caller inside a catch block; with no exception in flight it
        // would end the process.
        throw;
    } catch (const jx::NullNodeException &e) {
        throw RecoveryErrMsgException(withText ? std::string(nullText) + e.what() : std::string(nullText));
    } catch (const RecoveryErrMsgException &e) {
        // A text the readers already chose passes through unchanged, so "Missing file list
        // attribute." from readFileList still reaches the user after readAssets has sent it
        // through here.
        throw RecoveryErrMsgException(e.what());
    } catch (const libcpp::APIException &e) {
        throw RecoveryErrMsgException(std::string(ParseContainer) + " " + e.what());
    } catch (...) { // called in a catch of any type: anything else is the ParseContainer message
        throw RecoveryErrMsgException(ParseContainer);
    }
}

// An array member for a list reader: missing gives missingText, empty emptyText.
json_t *requiredArray(json_t *object, const char *key, const char *missingText, const char *emptyText)
{
    json_t *a = member(object, key);
    // A member of the wrong type, JSON null included, gets the same text as an absent one. A null
    // emptyText would let an empty array through to the caller.
    if (a == nullptr || !json_is_array(a)) throw RecoveryErrMsgException(missingText);
    if (emptyText != nullptr && json_array_size(a) == 0) throw RecoveryErrMsgException(emptyText);
    return a;
}

} // namespace

int32_t requestNumber(const std::string &text)
{
    const char *p = text.c_str();
    while (*p == ' ' || *p == '\t')
        p++;
    // strtoll stops at the first character it cannot use and saturates on overflow instead of
    // failing, so the two comparisons below also catch numbers beyond 64 bits. "12abc" gives 12,
    // "abc" gives 0, and "3000000000" gives 2147483647.
    long long v = strtoll(p, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

RecoveryRequest::RecoveryRequest(const std::string &path) : path(path)
{
    // Construction only loads the document; nothing is taken from it until one of the two parse
    // methods runs. The caller chooses which, since the request file and the job file have
    // different layouts.
    try {
        document = libappcommon::readJSONFile(path);
    } catch (const std::exception &e) {
        throw RecoveryErrMsgException(std::string("Unable to read the JSON file of recovery request: ") +
                                      e.what());
    }
}

// No reading or checking happens here. Because document is set, readSymlinks works on such a copy,
// while assets, cloud, type and formatType start out empty.
RecoveryRequest::RecoveryRequest(const std::string &path, const libcpp::JSONNode &document,
                                 const RequestMetadata &metadata, const std::string &agentBus)
    : path(path), document(document), metadata(metadata), agentBus(agentBus)
{
}

void RecoveryRequest::parseFileLevelRequest()
{
    json_t *root = document.Value();
    // The metadata must come first: readAssets looks at metadata.level to decide whether each
    // container needs a file list, and before this call the level is still 0, which would skip
    // them all.
    readMetadata(root);
    readAssets(root);
    readAgentBus(root);
}

void RecoveryRequest::parseJobRequest()
{
    // Both pointers are borrowed from document and stay usable only as long as it keeps the tree.
    json_t *arguments = nullptr, *restoreArguments = nullptr;
    try {
        arguments = requiredObject(document.Value(), "arguments");
        std::string t;
        jx::ExtractRoot(arguments).Extract(jx::Node("type", &t, false));
        restoreArguments = requiredObject(arguments, "restoreArguments");
        // The type is stored only once "restoreArguments" has been found too, so a failure in this
        // block leaves the member as it was.
        type = t;
    } catch (const jx::NullNodeException &) {
        throw RecoveryErrMsgException(MissingInRequest);
    }
    // Each reader stores its own results before the next one starts. If the agent bus is missing,
    // for instance, the assets and the cloud block are already in place when the exception leaves.
    readSourceDestinationInfo(restoreArguments);
    readSourceLocationInfo(restoreArguments);
    readAgentBus(restoreArguments);
}

void RecoveryRequest::readMetadata(json_t *root)
{
    // Everything is read into a local copy and assigned at the very end, so a request refused by
    // any check below leaves the member metadata untouched.
    RequestMetadata m;
    std::string level;
    try {
        jx::ExtractRoot(root).Extract(std::list<jx::ExtractSpec>{
            jx::Node("traceContext", &m.traceContext, true),
            jx::Node("encryptionLevel", &m.encryptionLevel, true),
            jx::Node("encryptionOverWire", &m.encryptionOverWire, true),
            jx::Node("recoveryLevel", &level, false),
            jx::Node("assetRecoveryPath", &m.assetRecoveryPath, false),
            jx::Node("assetSourcePath", &m.assetSourcePath, false),
            jx::Node("version", &m.version, false),
        });
        // This takes a second extraction because the level must be known first: the timestamp is
        // asked for only with "Flr", so an "Image" request is not refused for lacking it.
        if (level == "Flr") jx::ExtractRoot(root).Extract(jx::Node("flrTimestamp", &m.flrTimestamp, false));
    } catch (const jx::NullNodeException &) {
        throw RecoveryErrMsgException(MissingInRequest);
    } catch (...) { // any other failure of the metadata is this message; the caller prints it
        throw RecoveryErrMsgException("Unable to parse the metadata in JSON file.");
    }
    // The value checks stand after the try block on purpose. Inside it, the catch of any type
    // would replace their specific texts with the general metadata message.
    if (m.version != "1.0") throw RecoveryErrMsgException("JSON version is unsupported.");
    if (level != "Flr" && level != "Image")
        throw RecoveryErrMsgException("The recovery level is neither 'Flr' nor 'Image'.");
    if (m.assetSourcePath.empty()) throw RecoveryErrMsgException("Missing NAS asset source.");
    // The check above has left only two spellings, compared with case: "Flr" gives 1 and "Image"
    // gives 0.
    m.level = level == "Flr" ? 1 : 0;
    metadata = m;
}

void RecoveryRequest::readAssets(json_t *root)
{
    json_t *containers = requiredArray(root, "container", "Unable to get containers from JSON file.",
                                       "Container is empty in JSON request.");
    assets.clear();
    for (size_t i = 0; i < json_array_size(containers); i++) {
        // An asset is appended only when it has been read whole, its file list included. A failure
        // in the third container ends the loop with the first two in assets; load_recovery_request
        // then drops the whole request.
        try {
            json_t *element = json_array_get(containers, i);
            RequestAsset a;
            std::string size;
            jx::ExtractRoot(element).Extract(std::list<jx::ExtractSpec>{
                jx::Node("taskId", &a.taskId, false),
                jx::Node("naturalId", &a.naturalId, false),
                jx::Node("ssid", &a.ssid, false),
                jx::Node("size", &size, false),
                jx::Node("assetName", &a.assetName, false),
                jx::Node("clientName", &a.clientName, false),
                jx::Node("assetTraceContext", &a.assetTraceContext, true),
            });
            // The size arrives as text and is converted leniently: "4096" gives 4096, text without
            // a number gives 0, and a size beyond 32 bits is held at the limit rather than
            // refused.
            a.size = requestNumber(size);
            // At image level a "fileList" in the container is not looked at, and files stays
            // empty.
            if (metadata.level == 1) readFileList(element, a);
            assets.push_back(a);
        } catch (...) { // rethrowAsContainer sorts whatever was thrown
            rethrowAsContainer(MissingInContainer, false);
        }
    }
}

void RecoveryRequest::readFileList(json_t *container, RequestAsset &asset)
{
    json_t *list = member(container, "fileList");
    // Only an absent key gets this text. A "fileList" that is JSON null yields a non-null pointer
    // and falls to the next check instead. An empty array passes both and leaves the asset without
    // files.
    if (list == nullptr) throw RecoveryErrMsgException("Missing file list attribute.");
    if (!json_is_array(list)) throw RecoveryErrMsgException("Unable to parse the file list in JSON file.");
    for (size_t i = 0; i < json_array_size(list); i++) {
        // All three handlers throw RecoveryErrMsgException, the type rethrowAsContainer hands on
        // with its text kept, so file list failures stay distinguishable from container ones.
        try {
            RequestFile f;
            std::string size;
            jx::ExtractRoot(json_array_get(list, i))
                .Extract(std::list<jx::ExtractSpec>{jx::Node("fileName", &f.fileName, false),
                                                    jx::Node("fileSize", &size, false)});
            f.fileSize = requestNumber(size);
            asset.files.push_back(f);
        } catch (const jx::NullNodeException &) {
            throw RecoveryErrMsgException("Missing attribute in file list.");
        } catch (const libcpp::APIException &e) {
            throw RecoveryErrMsgException(std::string("Unable to parse the file list in JSON file. ") +
                                          e.what());
        } catch (...) { // any other failure of the file list is this message
            throw RecoveryErrMsgException("Unable to parse the file list in JSON file.");
        }
    }
}

void RecoveryRequest::readSymlinks(std::map<std::string, std::string> &map) const
{
    // Clearing comes before the list is checked, so a caller never keeps links from an earlier
    // call. If an entry fails later on, the map holds the entries before it.
    map.clear();
    json_t *list = member(document.Value(), "symLinksInfo");
    if (list == nullptr || !json_is_array(list))
        throw RecoveryErrMsgException("'symlinksinfo' node is missing in the JSON.");
    for (size_t i = 0; i < json_array_size(list); i++) {
        try {
            std::string src, target;
            jx::ExtractRoot(json_array_get(list, i))
                .Extract(std::list<jx::ExtractSpec>{jx::Node("srcPath", &src, false),
                                                    jx::Node("targetPath", &target, false)});
            map[src] = target;
        } catch (...) { // as in readAssets: rethrowAsContainer sorts it
            rethrowAsContainer(MissingInContainer, true);
        }
    }
}

void RecoveryRequest::readSourceDestinationInfo(json_t *restoreArguments)
{
    json_t *list = requiredArray(restoreArguments, "sourceDestinationInfo",
                                 "Unable to get sourceDestinationInfo from JSON file.",
                                 "sourceDestinationInfo cannot be empty");
    try {
        json_t *parameters = requiredObject(restoreArguments, "restoreParameters");
        // Starting from the current metadata keeps the fields that a job file's parameters do not
        // carry, such as the version, the level and the paths.
        RequestMetadata m = metadata;
        std::string format;
        jx::ExtractRoot(parameters)
            .Extract(std::list<jx::ExtractSpec>{
                jx::Node("formatType", &format, true),
                jx::Node("traceContext", &m.traceContext, true),
                jx::Node("encryptionLevel", &m.encryptionLevel, true),
                jx::Node("encryptionOverWire", &m.encryptionOverWire, true),
            });
        formatType = format;
        metadata = m;
        assets.clear();
        for (size_t i = 0; i < json_array_size(list); i++) {
            // An element that is not an object is reported like one without "sourceInfo", because
            // member finds nothing in it.
            json_t *info = requiredObject(json_array_get(list, i), "sourceInfo");
            // A job file gives just these three values; the asset's other texts and its file list
            // stay empty.
            RequestAsset a;
            jx::ExtractRoot(info).Extract(std::list<jx::ExtractSpec>{
                jx::Node("assetName", &a.assetName, false),
                jx::Node("taskId", &a.taskId, false),
                jx::Node("assetTraceContext", &a.assetTraceContext, true),
            });
            assets.push_back(a);
        }
    } catch (...) { // rethrowAsContainer sorts whatever the reader threw
        rethrowAsContainer(MissingInContainer, false);
    }
}

void RecoveryRequest::readSourceLocationInfo(json_t *restoreArguments)
{
    json_t *list = requiredArray(restoreArguments, "sourceLocationInfo",
                                 "Unable to get sourceLocationInfo from JSON file.",
                                 "sourceLocationInfo cannot be empty");
    try {
        std::string sourceType, subType;
        // The first element alone decides the source type and the provider for the whole list.
        jx::ExtractRoot(json_array_get(list, 0))
            .Extract(std::list<jx::ExtractSpec>{jx::Node("type", &sourceType, false),
                                                jx::Node("subType", &subType, true)});
        // Any other type is no error: the method ends here and cloud is left as it was, which
        // callers can take as no cloud block having been read.
        if (sourceType != "CLOUD") return;
        // The block is filled aside and moved into the member after the last store has been read,
        // so a failure half-way never leaves a partly filled cloud behind.
        auto c = std::make_unique<RequestCloud>();
        c->provider = subType;
        jx::ExtractRoot(restoreArguments).Extract(jx::Node("restoreType", &c->restoreType, false));
        for (size_t i = 0; i < json_array_size(list); i++) {
            json_t *store = requiredObject(json_array_get(list, i), "objectStore");
            // A fresh record for each store keeps a value missing in this one from being filled
            // with the previous store's. Only one block is kept, so the store values copied below
            // come from the last element.
            RequestCloud v;
            jx::ExtractRoot(store).Extract(std::list<jx::ExtractSpec>{
                jx::Node("credential", &v.credential, true),
                jx::Node("endPoint", &v.endPoint, true),
                jx::Node("cert", &v.cert, true),
                jx::Node("region", &v.region, true),
                jx::Node("storageClass", &v.storageClass, false),
                jx::Node("connectionPath", &v.connectionPath, false),
                jx::Node("cloudUnitBucketName", &v.cloudUnitBucketName, false),
            });
            c->credential = v.credential;
            c->endPoint = v.endPoint;
            c->cert = v.cert;
            c->region = v.region;
            c->storageClass = v.storageClass;
            c->connectionPath = v.connectionPath;
            c->cloudUnitBucketName = v.cloudUnitBucketName;
            json_t *gateway = member(store, "gateWayInfo");
            // The gateway is optional when absent, but "gateWayInfo": null is not absent: it gets
            // past this test and then fails as a missing "proxyHost".
            if (gateway == nullptr) continue;
            // The host is nested one level deeper than the other proxy settings, as an object with
            // a "value", hence the two separate extractions.
            json_t *host = requiredObject(gateway, "proxyHost");
            long port = 0;
            jx::ExtractRoot(host).Extract(jx::Node("value", &v.proxyHost, false));
            jx::ExtractRoot(gateway).Extract(std::list<jx::ExtractSpec>{
                jx::Node("proxyCert", &v.proxyCert, true),
                jx::Node("proxyScheme", &v.proxyScheme, false),
                jx::Node("proxyPassword", &v.proxyPassword, false),
                jx::Node("proxyUsername", &v.proxyUsername, false),
                jx::Node("proxyPort", &port, false),
            });
            c->proxyHost = v.proxyHost;
            c->proxyCert = v.proxyCert;
            c->proxyScheme = v.proxyScheme;
            c->proxyPassword = v.proxyPassword;
            c->proxyUsername = v.proxyUsername;
            c->proxyPort = port;
        }
        cloud = std::move(c);
    } catch (...) { // sorted by rethrowAsContainer, as the other readers' failures
        rethrowAsContainer(MissingInContainer, true);
    }
}

void RecoveryRequest::readAgentBus(json_t *object)
{
    json_t *bus = member(object, "agentBus");
    // This check stays outside the try block so that a missing agent bus keeps its own text;
    // inside, it would become the parse message below.
    if (bus == nullptr || json_is_null(bus)) throw RecoveryErrMsgException(MissingInRequest);
    try {
        if (!json_is_object(bus)) throw RecoveryErrMsgException("not an object");
        libcpp::JSONNode wrapper(json_object(), true);
        // The bus object still belongs to document, so the wrapper is given a reference of its
        // own. Wrapping it again under its key gives the stored text the shape {"agentBus":{...}}
        // rather than the bare inner object.
        libcpp::JSONSetObjectValue(wrapper.Value(), "agentBus", json_incref(bus));
        agentBus = wrapper.ToString(false);
    } catch (...) { // any failure of the agent bus object is this message
        throw RecoveryErrMsgException("Unable to parse the agentbus information in JSON file.");
    }
}

namespace
{

void printFailure()
{
    try {
        // As in rethrowAsContainer, this relies on being called from a catch block, which lets
        // both branches of the loader share one printer.
        throw;
    } catch (const std::exception &e) {
        msg_print(0, 55000, MSG_DEST_STDERR, "JSON is invalid for recovery request. %s\n", STX_KIND_TEXT,
                  e.what());
    } catch (...) { // called in a catch of any type: a throw that is no std::exception has no text
        msg_print(0, 55000, MSG_DEST_STDERR, "Unable to parse recovery request JSON file.");
    }
}

} // namespace

bool load_recovery_request(const char *requestPath, const std::string &jobId,
                           std::unique_ptr<RecoveryRequest> &slot)
{
    // An empty path counts as none given. Once a path is given, the job identifier plays no part,
    // even if that file fails.
    if (requestPath != nullptr && *requestPath != '\0') {
        try {
            slot = std::make_unique<RecoveryRequest>(requestPath);
            slot->parseFileLevelRequest();
            return true;
        } catch (...) { // a request file that cannot be read whole is not used at all
            // The slot was filled before parsing began, so it has to be emptied here; otherwise
            // the caller would find a half-read request beside the false result.
            slot.reset();
            printFailure();
            return false;
        }
    }
    if (jobId.empty()) return true;
    const char *tmp = find_bxrtmpdir();
    // The job identifier "42" gives "recovery_42.json", looked up in the tmp folder, or in /tmp
    // when no such folder is found.
    std::string name = "recovery_" + jobId + ".json";
    char *joined = path_concat(tmp != nullptr ? tmp : "/tmp", name.c_str());
    std::string path = joined;
    free(joined);
    struct stat st;
    // Every failure of stat, not just an absent file, is taken as there being no job file, and the
    // run continues without a request.
    if (stat(path.c_str(), &st) != 0) return true;
    try {
        slot = std::make_unique<RecoveryRequest>(path);
        slot->parseJobRequest();
    } catch (...) { // a job request that cannot be read is told; the run goes on
        // Unlike the branch above, the slot is kept: it holds whatever parseJobRequest had stored
        // before it stopped. Callers therefore cannot conclude from true that the request is
        // complete, or that there is one.
        printFailure();
    }
    return true;
}
