// The clones of parallel restore streams: which file each stream reads, the
// clones made for them on the appliance, and their removal.
#include "zqrmgr/zqr_parallelrestoreutils.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/xslots.h"
#include "zqrmgr/zqrapi.h"
#include "zqrmgr/zqrprint.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

namespace
{

// The parallel-restore counter, shared by every object; changed under an object's mutex.
uint32_t g_restore_counter = 0;

// Declared apart from its definition to carry the format attribute: the compiler checks the
// arguments from the fourth on against the format string, the third.
void printat(int channel, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void printat(int channel, int level, const char *fmt, ...)
{
    output *o = output::global();
    // Without a global output the message is dropped.
    if (!o) return;
    va_list ap;
    va_start(ap, fmt);
    o->vmessage(channel, level, true, false, fmt, ap);
    va_end(ap);
}

// Turns a path into a single file name: "/a/b.c" becomes "-a-b-c". Different paths can give the
// same name, as "a/b" and "a.b" do; the separate directory and the number in each clone path keep
// the clones apart.
ustring flat_name(const ustring &base)
{
    std::string s(base.c_str());
    for (char &c : s)
        if (c == '/') c = '-';
    for (char &c : s)
        if (c == '.') c = '-';
    return ustring(s.c_str());
}

// Wall-clock time with the microseconds as a fraction: 5 s and 250000 us give 5.25. It only feeds
// the unique text of a clone directory, so a clock that is set back does no harm to any
// measurement.
double now_seconds()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

} // namespace

// The tag given here must match the one in operator delete, which also hands the size back to
// memman.
void *zqr_parallelrestoreutils::operator new(size_t size)
{
    return memman::getspace(size, "zqr_parallelrestoreutils");
}

void zqr_parallelrestoreutils::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "zqr_parallelrestoreutils");
}

// A new object is uninitialized and disabled. Until initialize has run, the public calls that work
// on restore files print an internal error and do nothing more, except that getRestoreFile still
// answers the base path.
zqr_parallelrestoreutils::zqr_parallelrestoreutils()
    : m_Lock(false), m_Enabled(false), m_Optimized(false), m_Multi(false), m_Initialized(false),
      m_MaxActive(0), m_Current(0), m_MaxCloned(0), m_TotalCloned(0)
{
    // Read once, so changing the debug slot later does not affect an object that exists. Either of
    // the two bits turns the debug lines on.
    uint32_t w = (uint32_t)debugslot(25);
    m_Debug = (w & 0x2000000u) || (w & 0x10u);
    debugline("%s", KP_FUNC);
    debugline("zqr_parallelrestoreutils::ctor exit");
}

// Deletes nothing on the appliance. Entries are left here only for handles that finalize was not
// called for, and the messages name them; removing clones needs a session and is the work of
// finalize.
zqr_parallelrestoreutils::~zqr_parallelrestoreutils()
{
    debugline("%s:%d", KP_FUNC, (int)g_restore_counter);
    if (!m_Entries.empty()) {
        printat(3, 2, "Multi-stream restore destructor (entry list size %d)", (int)m_Entries.size());
        for (auto &e : m_Entries) {
            if (e.second.clone)
                printat(3, 2,
                        "A release should have been performed for clone file '%s' for multi-stream restore",
                        e.second.fileName.c_str());
            else
                printat(3, 2,
                        "As expected a release was not performed for base file '%s' for multi-stream restore",
                        e.second.baseFile.c_str());
        }
        m_Entries.clear();
    }
    debugline("%s:%d exit", KP_FUNC, (int)g_restore_counter);
}

// Arguments are evaluated by the caller even when debugging is off, so they must not have side
// effects the code relies on.
void zqr_parallelrestoreutils::debugline(const char *fmt, ...)
{
    if (!m_Debug) return;
    va_list ap;
    va_start(ap, fmt);
    debug::printv(fmt, ap);
    va_end(ap);
}

size_t zqr_parallelrestoreutils::entryCount()
{
    mtexscope l(m_Lock);
    return m_Entries.size();
}

void zqr_parallelrestoreutils::initialize(bool enabled, bool optimized, bool multi)
{
    mtexscope l(m_Lock);
    // The first call wins. A second one changes nothing, and its message shows the settings in
    // force, not the ones just passed.
    if (m_Initialized) {
        printat(1, 1,
                "Internal error: zqrmgr stream utilities was attempted to be initialized more than once, "
                "enabled %d, "
                "optimized %d, multi %d",
                (int)m_Enabled, (int)m_Optimized, (int)m_Multi);
        return;
    }
    m_Enabled = enabled;
    m_Optimized = optimized;
    m_Multi = multi;
    m_Initialized = true;
    printat(3, 1, "Multi-stream restore via cloning is %s.", enabled ? "enabled" : "disabled");
    debugline("%s::%d enabled %d, optimized %d, multi %d", __func__, (int)g_restore_counter, (int)enabled,
              (int)optimized, (int)multi);
}

// Answers the path the stream is to read: a free entry of the same session and file if one may be
// reused, else the base file or a new clone. With m_Multi off and three streams holding "/a" open,
// in a new process, the first reads "/a" itself and the others get clones ending in "-a.2" and
// "-a.3". If the second is released and m_Optimized is on, a fourth stream takes over "-a.2".
ustring zqr_parallelrestoreutils::getRestoreFile(int32_t handle, const ustring &base, uint64_t size,
                                                 uint32_t *fileId)
{
    // Held through the whole call, including the appliance calls that make a clone, so two streams
    // cannot be given the same free entry.
    mtexscope l(m_Lock);
    if (!m_Initialized) {
        printat(1, 1,
                "Internal error: zqrmgr stream utilities getRestoreFile() called before initialize(), zqr "
                "handle %d, "
                "base file %s, base file size %s",
                (int)handle, base.c_str(), zqr_decimal(size).c_str());
        return base;
    }
    // Counts every call after initialize, also when cloning is disabled, so the caller gets a
    // number in both cases. associate later needs that number to find this very entry.
    const uint32_t n = ++g_restore_counter;
    if (fileId) *fileId = n;
    // No entry is recorded when disabled, which is why associate, releaseRestoreFile and finalize
    // return early on the same flag.
    if (!m_Enabled) return base;
    debugline("%s:%d, zqr handle %d, base file %s, base file size %s", KP_FUNC, (int)n, (int)handle,
              base.c_str(), zqr_decimal(size).c_str());
    ustring result = base;
    try {
        // The order ignores letter case; a file is only ever matched by its exact path,
        // so a stream never reads a clone of another file whose name differs in case.
        auto range = m_Entries.equal_range(base);
        entry *found = nullptr;
        bool firstUse = true;
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second.baseFile != base) continue;
            // Set before handle and state are looked at: an entry of another session, or a busy
            // one, also means that the base file has been given out before.
            firstUse = false;
            entry &e = it->second;
            // The first fit is kept. Without m_Optimized only an entry reading the base file is
            // reused, and a released clone stays idle until finalize.
            if (!found && e.handle == handle && e.free && (m_Optimized || !e.clone)) found = &e;
        }
        if (found) {
            found->useCount++;
            found->free = false;
            // The entry takes the number of this call, because associate looks for the number the
            // caller was just given and not for the one of the earlier use.
            found->fileId = n;
            const char *kind = found->clone ? "clone" : "base";
            debugline("%s:%d Free %s file found for multi-stream restore, "
                      "re-using existing %s '%s', id %d, use count %u",
                      KP_FUNC, (int)n, kind, kind, found->fileName.c_str(), (int)n, found->useCount);
            result = found->fileName;
        } else {
            bool cloned = false;
            result = PossiblyCloneFile(handle, base, size, firstUse, cloned);
            // Recorded even when no clone was made. The entry then stands for a stream on the base
            // file, and its clone flag stays false, which keeps finalize from deleting that file.
            m_Entries.insert(std::make_pair(base, entry{handle, result, base, n, 0, cloned, false, 1}));
            // A high-water mark of the list, which includes released entries, since a release does
            // not remove them.
            if (m_Entries.size() > m_MaxActive) m_MaxActive = (uint32_t)m_Entries.size();
            printat(6, 1,
                    "zqr_parallelrestoreutils::getRestoreFile:%d Free slot not found for multi-stream "
                    "restore, created "
                    "new %s '%s', id %d, use count %u",
                    (int)n, cloned ? "clone" : "base", result.c_str(), (int)n, 1u);
        }
    } catch (...) { // the search is best effort: any failure is only logged
        // Control goes on below the handler, so the caller still gets a path and the restore can
        // proceed.
        debugline("%s:%d unexpected exception, zqr handle %d, base "
                  "file %s, base "
                  "file size %s",
                  KP_FUNC, (int)n, (int)handle, base.c_str(), zqr_decimal(size).c_str());
    }
    if (fileId) *fileId = n;
    debugline("%s:%d Multi-stream restore (current: %s, max active %s, max "
              "cloned %s, total cloned %s)",
              KP_FUNC, (int)n, zqr_decimal(m_Current).c_str(), zqr_decimal(m_MaxActive).c_str(),
              zqr_decimal(m_MaxCloned).c_str(), zqr_decimal(m_TotalCloned).c_str());
    debugline("%s:%d exit", KP_FUNC, (int)n);
    return result;
}

// Runs with m_Lock held by getRestoreFile. A clone only serves throughput, so each appliance error
// handled here ends in the base path with cloned false, and the restore goes on reading the
// original.
ustring zqr_parallelrestoreutils::PossiblyCloneFile(int32_t handle, const ustring &base, uint64_t size,
                                                    bool firstUse, bool &cloned)
{
    const int n = (int)g_restore_counter;
    cloned = false;
    debugline("%s:%d, zqr handle %d, base file %s, base file size %s, "
              "first use %d",
              KP_FUNC, n, (int)handle, base.c_str(), zqr_decimal(size).c_str(), (int)firstUse);
    // One stream can read the base file directly, so the first use needs no copy unless m_Multi
    // asks for a clone even then.
    if (firstUse && !m_Multi) {
        debugline("%s:%d Skipped cloning via synthesis file '%s' of "
                  "length "
                  "%s bytes for multi-stream restore, first use %d, multi %d",
                  KP_FUNC, n, base.c_str(), zqr_decimal(size).c_str(), (int)firstUse, (int)m_Multi);
        return base;
    }
    // A folder has no bytes to copy: a stream that opens one reads it as it is,
    // and no staging folder is made for it.
    bool folder = base.length() > 0 && base.c_str()[base.length() - 1] == '/';
    // The appliance is asked for two things: whether the path is a folder, and the size when the
    // caller gave none. A trailing slash already settles the first and saves the call.
    if (!folder) {
        zqp_stat_t st;
        memset(&st, 0, sizeof st);
        uint32_t rc = 0;
        zqrpath basePath{ustring(), base};
        bool known = true;
        try {
            zqrapi::get_file_stats(handle, basePath, &st, nullptr);
        } catch (const ZQRMgrException &e) { // an unknown size is told below
            // Not fatal by itself: with a size from the caller the clone is still tried. The code
            // is kept for the message below.
            known = false;
            rc = e.code();
        }
        // With neither a size from the caller nor one from the appliance, nothing tells how many
        // bytes to copy.
        if (!known && size == 0) {
            printat(
                2, 1,
                "The file size was not specified. Failed to obtain the file size of file '%s'. Cannot clone "
                "file "
                "for multi-stream restore (ZQR handle: %d, ZQR result code: %d, desc: %s). Parallel restore "
                "throughput may be impacted.",
                base.c_str(), (int)handle, (int)rc, ZQR_GetErrorString(rc));
            return base;
        }
        // The top four of the sixteen mode bits hold the POSIX file type, and 0x4000 is a
        // directory: 0x41ED masks to 0x4000, while a regular file's 0x81A4 masks to 0x8000.
        if (known && (st.mode & 0xF000u) == 0x4000u) folder = true;
        // A size given by the caller takes precedence; the appliance's figure only fills in for 0.
        if (known && size == 0) size = st.size;
    }
    if (folder) {
        debugline("%s:%d '%s' is a folder: it is read as it is, never cloned, for multi-stream restore",
                  KP_FUNC, n, base.c_str());
        return base;
    }
    const ustring flat = flat_name(base);
    // Two separate statements fix the order of the draws, which would be unspecified inside one
    // argument list.
    const int r1 = rand();
    const int r2 = rand();
    // The time is part of the text, so that runs with the same sequence from rand still get
    // different directories.
    ustring unique = ustring::sprintf("unique id: time: %f rand: %d", now_seconds() + (double)r2, r1);
    // The first digest has a constant input, so all clones share that parent. The second, in upper
    // case, comes from the unique text and gives each clone a directory of its own.
    ustring dir = ustring::sprintf(
        "STAGING/%s/BACKUP-%s-restore", lowhash_digest("", 0).hexdigest().c_str(),
        lowhash_digest(unique.c_str(), (uint32_t)unique.length()).hexdigest().toupper().c_str());
    zqrpath dirPath{ustring(), dir};
    try {
        // The directory is made before the copy that writes into it; if that fails, the copy is
        // not attempted.
        zqrapi::make_dir(handle, dirPath);
    } catch (const ZQRMgrException &e) {
        printat(2, 1,
                "Failed to create directory '%s' for clone files for multi-stream restore (ZQR handle %d, "
                "ZQR result "
                "code: %d, desc: %s). Parallel restore throughput may be impacted.",
                dir.c_str(), (int)handle, (int)e.code(), ZQR_GetErrorString(e.code()));
        return base;
    }
    debugline("%s:%d Created directory '%s' for clone files for "
              "multi-stream "
              "restore.",
              KP_FUNC, n, dir.c_str());
    ustring clonePath = ustring::sprintf("%s/%s.%u", dir.c_str(), flat.c_str(), (unsigned)g_restore_counter);
    zqrpath from{ustring(), base}, to{ustring(), clonePath};
    try {
        // One slice covers the file: offset 0, size bytes. The length is taken as it stands, so a
        // caller's size smaller than the file gives a shorter clone.
        zqrapi::copy_slice(handle, from, 0, size, to, 1);
    } catch (const ZQRMgrException &e) {
        printat(
            2, 1,
            "Failed synthesis from file '%s' to clone '%s' of length %s bytes for multi-stream restore (ZQR "
            "handle: %d, ZQR result code: %d, desc: %s). Parallel restore throughput may be impacted.",
            base.c_str(), clonePath.c_str(), zqr_decimal(size).c_str(), (int)handle, (int)e.code(),
            ZQR_GetErrorString(e.code()));
        return base;
    }
    // Counted only after the copy has succeeded, so failed attempts do not show in the summary.
    m_Current++;
    m_TotalCloned++;
    if (m_Current > m_MaxCloned) m_MaxCloned = m_Current;
    debugline("%s:%d Successfully cloned via synthesis file '%s' to file "
              "'%s' of length %s bytes for multi-stream restore.",
              KP_FUNC, n, base.c_str(), clonePath.c_str(), zqr_decimal(size).c_str());
    debugline("%s:%d exit", KP_FUNC, n);
    // Set last, so that each earlier return leaves it false and getRestoreFile records the entry
    // as a base file.
    cloned = true;
    return clonePath;
}

// Ties the stream handle to the entry getRestoreFile gave out. It belongs between that call and
// releaseRestoreFile, which knows an entry only by session and stream handle.
void zqr_parallelrestoreutils::associate(int32_t handle, const ustring &base, int32_t stream, uint32_t fileId)
{
    mtexscope l(m_Lock);
    if (!m_Initialized) {
        printat(1, 1,
                "Internal error: zqrmgr stream utilities associate() called before initialize(), zqr handle "
                "%d, base "
                "file %s, stream handle %d, file ID %d",
                (int)handle, base.c_str(), (int)stream, (int)fileId);
        return;
    }
    if (!m_Enabled) return;
    const int n = (int)g_restore_counter;
    debugline("%s:%d file ID %d, base file %s, stream handle %d, zqr handle %d", KP_FUNC, n, (int)fileId,
              base.c_str(), (int)stream, (int)handle);
    try {
        auto range = m_Entries.equal_range(base);
        if (range.first == range.second) {
            printat(1, 1,
                    "Multi-stream restore associate attempted and the clone list is empty for file ID %d, "
                    "base file "
                    "%s, stream handle %d, zqr handle %d",
                    (int)fileId, base.c_str(), (int)stream, (int)handle);
        } else {
            entry *found = nullptr;
            for (auto it = range.first; it != range.second && !found; ++it) {
                entry &e = it->second;
                // Several streams may hold the same file in the same session, and only the number
                // tells their entries apart. The exact path is compared again because the range
                // also holds names that differ in letter case.
                if (e.handle == handle && !e.free && e.fileId == fileId && e.baseFile == base) found = &e;
            }
            if (found) {
                found->stream = stream;
                debugline("%s:%d, file ID %d, found file %s, stream handle "
                          "%d, zqr "
                          "handle %d",
                          KP_FUNC, n, (int)fileId, found->fileName.c_str(), (int)stream, (int)handle);
            } else {
                debugline("%s:%d did not find a file ID %d, file %s, stream "
                          "handle "
                          "%d, zqr handle %d",
                          KP_FUNC, n, (int)fileId, base.c_str(), (int)stream, (int)handle);
            }
        }
    } catch (...) { // an association is best effort: any failure is only logged
        debugline("%s:%d unexpected exception for file ID %d, file %s, "
                  "stream handle "
                  "%d, zqr handle %d",
                  KP_FUNC, n, (int)fileId, base.c_str(), (int)stream, (int)handle);
    }
    debugline("%s:%d exit", KP_FUNC, n);
}

// Marks the entry as free but neither deletes the clone nor drops the entry: a later
// getRestoreFile may take it over, and finalize removes what remains. All entries are searched, as
// the caller gives no path.
void zqr_parallelrestoreutils::releaseRestoreFile(int32_t handle, int32_t stream)
{
    mtexscope l(m_Lock);
    if (!m_Initialized) {
        printat(1, 1,
                "Internal error: zqrmgr stream utilities releaseRestoreFile() called before initialize(), "
                "zqr handle "
                "%d, stream handle %d",
                (int)handle, (int)stream);
        return;
    }
    if (!m_Enabled) return;
    const int n = (int)g_restore_counter;
    debugline("%s:%d zqr handle %d, stream handle %d", KP_FUNC, n, (int)handle, (int)stream);
    bool found = false;
    for (auto &kv : m_Entries) {
        entry &e = kv.second;
        // Free entries are skipped because their stream is 0, which would otherwise match a stream
        // handle of 0.
        if (e.handle != handle || e.free || e.stream != stream) continue;
        // Cleared so that a later stream with the same handle number cannot be mistaken for this
        // one.
        e.stream = 0;
        e.free = true;
        found = true;
        debugline("%s:%d base file %s, file name %s, is available for "
                  "reuse, zqr handle %d, stream handle %d, use count %u",
                  KP_FUNC, n, e.baseFile.c_str(), e.fileName.c_str(), (int)handle, (int)stream, e.useCount);
        break;
    }
    // Only a notice: a stream that was never associated ends up here, for example.
    if (!found)
        printat(3, 2,
                "File release was called for clone file %d with zqr handle %d and file handle %d which could "
                "not be "
                "located for multi-stream restore.",
                n, (int)handle, (int)stream);
    debugline("%s:%d exit", KP_FUNC, n);
}

// Deletes the clones of one session and drops all its entries, leaving those of other handles
// alone. The free flag is not looked at, so it belongs after the session's streams have ended, yet
// while the handle can still be used for the deletes.
void zqr_parallelrestoreutils::finalize(int32_t handle)
{
    mtexscope l(m_Lock);
    if (!m_Initialized) {
        printat(
            1, 1,
            "Internal error: zqrmgr stream utilities finalize() called before initialize(), zqr handle %d",
            (int)handle);
        return;
    }
    if (!m_Enabled) return;
    const int n = (int)g_restore_counter;
    debugline("%s::%d entry list size %d, zqr handle %d", __func__, n, (int)m_Entries.size(), (int)handle);
    printat(3, 2,
            "Multi-stream restore summary (current %s, max active %s, max cloned %s, total cloned %s, zqr "
            "handle %d): ",
            zqr_decimal(m_Current).c_str(), zqr_decimal(m_MaxActive).c_str(),
            zqr_decimal(m_MaxCloned).c_str(), zqr_decimal(m_TotalCloned).c_str(), (int)handle);
    try {
        for (auto it = m_Entries.begin(); it != m_Entries.end();) {
            entry &e = it->second;
            if (e.handle != handle) {
                ++it;
                continue;
            }
            // This flag alone decides what is deleted. Entries without it name the backup's own
            // file, so it must never be true for a path that PossiblyCloneFile did not create.
            if (e.clone) {
                zqrpath p{ustring(), e.fileName};
                // A try of its own for each file, so that one failed delete does not keep the
                // remaining clones from being removed. The entry is dropped either way.
                try {
                    zqrapi::unlink_file(handle, p);
                } catch (const ZQRMgrException &f) {
                    printat(3, 2,
                            "Failed to delete clone file '%s' for multi-stream restore (ZQR handle: %d ZQR "
                            "result "
                            "code: %d, desc: %s). Ignored. Garbage collection should remove it.",
                            e.fileName.c_str(), (int)handle, (int)f.code(), ZQR_GetErrorString(f.code()));
                }
            } else {
                printat(6, 1,
                        "A delete will not be performed for base file '%s' for multi-stream restore, zqr "
                        "handle %d",
                        e.baseFile.c_str(), (int)handle);
            }
            printat(3, 2, "%4u - %s", e.useCount, e.fileName.c_str());
            // Continues from the iterator erase returns, since the erased one is no longer valid.
            // The reference e dies here too, so the summary line has to be printed before.
            it = m_Entries.erase(it);
        }
    } catch (...) { // a clean-up at the end: any failure is only logged
        debugline("%s:%d unexpected exception, zqr handle %d, list size %d", KP_FUNC, n, (int)handle,
                  (int)m_Entries.size());
    }
    debugline("%s::%d exit list size %d", __func__, n, (int)m_Entries.size());
}
