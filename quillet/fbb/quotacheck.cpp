// The quota pre-check of a file-system backup: the selection is measured on
// disk (excluded paths, files above the size limit and mounts the rules
// leave out count nothing) and compared with the hard and soft limits.
#include "quillet/fbb/quotacheck.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/base/upath.h"
#include "quillet/cycles/dirwalk.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/exclude.h"
#include "quillet/options/utar_flags_info.h"

#include <memory>

namespace
{

// The text is the format itself so that a message number in front is kept
// as the message's number (none of the texts holds a conversion).
#define say(channel, text)                                                                                   \
    do {                                                                                                     \
        if (output::global() != nullptr) output::global()->print(channel, text);                             \
    } while (0)

} // namespace

quotacheck::~quotacheck() = default;

// One fresh measurement is compared with both limits. The hard limit is tested first and the soft
// one only when the hard one is not reached, so at most one flag comes back true: with hard 100
// and soft 50, a size of 100 sets only the hard flag and 70 only the soft one. A limit of 0 is
// skipped.
void quotacheck::precheck_quota_limit(bool &hardexceeded, bool &softexceeded)
{
    hardexceeded = false;
    softexceeded = false;
    int64_t size = get_size();
    debug::print("%s total size calculate in precheck_hard_soft_limit in %lld", KP_FUNC, (long long)size);
    if (hardlimit > 0 && size >= hardlimit) {
        debug::print("%s  Total size of file system backup exceeds the hard limit. "
                     "size=%lld, quota_hard_limit=%lld",
                     KP_FUNC, (long long)size, (long long)hardlimit);
        hardexceeded = true;
    } else if (softlimit > 0 && size >= softlimit) {
        debug::print("%s  Total size of file system backup exceeds the soft limit.", KP_FUNC);
        softexceeded = true;
    }
}

bool quotacheck::get_quota_check_result(bool &soft, int &error)
{
    error = 0;
    soft = false;
    // With no limit set there is nothing to compare, so the disk is not walked and measured keeps
    // its earlier value.
    if (hardlimit < 1 && softlimit < 1) return true;
    // Tested before measuring, so a pair in the wrong order costs no walk. Equal limits pass, and
    // so does a soft limit without a hard one.
    if (hardlimit >= 1 && hardlimit < softlimit) {
        say(1, "<43665>Value of quota-hard-limit should be greater than the value of quota-soft-limit");
        error = 152;
        return false;
    }
    bool hard = false, softhit = false;
    precheck_quota_limit(hard, softhit);
    debug::print("%s returned from precheck_quota_limit.", KP_FUNC);
    if (hard) {
        say(1, "<43666>quotacheck::get_quota_check_result exceeds the quota hard limit");
        error = 184;
        return false;
    }
    // The soft limit leaves the return value true. check_quota passes the flag up, initBackup
    // turns it into an exit code, and startrun goes on with the backup on that code.
    if (softhit) {
        say(2, "<43667>quotacheck::get_quota_check_result exceeds the quota soft limit");
        soft = true;
    }
    return true;
}

// Both limits are in bytes: check_quota multiplies the option values by 1048576 and passes 0 for
// none. The two pointers are kept as they are, so the selection and the flags must outlive this
// object.
filesystem_quotacheck::filesystem_quotacheck(backupselection *sel, utar_flags_info *f, int64_t hard,
                                             int64_t soft)
    : quotacheck(hard, soft), selection(sel), flags(f)
{
}

bool filesystem_quotacheck::excluded(const upath &path)
{
    return selection->excludes != nullptr && selection->excludes->ismember(path) != 0;
}

bool filesystem_quotacheck::included(const upath &path)
{
    return selection->includes != nullptr && selection->includes->ismember(path) != 0;
}

// Fills fsinfo, which getDirRawSize hands to each walker, so it has to run before the first
// directory is measured.
void filesystem_quotacheck::initialFileSystemInfor()
{
    ustring root = selection->targets.empty() ? ustring("/") : selection->rootpath;
    fsinfo.enter_rules(flags->force, flags->one_file_system, flags->forcefs, flags->ignorefs);
    int32_t files = 0;
    double bytes = 0;
    fsinfo.load_system_mount_descriptions(flags->force, flags->force || flags->unknown_okay, files, bytes,
                                          nullptr);
    debug::print("%s mount type of root path %s", KP_FUNC, root.c_str());
    ustring type = fsinfo.getfstype(root);
    debug::print("%s mount type of root path %s == %s", KP_FUNC, root.c_str(), type.c_str());
    // A loopback root without force gets only the warning. Any other known type is set to
    // default_backup, so the mount the walk starts from follows that rule; an empty type changes
    // nothing.
    if (type.equalnocase("lofs") && !flags->force)
        say(2, "--force option is required for loopback filesystems.");
    else if (!type.empty())
        fsinfo.setrule(type, file_system_info::default_backup);
}

int64_t filesystem_quotacheck::get_size()
{
    std::vector<ustring> targets = selection->targets;
    debug::print("%s num. of targets is %d", KP_FUNC, (int)targets.size());
    initialFileSystemInfor();
    int64_t sum = 0;
    for (const ustring &t : targets) {
        debug::print("%s target is %s", KP_FUNC, t.c_str());
        upath p(t);
        DIRELEM e(p);
        sum += e.isdir() ? getDirRawSize(p) : getFileRawSize(p);
    }
    if (targets.empty()) {
        debug::print("%s target is all file system", KP_FUNC);
        sum = getDirRawSize(upath("/"));
    }
    measured = sum;
    return sum;
}

int64_t filesystem_quotacheck::getFileRawSize(const upath &path)
{
    DIRELEM e(path);
    ustring text = path.image('/');
    debug::print("in filesystem_quotacheck::getFileRawSize %s is a file", text.c_str());
    if (excluded(path) && !included(path)) {
        debug::print("%s file \"%s\" is excluded.", KP_FUNC, text.c_str());
        return 0;
    }
    double size = (double)e.file_size();
    // maxfilesize is in megabytes, with 0 for no limit: at 5, a file above 5242880 bytes counts
    // nothing, while one of exactly that size still counts.
    if (!e.is_special_nonlink() && flags->maxfilesize != 0 && size > flags->maxfilesize * 1024 * 1024) {
        debug::print("filesystem_quotacheck::getDirRawSize  file too large  (%s) (%.0f)", text.c_str(), size);
        return 0;
    }
    debug::print("filesystem_quotacheck::getDirRawSize - sizeof \"%s\" is %s.", text.c_str(),
                 ustring::fromdouble(0, size).c_str());
    debug::print("filesystem_quotacheck::getDirRawSize - current size is  \"%s\" ", text.c_str());
    return (int64_t)e.file_size();
}

int64_t filesystem_quotacheck::getDirRawSize(const upath &path)
{
    DIRELEM e(path);
    if (!e.isdir()) return -1;
    ustring text = path.image('/');
    bool isexcluded = excluded(path);
    bool noincludes = selection->includes == nullptr || selection->includes->isempty();
    int64_t own = (int64_t)e.file_size();
    int64_t sum = 0;
    // An excluded directory is still walked when include rules exist, because something below it
    // may be included. Without include rules its whole subtree is skipped and counts 0.
    if (!(noincludes && isexcluded)) {
        debug::print("%s is a directory", text.c_str());
        // The walker applies the mount rules: a mount the rules leave out
        // comes back marked not to be examined.
        std::unique_ptr<dirwalk> walker(dirwalk::create(path, true, false, false, &fsinfo, nullptr));
        DIRELEM child;
        while (walker->getnext(child)) {
            const ustring &name = child.getname();
            if (name.empty() || child.dont_stat() || name == "." || name == "..") continue;
            sum += child.isdir() ? getDirRawSize(child.getpath()) : getFileRawSize(child.getpath());
            // Once past the limit the exact total no longer matters, so the result may be a
            // partial sum. With hard 100 and children of 60, 50 and 40, the sum is 110 after the
            // second and the third is not measured. The soft limit ends the walk only when there
            // is no hard one, since stopping there could miss that the hard limit is reached too.
            if (hardlimit > 0 ? sum > hardlimit : sum > softlimit) break;
        }
    }
    // With an own size of 4096, files of 1000 bytes below give 5096 and an empty directory gives
    // 4096. An excluded directory counts its own size only when something below it counted.
    if (sum > 0) return sum + own;
    if (sum == 0) return isexcluded ? 0 : own;
    return sum;
}
