// Seeds of the statistics and general error file targets, written by the
// run's own writers into a scratch install folder.
#include "agent/backup/catalogue/fwdbResponse.h"
#include "agent/backup/main/ErrorAlert.h"
#include "bxr/lib/bxrdirs.h"

#include <exception>
#include <fstream>
#include <sstream>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The last parameter acts only as a switch: 4 fills the alert just as 1 would, and 0 leaves it as
// constructed.
ResponseStatistics stats(const char *ssid, const char *task, const char *status, int arguments)
{
    ResponseStatistics s;
    s.transactionId = ssid;
    s.taskId = task;
    s.status = status;
    s.duration = "0";
    s.dataTransferred = "4096";
    s.preCompressedBytes = "8192";
    s.postCompressedBytes = "2048";
    s.startTime = "1700000000";
    s.endTime = "1700000009";
    s.sizeInBytes = "8192";
    s.skipList = {"/a/locked"};
    if (arguments > 0) set_backup_error_alert("/a", "host1", "1700000000", "it failed", &s.alert);
    return s;
}

} // namespace

void responseseeds(void (*put)(const char *, const char *, const std::string &, const std::string &))
{
    char tmpl[] = "/tmp/kpseeds-response.XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so tmpl has to be a writable array and
    // not a pointer to a literal.
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    // Set before any writer runs, since the results are read back from the tmp folder below this
    // path. The variable keeps its value after the function returns.
    setenv("BXR_DIR_PATH", tmpl, 1);
    bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
    std::string tmp = std::string(tmpl) + "/tmp";
    mkdir(tmp.c_str(), 0700);
    std::map<std::string, ResponseStatistics> two = {{"t1", stats("1", "t1", "SUCCESS", 0)},
                                                     {"t2", stats("2", "t2", "FAILURE", 4)}};
    struct {
        const char *name;
        std::map<std::string, ResponseStatistics> m;
        bool backup;
    } files[] = {{"backup-two", two, true}, {"backup-none", {}, true}, {"recovery-two", two, false}};
    for (auto &f : files) {
        try {
            if (f.backup)
                generateBackupResponse(f.m, "seed");
            else
                generateRecoverResponse(f.m, "seed");
        } catch (const std::exception &x) {
            fprintf(stderr, "%s\n", x.what());
            exit(1);
        }
        // The first byte tells the two forms apart, 0 for a backup response and 1 for a recovery
        // response; the file's text follows it.
        put("corpus", "statistics_file", f.name,
            std::string(1, f.backup ? '\0' : '\1') + slurp(tmp + "/seed"));
        // Every round writes under the same name, so the file is removed before the next one, and
        // the folder is empty when rmdir reaches it.
        unlink((tmp + "/seed").c_str());
    }
    ErrorAlert alert;
    set_backup_error_alert("/a", "host1", "1700000000", "it failed", &alert);
    write_error_alert_file(&alert, tmp.c_str());
    std::string path = tmp + "/" + ERROR_ALERT_FILE_NAME;
    put("corpus", "general_error_file", "backup-alert", slurp(path));
    unlink(path.c_str());
    // Only the error code is filled in here, which gives the alert without arguments. It is
    // written to the same path as the one before, hence the unlink between them.
    ErrorAlert bare;
    strcpy(bare.errorCode, "ABF0004");
    write_error_alert_file(&bare, tmp.c_str());
    put("corpus", "general_error_file", "no-arguments", slurp(path));
    unlink(path.c_str());
    // rmdir takes only empty folders, so the inner one goes first.
    rmdir(tmp.c_str());
    rmdir(tmpl);
}
