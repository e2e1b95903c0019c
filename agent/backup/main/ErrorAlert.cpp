// Coded error alerts: the code table, the operations that fill an alert, the
// general error file, the command-line text with the password hidden, the
// alert context and the progress statistics record.
#include "agent/backup/main/ErrorAlert.h"

#include "liblocal/kp_encoding.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_string.h"

#include <errno.h>
#include <jansson.h>
#include <map>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// One row per code: the code, then its argument names in order. Rows are
// split at commas; empty pieces are skipped.
const char *const backupAlertRows[] = {
    "ABF0001,assetName,hostName,backupTime,errString",
    "ABF0002,cmdString",
    "ABF0003,cmdString,assetList",
    "ABF0004,assetName",
    "ABF0005,ZQHostName",
    "ABF0006,cmdString",
    "ABF0007,volumeName,hostName",
    "ABF0008,assetName,cmpName,errString",
    "ABF0009,ZQHostName",
    "ABF0010,assetName",
    "ABF0011,assetName,hostName",
    "ABF0012,assetName,hostName,clusterSize,maxClusterSize",
    "ABF0013,assetName,hostName,errString",
    "ABF0014,assetName.volumeName,hostName",
    "ABF0015,ssetName,hostName",
    "ABF0016,assetName,hostName,errString",
    "ABF0017,assetName,hostName,errString",
    "ABF0018,assetName,objectName",
    "ABF0019,assetName,hostName,errString",
    "ABF0020,assetName,hostName,errString",
    "ABF0021,assetName,hostName",
    "ABF0022,assetName,hostName,errString",
    "ABF0023,assetName,hostName,errString",
    "ABF0024,assetName,assetName,hostName,errString",
    "ABF0025,errString",
    "ABF0027,assetName,errString",
    "ABF0028,errString",
    "ABF0029,assetName,errString",
    "ABF0030,errString",
    "ARF0001,backupTime,volumeName,hostName,errString",
    "ARF0002,backupTime,volumeName,hostName",
    "ARF0003,volumePath,hostName",
    "ARF0004,backupTime,locationPath,hostName",
    "ARF0005,targetPath,hostName",
    "ARF0006,pathName,assetName",
    "ARF0007,backupTime,targetPath,hostName,errString",
    "ARF0008,backupTime,devicePath,ZQHostName",
    "ARF0009,targetPath,hostName",
    "ARF0010,targetPath,hostName",
    "ARF0011,objectName,backupTime",
    "ARF0012,objectName,backupTime,errString",
    "ARF0013,fileOrDirName,hostName,errString",
    "ARF0014,backupTime,ZQHostName,assetName,errString",
    "ARF0015,backupTime,assetName",
    "ARF0016,paraName,cmdString",
    "ARF0017,cmdString",
    "ARF0018,objectName",
    "ARF0019,cmdString",
    "ARF0020,cmdString",
    "ARF0021,cmdString",
    "ARF0022,paraName,cmdString",
    "ARF0023,backupTime,errString",
    "ARF0024,backupTime,hostName",
    "ARF0025,fileName,backupTime,hostName",
    "ARF0026,pathName,backupTime,hostName",
    "ARF0027,backupTime,pathName,hostName,assetName,errString",
    "ARF0028,backupTime,cmdString",
    "ARF0029,volumeList,cmdString,hostName",
    "ARF0030,backupTime,cmpName,logFile,errString",
    "ARF0031,backupTime,volumeName,hostName",
    "ARF0032,backupTime,volumeName,cmpName,errString",
    "ARF0033,vsserrString",
    "ARF0034",
    "ARF0035,fileOrDirName,targetPath,errString",
    "ARF0036,ZQHostName",
    "ARF0037,operationName",
    "ARF0038,operationName",
    "ARF0039,operationName",
    "ARF0040,operationName",
    "ARF0041,operationName",
    "ARF0042",
    "ARF0043,errCode",
    "ARF0044,errCode",
    "ARF0045,operationName",
    "ARF0046,objectDN",
    "ARF0047,operationName",
    "ARF0048,operationName",
    "ARF0049,objectDN,errCode,errString",
    "ARF0050,objectDN,errCode,errString",
    "ARF0051",
    "ARF0052",
    "ARF0053",
    "ARF0054",
    "ARF0055",
    "ARF0056",
    "ARF0057",
    "ARF0058,objectDN,errCode,errString",
    "ARF0059,objectDN,errCode,errString",
    "ARF0060,objectDN,errCode,errString",
    "ARF0062,objectDN",
    "ARF0063,objectFailed",
    "ACF0001,assetName,hostName,errString",
    "ACF0002,assetName,hostName,node,errString",
    "ACF0003,assetName,hostName,parameter,errString",
    "ACF0004,assetName,hostName,parameter,errString",
    "ACF0005,assetName,hostName,errString",
    "ACF0006,assetName,hostName,zqhostname,errString",
    "ACF0007,assetName,hostName,errString",
};

using AlertTable = std::map<std::string, std::vector<std::string>>;

// Splits each row into a code and its ordered argument names. "ABF0002,cmdString" gives the key
// ABF0002 with one name; "ARF0034" has no comma and gives the key with an empty list, which is
// still a known code.
AlertTable buildAlertTable()
{
    AlertTable table;
    for (const char *row : backupAlertRows) {
        std::vector<std::string> pieces;
        for (const char *p = row; *p != 0;) {
            const char *comma = strchr(p, ',');
            // The last piece of a row has no comma after it, so its length runs to the terminator.
            size_t len = comma != nullptr ? (size_t)(comma - p) : strlen(p);
            if (len > 0) pieces.emplace_back(p, len);
            // Steps over the comma only when there was one. After the last piece p then rests on
            // the terminator and ends the loop; one more step would read past the string.
            p += len + (comma != nullptr ? 1 : 0);
        }
        // front() on an empty vector is undefined, so a row without pieces must be left out before
        // the code is taken.
        if (pieces.empty()) continue;
        std::string code = pieces.front();
        pieces.erase(pieces.begin());
        table.emplace(code, pieces); // an entry present keeps its first value
    }
    return table;
}

// Built on first use, so a code set before the program's start-up loaded
// the table is still a code and not a message.
const AlertTable &error_alert_table()
{
    // A function-local static is initialised exactly once, even when several threads make the
    // first call together. It is const afterwards, so lookups need no lock.
    static const AlertTable table = buildAlertTable();
    return table;
}

// Copies src into a field of size bytes, cut at a character boundary so a
// cut text stays UTF-8 when it was.
void copyText(char *dst, size_t size, const char *src)
{
    // A null source counts as an empty text, so the field is overwritten and keeps nothing from an
    // earlier use.
    if (src == nullptr) src = "";
    // The plain byte copy steps in when the UTF-8 helper returns null. In that case the cut may
    // fall inside a character, which jsonText copes with when the alert is written.
    if (utf8_truncate_to_char_boundary(src, dst, size) == nullptr) kp_strlcpy(dst, src, size);
}

// Bounds the stored count before it serves as an array limit. With room for 32 arguments, a count
// of 40 yields 32 and a count of 5 yields 5. Loops over the arguments must use this and not
// alert->count, or they could run off the array.
uint64_t argumentsInUse(const ErrorAlert *alert)
{
    // A record copied in from elsewhere may claim more than it holds.
    return alert->count < ERROR_ALERT_MAX_ARGS ? alert->count : ERROR_ALERT_MAX_ARGS;
}

// The one context of the process, handed out writable. set_error_alert_context fills it and
// fill_error_alert_arguments reads it, without a lock, so filling has to come first.
error_alert_context &alertContext()
{
    static error_alert_context context;
    return context;
}

std::string &installDir()
{
    // The same default is spelled out again in set_error_alert_install_dir, where null restores
    // it; change both together.
    static std::string dir = "/opt/quenapps/fileward";
    return dir;
}

// The length in bytes of the well-formed UTF-8 character at s (at most n
// bytes), or 0 when it is not one: no overlong forms, no surrogates,
// nothing above U+10FFFF.
size_t utf8CharLength(const unsigned char *s, size_t n)
{
    // Reads s[0] unconditionally, so the caller must pass n of at least 1.
    if (s[0] < 0x80) return 1;
    // Continuation bytes 0x80 to 0xBF cannot start a character, and 0xC0 and 0xC1 could only start
    // overlong forms of ASCII, so all of these give 0.
    size_t len = s[0] >= 0xF0 ? 4 : s[0] >= 0xE0 ? 3 : s[0] >= 0xC2 ? 2 : 0;
    // The test of len against n comes before the loop below, which would otherwise read
    // continuation bytes beyond the end of the text.
    if (len == 0 || s[0] > 0xF4 || len > n) return 0;
    for (size_t i = 1; i < len; i++)
        if ((s[i] & 0xC0) != 0x80) return 0;
    // After 0xE0 a second byte under 0xA0 would encode a value below U+0800, which fits in two
    // bytes.
    if (len == 3 && s[0] == 0xE0 && s[1] < 0xA0) return 0;
    // 0xED followed by 0xA0 or more is the surrogate range, U+D800 to U+DFFF.
    if (len == 3 && s[0] == 0xED && s[1] >= 0xA0) return 0;
    // After 0xF0 a second byte under 0x90 would encode a value below U+10000, which fits in three
    // bytes.
    if (len == 4 && s[0] == 0xF0 && s[1] < 0x90) return 0;
    // 0xF4 0x90 would already be U+110000, one past the last code point.
    if (len == 4 && s[0] == 0xF4 && s[1] >= 0x90) return 0;
    return len;
}

// A JSON string of text; bytes that are not UTF-8 (a name in another
// code set) become '?', so the member is written rather than lost.
json_t *jsonText(const char *text)
{
    // json_string returns null for text that is not valid UTF-8, so the repair below runs only
    // when it is needed.
    if (json_t *s = json_string(text)) return s;
    std::string clean;
    const unsigned char *p = (const unsigned char *)text;
    size_t n = strlen(text);
    for (size_t i = 0; i < n;) {
        size_t len = utf8CharLength(p + i, n - i);
        if (len == 0) {
            // Replaces one byte and tries again at the next, so valid characters after a bad byte
            // survive. The bytes 61 E9 62 become "a?b": E9 announces three bytes but only two are
            // left.
            clean += '?';
            i++;
        } else {
            clean.append(text + i, len);
            i += len;
        }
    }
    return json_string(clean.c_str());
}

// Writes text to path through a fresh file beside it renamed over it, so a
// reader never meets a half-written file; false when any step fails.
bool replaceFile(const std::string &path, const char *text)
{
    // mkstemp needs the six X at the end and overwrites them in place. Keeping the temporary file
    // in the target's folder keeps both on one file system, which rename requires.
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    // The folder is not created here, so a missing one ends in false and no file.
    if (fd < 0) return false;
    size_t len = strlen(text), done = 0;
    while (done < len) {
        ssize_t w = write(fd, text + done, len - done);
        // A signal before any byte was written is no failure, so the write is repeated. A short
        // write just advances done, and the loop sends the rest.
        if (w < 0 && errno == EINTR) continue;
        // Leaves done below len, which makes ok false further down.
        if (w <= 0) break;
        done += (size_t)w;
    }
    // The alert quotes the command line and the paths it failed on.
    bool ok = done == len && fchmod(fd, 0600) == 0 && fsync(fd) == 0;
    // close stands on the left of && so that it runs even when an earlier step failed; the other
    // order would leak the descriptor. Its own error counts as a failure too.
    ok = close(fd) == 0 && ok;
    // The rename comes last, after the data was synced and the file closed, so the target name
    // never points to content that is not yet complete.
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    // On failure only the temporary file goes; a file already at path keeps its old content.
    unlink(tmp.c_str());
    return false;
}

} // namespace

// The first code wins: once errorCode is set, later calls change nothing, so a specific code set
// early is not replaced by a broader one.
void set_error_alert_code(const char *key, ErrorAlert *alert)
{
    if (alert == nullptr || key == nullptr || alert->errorCode[0] != 0) return;
    const AlertTable &table = error_alert_table();
    // The lookup is exact, letter case included, so "abf0004" is treated as message text.
    auto entry = table.find(key);
    if (entry == table.end()) {
        if (alert->errorMessage[0] == 0) copyText(alert->errorMessage, sizeof alert->errorMessage, key);
        return;
    }
    copyText(alert->errorCode, sizeof alert->errorCode, entry->first.c_str());
    // Writes the bounded count back, so the record is consistent for later readers and the index
    // below starts in range.
    alert->count = argumentsInUse(alert);
    for (const std::string &name : entry->second) {
        // Names that no longer fit are dropped, while the code stays set.
        if (alert->count >= ERROR_ALERT_MAX_ARGS) break;
        ErrorAlertArgument &arg = alert->arguments[alert->count++];
        copyText(arg.argumentName, sizeof arg.argumentName, name.c_str());
        // An empty value marks the argument as open for set_error_alert_argument; leftover bytes
        // in the slot would make it look filled.
        arg.argumentValue[0] = 0;
    }
}

void lookup_error_alert(const char *key, ErrorAlert *alert)
{
    set_error_alert_code(key, alert);
}

void set_error_alert_argument(const char *name, const char *value, ErrorAlert *alert)
{
    if (alert == nullptr || name == nullptr || value == nullptr) return;
    // Goes through all arguments without stopping at the first match. ABF0024 lists assetName
    // twice, and one call fills both.
    for (uint64_t i = 0, n = argumentsInUse(alert); i < n; i++) {
        ErrorAlertArgument &arg = alert->arguments[i];
        if (arg.argumentValue[0] == 0 && strcasecmp(arg.argumentName, name) == 0)
            copyText(arg.argumentValue, sizeof arg.argumentValue, value);
    }
}

void fill_error_alert_arguments(ErrorAlert *alert)
{
    if (alert == nullptr) return;
    const error_alert_context &c = alertContext();
    // The pairs only point into the context, so nothing is copied until a name matches.
    const std::pair<const char *, const char *> standard[] = {{"hostName", c.hostName},
                                                              {"ZQHostName", c.ZQHostName},
                                                              {"devicePath", c.devicePath},
                                                              {"cmdString", c.cmdString}};
    for (uint64_t i = 0, n = argumentsInUse(alert); i < n; i++) {
        ErrorAlertArgument &arg = alert->arguments[i];
        // Unlike set_error_alert_argument, this overwrites, even with an empty context text. A
        // hostName that must differ from the local one has to be set after this call, on an
        // argument that is still empty, or not be filled here at all.
        for (const auto &s : standard)
            if (strcmp(arg.argumentName, s.first) == 0)
                copyText(arg.argumentValue, sizeof arg.argumentValue, s.second);
    }
}

namespace
{

// The generic alert of a backup or recovery: only an alert with neither code
// nor message gets the code and the four values, in the code's order.
void setGenericAlert(const char *code, const std::pair<const char *, const char *> (&values)[4],
                     ErrorAlert *alert)
{
    // Stricter than the check in set_error_alert_code: a message alone also blocks the generic
    // alert, so an earlier, more precise text is kept.
    if (alert == nullptr || alert->errorCode[0] != 0 || alert->errorMessage[0] != 0) return;
    // Must run before the values are set, since it creates the named arguments that they are
    // matched to. A null value leaves its argument empty.
    set_error_alert_code(code, alert);
    for (const auto &v : values)
        set_error_alert_argument(v.first, v.second, alert);
}

} // namespace

void set_backup_error_alert(const char *assetName, const char *hostName, const char *backupTime,
                            const char *errString, ErrorAlert *alert)
{
    // The key "errstring" still reaches the table's "errString" because set_error_alert_argument
    // ignores letter case.
    setGenericAlert("ABF0001",
                    {{"assetName", assetName},
                     {"hostName", hostName},
                     {"backupTime", backupTime},
                     {"errstring", errString}},
                    alert);
}

void set_recover_error_alert(const char *backupTime, const char *volumeName, const char *hostName,
                             const char *errString, ErrorAlert *alert)
{
    setGenericAlert("ARF0001",
                    {{"backupTime", backupTime},
                     {"volumeName", volumeName},
                     {"hostName", hostName},
                     {"errstring", errString}},
                    alert);
}

void load_backup_alert_table()
{
    (void)error_alert_table();
}

void set_error_alert_install_dir(const char *folder)
{
    installDir() = folder != nullptr ? folder : "/opt/quenapps/fileward";
}

std::string error_alert_file_path()
{
    return installDir() + "/tmp/" + ERROR_ALERT_FILE_NAME;
}

void write_error_alert_file(const ErrorAlert *alert)
{
    write_error_alert_file(alert, nullptr);
}

void write_error_alert_file(const ErrorAlert *alert, const char *tmpdir)
{
    if (alert == nullptr) return;
    std::string path;
    if (tmpdir == nullptr || *tmpdir == 0) {
        path = error_alert_file_path();
    } else {
        path = tmpdir;
        // "/var/tmp//" becomes "/var/tmp", while the size check keeps a lone "/" from turning into
        // an empty path.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        path = path + (path == "/" ? "" : "/") + ERROR_ALERT_FILE_NAME;
    }
    // The _new calls hand each value's reference to its container, so the single json_decref of
    // top releases the whole tree.
    json_t *top = json_object();
    json_object_set_new(top, "errorCode", jsonText(alert->errorCode));
    json_object_set_new(top, "errorMessage", jsonText(alert->errorMessage));
    json_object_set_new(top, "vendorSpecificErrorMessage", jsonText(alert->vendorSpecificErrorMessage));
    json_t *args = json_array();
    for (uint64_t i = 0, n = argumentsInUse(alert); i < n; i++) {
        json_t *arg = json_object();
        json_object_set_new(arg, "argumentName", jsonText(alert->arguments[i].argumentName));
        json_object_set_new(arg, "argumentValue", jsonText(alert->arguments[i].argumentValue));
        json_array_append_new(args, arg);
    }
    json_object_set_new(top, "alertArguments", args);
    // JSON_ESCAPE_SLASH writes each "/" as "\/". A JSON parser gives the plain path back, but a
    // text search of the file for a path will not match.
    char *text = json_dumps(top, JSON_INDENT(4) | JSON_PRESERVE_ORDER | JSON_ESCAPE_SLASH);
    json_decref(top);
    // When the dump fails, the file from an earlier alert stays untouched.
    if (text != nullptr) (void)replaceFile(path, text);
    free(text);
}

void format_command_line(char *buffer, int argc, const char *const *argv)
{
    // No size is passed, so buffer must hold ERROR_ALERT_TEXT_SIZE bytes.
    if (buffer == nullptr || argv == nullptr) return;
    std::string text = "[";
    // Stops at argc or at a null entry, whichever comes first; with no arguments the result is
    // "[]".
    for (int i = 0; i < argc && argv[i] != nullptr; i++) {
        if (i > 0) text += ' ';
        // The masking call also gets the argument before, null for the first one. Masking happens
        // before joining and cutting, so the cut works on text that is already masked.
        text += mask_command_argument(i > 0 ? argv[i - 1] : nullptr, argv[i]);
    }
    // In a line too long for the buffer this bracket is cut off with the rest.
    text += ']';
    copyText(buffer, ERROR_ALERT_TEXT_SIZE, text.c_str());
}

void set_error_alert_context(const char *zqHost, const char *devicePath, int argc, const char *const *argv)
{
    error_alert_context &c = alertContext();
    // Zeroed first, so the host name is empty if the lookup writes nothing.
    char host[64] = {};
    kp_getlocalhost(host, sizeof host);
    copyText(c.hostName, sizeof c.hostName, host);
    copyText(c.ZQHostName, sizeof c.ZQHostName, zqHost);
    std::string device = devicePath != nullptr ? devicePath : "";
    // "dev1" becomes "/dev1"; an empty path stays empty and does not turn into "/".
    if (!device.empty() && device[0] != '/') device = "/" + device;
    copyText(c.devicePath, sizeof c.devicePath, device.c_str());
    // format_command_line leaves the buffer alone when argv is null, so without this an earlier
    // command line would remain.
    c.cmdString[0] = 0;
    format_command_line(c.cmdString, argc, argv);
}

const error_alert_context &get_error_alert_context()
{
    // This is a reference to the live context, so a later set_error_alert_context shows through
    // it.
    return alertContext();
}

void progress_stats_clear(ProgressStats *stats)
{
    if (stats != nullptr) *stats = ProgressStats{};
}

void progress_stats_set_counts(ProgressStats *stats, uint64_t preCompressedBytes,
                               uint64_t postCompressedBytes, uint64_t dataTransferred)
{
    // Touches only these three counters, so it can be called before or after
    // progress_stats_set_texts, but not before progress_stats_clear, which would reset them.
    if (stats == nullptr) return;
    stats->preCompressedBytes = preCompressedBytes;
    stats->postCompressedBytes = postCompressedBytes;
    stats->dataTransferred = dataTransferred;
}

void progress_stats_set_texts(ProgressStats *stats, uint64_t duration, const char *startTime,
                              const char *endTime)
{
    if (stats == nullptr) return;
    stats->duration = duration;
    copyText(stats->startTime, sizeof stats->startTime, startTime);
    copyText(stats->endTime, sizeof stats->endTime, endTime);
}
