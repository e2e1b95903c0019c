// The data of one recovered file written onto the host: an element read from
// the current container with its attributes, and the files of a backup kept
// plainly on the appliance. A file counts as restored only when every byte
// the container declares arrived, was written and the file closed cleanly.
#include "agent/backup/main/ErrorAlert.h"
#include "agent/recover/FbbRecoveryOutput.h"
#include "agent/recover/FbbRecoveryTask.h"
#include "agent/recover/ReplacementFile.h"
#include "agentbase/agentbus/progress.h"
#include "liblocal/debug.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_place.h"
#include "liblocal/kp_progress.h"
#include "quillet/base/lowhash.h"
#include "quillet/container/raw_container.h"
#include "quillet/direlem/reparse.h"
#include "quillet/io/filestream.h"
#include "quillet/restore/restbase.h"
#include "zqrmgr/filezqr.h"

#include <condition_variable>
#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

const int64_t readBlock = 262144;

// A hole of n bytes for the target stream: it seeks instead of writing.
bool writeHole(fileref &file, uint64_t n)
{
    while (n > 0) {
        uint32_t piece = (uint32_t)std::min<uint64_t>(n, 1u << 30);
        fileref hole;
        hole.create_filenull(piece);
        if (file.get()->writefilenext(hole) != (int32_t)piece) return false;
        n -= piece;
    }
    return true;
}

// The content hash of files' data as they are written. A large block is
// hashed on a thread of its own (one a restoring thread, kept for its
// files) while the restore writes it and reads the next: the hash of a
// block is taken before the following one is handed over, so the bytes are
// hashed in order, and each block is held until its hash is taken. A small
// block is hashed in line.
class AsideHasher
{
  public:
    AsideHasher() = default;
    ~AsideHasher()
    {
        if (!worker.joinable()) return;
        {
            std::unique_lock<std::mutex> hold(m);
            done.wait(hold, [this] { return !busy; });
            quit = true;
            work.notify_one();
        }
        worker.join();
    }
    AsideHasher(const AsideHasher &) = delete;
    AsideHasher &operator=(const AsideHasher &) = delete;

    // Hands the block over to be hashed into h once the one before is;
    // false, nothing handed over, when no thread can be started for it.
    bool add(lowhashimpl *h, const fileref &block)
    {
        std::unique_lock<std::mutex> hold(m);
        if (!worker.joinable()) {
            try {
                worker = std::thread([this] { run(); });
            } catch (const std::system_error &) {
                // No thread: the caller hashes the block itself.
                return false;
            }
        }
        done.wait(hold, [this] { return !busy; });
        digest = h;
        held = block;
        busy = true;
        work.notify_one();
        return true;
    }
    // Waits for the blocks handed over; true when each was hashed since
    // the last call.
    bool finish()
    {
        std::unique_lock<std::mutex> hold(m);
        done.wait(hold, [this] { return !busy; });
        held = fileref();
        digest = nullptr;
        const bool ok = !failed;
        failed = false;
        return ok;
    }

  private:
    void run()
    {
        std::unique_lock<std::mutex> hold(m);
        for (;;) {
            work.wait(hold, [this] { return busy || quit; });
            if (!busy) return;
            lowhashimpl *h = digest;
            const void *bytes = held.data();
            const uint32_t n = (uint32_t)held.size64();
            hold.unlock();
            const bool ok = lowhash_update(h, bytes, n) == 1;
            hold.lock();
            if (!ok) failed = true;
            busy = false;
            done.notify_one();
        }
    }

    std::mutex m;
    std::condition_variable work, done;
    std::thread worker;
    lowhashimpl *digest = nullptr; // the context held is hashed into
    fileref held;                  // the block being hashed aside, kept until its hash is taken
    bool busy = false;             // held is handed over and not yet hashed
    bool quit = false;
    bool failed = false;
};

// From this size on a block is hashed aside.
const uint64_t hashedAside = 262144;

// One file's content hash, its large blocks hashed aside.
class WrittenDigest
{
  public:
    explicit WrittenDigest(lowhashimpl *digest) : h(digest) {}
    // Waits for a block still being hashed: it must not outlive its context.
    ~WrittenDigest() { finish(); }
    WrittenDigest(const WrittenDigest &) = delete;
    WrittenDigest &operator=(const WrittenDigest &) = delete;

    // Hashes the block's bytes after those added before; block must hold
    // its bytes in memory.
    void add(const fileref &block)
    {
        if (block.size64() >= hashedAside && hasher().add(h, block)) {
            aside = true;
            return;
        }
        // In order: what was handed over aside is hashed first.
        if (aside && !finish()) failed = true;
        if (lowhash_update(h, block.data(), (uint32_t)block.size64()) != 1) failed = true;
    }
    // Waits for the blocks hashed aside; true when every block was hashed.
    bool finish()
    {
        if (aside) {
            aside = false;
            if (!hasher().finish()) failed = true;
        }
        return !failed;
    }

  private:
    static AsideHasher &hasher()
    {
        thread_local AsideHasher one;
        return one;
    }
    lowhashimpl *h;
    bool aside = false; // a block was handed to the hasher and not yet waited for
    bool failed = false;
};

uint64_t nowTicks()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 10000000ULL + (uint64_t)ts.tv_nsec / 100;
}

const char *systemText(int e)
{
    return e != 0 ? kp_strerror(e) : "I/O error";
}

// True when the two open files hold the same bytes; both descriptors are closed.
bool sameContent(int fa, int fb)
{
    bool same = fa >= 0 && fb >= 0;
    std::vector<char> x(1 << 16), y(1 << 16);
    while (same) {
        ssize_t n = ::read(fa, x.data(), x.size());
        ssize_t m = n > 0 ? ::read(fb, y.data(), (size_t)n) : ::read(fb, y.data(), 1);
        if (n < 0 || m < 0 || n != m || memcmp(x.data(), y.data(), (size_t)n) != 0) same = false;
        if (n == 0) break;
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return same;
}

} // namespace

bool FbbRecoveryTask::linkToFirstName(const ustring &targetPath, udirelemp &element, int64_t length,
                                      bool &linked, bool &failedLink)
{
    failedLink = false;
    const std::pair<uint32_t, uint64_t> key(element->get_fstype(), element->effective_inode());
    linked = element->get_links() > 1 && key.second != 0;
    if (!linked) return false;
    auto first = hardLinks.find(key);
    if (first == hardLinks.end()) return false;
    const hashcode &h = element->gethash();
    // A name stored without data of its own, or with the first name's content hash, is that file.
    // Data kept in an earlier container are no sign either way: the hash decides.
    const bool own = element->get_useelemloc() != 0;
    const bool same =
        (own && length == 0 && element->file_size() > 0) || (!h.isnull() && first->second.second == h);
    if (!same) return false;
    const bool ok = linkFurtherName(first->second.first, hardLinkFiles[key], targetPath.tostdstring(),
                                    presentAt(targetPath.tostdstring()));
    if (!ok) {
        failedLink = true;
        failElement(targetPath, systemText(errno));
        return false;
    }
    skipElementData(element, length);
    return true;
}

bool FbbRecoveryTask::settleFurtherName(const ustring &targetPath, const DIRELEM &element)
{
    const std::pair<uint32_t, uint64_t> key(element.get_fstype(), element.effective_inode());
    auto first = hardLinks.find(key);
    if (first == hardLinks.end()) {
        hardLinks[key] = std::make_pair(targetPath.tostdstring(), element.gethash());
        hardLinkFiles[key] = lastWritten;
        return true;
    }
    // Stored once per name: the data written are the first name's, and only now does the name become its
    // link.
    if (!sameContent(openInChain(first->second.first), openInChain(targetPath.tostdstring()))) return true;
    const std::pair<dev_t, ino_t> copy = lastWritten;
    if (linkFurtherName(first->second.first, hardLinkFiles[key], targetPath.tostdstring(), true, &copy)) return true;
    return failElement(targetPath, systemText(errno));
}

bool FbbRecoveryTask::linkFurtherName(const std::string &first, const std::pair<dev_t, ino_t> &file,
                                      const std::string &to, bool replace, const std::pair<dev_t, ino_t> *ownCopy)
{
    // The first name's file held by a descriptor and checked, so that the link is made to it alone.
    std::string leaf;
    const int folder = parentInChain(first, leaf);
    if (folder < 0) return false;
    const int fd = ::openat(folder, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0) return false;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != file.first || st.st_ino != file.second) {
        ::close(fd);
        return errno = ESTALE, false;
    }
    bool ok = holdFileFolder(to);
    if (ok) {
        const char *name = to.c_str() + to.rfind('/') + 1;
        struct stat there;
        // A name that already is the file (a restore over an earlier one) stays as it is.
        const bool found = ::fstatat(checkedFolder.fd, name, &there, AT_SYMLINK_NOFOLLOW) == 0;
        const bool same = found && there.st_dev == st.st_dev && there.st_ino == st.st_ino;
        // Its own copy goes before the link takes the name: no scratch name of the file is left
        // by a kill in between, only the name not yet made. Only in a folder no other user can
        // write, where no one can put another entry at the name between the look and the
        // removal; elsewhere the link replaces the copy in one rename.
        struct stat folder;
        const bool copy = !same && found && ownCopy != nullptr && S_ISREG(there.st_mode) &&
                          there.st_dev == ownCopy->first && there.st_ino == ownCopy->second &&
                          ::fstat(checkedFolder.fd, &folder) == 0 && kp_folder_closed(&folder, there.st_uid) &&
                          ::unlinkat(checkedFolder.fd, name, 0) == 0;
        ok = same ||
             kp_link_fd(fd, checkedFolder.fd, name, replace && !copy ? KP_PLACE_REPLACE : KP_PLACE_FREE) == 0;
    }
    const int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

bool FbbRecoveryTask::restoreElement(const ustring &targetPath, udirelemp &element, int64_t length)
{
    const std::string at = targetPath.tostdstring();
    const bool replaces = !replacing.empty() && replacing == at;
    const bool renamed = !renaming.empty() && renaming == at;
    replacing.clear();
    renaming.clear();
    replacingNow = replaces;
    elementFailure.clear();
    folderChain.forget(at);
    const bool written = writeElement(targetPath, element, length);
    replacingNow = false;
    if (!written) return false;
    if (replaces) result.replacedCount++;
    if (renamed) result.noteRenamed(at);
    return true;
}

// One file's data as writeElement writes them: where they go, what came so
// far and how the writing went.
struct FbbRecoveryTask::FileWrite {
    FileWrite(const ustring &path, DIRELEM &element, uint64_t size, bool inFolder, bool noAcl, int folder,
              bool foundFree)
        : targetPath(path), at(path.tostdstring()), targetElement(element), expected(size),
          inChecked(inFolder), bare(noAcl), folderFd(inFolder ? folder : -1),
          spare(at, folder, inFolder && foundFree)
    {
    }
    // What lies at the written name goes when this file fails: in its held folder, never by its path.
    void removePartial()
    {
        const size_t slash = at.rfind('/');
        if (spare.active())
            spare.discard();
        else if (folderFd >= 0 && slash != std::string::npos)
            ::unlinkat(folderFd, at.c_str() + slash + 1, 0);
    }

    const ustring &targetPath;
    const std::string at;
    DIRELEM &targetElement; // the element as the target gets it
    uint64_t expected;      // the size the data must fill
    const bool inChecked;   // made inside the checked folder held open
    const bool bare;        // ... which passes no ACL on
    const int folderFd;     // the checked folder's descriptor, or -1
    fileref file;
    ReplacementFile spare;
    fileref extents;
    bool sparse = false;
    hashcode start;           // the content hash of the first part
    uint64_t offset = 0;      // where the target file is written next
    uint64_t written = 0;     // data bytes written (holes not counted)
    bool writeFailed = false; // this file's own write failed
    int writeErrno = 0;
    std::string readFailure; // the container's text when its data could not be read
    // The data written are checked against the content hash the backup
    // recorded for them, so a damaged container never restores as a good file.
    lowhashguard digest;
    bool digestFailed = false, unhashed = false;
    WrittenDigest hashing{digest.get()};
};

bool FbbRecoveryTask::writeElement(const ustring &targetPath, udirelemp &element, int64_t length)
{
    if (element.isnull() || !element->isDescend()) return true;
    uint64_t expected = element->file_size();
    if (KP_DEBUG_ON(1))
        FBB_TRACE("DIRELEM(%s), expectedsize=%llu.\n", targetPath.c_str(), (unsigned long long)expected);

    // A copy of the element: what lies at the target now plays no part.
    DIRELEM targetElement(*element.get());
    targetElement.setpath(upath(targetPath));
    targetElement.set_nominalsize(expected);

    if (element->islink()) return writeLinkElement(targetPath, element, length, targetElement);
    if (element->is_special_nonlink()) return writeSpecialNode(targetPath, element, length, targetElement);
    bool linked = false, failedLink = false;
    if (linkToFirstName(targetPath, element, length, linked, failedLink)) return true;
    if (failedLink) return false;
    return writeFileElement(targetPath, element, length, expected, targetElement, linked);
}

std::string FbbRecoveryTask::makeLink(const ustring &targetPath, DIRELEM &targetElement)
{
    const hashcode &held = targetElement.gethash();
    const bool holdsTarget = !held.isnull() && !targetElement.isemptycontent();
    std::string failure;
    try {
        ustring destination = options.targetPath.empty() ? ustring("/") : options.targetPath;
        upath target;
        uint32_t type = ReparsePoints::REPARSE_NONE;
        const bool recorded =
            ReparsePoints::GetReparsePointDataFromDirelem(targetElement, target, type, nullptr) &&
            ReparsePoints::IsLinkType(type);
        if (!recorded) {
            // Older backups stored a link whose target they could not keep without it.
            failure = "the backup holds no target of the link";
        } else if (!holdsTarget) {
            // The backup holds the link alone: it comes back as a link
            // whatever it points at, and there is no target to restore. It is
            // made in its folder reached as a file's, wherever that lies (a
            // copy beside the destination too), and takes its name with its
            // owner and times already set.
            if (!holdFileFolder(targetPath.tostdstring()))
                return folderChain.refusal.empty() ? "the link's folder is not reached" : folderChain.refusal;
            const char *slash = strrchr(targetPath.c_str(), '/');
            const char *name = slash != nullptr ? slash + 1 : targetPath.c_str();
            bool attributes = true;
            if (!targetElement.place_entry(checkedFolder.fd, name, target.unix_image().c_str(), replacingNow,
                                           attributes)) {
                failure = errno == EPERM ? "the link cannot be given its recorded owner" : systemText(errno);
                FBB_PRINT(1, "Error restoring symbolic link %s.", targetPath.c_str());
            } else if (!attributes)
                options.status = -1;
        } else {
            restbase links{upath(destination)};
            links.HandleReparsePoint(targetElement);
            if (ReparsePoints::RestoreAsLink(type) && !links.haslink(upath(targetPath), target))
                failure = "the link cannot be made";
            else if (!links.safelyinside(restbase::absolutetarget(upath(targetPath), target)))
                failure = "the link's target lies outside the destination";
        }
    } catch (const std::exception &x) {
        FBB_TRACE("The link '%s' cannot be made: %s\n", targetPath.c_str(), x.what());
        failure = "the link cannot be made below the destination";
    }
    return failure;
}

bool FbbRecoveryTask::writeLinkElement(const ustring &targetPath, udirelemp &element, int64_t length,
                                       DIRELEM &targetElement)
{
    targetElement.set_extflag5(true);
    // The engine turns a file link's element into its target's; the
    // link's own attributes come from the element as it was, for which
    // a link has no mode to set.
    DIRELEM linkElement(targetElement);
    const std::string failure = makeLink(targetPath, targetElement);
    if (length != 0) skipElementData(element, length);
    // Whatever holds the name when the link is not there keeps its own attributes.
    if (!failure.empty()) return failElement(targetPath, failure.c_str());
    targetElement = linkElement;
    targetElement.setpath(upath(targetPath));
    return true;
}

bool FbbRecoveryTask::writeSpecialNode(const ustring &targetPath, udirelemp &element, int64_t length,
                                       DIRELEM &targetElement)
{
    if (length != 0) skipElementData(element, length);
    // Made in its folder reached as a file's, never through its path, and
    // given every attribute before it takes its name.
    if (!holdFileFolder(targetPath.tostdstring()))
        return failElement(targetPath, folderChain.refusal.empty() ? "the node's folder is not reached"
                                                                   : folderChain.refusal.c_str());
    const char *slash = strrchr(targetPath.c_str(), '/');
    const char *name = slash != nullptr ? slash + 1 : targetPath.c_str();
    bool attributes = true;
    if (!targetElement.place_entry(checkedFolder.fd, name, nullptr, replacingNow, attributes))
        return failElement(targetPath,
                           errno == EPERM ? "the node cannot be given its recorded owner" : systemText(errno));
    if (!attributes) return failElement(targetPath, "its attributes cannot be set");
    return true;
}

bool FbbRecoveryTask::writeFileElement(const ustring &targetPath, udirelemp &element, int64_t length,
                                       uint64_t expected, DIRELEM &targetElement, bool linked)
{
    // Only a sparse file needs its length set first: the data of any other
    // fill it whole, or it is not kept. Data kept in an earlier container
    // keep the length set as well.
    fileref probe;
    const bool setLength = element->get_useelemloc() == 0 || element->getrestoredextents(probe);
    errno = 0;
    const std::string at = targetPath.tostdstring();
    const size_t slash = at.rfind('/');
    const bool inChecked = checkedFolder.fd >= 0 && slash != std::string::npos &&
                           slash == checkedFolder.path.size() &&
                           at.compare(0, slash, checkedFolder.path) == 0;
    // A file made in a held folder that passes no ACL on carries none to clear.
    const bool bare = inChecked && checkedFolder.passesNothing();
    // The data go to a spare name and take the file's name only when whole:
    // a killed restore leaves no cut file under it, and an entry at the name
    // stays whole until the new file is complete. A name found free is taken
    // only while it still is.
    // Only in the folder prepareFileDestination reached and holds: never by the file's path.
    if (!inChecked) return failElement(targetPath, "the file's folder is not reached");
    FileWrite w(targetPath, targetElement, expected, inChecked, bare, checkedFolder.fd, at == freeName);
    if (!openTargetFile(w, slash, setLength)) return false;
    if (!writeFileData(w, element, length)) return false;
    if (!finishWrittenFile(w, element)) return false;
    if (linked) return settleFurtherName(targetPath, targetElement);
    return true;
}

bool FbbRecoveryTask::openTargetFile(FileWrite &w, size_t slash, bool setLength)
{
    const ustring &targetPath = w.targetPath;
    if (w.spare.active() && !w.spare.ready()) return failElement(targetPath, systemText(w.spare.error()));
    if (w.spare.active()) {
        open_restore_file_on(w.file, w.spare.release(), ustring(w.spare.name()), w.targetElement, setLength);
    } else {
        open_restore_file_at(w.file, checkedFolder.fd, ustring(w.at.substr(slash + 1)), w.targetElement,
                             false, setLength);
    }
    if (w.file.get()->iserror(1)) {
        int e = errno;
        if (w.file.get()->iserror(0)) {
            FBB_TRACE("%s: Unable to restore the file due to fatal error.", targetPath.c_str());
            set_recover_error_alert(backup.backupTime.c_str(), options.targetPath.c_str(),
                                    get_error_alert_context().hostName, systemText(e), &result.alert);
        } else {
            FBB_TRACE("%s: Unable to restore the file or permissions.", targetPath.c_str());
        }
        elementFailure = systemText(e);
        options.status = -1;
        return false;
    }
    return true;
}

bool FbbRecoveryTask::writeFileData(FileWrite &w, udirelemp &element, int64_t length)
{
    ucontainer::basep kept;
    const bool elsewhere = element->get_useelemloc() == 0;
    if (elsewhere) {
        kept = current;
        // The index knows the entry by the full path it was backed up under.
        upath recorded;
        if (!element->getpath51(recorded) || recorded.isempty()) recorded = element->getpath();
        if (!setDataContainerFromRec(recorded, element, length)) {
            FBB_TRACE("%s: Unable to get the data from previous conatiner.", w.targetPath.c_str());
            elementFailure = "its data in the container of an earlier backup cannot be read";
            options.status = -1;
            w.file.get()->close();
            w.removePartial();
            return false;
        }
    }
    w.sparse = element->getrestoredextents(w.extents);
    w.start = element->gethash();
    writeElementParts(w, element, length);
    if (elsewhere) current = kept;
    return true;
}

void FbbRecoveryTask::writeElementParts(FileWrite &w, udirelemp &element, int64_t length)
{
    for (;;) {
        const int64_t objectRead = writeObjectData(w, length);
        // The destination refused the data (full, say): the rest of the
        // file is read past, so that the entries after it are read whole.
        if (w.writeFailed) {
            int64_t rest = std::max<int64_t>(length - objectRead, 0);
            (void)skipElementData(element, rest);
            break;
        }
        if (!w.readFailure.empty()) break;
        // Fewer bytes than the object declared: the file would be cut short.
        if (objectRead < length) {
            w.readFailure = "the data end before the size the backup recorded";
            break;
        }
        if (Quit) {
            result.status = "CANCELED";
            w.readFailure = "the recovery was canceled";
            break;
        }
        fileoffset nextLength = 0;
        if (!readNextPart(w, element, nextLength)) break;
        if (element->isAscend()) break;
        // A file that grew while it was backed up goes on in continued parts
        // of its name: their data follow what came so far.
        if (element->isContinue() && nextLength > 0)
            w.expected = std::max<uint64_t>(w.expected, w.offset) + nextLength;
        length = nextLength;
    }
}

int64_t FbbRecoveryTask::writeObjectData(FileWrite &w, int64_t length)
{
    int64_t objectRead = 0;
    while (objectRead < length) {
        fileref block;
        fileoffset where = (fileoffset)w.offset;
        int rc =
            current->getdata((fileoffset)std::min<int64_t>(readBlock, length - objectRead), block, where);
        if (rc == ucontainer::err_endoffile || (rc == 0 && (block.isnull() || block.size64() == 0))) break;
        if (rc != 0) {
            w.readFailure = ucontainer_errortext(rc).tostdstring();
            break;
        }
        if ((uint64_t)where < w.offset ||
            (uint64_t)where + block.size64() > std::max<uint64_t>(w.expected, w.offset)) {
            w.readFailure = "the data lie outside the file";
            break;
        }
        // Read, whether or not it is written: a failed write leaves the rest to be read past.
        objectRead += (int64_t)block.size64();
        if ((uint64_t)where > w.offset && !writeHole(w.file, (uint64_t)where - w.offset)) {
            w.writeFailed = true;
            w.writeErrno = errno;
            break;
        }
        w.offset = (uint64_t)where;
        if (block.data() == nullptr)
            w.unhashed = true; // a block the container hands over without bytes in memory
        else
            w.hashing.add(block);
        int32_t n = w.file.get()->writefilenext(block);
        if (n < 0 || (uint64_t)n != block.size64()) {
            w.writeFailed = true;
            w.writeErrno = errno;
            break;
        }
        w.offset += block.size64();
        w.written += block.size64();
        dataTransferred += block.size64();
        result.sizeInBytes += block.size64();
        if (Quit) break;
    }
    return objectRead;
}

bool FbbRecoveryTask::readNextPart(FileWrite &w, udirelemp &element, fileoffset &nextLength)
{
    element = udirelemp(); // getobj fills only an empty handle
    int rc = current->getobj(element, nextLength);
    if (rc != 0 || element.isnull()) {
        w.readFailure = ucontainer_errortext(rc).tostdstring();
        FBB_TRACE("restdata::read_data_from_ucontainer: processing ucontainer, problem calling getobj: %s ",
                  w.readFailure.c_str());
        return false;
    }
    // By hand on a terminal: one line of what is done so far.
    kp_progress_report("Recovering", ++entriesRead, dataTransferred, writeTotal);
    if (!options.containerStatistics) {
        publishProgress(result.sizeEstimate, result.sizeInBytes, "IN_PROGRESS", "");
    } else if ((int64_t)time(nullptr) - lastPublish > (int64_t)options.progressInterval) {
        uint64_t bytes = 0, ticks = 0;
        if (container_file_stats(current, bytes, ticks))
            publishProgress(result.sizeEstimate, bytes + result.progressedBytes, "IN_PROGRESS", "");
    }
    return true;
}

bool FbbRecoveryTask::discardWrittenFile(FileWrite &w, const char *why)
{
    static_cast<filestream *>(w.file.get())->closefile();
    w.removePartial();
    return failElement(w.targetPath, why);
}

bool FbbRecoveryTask::holdsRecordedContent(FileWrite &w, const udirelemp &element)
{
    const hashcode &recorded =
        !element.isnull() && !element->gethash().isnull() ? element->gethash() : w.start;
    if (!w.hashing.finish()) w.digestFailed = true;
    if (recorded.isnull() || w.unhashed) return true;
    hashcode computed;
    if (!w.digestFailed && lowhash_final(w.digest.get(), computed.bytes) == 1 && computed == recorded)
        return true;
    const std::string normal = std::filesystem::path(w.targetPath.c_str()).lexically_normal().string();
    // A file the caller takes away itself is finished as any other, so
    // that its further names are found as its hard links; but damaged
    // data never take the place of a file that was there.
    return !w.spare.replacing() && options.leaveOutDamaged.count(ustring(normal.c_str())) != 0;
}

bool FbbRecoveryTask::finishWrittenFile(FileWrite &w, const udirelemp &element)
{
    // A file whose data did not all arrive must not stay behind at its name
    // as if it were the file.
    if (!w.readFailure.empty()) return discardWrittenFile(w, w.readFailure.c_str());
    if (w.writeFailed) return discardWrittenFile(w, systemText(w.writeErrno));
    if (!w.sparse && w.written != w.expected)
        return discardWrittenFile(w, "the data do not fill the file's size");
    // The file ended short while it was backed up: its closing record, marked
    // internal without a content hash, says the container filled the bytes
    // it no longer had with zeros, no content of the file, so they never
    // take its name.
    if (!element.isnull() && element->isAscend() && element->isinternal() && element->gethash().isnull())
        return discardWrittenFile(w, "it changed while it was backed up, and the backup holds zeros in place "
                                     "of the bytes it no longer had");
    // The damaged data must not stay behind as if they were the file.
    if (!holdsRecordedContent(w, element))
        return discardWrittenFile(w, "the data differ from the content hash the backup recorded");
    // The checked file gets its attributes through its own descriptor, the
    // times last, before it is closed.
    filestream *stream = static_cast<filestream *>(w.file.get());
    const int fd = stream->descriptor();
    // Every attribute goes through the file's own descriptor before it has a name.
    if (fd < 0) return discardWrittenFile(w, "the file cannot be given its attributes");
    const bool attributes = w.targetElement.set_file_attributes_fd(fd, true, w.bare && w.spare.active());
    // A file with further names is linked to them by this very file.
    struct stat made;
    lastWritten = w.targetElement.get_links() > 1 && ::fstat(fd, &made) == 0
                      ? std::make_pair(made.st_dev, made.st_ino)
                      : std::pair<dev_t, ino_t>{0, 0};
    // The replaced entry goes only for a file that is on disk whole.
    if (w.spare.replacing() && fd >= 0 && fsync(fd) != 0) return discardWrittenFile(w, systemText(errno));
    errno = 0;
    int closed = stream->closefile();
    int closeErrno = errno;
    if (closed != 0) {
        FBB_TRACE("Unable to close the file '%s'.", w.targetPath.c_str());
        w.removePartial();
        return failElement(w.targetPath, systemText(closeErrno));
    }
    if (w.spare.active() && !w.spare.commit()) return failElement(w.targetPath, systemText(errno));
    // The data are whole; an attribute the destination did not take (named by the attribute step)
    // makes the entry one that did not come back as it was.
    if (!attributes) options.status = -1;
    return true;
}

// One plain file as copy_file_from_container copies it from its container:
// where it goes and how far the copy came.
struct FbbRecoveryTask::ContainerCopy {
    ContainerCopy(const ustring &path, DIRELEM &element, uint64_t size, int folder)
        : targetPath(path), targetElement(element), fileSize(size), spare(path.tostdstring(), folder)
    {
    }

    const ustring &targetPath;
    DIRELEM &targetElement; // the file as the target gets it
    const uint64_t fileSize;
    fileref file;
    // A file at the name is replaced only by a whole copy.
    ReplacementFile spare;
    uint64_t offset = 0;      // the bytes copied so far
    bool writeFailed = false; // the target's own write failed
    int writeErrno = 0;
    std::string readFailure; // the container's text when its data could not be read
};

bool FbbRecoveryTask::copy_file_from_container(const ustring &targetPath, const udirelemp &,
                                               const ucontainer::basep &container,
                                               const zqp_stat_t &statistics)
{
    FBB_TRACE("\nEntering FbbRecoveryTask::copy_file_from_container()");
    if (Quit) {
        result.status = "CANCELED";
        return false;
    }
    DIRELEM targetElement{upath(targetPath)};
    targetElement.setpath(upath(targetPath));
    targetElement.set_isdir(false);
    targetElement.set_nominalsize(statistics.size);
    const uint64_t start = nowTicks();
    errno = 0;
    // Made in the folder prepareFileDestination reached and holds, never by its path.
    const std::string at = targetPath.tostdstring();
    const size_t slash = at.rfind('/');
    if (checkedFolder.fd < 0 || slash == std::string::npos || at.compare(0, slash, checkedFolder.path) != 0 ||
        slash != checkedFolder.path.size())
        return failElement(targetPath, "the file's folder is not reached");
    ContainerCopy c(targetPath, targetElement, statistics.size, checkedFolder.fd);
    if (!openCopyTarget(c)) return false;
    if (Quit) {
        result.status = "CANCELED";
        return false;
    }
    if (!copyContainerData(c, container)) return false;
    if (!closeCopiedFile(c)) return false;
    duration += nowTicks() - start;
    FBB_PRINT(3, "Successfully restored file:'%s'", targetPath.c_str());
    FBB_TRACE("\nExiting FbbRecoveryTask::copy_file_from_container()");
    return true;
}

bool FbbRecoveryTask::openCopyTarget(ContainerCopy &c)
{
    if (c.spare.active() && !c.spare.ready()) return failElement(c.targetPath, systemText(c.spare.error()));
    if (c.spare.active())
        open_restore_file_on(c.file, c.spare.release(), ustring(c.spare.name()), c.targetElement, true);
    else
        open_restore_file_at(c.file, c.spare.folder(), ustring(c.spare.leafName()), c.targetElement, false,
                             false);
    if (c.file.get()->iserror(1)) {
        int e = errno;
        if (c.file.get()->iserror(0))
            FBB_PRINT(1, "%s: Unable to restore the file due to fatal error.", c.targetPath.c_str());
        else
            FBB_PRINT(1, "%s: Unable to restore the file or permissions.", c.targetPath.c_str());
        return failElement(c.targetPath, systemText(e));
    }
    return true;
}

bool FbbRecoveryTask::copyContainerData(ContainerCopy &c, const ucontainer::basep &container)
{
    uint64_t remaining = c.fileSize;
    while (remaining > 0) {
        fileref block;
        int64_t ask = std::min<int64_t>(readBlock, (int64_t)remaining);
        int rc = container->getdata((fileoffset)ask, block);
        if (rc == ucontainer::err_endoffile || (rc == 0 && (block.isnull() || block.size64() == 0))) break;
        if (rc != 0) {
            c.readFailure = ucontainer_errortext(rc).tostdstring();
            break;
        }
        int32_t n = c.file.get()->writefilenext(block);
        if (n < 0 || (uint64_t)n != block.size64()) {
            c.writeFailed = true;
            c.writeErrno = errno;
            break;
        }
        dataTransferred += block.size64();
        kp_progress_report("Recovering", entriesRead, dataTransferred, writeTotal);
        if ((int64_t)time(nullptr) - lastPublish > (int64_t)options.progressInterval)
            publishProgress(result.sizeEstimate, dataTransferred, "IN_PROGRESS", "");
        FBB_TRACE("\n%lld bytes of data remaining to be read from file: %s.", (long long)remaining,
                  c.targetPath.c_str());
        c.offset += block.size64();
        if (Quit) {
            result.status = "CANCELED";
            c.file.get()->close();
            return false;
        }
        remaining = c.fileSize - c.offset;
    }
    return true;
}

bool FbbRecoveryTask::closeCopiedFile(ContainerCopy &c)
{
    filestream *stream = static_cast<filestream *>(c.file.get());
    const bool whole = c.readFailure.empty() && !c.writeFailed && c.offset == c.fileSize;
    // The replaced entry goes only for a file that is on disk whole.
    const int synced =
        c.spare.replacing() && whole && stream->descriptor() >= 0 ? fsync(stream->descriptor()) : 0;
    const int syncErrno = errno;
    errno = 0;
    int closed = stream->closefile();
    int closeErrno = errno;
    if (!c.readFailure.empty()) return failElement(c.targetPath, c.readFailure.c_str());
    if (c.writeFailed) return failElement(c.targetPath, systemText(c.writeErrno));
    if (closed != 0) {
        FBB_TRACE("Unable to close the file '%s'.", c.targetPath.c_str());
        return failElement(c.targetPath, systemText(closeErrno));
    }
    if (c.offset != c.fileSize) return failElement(c.targetPath, "the data end before the file's size");
    if (synced != 0) return failElement(c.targetPath, systemText(syncErrno));
    if (c.spare.active() && !c.spare.commit()) return failElement(c.targetPath, systemText(errno));
    return true;
}

bool FbbRecoveryTask::restoreZQFiles(const stringlist &list)
{
    FBB_TRACE("\nEntering FbbRecoveryTask::restoreZQFiles()");
    for (uint32_t i = 0; i < list.size(); i++) {
        if (Quit) {
            result.status = "CANCELED";
            return false;
        }
        std::string entry = list[i].tostdstring();
        std::string path = entry.substr(0, entry.find(','));
        size_t slash = path.rfind('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        FBB_TRACE("\nInitiating file restore for: '%s'.", name.c_str());
        // A name that would climb out of the destination is never used.
        if (!safeElementName(ustring(name))) {
            failElement(ustring(name), "not a file name");
            return false;
        }
        fileref reader;
        open_filezqrread(reader, task.target.connectionHandle, task.target.devicePath, ustring(path), 0,
                         ustring(), ustring(), ustring(), 0);
        FBB_TRACE("\nRetrieving stats for container: '%s'.", path.c_str());
        zqp_stat_t st;
        memset(&st, 0, sizeof(st));
        uint32_t rc = 0;
        if (!ZQR_GetFileStats(task.target.connectionHandle, zqrpath{task.target.devicePath, ustring(path)},
                              &st, nullptr, &rc) ||
            rc != 0) {
            FBB_PRINT(1, "Getting container stats failed.");
            fillAlert("ARF0008", {{"backupTime", backup.backupTime.c_str()}});
            return false;
        }
        FBB_TRACE("\nSuccessfully retrieved statistics for container: '%s'.", path.c_str());
        ucontainer::basep container(new raw_container(reader, 1, 2, 0));
        udirelemp first;
        fileoffset firstSize = 0;
        int grc = container->getobj(first, firstSize);
        if (grc != 0) {
            FBB_PRINT(1, "Processing ucontainer, getobj failed: %s ", ucontainer_errortext(grc).c_str());
            fillAlert("ARF0015",
                      {{"backupTime", backup.backupTime.c_str()}, {"assetName", backup.assetName.c_str()}});
            container->close_container();
            return false;
        }
        ustring wanted = ustring(options.targetPath.tostdstring() + "/" + name);
        ustring targetPath;
        // An existing file is renamed around unless overwriting was asked for.
        if (!prepareFileDestination(wanted, targetPath)) {
            container->close_container();
            return failElement(wanted, "Directory creation failed");
        }
        FBB_TRACE("\nFile '%s' will be written at the following path: '%s'.", name.c_str(),
                  targetPath.c_str());
        if (!copy_file_from_container(targetPath, first, container, st)) {
            FBB_PRINT(1, "Unable to copy data from container.");
            container->close_container();
            return false;
        }
        container->close_container();
    }
    FBB_TRACE("\nExiting FbbRecoveryTask::restoreZQFiles()");
    return true;
}

bool FbbRecoveryTask::recoverZQFiles()
{
    ustring folder(std::string("cur/") + task.backup.storageFolder.c_str() + "/" + task.backupId.c_str());
    stringlist names;
    if (!listZQFiles(folder, names)) {
        FBB_PRINT(1,
                  "Unable to complete the listing all the files present in path '%s'. Failing the operation.",
                  folder.c_str());
        return false;
    }
    // The listing names files inside the folder; each is read by its full path.
    stringlist entries;
    for (uint32_t i = 0; i < names.size(); i++) {
        std::string n = names[i].tostdstring();
        entries.push_back(ustring(n.find('/') == std::string::npos ? folder.tostdstring() + "/" + n : n));
    }
    if (!restoreZQFiles(entries)) {
        FBB_PRINT(1, "Unable to complete the recovery process for '%s'. Failing the operation.",
                  task.backupId.c_str());
        return false;
    }
    return true;
}
