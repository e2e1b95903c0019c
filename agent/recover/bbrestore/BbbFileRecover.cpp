// The file copy of a file-level recovery from a mounted block-based image.
#include "agent/recover/bbrestore/BbbFileRecover.h"

#include "agent/recover/bbrestore/BbbMount.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/linuxacl.h"
#include "bxr/libasm/linuxxattr.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_place.h"
#include "liblocal/kp_process.h"
#include "liblocal/kp_structext.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace
{

// Grows by the source's st_size once a file's data is copied whole, so the holes of a sparse file
// count as bytes too. It is never set back here, so a second list in the same process adds to the
// first.
uint64_t recoveredTotal = 0; // bytes recovered by this process
// Handed to publish_progress with each file and moved on only when that call returns true.
time64_t lastPublished = 0;  // time of the last progress message
uint64_t elapsedSeconds = 0; // of the last list recovered

// The do/while makes the macro one statement, so it can stand after an if without braces. The
// arguments are evaluated only when the debug level is on, so they must have no side effects the
// code relies on.
#define BBB_DEBUG(level, ...)                                                                                \
    do {                                                                                                     \
        if (KP_DEBUG_ON(level)) debugprintf(__VA_ARGS__);                                                    \
    } while (0)

// The pointer lives no longer than the string. A temporary, as in c(m + "/"), is good until the
// end of the full expression, which covers its use as a call argument but not storing the pointer.
const char *c(const std::string &s)
{
    return s.c_str();
}

// Prints the system error text of errno after label.
void reason(const char *label, int error)
{
    msg_print(0, 215000, MSG_DEST_STDERR, "%s %s\n", STX_KIND_TEXT, label, STX_KIND_ERRTEXT, strerror(error));
}

// A path that ends in a separator gives an empty name. The sources passed in come from
// lexicalCanon or have a directory entry's name added, so they don't end in one unless the source
// is "/" itself.
std::string basenameOf(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Leaves "/" as it is, unlike strip_trailing_separator, which turns "/" into an empty string. Root
// paths go through this one because an empty root could no longer be opened or compared.
void stripOneSeparator(std::string &path)
{
    if (path.size() > 1 && path.back() == '/') path.pop_back();
}

// path with ".", ".." and doubled separators resolved by text alone; "" when ".." climbs above the root.
std::string lexicalCanon(const std::string &path)
{
    // Collects the components that remain: "/mnt/a/../b//c" pushes mnt and a, drops a at "..",
    // then pushes b and c, giving "/mnt/b/c". A relative path comes out with a leading separator
    // as well.
    std::vector<std::string> parts;
    size_t at = 0;
    // The bound includes path.size() so that the last component, which has no separator after it,
    // is handled. A trailing separator only yields an empty part, which is passed over; at then
    // becomes size + 1 and ends the loop.
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(at, end - at);
        if (part == "..") {
            // The kernel would stay at the root here. Refusing instead lets the caller tell a path
            // that climbs out from one that names the root.
            if (parts.empty()) return "";
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string out;
    for (const std::string &p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

// The character after the folder's name must be a separator: "/mnt/ab" begins with "/mnt/a" but is
// not below it. For "/" that test is left out, because the separator is already part of the
// folder's name.
bool below(const std::string &path, const std::string &folder)
{
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              (folder == "/" || path[folder.size()] == '/'));
}

// True when source, made canonical, lies inside the image at mount point M, also after the links
// of the folders on its way are followed (its last component may be a link: it is copied as one).
bool insideImage(const std::string &source, const std::string &mountPoint, std::string &canonical)
{
    std::string m = lexicalCanon(mountPoint);
    canonical = lexicalCanon(source);
    // The text check comes first, so a path that leaves the image through ".." is refused without
    // touching the file system.
    if (canonical.empty() || !below(canonical, m)) return false;
    // The mount point itself is accepted here because its parent lies outside the image and would
    // fail the test on the resolved parent below.
    if (canonical == m) return true;
    char realMount[PATH_MAX], realParent[PATH_MAX];
    std::string parent = canonical.substr(0, canonical.find_last_of('/'));
    if (parent.empty()) parent = "/";
    // Both sides are resolved, so a mount point reached through a link still compares like with
    // like. A folder inside the image that links to "/etc" resolves outside the mount and is
    // refused. A parent that doesn't exist makes the path count as outside.
    if (realpath(m.c_str(), realMount) == nullptr || realpath(parent.c_str(), realParent) == nullptr)
        return false;
    return below(realParent, realMount);
}

// A descriptor that closes itself.
struct Fd {
    // -1 stands for no descriptor, and callers test for a value below 0. Copying is deleted and a
    // move leaves -1 behind, so a descriptor has one owner and is closed once.
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            // Closes what was held before taking the new one. In openDestParent this releases each
            // folder as the walk steps into the next, so a deep path does not pile up descriptors.
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// The folder of destination path, opened component by component below the destination folder D
// without following a link, D itself from "/" one name at a time as the file-based restore reaches its
// destination (a link only where no other user could have put it); missing folders are made (0700,
// given their own mode once filled) when create is set. leaf gets path's last component. An invalid
// descriptor when a component is a link or no folder, or cannot be made.
Fd openDestParent(const std::string &path, const std::string &d, mode_t, std::string &leaf, bool create = true)
{
    // For path "/r/a/b.txt" and d "/r/" the root is "/r" and the rest "a/b.txt": "/r" is opened,
    // "a" is stepped into, and "b.txt" comes back as leaf with the descriptor of "/r/a".
    std::string root = d.empty() ? "/" : d;
    stripOneSeparator(root);
    std::string rest;
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
        (root == "/" || path[root.size()] == '/'))
        rest = path.substr(root == "/" ? 1 : root.size() + 1);
    else
        return Fd(); // every destination lies below D
    // These wider flags hold for D alone, which the user chose. The steps below D are given none
    // but KP_FOLDER_CREATE, because those names come from the image.
    const int trusted = KP_FOLDER_OWNED_LINKS | KP_FOLDER_DOTS | (create ? KP_FOLDER_CREATE : 0);
    Fd folder(kp_folder_open(AT_FDCWD, root.c_str(), trusted, nullptr));
    if (folder.fd < 0) return Fd();
    size_t at = 0;
    for (;;) {
        size_t end = rest.find('/', at);
        if (end == std::string::npos) {
            leaf = rest.substr(at);
            // The leaf is later used with calls relative to the folder, so it must name an entry
            // in it; an empty name or a dot name would mean the folder itself or its parent.
            if (leaf.empty() || leaf == "." || leaf == "..") return Fd();
            return folder;
        }
        std::string part = rest.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        // Going up would leave the chain of folders opened so far, so the path is refused rather
        // than resolved.
        if (part == "..") return Fd();
        Fd next(kp_folder_step(folder.fd, part.c_str(), create ? KP_FOLDER_CREATE : 0, nullptr, nullptr));
        if (next.fd < 0) return Fd();
        folder = std::move(next);
    }
}

// The owner and times of a link's source, given to the link made for it before it takes its name.
struct LinkOwner {
    // A reference, so the stat must outlive the kp_place_node call that gets this as its context.
    // In bbb_recover_file both are locals of the same function.
    const struct stat &source;
};

// Runs as a callback of kp_place_node on the new link's own descriptor. AT_EMPTY_PATH with an
// empty name makes the calls act on that descriptor, so no path is looked up again. A refused
// change of owner fails it for root, while EPERM for another user is accepted; a failure to set
// the times is ignored.
int giveLinkOwner(int fd, const struct stat *, void *ctx)
{
    const struct stat &st = static_cast<LinkOwner *>(ctx)->source;
    // Only root gives entries away; a user's restore keeps the link as that user's.
    if (fchownat(fd, "", st.st_uid, st.st_gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0 &&
        (errno != EPERM || geteuid() == 0))
        return -1;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)utimensat(fd, "", times, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
    return 0;
}

void applyTimes(int fd, const struct stat &st)
{
    // The order is fixed by futimens: access time first, then modification time. Callers run this
    // after the last write or the last entry made, since either would move the modification time
    // again.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(fd, times);
}

// The size du reports for path, or false when du could not be run.
bool duSize(const std::string &path, uint64_t &size)
{
    int p[2];
    if (pipe(p) != 0) return false;
    // With -c du ends with a total line and -b makes it count apparent bytes. The sources are
    // absolute, so a name that begins with a dash cannot be taken for an option.
    const char *argv[] = {"du", "-cb", path.c_str(), nullptr};
    int std[3] = {-1, p[1], -1};
    pid_t pid = spawn(0, const_cast<char *const *>(argv), nullptr, 0, std, nullptr);
    // The parent's copy of the write end must go before reading starts; while it is open, read
    // would not see the end of the output and the loop below would hang.
    close(p[1]);
    if (pid == -1) {
        close(p[0]);
        return false;
    }
    std::string out;
    char b[4096];
    ssize_t n;
    // Reads on to the end of the output, and an interrupted read is simply repeated. The child is
    // waited for after this, since waiting first could block both sides once the pipe is full.
    while ((n = read(p[0], b, sizeof b)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(b, (size_t)n);
    close(p[0]);
    int status = 0;
    waitchild(pid, &status, 0);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    // For "4096\t/mnt/x/a\n4096\ttotal\n" the final newline is dropped, the text after the last
    // remaining one is "4096\ttotal", and strtoull stops at the tab with 4096. A line that doesn't
    // begin with a digit counts as no answer.
    size_t last = out.find_last_of('\n');
    std::string line = last == std::string::npos ? out : out.substr(last + 1);
    if (line.empty() || line[0] < '0' || line[0] > '9') return false;
    size = strtoull(line.c_str(), nullptr, 10);
    return true;
}

} // namespace

uint64_t bbb_recovered_total()
{
    return recoveredTotal;
}

uint64_t bbb_recover_elapsed_seconds()
{
    return elapsedSeconds;
}

int replace_path_prefix(const std::string &path, const std::string &prefix, const std::string &replacement,
                        std::string &out)
{
    // A path that already holds the replacement is returned unchanged with 1, and this test comes
    // before the one for an empty prefix. Otherwise the first occurrence of prefix is exchanged:
    // "/mnt/x/etc/a" with "/mnt/x" and "/r" gives "/r/etc/a". 0 means that nothing matched, and
    // out is left alone.
    if (path.find(replacement) != std::string::npos) {
        out = path;
        return 1;
    }
    size_t at = path.find(prefix);
    if (prefix.empty() || at == std::string::npos) return 0;
    out = path.substr(0, at) + replacement + path.substr(at + prefix.size());
    return 1;
}

void strip_line_end(std::string &line)
{
    // Cuts at the first carriage return and then at the first line feed, so "a\r\n" and "a\n" both
    // give "a", and anything after either character is lost.
    size_t cr = line.find('\r');
    if (cr != std::string::npos) line.resize(cr);
    size_t lf = line.find('\n');
    if (lf != std::string::npos) line.resize(lf);
}

void strip_trailing_separator(std::string &path)
{
    // Takes one separator of either kind and makes "/" empty, so callers that need the root kept
    // must handle it before.
    if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
}

bool is_zero_buffer(const char *buffer, size_t length)
{
    // A length of 0 counts as all zero. The copy loop calls it with at least one byte.
    for (size_t i = 0; i < length; i++)
        if (buffer[i] != 0) return false;
    return true;
}

std::vector<bbb_recover_node> bbb_read_recover_list(FILE *in, const bbb_file_recover_opts &opts)
{
    std::vector<bbb_recover_node> nodes;
    const std::string &m = opts.mountPath, &n = opts.ssName;
    // The save-set name with exactly one separator added if it had none, so that "/data/" is
    // exchanged for the mount point plus "/". For the save set "/" it stays "/", and "/etc/hosts"
    // becomes the mount point followed by "/etc/hosts".
    std::string nSlash = !n.empty() && n.back() == '/' ? n : n + "/";
    std::string nBare = n;
    strip_trailing_separator(nBare);
    // getline allocates and enlarges this buffer and uses it again for each line; it is freed once
    // after the loop.
    char *buffer = nullptr;
    size_t room = 0;
    ssize_t got;
    while ((got = getline(&buffer, &room, in)) >= 0) {
        std::string line(buffer, (size_t)got);
        if (line.size() > BBB_PATH_SIZE - 1) line.resize(BBB_PATH_SIZE - 1);
        // Drops one separator of a doubled start, so "//etc" becomes "/etc" and "//" ends up as
        // "/", the whole image.
        if (line.compare(0, 2, "//") == 0) line.erase(0, 1);
        strip_line_end(line);
        if (line.empty()) continue;
        std::string source;
        if (line == "/") {
            source = m;
        } else {
            std::string l = line;
            strip_trailing_separator(l);
            // The save-set name or the mount point, in any letter case and with or without a final
            // separator, selects the whole image. Other lines are matched with letter case by
            // replace_path_prefix.
            if (strcasecmp(c(l), c(n)) == 0 || strcasecmp(c(l), c(nBare)) == 0 ||
                strcasecmp(c(l), c(m)) == 0 || strcasecmp(c(l), c(m + "/")) == 0) {
                source = m;
            } else if (!replace_path_prefix(l, nSlash, m + "/", source)) {
                // A line that names neither the save set nor the mount point is passed over
                // without a message.
                continue;
            }
        }
        // The list is outside input: nothing it names may lie outside the image.
        std::string canonical;
        // From here on the canonical form is used, so what was checked is also what gets
        // recovered.
        if (!insideImage(source, m, canonical)) {
            msg_print(178940, 215000, MSG_DEST_STDERR,
                      "The recovery list line '%s' names a path outside the backup; it is not recovered.\n",
                      STX_KIND_PATH, c(line));
            continue;
        }
        struct stat st;
        // An entry that isn't in the image is left out quietly. If no line is left, the caller
        // reports that the list could not be built.
        if (lstat(c(canonical), &st) != 0) continue;
        // No root yet: the destinations lie below the relocation until the walk renames it.
        nodes.push_back({canonical, "", line, ""});
    }
    free(buffer);
    return nodes;
}

int bbb_copy_file_data(int inFd, int outFd, const char *destName, bool sparse, size_t chunkSize,
                       int64_t length)
{
    // A chunk of 0 would make want 0 and the loop below would never end.
    if (chunkSize == 0) chunkSize = 512 * 1024;
    std::vector<char> buffer(chunkSize, 0);
    int64_t remaining = length;
    // On failure both descriptors are closed here; on success both stay open for the caller, who
    // still has attributes to set through outFd.
    auto fail = [&] {
        close(inFd);
        close(outFd);
        return 0;
    };
    while (remaining > 0) {
        size_t want = (size_t)std::min<int64_t>((int64_t)chunkSize, remaining);
        size_t have = 0;
        // A read may return less than asked, and the chunk is filled before it is tested, so the
        // zero test covers exactly the bytes that are then written or skipped.
        while (have < want) {
            ssize_t n = read(inFd, buffer.data() + have, want - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // An end of file before length bytes means that the source is shorter than its
                // status said. No errno is set for that, so EIO stands in.
                int error = n < 0 ? errno : EIO;
                msg_print(201748, 55000, MSG_DEST_STDERR,
                          "Unable to read data to restore the file '%s': %s.\n", STX_KIND_PATH, destName,
                          STX_KIND_ERRTEXT, strerror(error));
                return fail();
            }
            have += (size_t)n;
        }
        if (sparse && is_zero_buffer(buffer.data(), want)) {
            // Moving the offset without writing leaves a hole. With length 10000 and chunks of
            // 4096 the pieces are 4096, 4096 and 1808; if the last is all zero, the offset is
            // 10000 but the file holds 8192 bytes until ftruncate sets its length.
            if (lseek(outFd, (off_t)want, SEEK_CUR) < 0) {
                msg_print(197367, 55000, MSG_DEST_STDERR, "Unable to lseek the file %s\n", STX_KIND_PATH,
                          destName);
                return fail();
            }
        } else {
            ssize_t n = write(outFd, buffer.data(), want);
            if (n < 0) {
                msg_print(197833, 55000, MSG_DEST_STDERR, "Unable to write the file '%s': %s.\n",
                          STX_KIND_PATH, destName, STX_KIND_ERRTEXT, strerror(errno));
                return fail();
            }
            // A file with a hole where data belongs would pass as recovered.
            if ((size_t)n != want) {
                msg_print(197368, 55000, MSG_DEST_STDERR, "Unable to write all the bytes to the file '%s'.\n",
                          STX_KIND_PATH, destName);
                return fail();
            }
        }
        remaining -= (int64_t)want;
    }
    // Skipped zeros at the end leave the file short: it is given the source's length.
    if (ftruncate(outFd, (off_t)length) != 0) {
        msg_print(197833, 55000, MSG_DEST_STDERR, "Unable to write the file '%s': %s.\n", STX_KIND_PATH,
                  destName, STX_KIND_ERRTEXT, strerror(errno));
        return fail();
    }
    return 1;
}

namespace
{

std::string renameSuffix(const bbb_file_recover_opts &opts)
{
    // The time text is set once per list, so all entries renamed in one run share a suffix, such
    // as "-1234-Jan05101530" for backup 1234.
    return "-" + opts.backupId + "-" + opts.timeText;
}

bool exists(const Fd &folder, const std::string &leaf, struct stat *st = nullptr)
{
    struct stat s;
    // Links are not followed, so a link whose target is gone still counts as an existing entry.
    return fstatat(folder.fd, leaf.c_str(), st != nullptr ? st : &s, AT_SYMLINK_NOFOLLOW) == 0;
}

// Owner, mode, extended attributes and ACLs of source on the destination, all through fd, a
// descriptor of the entry itself (never a name); failures are printed and do not fail the entry.
void applySettings(const std::string &source, const struct stat &st, int fd, const std::string &shown, bool folder)
{
    // Needed for the ACL call, which takes a path. The name is good only while fd is open, so the
    // settings must be applied before the descriptor is closed.
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    if (fchmod(fd, st.st_mode & 07777) != 0) {
        msg_print(178927, 215000, MSG_DEST_STDERR, "Unable to apply mode to the file '%s'.\n", STX_KIND_PATH,
                  c(shown));
        reason("Reason: ", errno);
    }
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        msg_print(178928, 215000, MSG_DEST_STDERR, "Unable to change the UID and GID for the file '%s'.\n",
                  STX_KIND_PATH, c(shown));
        reason("Reason: ", errno);
    }
    // A change of owner clears the set-user-id bits: the mode once more.
    if (fchmod(fd, st.st_mode & 07777) != 0) {
        msg_print(178927, 215000, MSG_DEST_STDERR, "Unable to apply mode to the file '%s'.\n", STX_KIND_PATH,
                  c(shown));
        reason("Reason: ", errno);
    }
    if (!set_file_attributes_fd(c(source), fd))
        msg_print(199733, 55000, MSG_DEST_STDERR, "Unable to apply the attributes to file '%s'.\n",
                  STX_KIND_PATH, c(shown));
    // The ACL calls follow the descriptor's name in /proc to the entry it stands for.
    if (!set_file_acls(c(source), c(name), folder ? 1 : 0))
        msg_print(199734, 55000, MSG_DEST_STDERR, "Unable to apply the ACLs to file '%s'.\n", STX_KIND_PATH,
                  c(shown));
}

void publishFileProgress(const bbb_file_recover_opts &opts, uint64_t total)
{
    AgentBusHandle *bus = get_bxr_t_varp()->progress;
    // Without a progress handle the recovery goes on unreported.
    if (bus == nullptr) return;
    const char *job = get_recover_attr("JOB_ID"), *task = get_recover_attr("TASK_ID");
    if (publish_progress(true, lastPublished, bus, c(opts.ssName), "RESTORE", "", job ? job : "",
                         task ? task : "", "", total, recoveredTotal, "IN_PROGRESS", "", nullptr))
        lastPublished = time(nullptr);
}

} // namespace

// Returns 1 also for an entry left out on purpose, such as a special file or an existing one under
// the skip setting. 0 means a real failure, and bbb_recover_tree then stops its walk.
int bbb_recover_file(bbb_recover_node &node, bbb_file_recover_opts &opts, uint64_t totalBytes)
{
    const std::string &s = node.source;
    std::string p;
    // Inside a tree walk destDir names the folder being filled. For an entry taken straight from
    // the list, with source "/mnt/x/etc/hosts" and relocation "/r", a fullPath of 1 gives
    // "/r/etc/hosts" and otherwise "/r/hosts".
    if (!node.destDir.empty())
        p = node.destDir + "/" + basenameOf(s);
    else if (opts.fullPath == 1) {
        if (!replace_path_prefix(s, opts.mountPath, opts.relocation, p)) return 0;
    } else
        p = opts.relocation + "/" + basenameOf(s);

    // When bbb_recover_tree put the image into a renamed copy of the destination, node.root names
    // that copy, and the path would not lie below the relocation any more.
    const std::string &base = node.root.empty() ? opts.relocation : node.root;
    std::string leaf;
    // Opened without making anything, to look for an existing entry. A missing folder just means
    // that nothing is there yet; it is made further down, once special files have been turned
    // away.
    Fd folder = openDestParent(p, base, 0775, leaf, false);
    struct stat st;
    if (lstat(c(s), &st) != 0) {
        int error = errno;
        msg_print(178912, 215000, MSG_DEST_STDERR, "Unable to obtain the status of the file '%s'.\n",
                  STX_KIND_PATH, c(s));
        reason("Reason: ", error);
        return 0;
    }
    // Special files are reported before anything is created for them.
    const char *special =
        S_ISCHR(st.st_mode)    ? "Unable to recover this special file (character device) with file "
                                 "name '%s'.\n"
        : S_ISBLK(st.st_mode)  ? "Unable to recover this special file (block device) with file name "
                                 "'%s'.\n"
        : S_ISFIFO(st.st_mode) ? "Unable to recover this special file (fifo) with file name '%s'.\n"
        : S_ISSOCK(st.st_mode) ? "Unable to recover this special file (socket) with file name '%s'.\n"
                               : nullptr;
    int specialId = S_ISCHR(st.st_mode)    ? 178914
                    : S_ISBLK(st.st_mode)  ? 178915
                    : S_ISFIFO(st.st_mode) ? 178916
                                           : 178917;

    bool replace = false;
    struct stat existing;
    if (folder.fd >= 0 && exists(folder, leaf, &existing)) {
        if (opts.overwrite == BBB_OVERWRITE_RENAME) {
            // Both must change together: leaf is the name the entry is placed under, p the path
            // shown in messages. replace stays false, so the renamed entry has to find its name
            // free.
            leaf += renameSuffix(opts);
            p += renameSuffix(opts);
        } else if (opts.overwrite == BBB_OVERWRITE_SKIP) {
            msg_print(187011, 55000, MSG_DEST_STDERR, "The file '%s' already exists, so skipping recovery.\n",
                      STX_KIND_PATH, c(p));
            return 1;
        } else {
            replace = true;
        }
    }
    msg_print(178910, 210000, MSG_DEST_STDOUT, "The destination path for the recovered file is '%s'.\n",
              STX_KIND_PATH, c(p));
    msg_print(178911, 210000, MSG_DEST_STDOUT, "Fetching the status of the file '%s'.\n", STX_KIND_PATH,
              c(s));
    msg_print(178913, 210000, MSG_DEST_STDOUT,
              "Checking if the selected file '%s' is a special file or not.\n", STX_KIND_PATH, c(s));
    if (special != nullptr) {
        msg_print(specialId, 215000, MSG_DEST_STDERR, special, STX_KIND_PATH, c(p));
        return 1;
    }
    msg_print(178918, 210000, MSG_DEST_STDOUT, "Creating the connecting directories for the file '%s'.\n",
              STX_KIND_PATH, c(p));
    // Sets leaf anew, which loses nothing: a suffix is added only when the first open succeeded,
    // and then this one does not run.
    if (folder.fd < 0) folder = openDestParent(p, base, 0775, leaf, true);
    if (folder.fd < 0) {
        msg_print(178919, 215000, MSG_DEST_STDERR,
                  "Unable to create connecting directories for the file '%s'.", STX_KIND_PATH, c(p));
        return 0;
    }

    if (S_ISLNK(st.st_mode)) {
        msg_print(
            178920, 210000, MSG_DEST_STDOUT,
            "The file '%s' is a symbolic link. Fetching the link and applying the symbolic link for the file "
            "'%s'.\n",
            STX_KIND_PATH, c(s), STX_KIND_PATH, c(p));
        // readlink adds no terminating zero, so one byte is kept back for it.
        char target[BBB_PATH_SIZE];
        ssize_t n = readlink(c(s), target, sizeof target - 1);
        if (n < 0) {
            int error = errno;
            msg_print(178921, 215000, MSG_DEST_STDERR,
                      "Unable to obtain the symbolic link for the file '%s'.\n", STX_KIND_PATH, c(s));
            reason("Reason: ", error);
            return 0;
        }
        target[n] = '\0';
        // Made where no one else reaches it and given the source's owner and times there, then
        // renamed over the old name (no folder) in one step: never a root-owned link with a user's text.
        LinkOwner owner{st};
        if (kp_place_node(folder.fd, c(leaf), target, 0, 0, replace ? KP_PLACE_REPLACE : KP_PLACE_FREE, giveLinkOwner,
                          &owner) != 0) {
            int error = errno;
            msg_print(178922, 215000, MSG_DEST_STDERR,
                      "Unable to apply the symbolic link for the path '%s'.\n", STX_KIND_PATH, c(p));
            reason("Reason: ", error);
            return 0;
        }
        return 1;
    }
    if (!S_ISREG(st.st_mode)) return 1;

    // st_blocks counts units of 512 bytes. A file of 1048576 bytes needs 2048 of them, so one with
    // 8 is sparse; a file of 1000 bytes with 8 is not, as 1000 / 512 is 1.
    bool sparse = st.st_blocks < st.st_size / 512;
    if (sparse)
        BBB_DEBUG(1, "The file '%s' is sparse file with %ld blocks, %d block size, and %ld size.", c(s),
                  (long)st.st_blocks, (int)st.st_blksize, (long)st.st_size);
    msg_print(178923, 210000, MSG_DEST_STDOUT, "Opening the file '%s'.\n", STX_KIND_PATH, c(s));
    int in = open(c(s), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened;
    // The type and inode are compared with the status taken earlier, because size, mode and owner
    // are used from that status. If the name has come to mean another file since then, the open is
    // refused and reported as ESTALE.
    if (in < 0 || fstat(in, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino) {
        int error = in < 0 ? errno : ESTALE;
        if (in >= 0) close(in);
        msg_print(178924, 215000, MSG_DEST_STDERR, "Unable to open the file for recovering '%s'.\n",
                  STX_KIND_PATH, c(s));
        reason("Reason: ", error);
        return 0;
    }
    msg_print(178923, 210000, MSG_DEST_STDOUT, "Opening the file '%s'.\n", STX_KIND_PATH, c(p));
    // Written without a name, given every attribute through its descriptor, and named (over an
    // existing file, or at a free name while it still is) only once whole.
    kp_unnamed made;
    if (kp_unnamed_open(folder.fd, &made) != 0) {
        int error = errno;
        msg_print(178924, 215000, MSG_DEST_STDERR, "Unable to open the file for recovering '%s'.\n",
                  STX_KIND_PATH, c(p));
        reason("Reason: ", error);
        close(in);
        return 0;
    }
    // From here out alone owns the descriptor: bbb_copy_file_data closes it on failure, the close
    // below on success. Were made to keep it as well, it could be closed twice.
    const int out = made.fd;
    made.fd = -1; // the copy closes it on a failure
    msg_print(178925, 210000, MSG_DEST_STDOUT, "Copying from the file '%s' to the file '%s'.\n",
              STX_KIND_PATH, c(s), STX_KIND_PATH, c(p));
    // Sparse files go block by block, so that a single zero block is found and left as a hole;
    // with large chunks one byte of data would fill the whole chunk.
    size_t chunk = sparse ? (size_t)st.st_blksize : 512 * 1024;
    if (!bbb_copy_file_data(in, out, c(p), sparse, chunk, st.st_size)) {
        kp_unnamed_drop(&made); // nothing half-written is left
        return 0;
    }
    recoveredTotal += (uint64_t)st.st_size;
    recover_count_add(&Recover.n.recovered_bytes, (uint64_t)st.st_size);
    publishFileProgress(opts, totalBytes);

    msg_print(178926, 210000, MSG_DEST_STDOUT,
              "Applying the permissions and ownership settings on the file '%s'.\n", STX_KIND_PATH, c(p));
    applySettings(s, st, out, p, false);
    applyTimes(out, st);
    // The result matters because some file systems report a failed write only at close. The file
    // gets its name after this, so such a failure leaves an existing file at the destination
    // untouched.
    bool closed = close(out) == 0;
    // Saved before the close of the source can change errno.
    int closeError = errno;
    close(in);
    if (!closed) {
        msg_print(178929, 215000, MSG_DEST_STDERR, "Unable to close the file '%s'.\n", STX_KIND_PATH, c(p));
        reason("Reason: ", closeError);
        kp_unnamed_drop(&made);
        return 0;
    }
    if (kp_unnamed_place(&made, c(leaf), replace ? KP_PLACE_REPLACE : KP_PLACE_FREE) != 0) {
        int error = errno;
        msg_print(178924, 215000, MSG_DEST_STDERR, "Unable to open the file for recovering '%s'.\n",
                  STX_KIND_PATH, c(p));
        reason("Reason: ", error);
        return 0;
    }
    return 1;
}

int bbb_recover_tree(bbb_recover_node &node, bbb_file_recover_opts &opts, uint64_t totalBytes)
{
    // A reference into the node, used as a running path: each entry's name is added before it is
    // handled and cut off again afterwards. The recursion passes the same node, so each level must
    // leave source as it found it.
    std::string &s = node.source;
    msg_print(178930, 210000, MSG_DEST_STDOUT, "Fetching the status of the file/folder '%s'.\n",
              STX_KIND_PATH, c(s));
    struct stat st;
    if (lstat(c(s), &st) != 0) {
        int error = errno;
        msg_print(178912, 215000, MSG_DEST_STDERR, "Unable to obtain the status of the file '%s'.\n",
                  STX_KIND_PATH, c(s));
        reason("Reason: ", error);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (bbb_recover_file(node, opts, totalBytes)) return 1;
        msg_print(178912, 215000, MSG_DEST_STDERR, "Unable to obtain the status of the file '%s'.\n",
                  STX_KIND_PATH, c(s));
        return 0;
    }
    const std::string &d = opts.relocation, &m = opts.mountPath, &n = opts.ssName;
    std::string x;
    bool forceCreate = false;
    if (!node.destDir.empty())
        x = node.destDir + "/" + basenameOf(s);
    else if (opts.fullPath == 0)
        x = s == m ? d + n : d + "/" + basenameOf(s);
    else if (opts.overwrite == BBB_OVERWRITE_RENAME && s == m && d == n) {
        std::string base = d + n;
        stripOneSeparator(base);
        x = base + renameSuffix(opts);
        // The name already carries its suffix, so the look for an existing entry is left out and
        // the folder has to be created new; mkdirat fails if the name is taken.
        forceCreate = true;
    } else if (!replace_path_prefix(s, m, d, x))
        return 0;
    stripOneSeparator(x);

    // The folder X lies below D; when it is D itself it is the user's folder and used as it is.
    std::string root = node.root.empty() ? d : node.root;
    stripOneSeparator(root);
    bool isRoot = x == root, renamedRoot = false;
    std::string leaf;
    Fd parent;
    bool create = forceCreate;
    if (!isRoot) {
        // Makes the missing folders between the root and X, but not X itself, whose name comes
        // back in leaf.
        parent = openDestParent(x, root, 0600, leaf);
        struct stat existing;
        if (parent.fd >= 0 && !forceCreate && exists(parent, leaf, &existing)) {
            if (opts.overwrite == BBB_OVERWRITE_RENAME) {
                leaf += renameSuffix(opts);
                x += renameSuffix(opts);
                create = true;
            } else if (!S_ISDIR(existing.st_mode)) {
                // A link or file where the folder goes: following it would write elsewhere.
                msg_print(170543, 55000, MSG_DEST_STDERR, "Unable to create the directory '%s'.",
                          STX_KIND_PATH, c(x));
                return 0;
            }
        } else {
            // Also reached when the parent could not be opened; the missing descriptor then makes
            // the creation below fail with its message.
            create = true;
        }
    } else if (access(c(root), F_OK) != 0) {
        create = true;
    } else if (opts.overwrite == BBB_OVERWRITE_RENAME && !forceCreate) {
        // D itself exists: the image goes into a renamed copy of it, which its entries then lie below.
        x = root + renameSuffix(opts);
        root = x;
        // Entries further down take their root from the node. With D "/r" and the copy
        // "/r-1234-Jan05101530", the path "/r-1234-Jan05101530/etc" is not below "/r", and
        // openDestParent would refuse it without this.
        node.root = x;
        renamedRoot = true;
        create = true;
    }
    Fd dir;
    if (create) {
        struct stat again;
        if (lstat(c(s), &again) != 0) {
            int error = errno;
            msg_print(198238, 55000, MSG_DEST_STDERR, "Unable to determine the status of the folder '%s'.\n",
                      STX_KIND_PATH, c(s));
            reason("Reason is ", error);
            return 0;
        }
        bool made;
        if (renamedRoot) {
            // The renamed copy is made in the folder D lies in, reached as D is, and opened from it.
            std::string above = root.substr(0, root.find_last_of('/'));
            parent = Fd(kp_folder_open(AT_FDCWD, above.empty() ? "/" : c(above),
                                       KP_FOLDER_OWNED_LINKS | KP_FOLDER_DOTS, nullptr));
            leaf = root.substr(root.find_last_of('/') + 1);
            made = parent.fd >= 0 && mkdirat(parent.fd, c(leaf), 0700) == 0;
        } else {
            // D itself is not made here; the kp_folder_open below makes it, as create adds
            // KP_FOLDER_CREATE to its flags.
            made = isRoot ? true : parent.fd >= 0 && mkdirat(parent.fd, c(leaf), 0700) == 0;
        }
        if (!made) {
            msg_print(170543, 55000, MSG_DEST_STDERR, "Unable to create the directory '%s'.", STX_KIND_PATH,
                      c(x));
            return 0;
        }
    }
    // D is opened by its path under the rules for the user's own folder. Anything else is opened
    // by name from its parent's descriptor, and O_NOFOLLOW with O_DIRECTORY refuses a link or file
    // put there meanwhile.
    dir = isRoot && !renamedRoot
              ? Fd(kp_folder_open(AT_FDCWD, c(root),
                                  KP_FOLDER_OWNED_LINKS | KP_FOLDER_DOTS | (create ? KP_FOLDER_CREATE : 0),
                                  nullptr))
          : parent.fd >= 0 ? Fd(openat(parent.fd, c(leaf), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
                           : Fd();
    // A folder made here is opened as it was made: another user who can write its parent and put a
    // folder of theirs at the name in between is refused.
    struct stat madeSt;
    if (create && dir.fd >= 0 && (fstat(dir.fd, &madeSt) != 0 || madeSt.st_uid != geteuid() || (madeSt.st_mode & 077) != 0))
        dir = Fd();
    if (dir.fd < 0) {
        msg_print(170543, 55000, MSG_DEST_STDERR, "Unable to create the directory '%s'.", STX_KIND_PATH,
                  c(x));
        return 0;
    }
    // Files and folders met in the walk now build their destination from this path and their own
    // last component.
    node.destDir = x;
    msg_print(178931, 210000, MSG_DEST_STDOUT, "Identified '%s' as a directory. Opening the directory.\n",
              STX_KIND_PATH, c(s));
    DIR *in = opendir(c(s));
    if (in == nullptr) {
        int error = errno;
        msg_print(178932, 215000, MSG_DEST_STDERR, "Unable to open the directory '%s'.\n", STX_KIND_PATH,
                  c(s));
        reason("Reason: ", error);
        return 0;
    }
    int result = 1;
    while (dirent *e = readdir(in)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        // Checked before each entry, so a stop request ends the walk between entries and counts as
        // a failure at every level above.
        if (Quit != 0) {
            result = 0;
            break;
        }
        s += "/";
        s += e->d_name;
        msg_print(178930, 210000, MSG_DEST_STDOUT, "Fetching the status of the file/folder '%s'.\n",
                  STX_KIND_PATH, c(s));
        struct stat est;
        bool ok;
        if (lstat(c(s), &est) != 0) {
            int error = errno;
            msg_print(178912, 215000, MSG_DEST_STDERR, "Unable to obtain the status of the file '%s'.\n",
                      STX_KIND_PATH, c(s));
            reason("Reason: ", error);
            ok = false;
        } else if (S_ISDIR(est.st_mode)) {
            // Each level of folders keeps its own descriptors and directory stream open until its
            // entries are done, so the number of open descriptors grows with depth.
            ok = bbb_recover_tree(node, opts, totalBytes) == 1;
        } else {
            ok = bbb_recover_file(node, opts, totalBytes) == 1;
            if (!ok)
                msg_print(178933, 215000, MSG_DEST_STDERR, "Unable to recover the file '%s'.\n",
                          STX_KIND_PATH, c(s));
        }
        // An entry's name holds no separator, so cutting at the last one gives back exactly this
        // folder's path. This happens before the result is looked at, so source is right after a
        // failure too.
        s.resize(s.find_last_of('/'));
        if (!ok) {
            result = 0;
            break;
        }
    }
    closedir(in);
    size_t slash = node.destDir.find_last_of('/');
    // Steps back to the folder above, "/r/etc/ssh" to "/r/etc", so that the next entry of the
    // calling level lands beside this folder and not in it.
    node.destDir.resize(slash == std::string::npos ? 0 : slash);
    // The folder made here gets its owner, mode and attributes once its entries are in: until
    // then it is root's alone. All through its own descriptor.
    if (result == 1 && create) applySettings(s, st, dir.fd, x, true);
    if (result == 1 && create) applyTimes(dir.fd, st); // after its entries, which change them
    if (result == 1 && opts.fullPath == 1) {
        std::string parentPath;
        // A failure to make this folder is printed but does not change the result.
        if (replace_path_prefix(s, m, node.root.empty() ? d : node.root, parentPath)) {
            parentPath += "/";
            struct stat pst;
            Fd connecting;
            if (lstat(c(parentPath), &pst) != 0 &&
                (connecting = Fd(kp_folder_open(AT_FDCWD, c(parentPath),
                                                KP_FOLDER_OWNED_LINKS | KP_FOLDER_DOTS | KP_FOLDER_CREATE, nullptr)))
                        .fd < 0)
                msg_print(178934, 215000, MSG_DEST_STDERR,
                          "Unable to create the connecting directories for the file '%s'.", STX_KIND_PATH,
                          c(parentPath));
        }
    }
    return result;
}

int bbb_recover_nodes(bbb_file_recover_opts &opts, std::vector<bbb_recover_node> &nodes, uint64_t totalBytes)
{
    for (bbb_recover_node &node : nodes) {
        if (node.source.empty()) continue;
        // Without a relocation the entries go back to where the save set came from. It is set in
        // opts, so the later nodes and the final flush use it too.
        if (opts.relocation.empty()) opts.relocation = opts.ssName;
        msg_print(178935, 210000, MSG_DEST_STDOUT, "Recovering the file/folder '%s'.\n", STX_KIND_PATH,
                  c(node.source));
        if (!bbb_recover_tree(node, opts, totalBytes)) {
            msg_print(178933, 215000, MSG_DEST_STDERR, "Unable to recover the file '%s'.\n", STX_KIND_PATH,
                      c(node.source));
            // The first node that fails ends the run; the nodes after it are not tried.
            return 0;
        }
    }
    // Nothing is said recovered that a host going down now would lose.
    Fd destination(kp_folder_open(AT_FDCWD, c(opts.relocation), KP_FOLDER_OWNED_LINKS | KP_FOLDER_DOTS, nullptr));
    // One flush of the whole file system at the end takes the place of an fsync for each file.
    if (destination.fd >= 0 && syncfs(destination.fd) != 0) {
        msg_print(197833, 55000, MSG_DEST_STDERR, "Unable to write the file '%s': %s.\n", STX_KIND_PATH,
                  c(opts.relocation), STX_KIND_ERRTEXT, strerror(errno));
        return 0;
    }
    return 1;
}

int bbb_recover_file_list(bbb_recover_ctx *ctx, const char *backupId)
{
    time_t start = time(nullptr);
    if (!bbb_is_mounted(ctx)) {
        msg_print(178936, 15000, MSG_DEST_STDERR, "Unable to complete the mount operation.\n");
        return 0;
    }
    if (bbb_client_name() == nullptr) {
        msg_print(178937, 215000, MSG_DEST_STDERR,
                  "Unable to obtain the client name for constructing the mount point.\n");
        return 0;
    }
    char *mp = bbb_get_mount_point(backupId);
    if (mp == nullptr) return 0;
    BBB_DEBUG(1, "Mount path is '%s'.\n", mp);
    free(ctx->mountPath);
    // The context takes over the string and the old one is freed first. opts.mountPath holds a
    // copy of its own.
    ctx->mountPath = mp;
    bbb_file_recover_opts opts;
    opts.backupId = backupId != nullptr ? backupId : "";
    opts.mountPath = mp;
    opts.ssName = ctx->ssName != nullptr ? ctx->ssName : "";
    msg_print(
        178938, 210000, MSG_DEST_STDOUT,
        "Building the recovery list from the specified input file or the GUI inputs for the recovery of the "
        "save set '%s' with the save set ID '%s'.\n",
        STX_KIND_SAVESET, c(opts.ssName), STX_KIND_SAVESET, c(opts.backupId));
    const char *input = ctx->listInput;
    if (input == nullptr || *input == '\0') {
        msg_print(178939, 215000, MSG_DEST_STDERR,
                  "Unable to construct the recovery list from input file.\n");
        return 0;
    }
    bool fromStdin = strcasecmp(input, "stdin") == 0 || strcmp(input, "-") == 0;
    FILE *in = fromStdin ? stdin : fopen(input, "re");
    if (in == nullptr) {
        msg_print(96266, 55000, MSG_DEST_STDERR, "Unable to open handle for input file\n");
        msg_print(178939, 215000, MSG_DEST_STDERR,
                  "Unable to construct the recovery list from input file.\n");
        return 0;
    }
    std::vector<bbb_recover_node> nodes = bbb_read_recover_list(in, opts);
    // Closes standard input as well when the list came from there, so nothing can be read from it
    // afterwards.
    fclose(in);
    if (nodes.empty()) {
        msg_print(178939, 215000, MSG_DEST_STDERR,
                  "Unable to construct the recovery list from input file.\n");
        return 0;
    }
    char timeText[64];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // Gives "Jan05101530" for 5 January, 10:15:30, with the month's name as the locale has it.
    strftime(timeText, sizeof timeText, "%b%d%H%M%S", &local);
    opts.timeText = timeText;
    opts.overwrite = ctx->overwrite;
    opts.fullPath = ctx->substituteFlag;
    opts.relocation = ctx->relocation;
    // In full-path mode the save-set name follows the relocation: "/r" and "/data" give "/r/data",
    // and "/mnt/x/etc" is then recovered to "/r/data/etc". An empty relocation is left for
    // bbb_recover_nodes, which puts the save-set name in its place.
    if (opts.fullPath == 1 && !opts.relocation.empty()) opts.relocation += opts.ssName;

    uint64_t sum = 0;
    for (const bbb_recover_node &node : nodes) {
        uint64_t size = 0;
        // The sum only serves size and progress reports, so an entry du can't measure is left out
        // of it and is still recovered.
        if (duSize(node.source, size))
            sum += size;
        else
            msg_print(201600, 55000, MSG_DEST_STDERR, "Unable to get size for file path '%s'.\n",
                      STX_KIND_PATH, c(node.source));
    }
    set_recover_attr("SIZE_BYTE", std::to_string(sum).c_str());
    if (!bbb_recover_nodes(opts, nodes, sum)) {
        msg_print(191965, 55000, MSG_DEST_STDERR, "Unable to recover the files selected.\n");
        return 0;
    }
    time_t end = time(nullptr);
    // A run of less than a second, or one during which the clock was set back, counts as 1. A
    // value of 0 therefore means that no list has been recovered to its end in this process.
    elapsedSeconds = end > start ? (uint64_t)(end - start) : 1;
    return 1;
}
