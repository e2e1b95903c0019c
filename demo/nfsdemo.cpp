// nfsdemo: copies a folder to and from an NFS export through the system's own
// NFS version 3 client (bq_nfs_*), without a kernel mount.
//   nfsdemo [-s BYTES] put HOST:/EXPORT/dir LOCALDIR   local tree onto the export
//   nfsdemo [-s BYTES] get HOST:/EXPORT/dir OUTDIR     the export's tree into OUTDIR
//   nfsdemo du HOST:/EXPORT/dir                        byte total of the files below dir
// -s sets the READ and WRITE transfer size (default 32768). Any failure is
// printed and makes the exit code 1; entries that are neither files nor
// folders are reported and also make it 1, so that nothing is left out quietly.
#include "libbqnfs/bq_nfs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Copies trees over a single connection descriptor: main splits the target, connect_to obtains the
// descriptor, and put_tree or get_tree recurse, handing each regular file to put_file or get_file.
// Client calls return an error object or null, which report turns into a message and a bool, while
// local system call errors are printed where they occur. Both routes add to this counter, and a
// failed entry does not stop its siblings from being copied. main reads the counter only after
// disconnecting, so a failed disconnect counts too.
static int failures;
// Bytes moved per loop pass, 1 << 20 = 1048576. It is independent of the -s value, which only goes
// to the connect call.
static const size_t CHUNK = 1 << 20;

// Takes ownership of e: the text is printed first because err_free ends its life, and callers must
// not touch e afterwards. Null means success and gives true, so a client call can sit directly
// inside a condition.
static bool report(errinfo *e, const std::string &what)
{
    if (e == nullptr) return true;
    fprintf(stderr, "nfsdemo: %s: %s\n", what.c_str(), e->text != nullptr ? e->text : "error");
    err_free(e);
    failures++;
    return false;
}

// Connects to the deepest existing folder on the way to path, so that a
// target that does not exist yet can still be made.
static int connect_to(const std::string &host, std::string path, uint64_t size)
{
    // Drops one trailing component per failed try: /a/b/c, then /a/b, then /a. There the last
    // slash is at index 0, so the loop ends with a report and "/" itself is never tried.
    for (;;) {
        int cd = -1;
        errinfo *e =
            bq_nfs_connect(host.c_str(), path.c_str(), "tcp", size, size, nullptr, nullptr, nullptr, &cd);
        if (e == nullptr) return cd;
        size_t slash = path.rfind('/');
        // Only a missing path is worth a shorter try; other errors, such as a refused connection,
        // would repeat at every level. The decision rests on the wording of the error text, so a
        // change in that wording would stop the climb.
        bool retry = slash != std::string::npos && slash > 0 && e->text != nullptr &&
                     strstr(e->text, "No such file or directory") != nullptr;
        if (!retry) {
            report(e, "connect to " + host + ":" + path);
            return -1;
        }
        // A retried error is expected and not counted, so it is freed here instead of going
        // through report.
        err_free(e);
        path.resize(slash);
    }
}

static void put_file(int cd, const std::string &local, const std::string &remote, mode_t mode)
{
    // The local file is opened first, so an unreadable source never creates or truncates the
    // remote file.
    int in = open(local.c_str(), O_RDONLY);
    if (in < 0) {
        fprintf(stderr, "nfsdemo: %s: %s\n", local.c_str(), strerror(errno));
        failures++;
        return;
    }
    int fd = -1;
    // The mask drops the file type bits from st_mode: 0100644 becomes 0644.
    if (!report(bq_nfs_open(cd, remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode & 07777, &fd), remote)) {
        close(in);
        return;
    }
    std::vector<char> buf(CHUNK);
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0) {
            fprintf(stderr, "nfsdemo: %s: %s\n", local.c_str(), strerror(errno));
            failures++;
            break;
        }
        if (n == 0) break;
        uint64_t done = 0;
        if (!report(bq_nfs_write(fd, buf.data(), (uint64_t)n, &done), remote)) break;
    }
    close(in);
    // The close runs after a failed copy as well, and its own error is counted, since the copy is
    // not complete until the close succeeds.
    report(bq_nfs_close(fd), remote);
}

static void put_tree(int cd, const std::string &local, const std::string &remote)
{
    DIR *d = opendir(local.c_str());
    if (d == nullptr) {
        fprintf(stderr, "nfsdemo: %s: %s\n", local.c_str(), strerror(errno));
        failures++;
        return;
    }
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string l = local + "/" + e->d_name, r = remote + "/" + e->d_name;
        struct stat st;
        // lstat does not follow links, so a link lands in the last branch and a link to a parent
        // folder cannot cause endless recursion.
        if (lstat(l.c_str(), &st) != 0) {
            fprintf(stderr, "nfsdemo: %s: %s\n", l.c_str(), strerror(errno));
            failures++;
        } else if (S_ISDIR(st.st_mode)) {
            // When the folder cannot be made its whole subtree is skipped, at the cost of one
            // counted failure. d stays open during the recursion, so each level holds one
            // descriptor.
            if (report(bq_nfs_mkdirpath(cd, r.c_str(), st.st_mode & 07777), r)) put_tree(cd, l, r);
        } else if (S_ISREG(st.st_mode)) {
            put_file(cd, l, r, st.st_mode);
        } else {
            fprintf(stderr, "nfsdemo: %s: not a file or folder, not copied\n", l.c_str());
            failures++;
        }
    }
    closedir(d);
}

static void get_file(int cd, const std::string &remote, const std::string &local, mode_t mode)
{
    int fd = -1;
    // Opening the remote side first means a failure here leaves an existing local file untouched.
    if (!report(bq_nfs_open(cd, remote.c_str(), O_RDONLY, 0, &fd), remote)) return;
    int out = open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode & 07777);
    if (out < 0) {
        fprintf(stderr, "nfsdemo: %s: %s\n", local.c_str(), strerror(errno));
        failures++;
        report(bq_nfs_close(fd), remote);
        return;
    }
    std::vector<char> buf(CHUNK);
    for (;;) {
        uint64_t got = 0;
        if (!report(bq_nfs_read(fd, buf.data(), buf.size(), &got), remote)) break;
        // Zero bytes without an error marks the end of the file.
        if (got == 0) break;
        if (write(out, buf.data(), got) != (ssize_t)got) {
            fprintf(stderr, "nfsdemo: %s: %s\n", local.c_str(), strerror(errno));
            failures++;
            break;
        }
    }
    // Some file systems report a delayed write error only at close, so the result is checked.
    if (close(out) != 0) {
        fprintf(stderr, "nfsdemo: %s: %s\n", local.c_str(), strerror(errno));
        failures++;
    }
    report(bq_nfs_close(fd), remote);
}

static void get_tree(int cd, const std::string &remote, const std::string &local)
{
    nfs_dir_t *dir = nullptr;
    if (!report(bq_nfs_opendir(cd, remote.c_str(), &dir), remote)) return;
    // Names are gathered and the remote listing is closed before descending, so no directory
    // handle stays open across the recursion.
    std::vector<std::string> names;
    nfs_dirent_t *ent = new nfs_dirent_t;
    for (;;) {
        int eof = 0;
        // An error ends the listing but is counted; the names read so far are still copied.
        if (!report(bq_nfs_readdir(dir, ent, &eof), remote) || eof) break;
        if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0) names.push_back(ent->d_name);
    }
    delete ent;
    report(bq_nfs_closedir(dir), remote);
    for (auto &n : names) {
        std::string r = remote + "/" + n, l = local + "/" + n;
        kpstat st;
        if (!report(bq_nfs_stat(cd, r.c_str(), &st), r)) continue;
        if (S_ISDIR(st.st.st_mode)) {
            // An existing folder is accepted, so a get can be repeated into the same place. The
            // mode of a new one is also narrowed by the umask.
            if (mkdir(l.c_str(), st.st.st_mode & 07777) != 0 && errno != EEXIST) {
                fprintf(stderr, "nfsdemo: %s: %s\n", l.c_str(), strerror(errno));
                failures++;
                continue;
            }
            get_tree(cd, r, l);
        } else if (S_ISREG(st.st.st_mode)) {
            get_file(cd, r, l, st.st.st_mode);
        } else {
            fprintf(stderr, "nfsdemo: %s: not a file or folder, not copied\n", r.c_str());
            failures++;
        }
    }
}

// The usage on standard error with exit code 2, or on standard output with 0 when asked for.
static int usage(bool asked = false)
{
    fprintf(asked ? stdout : stderr, "usage: nfsdemo [-s BYTES] put HOST:/EXPORT/dir LOCALDIR\n"
                                     "       nfsdemo [-s BYTES] get HOST:/EXPORT/dir OUTDIR\n"
                                     "       nfsdemo du HOST:/EXPORT/dir\n"
                                     "       nfsdemo --help\n");
    return asked ? 0 : 2;
}

int main(int argc, char **argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) return usage(true);
    uint64_t size = 0;
    int i = 1;
    if (i + 1 < argc && strcmp(argv[i], "-s") == 0) {
        size = strtoull(argv[i + 1], nullptr, 0);
        i += 2;
    }
    if (argc - i < 2) return usage();
    std::string cmd = argv[i], target = argv[i + 1];
    size_t colon = target.find(':');
    // Requires a non-empty host and an absolute path. For srv:/exp/a/ the colon is at 3, giving
    // host srv and path /exp/a/, which the loop below trims to /exp/a; a lone "/" is kept.
    if (colon == std::string::npos || colon == 0 || colon + 1 >= target.size() || target[colon + 1] != '/') {
        fprintf(stderr, "nfsdemo: '%s' is not HOST:/PATH\n", target.c_str());
        return 2;
    }
    std::string host = target.substr(0, colon), path = target.substr(colon + 1);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // argc - i counts the command itself: 3 for put and get, 2 for du. These checks come before
    // connecting, so a usage error causes no network traffic.
    if ((cmd == "put" || cmd == "get") && argc - i != 3) return usage();
    if (cmd == "du" && argc - i != 2) return usage();
    if (cmd != "put" && cmd != "get" && cmd != "du") return usage();

    int cd = connect_to(host, path, size);
    if (cd < 0) return 1;
    if (cmd == "put") {
        // The connection may have been made at an ancestor of path, so the target folder is
        // created before anything is put into it.
        if (report(bq_nfs_mkdirpath(cd, path.c_str(), 0755), path)) put_tree(cd, argv[i + 2], path);
    } else if (cmd == "get") {
        std::string out = argv[i + 2];
        if (mkdir(out.c_str(), 0755) != 0 && errno != EEXIST) {
            fprintf(stderr, "nfsdemo: %s: %s\n", out.c_str(), strerror(errno));
            failures++;
        } else {
            get_tree(cd, path, out);
        }
    } else {
        uint64_t total = 0;
        if (report(bq_nfs_diskusage(cd, path.c_str(), &total), path))
            printf("%llu\n", (unsigned long long)total);
    }
    report(bq_nfs_disconnect(cd), "disconnect");
    bq_nfs_shutdown();
    return failures == 0 ? 0 : 1;
}
