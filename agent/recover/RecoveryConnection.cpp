/*
 * Prepares a file-based recovery up to the point where data can flow. openRecoveryConnection is
 * the outer step: it opens the data target, has setupRecoveryConnection settle the overwrite
 * answer, collect the settings and open a target manager, then fills in the job and progress
 * options and reads the file list. Settings travel from the recover attributes into
 * DataTargetParams, and from there into the manager. Helpers throw errfailure for a missing
 * setting, while the outer functions turn this into printed messages and -1. The manager is handed
 * over through managerSlot, which openManager empties again when opening fails.
 */
#include "agent/recover/RecoveryConnection.h"

#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/FbbRecoveryTask.h"
#include "agent/recover/RecoverCommandLine.h"
#include "agent/recover/RecoverDataTarget.h"
#include "agent/recover/RecoverUtilities.h"
#include "agent/recover/RunIdentity.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/libasm/askoverwrite.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "quillet/base/errfailure.h"
#include "zqrmgr/zqr_params.h"
#include "zqrmgr/zqr_target_mgr.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <time.h>

namespace
{

// Counts the ending NUL, so a destination keeps at most 12287 characters.
const size_t DESTINATION_SIZE = 12288;

// After the failure itself is posted.
void reportFailure()
{
    msg_print(199797, 50000, 129, "Unable to recover the file-based backup.\n");
}

// The fixed -1 lets applyAnswer print the message and refuse in a single return statement.
int refuseImage(const char *destination)
{
    msg_print(200974, 55000, 2, "File based recovery to target '%s' was terminated.\n", STX_KIND_TEXT,
              destination);
    return -1;
}

// The answer policy; -1 when an image recovery is refused.
int applyAnswer(const char *destination, bool fileLevel, char answer, RecoverOptions &options)
{
    // Clearing bit 0x20 turns a lower-case ASCII letter into its capital: 'y' (0x79) becomes 'Y'
    // (0x59). An answer of 0 stays 0 and matches none of the letters below.
    char a = (char)(answer & ~0x20);
    // A file-level recovery is never refused here. R, Y and O set the overwrite option; another
    // answer, N included, leaves it as the caller had it.
    if (fileLevel) {
        if (a == 'R') options.overwrite = false;
        if (a == 'Y' || a == 'O') options.overwrite = true;
        options.fileLevel = true;
        return 0;
    }
    // An image with no destination, or one starting with a blank, goes ahead without a question,
    // just as an explicit Y does.
    if (*destination == '\0' || *destination == ' ' || a == 'Y') {
        options.overwrite = true;
        options.fileLevel = false;
        return 0;
    }
    if (a == 'N') return refuseImage(destination);
    // These answers are not a refusal: the message is printed and the user is then asked as if no
    // answer had been given.
    if (a == 'R' || a == 'O')
        msg_print(
            191631, 50000, 2,
            "Rename(r) and Overwrite(o) options are not supported with i flag in case of file based image "
            "recovery\n");
    msg_print(99282, 50000, 1, "Any existing data on '%s' will be lost.\n", STX_KIND_TEXT, destination);
    char reply = ask_overwrite(destination);
    // A refusal has to be caught here or in the next test, because whatever reply is left after
    // them counts as consent to overwrite.
    if (reply == 'N' || reply == 'n') return refuseImage(destination);
    // No terminal and no answer file: existing data is never overwritten unasked.
    if (reply == 'E') {
        msg_print(0, 55000, 2,
                  "No answer to the overwrite question could be read, so '%s' is left as it is: give -i Y to "
                  "overwrite it.\n",
                  STX_KIND_TEXT, destination);
        return refuseImage(destination);
    }
    options.overwrite = true;
    options.fileLevel = false;
    return 0;
}

// Does not return: the message it builds is thrown, so "return missing(...)" in readAttributes
// ends the reading at the first gap.
void missing(int number, const char *form, const char *name)
{
    errfailure::raise(msg_create(number, 55000, form, STX_KIND_TEXT, name));
}

// The connection settings from the attributes; throws errfailure of the first missing one.
void readAttributes(DataTargetParams &params)
{
    // Each setting is stored first and tested afterwards, so when a later one is missing params
    // already holds those read before it. The order of the tests decides which message the user
    // sees.
    if ((params.host = recover_attribute("BXR_DFA_SI_ZQ_HOST")).empty())
        return missing(
            203054,
            "A data target hostname must be specified with the parameter '-h %s=the_hostname' when "
            "performing a recovery.\n",
            "BXR_DFA_SI_ZQ_HOST");
    if ((params.devicePath = recover_attribute("BXR_DFA_SI_DEVICE_PATH")).empty())
        return missing(
            103678,
            "A device path must be specified with the parameters '-h %s=the_path' when performing a "
            "server independent recovery.\n",
            "BXR_DFA_SI_DEVICE_PATH");
    if ((params.user = recover_attribute("BXR_DFA_SI_ZQ_USER")).empty())
        return missing(
            203055,
            "A data target username must be specified with the parameter '-h %s=the_username' when "
            "performing a server independent backup.\n",
            "BXR_DFA_SI_ZQ_USER");
    // The attribute holds the password readable on both roads (command line and
    // credential store): it is copied as it is, never decoded a second time.
    const char *password = get_recover_attr("BXR_DFA_SI_ZQ_PASSWORD");
    if (password == nullptr || *password == '\0')
        return missing(
            203056,
            "A data target password must be specified with the parameter '-h %s=the_password' when "
            "performing a server independent backup.\n",
            "BXR_DFA_SI_ZQ_PASSWORD");
    params.password = password;
    std::string strength = recover_attribute("ENCRYPTION_STRENGTH");
    // An attribute that is absent or empty becomes "NONE", so later code always finds a strength
    // text.
    params.encryptionStrength = strength.empty() ? "NONE" : strength;
}

// Throws errfailure of the first required setting missing.
void readCloudAttributes(CloudParams &c)
{
    // These ten settings may be empty and are passed on as they are; the four in the table below
    // are the required ones.
    c.region = recover_attribute("DFA_SI_CLOUD_REGION");
    c.buffer = recover_attribute("DFA_SI_CLOUD_BUFFER");
    c.endpoint = recover_attribute("DFA_SI_CLOUD_ENDPOINT");
    c.proxyHost = recover_attribute("DFA_SI_CLOUD_PROXYHOST");
    c.proxyPort = recover_attribute("DFA_SI_CLOUD_PROXYPORT");
    c.proxyUser = recover_attribute("DFA_SI_CLOUD_PROXYUSERT");
    c.proxyPassword = recover_attribute("DFA_SI_CLOUD_PROXYPASSWORD");
    c.proxyScheme = recover_attribute("DFA_SI_CLOUD_PROXYSCHEME");
    c.proxyCert = recover_attribute("DFA_SI_CLOUD_PROXYCERT");
    c.credential = recover_attribute("DFA_SI_CLOUD_CREDENTIAL");
    struct {
        const char *name;
        // Points into c, so the loop below fills the caller's structure directly while it checks.
        // The order of the table is the order in which missing settings are reported.
        std::string *value;
        const char *text;
    } required[] = {
        {"DFA_SI_CLOUD_BUCKET", &c.bucket,
         "The name of the Cloud bucket  was not specified during a server independent backup.\n"},
        {"DFA_SI_CLOUD_CONNECTION_PATH", &c.connectionPath,
         "The name of the Cloud target_path  was not specified during a server independent backup.\n"},
        {"DFA_SI_CLOUD_PROVIDER", &c.provider,
         "The name of the Cloud provider  was not specified during a server independent backup.\n"},
        {"DFA_SI_CLOUD_STORAGE_CLASS", &c.storageClass,
         "The name of the Cloud storage class  was not specified during a server independent backup.\n"},
    };
    for (auto &r : required)
        if ((*r.value = recover_attribute(r.name)).empty())
            return errfailure::raise(msg_create(203055, 55000, "%s", STX_KIND_TEXT, r.text));
}

// Takes over the manager: on failure it is deleted here and the slot is set to null, on success
// the caller owns it through the slot. Callers must not touch their own pointer after a false
// result.
bool openManager(zqr_target_mgr *manager, zqr_target_mgr **slot, DataTargetParams &params)
{
    *slot = manager;
    // When initialize fails there is no session layer to take down, so the manager is deleted
    // without deinitialize, unlike after a failed open.
    if (!manager->initialize()) {
        delete manager;
        *slot = nullptr;
        return false;
    }
    if (!manager->open()) {
        // The session layer came up with initialize: it goes down with the manager.
        manager->deinitialize();
        delete manager;
        *slot = nullptr;
        return false;
    }
    // Taken after open has succeeded, so params holds a handle of an opened manager only.
    params.connectionHandle = manager->handle();
    return true;
}

// The staging path a browse mount shows the backup's files under.
std::string stagingPath(const char *backupTime, const char *client)
{
    std::string key = backupTime != nullptr ? backupTime : "";
    // With this attribute the backup time is read as hexadecimal and written in decimal: "5f5e100"
    // becomes "100000000". The text must then start with a hexadecimal number, as stoll throws
    // otherwise.
    if (recover_attribute_true("DFA_SI_USE_ORUVEL")) key = std::to_string(std::stoll(key, nullptr, 16));
    const char *tmp = find_bxrtmpdir();
    std::string path =
        std::string(tmp != nullptr ? tmp : "") + "/FBB/" + (client != nullptr ? client : "") + "/" + key;
    // Cut to 4095 characters; list lines are compared with this shortened form.
    if (path.size() > 4095) path.resize(4095);
    return path;
}

// Removes one character at most: "/data/" becomes "/data", while "/data//" keeps one slash.
void dropTrailing(std::string &s, const char *separators)
{
    if (!s.empty() && strchr(separators, s.back()) != nullptr) s.pop_back();
}

bool containsNoCase(const std::string &text, const std::string &part)
{
    return strcasestr(text.c_str(), part.c_str()) != nullptr;
}

// A line of an -I list is the name it holds: a Linux name may hold '\\' and
// a carriage return, and only the line feed ends a line. A folder's trailing
// '/' go; the browse mount's staging path is taken off only where it leads.
std::string listEntry(std::string line, const std::string &staging, const std::string &prefix, bool disaster)
{
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!disaster) {
        // The character after the match must be '/' or the end, so that a longer sibling is left
        // alone. With staging "/tmp/FBB/h/5" and prefix "/data", "/tmp/FBB/h/5/etc" becomes
        // "/data/etc", but "/tmp/FBB/h/50/etc" stays as it is.
        if (!staging.empty() && line.compare(0, staging.size(), staging) == 0 &&
            (line.size() == staging.size() || line[staging.size()] == '/'))
            line.replace(0, staging.size(), prefix);
    } else {
        // Outside the staging path only the part before the first '/' names the entry: "disk1/x"
        // gives "disk1". A line without '/' is kept whole, since find then returns npos.
        if (!containsNoCase(line, staging)) line = line.substr(0, line.find('/'));
        if (line == staging) {
            line = prefix;
        } else {
            // Below the staging path the last component is what counts: staging followed by
            // "/disk1" gives "disk1".
            size_t slash = line.rfind('/');
            if (slash != std::string::npos) line = line.substr(slash + 1);
        }
    }
    // The size test keeps a lone "/" from shrinking to an empty name, which the caller would skip.
    while (line.size() > 1 && line.back() == '/')
        line.pop_back();
    return line;
}

} // namespace

bool openZqTargetManager(zqr_target_mgr **managerSlot, DataTargetParams &params)
{
    zqr_params zp;
    fill_session_parameters(&zp, params);
    zqr_target_mgr *manager = new zqr_target_mgr(zp, params.devicePath.c_str());
    *managerSlot = manager;
    // The target's address and login have to be in the manager before openManager runs initialize
    // and open on it.
    manager->set_target_information(params.host.c_str(), params.user.c_str(), params.password.c_str(), "1",
                                    "2.0");
    return openManager(manager, managerSlot, params);
}

bool openCloudTargetManager(zqr_target_mgr **managerSlot, DataTargetParams &params)
{
    zqr_params zp;
    fill_session_parameters(&zp, params);
    CloudParams none;
    // Without cloud settings an empty set is used, so the code below can read every field without
    // testing the pointer. It is a local that lasts until this function returns.
    const CloudParams &c = params.cloud != nullptr ? *params.cloud : none;
    const char *tmp = find_bxrtmpdir();
    // The position in config.text is the only thing that tells these values apart: 0 to 5 come
    // from this array, 6 is the temporary folder and 7 to 16 follow from the second list.
    // Inserting or moving an entry shifts everything behind it.
    const std::string *texts[] = {&c.region,        &c.bucket, &params.user,
                                  &params.password, &c.buffer, &c.connectionPath};
    zqr_cloud_config config;
    size_t i = 0;
    for (const std::string *t : texts)
        config.text[i++] = t->c_str();
    config.text[i++] = tmp != nullptr ? tmp : "";
    for (const std::string *t : {&c.provider, &c.storageClass, &c.endpoint, &c.proxyHost, &c.proxyPort,
                                 &c.proxyUser, &c.proxyPassword, &c.proxyScheme, &c.proxyCert, &c.credential})
        config.text[i++] = t->c_str();
    // Not wiped here: the manager's copy shares these texts' bodies.
    zqr_target_mgr *manager = new cloud_target_mgr(zp, params.devicePath.c_str(), config);
    return openManager(manager, managerSlot, params);
}

int setupRecoveryConnection(const char *destination, bool fileLevel, char answer,
                            zqr_target_mgr **managerSlot, RecoverOptions &options, DataTargetParams &params)
{
    std::string target = destination != nullptr ? destination : "";
    if (target.size() >= DESTINATION_SIZE) target.resize(DESTINATION_SIZE - 1);
    // Settled first, so a refused image recovery ends before any setting is read or any manager is
    // created.
    if (applyAnswer(target.c_str(), fileLevel, answer, options) != 0) return -1;
    options.renameStamp = timestampText();
    options.targetPath = target.c_str();
    // An empty destination means the files go back to where they came from; applyAnswer has let it
    // pass without a question.
    if (target.empty()) options.restoreToSource = true;
    int instance = bq_zqcl_get_instance();
    // The library's -1 for "no instance" is replaced by 0, so params never carries a negative
    // value from that case.
    params.clientInstance = instance == -1 ? 0 : instance;
    try {
        readAttributes(params);
    } catch (const errfailure &x) {
        post_failure(x);
        reportFailure();
        return -1;
    }
    bool opened;
    if (!recover_attribute_true("DFA_SI_USE_CLOUD")) {
        opened = openZqTargetManager(managerSlot, params);
    } else {
        auto cloud = std::make_shared<CloudParams>();
        // Attached before it is filled: both pointers share one object, so what
        // readCloudAttributes writes is visible through params, and the settings live as long as
        // params refers to them.
        params.cloud = cloud;
        try {
            readCloudAttributes(*cloud);
        } catch (const errfailure &x) {
            post_failure(x);
            reportFailure();
            return -1;
        }
        opened = openCloudTargetManager(managerSlot, params);
    }
    // The slot is already null here, because openManager has deleted the manager that failed.
    if (!opened) {
        post_failure(
            errfailure::of(msg_create(203057, 55000, "Unable to initialize the data target environment.\n")));
        reportFailure();
        return -1;
    }
    return 0;
}

int openRecoveryConnection(const char *destination, const char *backupTime, const char *assetName,
                           const char *client, char answer, const char *fileListPath,
                           AgentBusHandle *agentBus, DataTargetParams &params, RecoverOptions &options,
                           RecoveryResult &result, zqr_target_mgr **managerSlot, std::vector<upath> &fileList,
                           ustring &startTime)
{
    // Taken before the connection is made, so the time spent connecting counts towards the
    // recovery's duration.
    time64_t start = kp_time(nullptr);
    msg_print(199331, 50000, 129, "Opening a Veltrane ZQ System connection.\n");
    try {
        open_data_target();
    } catch (const errfailure &x) {
        post_failure(x);
        msg_print(
            199332, 55000, 1,
            "Unable to create a connection to the Veltrane ZQ System. Failing the recovery operation.\n");
        return -1;
    }
    // -r asks for the whole backup on its target, never a file list.
    if (setupRecoveryConnection(destination, !recover_client_settings().image_target, answer, managerSlot,
                                options, params) != 0) {
        // The setup can fail before it ever writes the slot, so the caller must pass in a slot
        // that holds null or a manager that may be closed.
        close_target_manager(*managerSlot);
        *managerSlot = nullptr;
        return -1;
    }
    const std::string &job = run_identity().jobId;
    // The job id of the run itself wins; the attribute is looked up only when that one is empty.
    options.jobId = (!job.empty() ? job : recover_attribute("JOB_ID")).c_str();
    if (agentBus != nullptr) {
        int frequency = agentbus_msg_frequency(agentBus);
        // Turns a message frequency into an interval: 4 gives 60 / 4 = 15. A frequency of 0 would
        // divide by zero and gets 30 instead.
        options.progressInterval = frequency == 0 ? 30 : 60 / frequency;
        options.agentBus = agentBus;
    }
    // A list that cannot be read selects nothing: the run would restore nothing and report success.
    if (options.fileLevel &&
        readRecoverFileList(fileListPath, fileList, backupTime, assetName, client, result) != 0)
        return -1;
    startTime = std::to_string((long)start).c_str();
    return 0;
}

int readRecoverFileList(const char *fileListPath, std::vector<upath> &fileList, const char *backupTime,
                        const char *assetName, const char *client, RecoveryResult &result)
{
    std::string staging = stagingPath(backupTime, client);
    // Having no list is not an error: the result is 0 and fileList stays as it was.
    if (fileListPath == nullptr) return 0;
    bool standardInput = strcasecmp(fileListPath, "stdin") == 0 || strcmp(fileListPath, "-") == 0;
    FILE *in = standardInput ? stdin : kp_fopen(fileListPath, "r", 1);
    if (in == nullptr) {
        // Saved at once, since the first msg_print may change errno before the second one explains
        // the reason.
        const int saved = errno;
        msg_print(201483, 55000, 2, "Unable to open the handle for input file\n");
        msg_print(0, 55000, 2, "The list of paths '%s' cannot be read: %s.\n", STX_KIND_PATH, fileListPath,
                  STX_KIND_ERRTEXT, kp_strerror(saved));
        ErrorAlert *a = &result.alert;
        set_error_alert_code("ARF0025", a);
        fill_error_alert_arguments(a);
        set_error_alert_argument("backupTime", backupTime != nullptr ? backupTime : "", a);
        set_error_alert_argument("fileName", fileListPath, a);
        return -1;
    }
    std::string prefix = assetName != nullptr ? assetName : "";
    // Without this, replacing the staging path by the asset "/data/" would give "/data//etc"
    // instead of "/data/etc".
    dropTrailing(prefix, "/\\");
    // The 18 is the length of the marker with its colon, so the asset need only begin with it, in
    // any letter case.
    bool disaster = strncasecmp(prefix.c_str(), "DISASTER_RECOVERY:", 18) == 0;
    // getline allocates this buffer and enlarges it as lines need, so lines have no length limit
    // and a single free after the loop is enough.
    char *text = nullptr;
    size_t room = 0;
    ssize_t n;
    long number = 0;
    int refused = 0;
    while ((n = getline(&text, &room, in)) >= 0) {
        // Counts empty and refused lines too, so the number in the message matches the line's
        // place in the list.
        number++;
        // Built with the length from getline, because a plain C string would stop at the first NUL
        // and hide it from the test below.
        std::string line(text, (size_t)n);
        // No name holds a NUL: what comes before it names another entry.
        if (line.find('\0') != std::string::npos) {
            msg_print(0, 55000, 2,
                      "Line %s of the list of paths '%s' holds a NUL byte, which no name holds.\n",
                      STX_KIND_TEXT, std::to_string(number).c_str(), STX_KIND_PATH, fileListPath);
            // Reading goes on so that further bad lines are reported in the same run. The final
            // result is still -1, even though the good lines have been added to fileList.
            refused = -1;
            continue;
        }
        std::string entry = listEntry(line, staging, prefix, disaster);
        // An empty line names nothing (and never the whole backup).
        if (entry.empty()) continue;
        fileList.emplace_back(ustring(entry.c_str(), (int)entry.size()), 1);
    }
    free(text);
    // Standard input belongs to the process and stays open; clearing its end-of-file mark lets a
    // later question read from it again.
    if (standardInput)
        clearerr(in);
    else
        fclose(in);
    return refused;
}
