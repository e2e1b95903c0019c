// Reading a backup of fbbdemo back from the local-folder appliance, with
// every check on: the catalogue row, the committed metadata file, each
// container's recorded length and stream terminator, the recorded checksum
// of every stored object, a walk that meets every recorded object and the
// recorded content hash of every file's data.
#include "demo/fbbdemo_read.h"

#include "bxr/lib/storage/libzqp.h"
#include "liblocal/kp_errinfo.h"
#include "quillet/base/sqlitedb.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/container/udirelem.h"
#include "quillet/direlem/location.h"
#include "quillet/direlem/reparse.h"
#include "quillet/io/filedisk.h"
#include "quillet/base/lowhash.h"
#include "quillet/io/readahead.h"

#include <algorithm>
#include <condition_variable>
#include <dlfcn.h>
#include <deque>
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace fbbdemo
{

const char *const unit = "demo";
const char *const clientfolder = "fbbdemo/1/2.0";

place::place(const std::string &appliance)
    : appliance(appliance), catalogue((fs::path(appliance) / ".agent/settings/fwdb.rec").string()),
      unit(fbbdemo::unit), client(clientfolder)
{
}

std::string place::describe() const
{
    const place own(appliance);
    std::string named;
    auto add = [&](const std::string &what) { named += (named.empty() ? " (" : ", ") + what; };
    if (catalogue != own.catalogue) add("catalogue '" + catalogue + "'");
    if (unit != own.unit) add("storage unit '" + unit + "'");
    if (client != own.client) add("client folder '" + client + "'");
    return "the appliance '" + appliance + "'" + named + (named.empty() ? "" : ")");
}

bool placeoptions::take(const std::vector<std::string> &args, size_t &i)
{
    std::string *slot = args[i] == "--catalogue" ? &catalogue
                        : args[i] == "--unit"    ? &unit
                        : args[i] == "--client"  ? &client
                                                 : nullptr;
    if (slot == nullptr) return false;
    if (i + 1 >= args.size() || args[i + 1].empty()) throw std::invalid_argument(args[i] + " needs a value");
    if (!slot->empty()) throw std::invalid_argument(args[i] + " is given twice");
    *slot = args[++i];
    return true;
}

namespace
{

// The text of a library error, which is freed here.
std::string errortext(errinfo *e)
{
    std::string text = e && e->text ? e->text : "an error of the appliance library";
    err_free(e);
    return text;
}

// One connection of this process to each appliance folder, for what it reads there.
struct connections {
    std::mutex lock;
    std::map<std::string, int> open; // appliance folder -> connection
    bool started = false;
    ~connections()
    {
        for (auto &c : open)
            err_free(bq_zqcl_disconnect(c.second));
        if (started) err_free(bq_zqcl_fini());
    }
};
connections &theconnections()
{
    static connections c;
    return c;
}

// How the appliance library reads a stored file by its path in the folder,
// as its own reads do, without a login: the stand-in's call for tools that
// look at the folder. Null, with why, where the library has none.
using readcall = int (*)(const char *path, void *buffer, uint64_t count, uint64_t offset, uint64_t *got);
readcall storedreader(std::string *why)
{
    connections &all = theconnections();
    std::lock_guard<std::mutex> hold(all.lock);
    if (!all.started) {
        if (errinfo *e = bq_zqcl_init()) {
            *why = "cannot be read: the appliance library does not start (" + errortext(e) + ")";
            return nullptr;
        }
        all.started = true;
    }
    readcall call = (readcall)dlsym(RTLD_DEFAULT, "zqpstub_read");
    if (call == nullptr) *why = "cannot be read: the appliance library reads no stored file by its path";
    return call;
}

// A file the appliance stores, read through its library: the stand-in may
// keep a copied range once for several files, so the file's own bytes on
// disk need not be its content.
class storedfile : public filebase
{
  public:
    storedfile(readcall call, uint64_t size, const std::string &name) : call(call), length(size), name(name) {}
    ustring desc() const override { return ustring::sprintf("stored file %s", name.c_str()); }
    uint32_t size() const override { return (uint32_t)check_fileoffset((fileoffset)length); }
    uint64_t size64() const override { return length; }
    bool isinmemory() const override { return false; }
    unsigned char *data() override { return nullptr; }
    const unsigned char *cdata() const override { return nullptr; }
    unsigned char *dataptr(uint32_t) override { return emptybuffer(); }
    void getdata(void *dst) const override { getslice64(0, size(), dst); }
    void setdata(const void *) override { readonly(); }
    void getslice(uint32_t off, uint32_t n, void *dst) const override { getslice64(off, n, dst); }
    void setslice(uint32_t, uint32_t, const void *) override { readonly(); }
    void setslice64(fileoffset, uint32_t, const void *) override { readonly(); }
    // Bytes past the end (or of a failed read, which sets the error flag) read as zero.
    void getslice64(fileoffset off, uint32_t n, void *dst) const override
    {
        int32_t got = const_cast<storedfile *>(this)->readfile(n, off, dst);
        if (got < 0) got = 0;
        if ((uint32_t)got < n) memset((char *)dst + got, 0, n - (uint32_t)got);
    }
    int32_t readfile(uint32_t n, fileoffset offset, void *dst) override
    {
        if (offset < 0) return -1;
        uint32_t done = 0;
        while (done < n) {
            uint64_t got = 0;
            if (call(name.c_str(), (char *)dst + done, n - done, (uint64_t)offset + done, &got) != 0) {
                // A failed read must not pass for the end of the data.
                failed = true;
                return -1;
            }
            if (got == 0) break;
            done += (uint32_t)got;
        }
        return (int32_t)done;
    }
    int32_t readfilenext(uint32_t n, void *dst) override
    {
        int32_t got = readfile(n, position, dst);
        if (got > 0) position += got;
        return got;
    }
    bool isseekable() const override { return true; }
    fileoffset seek(fileoffset to) override { return position = to; }
    bool iserror(uint32_t) const override { return failed; }

  private:
    [[noreturn]] void readonly() const { throw std::runtime_error(name + " is read, never written, here"); }
    readcall call;
    uint64_t length;
    std::string name;
    fileoffset position = 0;
    bool failed = false;
};

} // namespace

int storeconnection(const std::string &appliance, std::string *why)
{
    connections &all = theconnections();
    std::lock_guard<std::mutex> hold(all.lock);
    auto it = all.open.find(appliance);
    if (it != all.open.end()) return it->second;
    if (!all.started) {
        if (errinfo *e = bq_zqcl_init()) {
            *why = "cannot start the appliance library: " + errortext(e);
            return -1;
        }
        all.started = true;
    }
    // The demo's own login to its appliance (as its backups make it); the password is a setting.
    const char *password = getenv("FBBDEMO_PASSWORD");
    int cd = -1;
    if (errinfo *e = bq_zqcl_connect_config(&cd, appliance.c_str(), "backup",
                                            password && *password ? password : "fbbdemo", unit)) {
        *why = "cannot connect to the appliance '" + appliance + "': " + errortext(e);
        return -1;
    }
    all.open[appliance] = cd;
    return cd;
}

std::string storedpath(const std::string &appliance, const fs::path &file)
{
    return "/" + fs::path(file).lexically_relative(appliance).string();
}

fileref openstored(const std::string &appliance, const fs::path &file, std::string *why)
{
    // The stand-in keeps a stored file's size as written, also where its bytes lie elsewhere.
    struct stat st;
    if (lstat(file.c_str(), &st) != 0) {
        *why = "is missing";
        return fileref();
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "is not a file";
        return fileref();
    }
    // A folder the stand-in never served holds plain files, unless one refers to bytes kept elsewhere.
    std::error_code fe;
    if (!fs::is_directory(fs::path(appliance) / ".zqpstub", fe)) {
        if (getxattr(file.c_str(), "user.zqpstub.map", nullptr, 0) >= 0) {
            *why = "refers to bytes of an appliance folder it no longer lies in";
            return fileref();
        }
        fileref disk(new filedisk(ustring(file.c_str()), true, false));
        return disk;
    }
    readcall call = storedreader(why);
    if (call == nullptr) return fileref();
    fs::path whole = fs::absolute(file, fe);
    return fileref(new storedfile(call, (uint64_t)st.st_size, fe ? file.string() : whole.string()));
}

namespace
{
// Reads of container data go in pieces of this size.
const uint32_t piecesize = 1 << 20;
// The word an appliance writes for a checksum it could not make.
const uint32_t badchecksum = 0xbad0bad;

[[noreturn]] void fail(const std::string &id, const std::string &what)
{
    throw std::runtime_error("backup " + id + ": " + what);
}

// Save set ids all have the same number of digits today; a shorter one is older.
bool older(const std::string &a, const std::string &b)
{
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

bool isid(const std::string &s)
{
    return !s.empty() && s.size() <= 20 && s.find_first_not_of("0123456789") == std::string::npos;
}

// One stored object as the metadata file records it.
struct record {
    std::string name;      // file name
    int64_t offset = 0;    // container offset of the object
    int64_t coverage = 0;  // bytes of the whole object
    uint32_t checksum = 0; // the appliance checksum of those bytes (0 or badchecksum: none)
};

// One container as the metadata file records it.
struct containerrow {
    uint32_t id = 0;  // container number
    std::string name; // file name
    int64_t size = 0;      // committed length
    fs::path file;         // where it lies on the appliance
    std::string appliance; // the appliance folder it lies in
    int64_t generation = 0; // the backup generation that wrote it (0 where the file index has none)
};

// What the committed metadata file of a backup says; why is set when it
// cannot be read or was not committed.
struct metadata {
    std::string why;
    std::vector<containerrow> containers;                  // in container order
    std::map<uint32_t, std::map<int64_t, record>> records; // container -> offset -> record
    bool chunked = false; // containers of several generations: the file index alone says what is current
};

int64_t col64(sqlite3_stmt *s, int i)
{
    return sqlite3_column_int64(s, i);
}

std::string coltext(sqlite3_stmt *s, int i)
{
    const unsigned char *t = sqlite3_column_text(s, i);
    return t ? std::string((const char *)t) : std::string();
}

// A folder of the asset on the appliance ("data_ss", "meta_rec").
fs::path assetpath(const place &at, const char *kind)
{
    return fs::path(at.appliance) / at.unit / at.client / kind;
}

// The metadata file of id: "<id>.rec" in a folder below meta_rec; empty when none.
fs::path metadatafile(const place &at, const std::string &id)
{
    fs::path root = assetpath(at, "meta_rec");
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return fs::path();
    for (const fs::directory_entry &d : fs::directory_iterator(root, ec)) {
        fs::path p = d.path() / (id + ".rec");
        if (fs::is_regular_file(fs::symlink_status(p, ec))) return p;
    }
    return fs::path();
}

// The ids of the metadata files present.
std::set<std::string> metadataids(const place &at)
{
    std::set<std::string> ids;
    fs::path root = assetpath(at, "meta_rec");
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return ids;
    for (const fs::directory_entry &d : fs::recursive_directory_iterator(root, ec)) {
        std::string name = d.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".rec") == 0 &&
            isid(name.substr(0, name.size() - 4)))
            ids.insert(name.substr(0, name.size() - 4));
    }
    return ids;
}

} // namespace

bool readstored(const std::string &appliance, const fs::path &file, std::string &bytes, std::string &why)
{
    fileref in = openstored(appliance, file, &why);
    if (!in) return false;
    uint64_t size = in->size64();
    bytes.assign(size, '\0');
    for (uint64_t at = 0; at < size;) {
        uint32_t n = (uint32_t)std::min<uint64_t>(1u << 20, size - at);
        if (in->readfile(n, (fileoffset)at, &bytes[at]) != (int32_t)n) {
            why = "cannot be read whole through the appliance library";
            return false;
        }
        at += n;
    }
    return true;
}

namespace
{
// Copies the stored file into the open descriptor fd a megabyte at a time;
// local, when given, says whether a failure was the local file's own.
bool copyinto(const std::string &appliance, const fs::path &file, int fd, std::string &why,
              bool *local = nullptr)
{
    fileref in = openstored(appliance, file, &why);
    if (!in) return false;
    uint64_t size = in->size64();
    std::vector<char> buf(std::min<uint64_t>(1u << 20, size));
    for (uint64_t at = 0; at < size;) {
        uint32_t n = (uint32_t)std::min<uint64_t>(buf.size(), size - at);
        if (in->readfile(n, (fileoffset)at, buf.data()) != (int32_t)n) {
            why = "cannot be read whole through the appliance library";
            return false;
        }
        for (uint32_t done = 0; done < n;) {
            ssize_t w = ::pwrite(fd, buf.data() + done, n - done, (off_t)(at + done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                why = std::string("cannot be copied: ") + strerror(w < 0 ? errno : ENOSPC);
                if (local != nullptr) *local = true;
                return false;
            }
            done += (uint32_t)w;
        }
        at += n;
    }
    return true;
}
} // namespace

bool copystored(const std::string &appliance, const fs::path &file, const std::string &to, std::string &why)
{
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = std::string("cannot be copied: ") + strerror(errno);
        return false;
    }
    bool ok = copyinto(appliance, file, fd, why);
    if (close(fd) != 0 && ok) {
        why = std::string("cannot be copied: ") + strerror(errno);
        ok = false;
    }
    return ok;
}

namespace
{
// A private temporary file (mode 0600) in TMPDIR, else /tmp, removed with
// the object; fd is -1 when neither can be written in.
struct localcopy {
    localcopy()
    {
        const char *tmp = getenv("TMPDIR");
        for (const std::string &base : {std::string(tmp != nullptr && *tmp ? tmp : "/tmp"), std::string("/tmp")}) {
            std::string pattern = base + "/fbbdemo-index.XXXXXX";
            std::vector<char> path(pattern.begin(), pattern.end());
            path.push_back(0);
            fd = mkostemp(path.data(), O_CLOEXEC);
            if (fd >= 0) {
                name = path.data();
                return;
            }
        }
    }
    ~localcopy()
    {
        if (fd < 0) return;
        ::unlink(name.c_str());
        ::close(fd);
    }
    localcopy(const localcopy &) = delete;
    localcopy &operator=(const localcopy &) = delete;
    int fd = -1;
    std::string name;
};

// path as a URI's path: '%', '?' and '#' escaped.
std::string uriescaped(const std::string &path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += (char)c;
        }
    }
    return out;
}

metadata readmetadata(const place &at, const std::string &id)
{
    metadata m;
    fs::path file = metadatafile(at, id);
    if (file.empty()) {
        m.why = "its metadata file is missing";
        return m;
    }
    // The index is read from a private copy, SQLite paging it in as needed;
    // where no temporary folder can be written, or the copy cannot be written
    // whole (a full temporary folder says nothing of the backup), from its
    // bytes in memory.
    localcopy copy;
    std::string bytes, why;
    bool copied = copy.fd >= 0;
    bool local = false;
    if (copied && !copyinto(at.appliance, file, copy.fd, why, &local)) {
        if (!local) {
            m.why = "its metadata file '" + file.string() + "' " + why;
            return m;
        }
        copied = false;
        why.clear();
    }
    if (!copied && !readstored(at.appliance, file, bytes, why)) {
        m.why = "its metadata file '" + file.string() + "' " + why;
        return m;
    }
    try {
        // Read-only: a damaged or cut file must not be repaired or changed here.
        std::unique_ptr<sqlitedb> opened;
        if (copied) {
            // immutable: the copy is ours alone, so SQLite takes no locks on it.
            opened.reset(new sqlitedb(("file:" + uriescaped(copy.name) + "?immutable=1").c_str(),
                                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI));
        } else {
            opened.reset(new sqlitedb(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
            int rc = sqlite3_deserialize(opened->handle(), "main", (unsigned char *)bytes.data(),
                                         (sqlite3_int64)bytes.size(), (sqlite3_int64)bytes.size(),
                                         SQLITE_DESERIALIZE_READONLY);
            if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errstr(rc));
        }
        sqlitedb &db = *opened;
        auto backup =
            sqlite_statement(db.handle(), "SELECT count(*) FROM tbl_backups WHERE transactionID = ?1");
        sqlite3_bind_int64(backup.get(), 1, (sqlite3_int64)strtoull(id.c_str(), nullptr, 10));
        if (sqlite_step(backup) != SQLITE_ROW || col64(backup.get(), 0) != 1) {
            m.why = "its metadata file '" + file.string() + "' was not committed";
            return m;
        }
        auto c = sqlite_statement(db.handle(), "SELECT id, name, size, path FROM tbl_containers ORDER BY id");
        while (sqlite_step(c) == SQLITE_ROW) {
            containerrow r;
            r.id = (uint32_t)col64(c.get(), 0);
            r.name = coltext(c.get(), 1);
            r.size = col64(c.get(), 2);
            std::string folder = coltext(c.get(), 3);
            // Names come from outside bytes: a container lies in the asset's data folder, nowhere else.
            if (r.name.empty() || r.name.find('/') != std::string::npos || r.name == "." || r.name == ".." ||
                folder.find("..") != std::string::npos || folder.rfind("/" + at.client + "/", 0) != 0) {
                m.why = "its metadata file names a container outside the backup ('" + folder + "/" + r.name +
                        "')";
                return m;
            }
            r.file = fs::path(at.appliance) / at.unit / folder.substr(1) / r.name;
            r.appliance = at.appliance;
            m.containers.push_back(r);
        }
        if (m.containers.empty()) {
            m.why = "its metadata file lists no container";
            return m;
        }
        // An incremental whose containers roll over copies the earlier
        // containers forward and adds its own of the next generation; a file
        // index of a form without generations has one container per backup.
        try {
            std::map<uint32_t, int64_t> generations;
            auto g = sqlite_statement(db.handle(), "SELECT id, generation FROM tbl_containers");
            while (sqlite_step(g) == SQLITE_ROW)
                generations[(uint32_t)col64(g.get(), 0)] = col64(g.get(), 1);
            std::set<int64_t> distinct;
            for (containerrow &r : m.containers) {
                r.generation = generations[r.id];
                distinct.insert(r.generation);
            }
            m.chunked = distinct.size() > 1;
        } catch (const std::exception &) {
        }
        auto q =
            sqlite_statement(db.handle(), "SELECT r.file_name, o.offset, s.coverage_size, s.checksum, "
                                          "s.container_id FROM tbl_file_idx_records r JOIN "
                                          "tbl_file_idx_offsets o USING(rec_index) JOIN tbl_file_idx_stats s "
                                          "USING(rec_index)");
        while (sqlite_step(q) == SQLITE_ROW) {
            record r;
            r.name = coltext(q.get(), 0);
            r.offset = col64(q.get(), 1);
            r.coverage = col64(q.get(), 2);
            r.checksum = (uint32_t)col64(q.get(), 3);
            const uint32_t container = (uint32_t)col64(q.get(), 4);
            auto &byoffset = m.records[container];
            auto there = byoffset.find(r.offset);
            // Two records of one object agree on it; a row changed to lead to
            // another entry's object would otherwise hide behind that entry's.
            if (there != byoffset.end() &&
                (there->second.coverage != r.coverage || there->second.checksum != r.checksum)) {
                if (m.why.empty())
                    m.why = "its metadata file '" + file.string() + "' is damaged: the records of '" +
                            there->second.name + "' and '" + r.name + "' both lead to offset " +
                            std::to_string((long long)r.offset) + " of container " +
                            std::to_string(container);
                continue;
            }
            byoffset[r.offset] = r;
        }
    } catch (const std::exception &e) {
        m.why = "its metadata file '" + file.string() + "' cannot be read (" + e.what() + ")";
    }
    return m;
}

// One row of the catalogue, as a listing of backups shows it.
struct cataloguerow {
    bool deleted = false;
    std::string level;  // "full" or "incr"
    int64_t start = 0;  // seconds since 1970
    uint64_t bytes = 0; // the backup's size
    std::string folder; // the folder backed up
};

// The catalogue's rows by save set id.
std::map<std::string, cataloguerow> catalogue(const place &at, std::string &why)
{
    std::map<std::string, cataloguerow> rows;
    fs::path file = at.catalogue;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return rows;
    try {
        sqlitedb db(file.c_str(), SQLITE_OPEN_READONLY);
        auto s = sqlite_statement(db.handle(), "SELECT transactionID, isbackupdeleted FROM tbl_backups");
        while (sqlite_step(s) == SQLITE_ROW)
            rows[std::to_string((unsigned long long)col64(s.get(), 0))].deleted = col64(s.get(), 1) != 0;
        // What a listing shows besides; a catalogue of a form without these
        // columns is still read for what it decides.
        try {
            auto d = sqlite_statement(
                db.handle(),
                "SELECT transactionID, backupLevel, startTime, sizeInBytes, savesetName FROM tbl_backups");
            while (sqlite_step(d) == SQLITE_ROW) {
                cataloguerow &r = rows[std::to_string((unsigned long long)col64(d.get(), 0))];
                r.level = coltext(d.get(), 1);
                r.start = col64(d.get(), 2);
                r.bytes = (uint64_t)col64(d.get(), 3);
                r.folder = coltext(d.get(), 4);
            }
        } catch (const std::exception &) {
        }
    } catch (const std::exception &e) {
        why = "the catalogue '" + file.string() + "' cannot be read (" + e.what() + ")";
    }
    return rows;
}

// Why a container does not end as a committed one does; empty when it does.
std::string containerend(const containerrow &c)
{
    std::string why;
    fileref in = openstored(c.appliance, c.file, &why);
    if (!in) return "container '" + c.file.string() + "' " + why;
    if ((int64_t)in->size64() != c.size)
        return "container '" + c.file.string() + "' holds " + std::to_string((long long)in->size64()) +
               " bytes, not the " + std::to_string((long long)c.size) + " its backup committed";
    // Every container ends in the stream terminator, a zero word after the top directory's footer.
    unsigned char tail[4] = {1, 1, 1, 1};
    if (c.size < 4 || in->readfile(4, c.size - 4, tail) != 4 || (tail[0] | tail[1] | tail[2] | tail[3]) != 0)
        return "container '" + c.file.string() + "' does not end in the stream terminator";
    return std::string();
}

// The appliance's running checksum of kind 1: byte i of a run goes into byte
// lane i mod 4 of a 32-bit word. Over a whole file it is kept at absolute
// lanes, so that the checksum of any run [a, b) comes from the values at a
// and b: their difference turned back by a's lane.
uint32_t runchecksum(uint32_t at_a, uint32_t at_b, int64_t a)
{
    uint32_t v = at_a ^ at_b;
    unsigned bits = 8 * (unsigned)(a % 4);
    return bits ? (v >> bits) | (v << (32 - bits)) : v;
}

// The running value after n bytes at file offset pos: each byte into the lane
// of its offset. Byte lanes repeat every 4 bytes, so from an offset that is a
// multiple of 8 on, 8 bytes at a time go in as one little-endian word whose
// two halves fold onto the same 4 lanes.
uint32_t lanexor(uint32_t acc, const unsigned char *p, size_t n, int64_t pos)
{
    size_t i = 0;
    for (; i < n && (pos + (int64_t)i) % 8 != 0; i++)
        acc ^= (uint32_t)p[i] << (8 * ((pos + (int64_t)i) % 4));
    uint64_t wide = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        wide ^= le64toh(w);
    }
    acc ^= (uint32_t)wide ^ (uint32_t)(wide >> 32);
    for (; i < n; i++)
        acc ^= (uint32_t)p[i] << (8 * ((pos + (int64_t)i) % 4));
    return acc;
}

// Checks every recorded object of a container against its checksum in one
// pass over the file; throws naming the first object that differs, or, with
// failed, adds each one that differs there as {container, offset, coverage}
// -> message.
using regions = std::map<std::tuple<uint32_t, int64_t, int64_t>, std::string>;
void checkchecksums(const std::string &id, const containerrow &c, const std::map<int64_t, record> &records,
                    regions *failed = nullptr)
{
    std::set<int64_t> marks;
    for (auto &r : records) {
        if (r.second.checksum == 0 || r.second.checksum == badchecksum) continue;
        if (r.second.offset < 0 || r.second.coverage <= 0 || r.second.offset > c.size ||
            r.second.coverage > c.size - r.second.offset)
            fail(id, "container '" + c.file.string() + "': the object '" + r.second.name +
                         "' lies outside the container");
        marks.insert(r.second.offset);
        marks.insert(r.second.offset + r.second.coverage);
    }
    std::map<int64_t, uint32_t> at; // offset -> running value before it
    std::string why;
    fileref in = openstored(c.appliance, c.file, &why);
    if (!in) fail(id, "container '" + c.file.string() + "' " + why);
    std::vector<unsigned char> buf(piecesize);
    uint32_t acc = 0;
    int64_t pos = 0;
    // The bytes [held, held + heldsize) of the container are in buf: one read
    // serves the runs of many small objects.
    int64_t held = 0, heldsize = 0;
    const int64_t last = marks.empty() ? 0 : *marks.rbegin();
    auto mark = marks.begin();
    while (mark != marks.end()) {
        if (*mark == pos) {
            at[pos] = acc;
            ++mark;
            continue;
        }
        if (pos >= held + heldsize) {
            held = pos;
            heldsize = std::min<int64_t>((int64_t)buf.size(), last - pos);
            if (in->readfile((uint32_t)heldsize, pos, buf.data()) != (int32_t)heldsize) {
                // Short of the last object: read up to the next mark alone, which fails where it did.
                heldsize = std::min<int64_t>((int64_t)buf.size(), *mark - pos);
                if (in->readfile((uint32_t)heldsize, pos, buf.data()) != (int32_t)heldsize)
                    fail(id, "container '" + c.file.string() + "' cannot be read at offset " +
                                 std::to_string(pos));
            }
        }
        const int64_t n = std::min(*mark, held + heldsize) - pos;
        acc = lanexor(acc, buf.data() + (pos - held), (size_t)n, pos);
        pos += n;
    }
    for (auto &r : records) {
        const record &o = r.second;
        if (o.checksum == 0 || o.checksum == badchecksum) continue;
        uint32_t found = runchecksum(at[o.offset], at[o.offset + o.coverage], o.offset);
        if (found != o.checksum) {
            char text[64];
            snprintf(text, sizeof text, "0x%08X, not the recorded 0x%08X", found, o.checksum);
            // A folder's object holds all below it; the backed-up folder's
            // is recorded under its path on the source, which is no entry.
            const std::string what = o.name.find('/') != std::string::npos
                                         ? std::string("the backed-up folder")
                                         : "'" + o.name + "'";
            std::string why = "container '" + c.file.string() + "': the object of " + what + " (bytes " +
                              std::to_string((long long)o.offset) + " to " +
                              std::to_string((long long)(o.offset + o.coverage)) + ") is damaged (checksum " +
                              text + ")";
            if (failed == nullptr) fail(id, why);
            (*failed)[std::make_tuple(c.id, o.offset, o.coverage)] = "backup " + id + ": " + why;
        }
    }
}

// The state of one backup from what the appliance holds of it.
backupstate stateof(const place &at, const std::string &id, const std::map<std::string, cataloguerow> &rows,
                    const std::string &cataloguewhy, metadata *out)
{
    backupstate b;
    b.id = id;
    auto row = rows.find(id);
    b.catalogued = row != rows.end() && !row->second.deleted;
    if (row != rows.end()) {
        b.level = row->second.level;
        b.start = row->second.start;
        b.bytes = row->second.bytes;
        b.folder = row->second.folder;
    }
    metadata m = readmetadata(at, id);
    for (auto &c : m.containers)
        b.containers.push_back(c.file);
    if (!cataloguewhy.empty())
        b.why = cataloguewhy;
    else if (row == rows.end())
        b.why = "the catalogue has no row for it";
    else if (row->second.deleted)
        b.why = "the catalogue marks it deleted";
    else if (!m.why.empty())
        b.why = m.why;
    for (size_t i = 0; b.why.empty() && i < m.containers.size(); i++)
        b.why = containerend(m.containers[i]);
    b.complete = b.why.empty();
    if (out) *out = std::move(m);
    return b;
}

// A container file for its parser: the parser's small reads are served from
// a buffer, and the data it passes over are seeked past.
fileref opencontainer(const containerrow &c)
{
    std::string why;
    fileref disk = openstored(c.appliance, c.file, &why);
    if (!disk) throw std::runtime_error("container '" + c.file.string() + "' " + why);
    return fileref(new class readahead(disk));
}

// A file that grew while the backup read it goes on in continuation objects
// of its name that follow it: the whole size of each such file, by the
// ordinal of its first object among the container's objects. Objects only,
// no data are read; damage is left to the walk to report.
std::map<size_t, uint64_t> grownsizes(const containerrow &c)
{
    std::map<size_t, uint64_t> sizes;
    fileref in = opencontainer(c);
    ucontainer::basep reader(new qmsf_container(in, 0x2, 2, c.id, nullptr, false));
    size_t ordinal = 0, file = 0;
    uint64_t first = 0;
    bool infile = false;
    for (;;) {
        udirelemp e;
        fileoffset size = 0;
        if (reader->getobj(e, size) != 0 || e.isnull()) break;
        if (e->isAscend()) continue;
        ordinal++;
        if (e->isContinue() && infile) {
            auto it = sizes.emplace(file, first).first;
            it->second += size > 0 ? (uint64_t)size : 0;
            continue;
        }
        infile = !e->isdir();
        file = ordinal;
        first = size > 0 ? (uint64_t)size : 0;
    }
    return sizes;
}

// The grown files of containers already parsed for them, by the container
// file as found then: a file rewritten since is not the same key.
struct containerkey {
    std::string path;
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtime; // nanoseconds
    bool operator<(const containerkey &o) const
    {
        return std::tie(path, dev, ino, size, mtime) < std::tie(o.path, o.dev, o.ino, o.size, o.mtime);
    }
};
using grownfiles = std::map<containerkey, std::map<size_t, uint64_t>>;

// grownsizes of c, taken from known when its file is the one parsed then.
std::map<size_t, uint64_t> grownsizes(const containerrow &c, grownfiles *known)
{
    struct stat st;
    if (::stat(c.file.c_str(), &st) != 0) return grownsizes(c);
    containerkey k{c.file.string(), st.st_dev, st.st_ino, st.st_size,
                   (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec};
    auto it = known->find(k);
    if (it == known->end()) it = known->emplace(k, grownsizes(c)).first;
    return it->second;
}

// Hashes whole files on worker threads for the check of a backup, so that
// the one thread reading the containers does not wait for the digests. The
// bytes queued are bounded; a caller's file too large for the bound is
// hashed by the caller as it reads.
class hashpool
{
  public:
    // Called on a worker with the digest of a file's bytes.
    using result = std::function<void(const hashcode &)>;
    // The bytes one file may queue, and all files together.
    static const size_t filelimit = 8 << 20, limit = 64 << 20;

    hashpool()
    {
        unsigned n = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
        for (unsigned i = 0; i < n; i++)
            workers.emplace_back([this] { work(); });
    }
    ~hashpool()
    {
        {
            std::lock_guard<std::mutex> l(lock);
            handover();
            stopping = true;
        }
        wake.notify_all();
        for (std::thread &t : workers)
            t.join();
    }
    hashpool(const hashpool &) = delete;
    hashpool &operator=(const hashpool &) = delete;

    // Queues one file's bytes in order; waits while the queue is full.
    // Small files go to the workers in batches: a hand-off per file costs
    // more than hashing a tree of tiny files.
    void submit(std::vector<std::string> chunks, result done)
    {
        size_t bytes = 0;
        for (const std::string &c : chunks)
            bytes += c.size();
        std::unique_lock<std::mutex> l(lock);
        if (queued != 0 && queued + bytes > limit) {
            handover();
            room.wait(l, [&] { return queued == 0 || queued + bytes <= limit; });
        }
        queued += bytes;
        pending++;
        gathering.bytes += bytes;
        gathering.jobs.push_back(job{std::move(chunks), bytes, std::move(done)});
        if (gathering.jobs.size() >= batchfiles || gathering.bytes >= batchbytes) handover();
    }
    // Returns once every file queued has been hashed and its result called.
    void wait()
    {
        std::unique_lock<std::mutex> l(lock);
        handover();
        room.wait(l, [&] { return pending == 0; });
    }

  private:
    // The files and bytes of one batch.
    static const size_t batchfiles = 64, batchbytes = 1 << 20;
    struct job {
        std::vector<std::string> chunks;
        size_t bytes;
        result done;
    };
    struct batch {
        std::vector<job> jobs;
        size_t bytes = 0;
    };
    // Passes the files gathered so far to the workers; lock held.
    void handover()
    {
        if (gathering.jobs.empty()) return;
        jobs.push_back(std::move(gathering));
        gathering = batch();
        wake.notify_one();
    }
    void work()
    {
        for (;;) {
            batch b;
            {
                std::unique_lock<std::mutex> l(lock);
                wake.wait(l, [&] { return stopping || !jobs.empty(); });
                if (jobs.empty()) return;
                b = std::move(jobs.front());
                jobs.pop_front();
            }
            for (job &j : b.jobs) {
                lowhashguard h;
                for (const std::string &c : j.chunks)
                    lowhash_update(h.get(), c.data(), (uint32_t)c.size());
                unsigned char out[hashcode::length];
                lowhash_final(h.get(), out);
                j.done(hashcode(out));
            }
            {
                std::lock_guard<std::mutex> l(lock);
                queued -= b.bytes;
                pending -= b.jobs.size();
            }
            room.notify_all();
        }
    }
    std::mutex lock;
    std::condition_variable wake, room; // work queued or stopping; room in the queue or all done
    std::deque<batch> jobs;             // batches waiting for a worker, in order queued
    batch gathering;                    // files not yet handed to the workers
    size_t queued = 0;                  // bytes in jobs and in work
    size_t pending = 0;                 // files queued and not yet done
    bool stopping = false;
    std::vector<std::thread> workers;
};

// The message for a file whose data do not hash to what its element records.
std::string mismatch(const containerrow &c, const std::string &path)
{
    return "container '" + c.file.string() + "': data of '" + path + "' does not match its recorded hash";
}

// What the files hashed on a pool found, by their ordinal in the backup.
struct mismatches {
    std::mutex lock;
    std::map<size_t, std::pair<std::string, std::string>> bad; // ordinal -> path, message
    std::map<size_t, std::pair<uint32_t, int64_t>> where;      // ordinal -> container, object offset
};

// Waits for a pool's files before what their results go into is gone, also
// when a walk ends by a throw.
struct poolwait {
    hashpool *pool;
    ~poolwait()
    {
        if (pool) pool->wait();
    }
};

// The grown files of the containers parsed so far in this process: the
// check pass and the walk after it parse each container once for them.
grownfiles grownseen;

// The walk of one checked backup; visit may be empty (a check only). With
// found, a file whose data do not match its recorded hash is recorded there
// (hashed on pool's threads when pool is given) and the walk goes on;
// without, it throws.
void walk(const std::string &id, const metadata &m, const visitor *visit, findings *found = nullptr,
          hashpool *pool = nullptr)
{
    mismatches bad;
    poolwait waiting{found ? pool : nullptr};
    size_t files = 0;
    for (const containerrow &c : m.containers) {
        const std::string where = "container '" + c.file.string() + "'";
        auto recs = m.records.find(c.id);
        std::set<int64_t> unseen;
        if (recs != m.records.end())
            for (auto &r : recs->second)
                unseen.insert(r.first);
        fileref in = opencontainer(c);
        ucontainer::basep reader(new qmsf_container(in, 0x2, 2, c.id, nullptr, false));
        // Names of the open directories; the first is the backed-up folder.
        std::vector<std::string> open;
        bool top = false, closed = false;
        const std::map<size_t, uint64_t> grown = grownsizes(c, &grownseen);
        size_t ordinal = 0;
        std::string grownname; // the grown file last met, whose parts may follow
        for (;;) {
            udirelemp e;
            fileoffset size = 0;
            int rc = reader->getobj(e, size);
            if (rc == 0 && !e.isnull() && !e->isAscend()) ordinal++;
            if (rc == 0 && !e.isnull() && e->isContinue() && !e->isAscend()) {
                // Parts of a grown file its visitor did not read to the end.
                if (e->getname().tostdstring() == grownname) continue;
                fail(id, where + " is damaged: the continued part of '" + e->getname().tostdstring() +
                             "' follows no file");
            }
            if (rc == ucontainer::err_endofstream && !top)
                fail(id, where + " is damaged: its top directory cannot be read");
            if (rc == ucontainer::err_endofstream) break;
            if (rc != 0 || e.isnull())
                fail(id, where + " is damaged near offset " +
                             std::to_string((long long)reader->get_curroffset()) + " (" +
                             ucontainer_errortext(rc).tostdstring() + ")");
            if (closed) fail(id, where + " holds objects after its top directory ended");
            std::shared_ptr<location> l = e->getdataloc();
            if (l) unseen.erase(l->abs_offset);
            if (e->isAscend()) {
                // A file's closing entry carries nothing; a folder's closes its level.
                if (e->isdir() && !open.empty()) open.pop_back();
                if (e->isdir() && open.empty()) closed = true;
                continue;
            }
            if (!top && !e->isdir()) fail(id, where + " does not begin with its top directory");
            if (top && !DIRELEM::issafename(e->getname()))
                fail(id, where + ": unsafe name \"" + e->getname().tostdstring() + "\"");
            object o;
            o.element = e;
            o.isdir = e->isdir();
            o.islink = e->islink();
            o.size = (uint64_t)e->file_size();
            o.mode = e->get_mode();
            upath target;
            uint32_t type = 0;
            if (o.islink && ReparsePoints::GetReparsePointDataFromDirelem(*e, target, type, nullptr))
                o.target = target.unix_image().tostdstring();
            for (size_t k = 1; k < open.size(); k++)
                o.path += open[k] + "/";
            o.path += e->getname().tostdstring();
            if (!top) o.path = ".";
            // No file system holds a link without a target: the backup is damaged.
            if (o.islink && o.target.empty()) fail(id, where + ": the link '" + o.path + "' holds no target");
            top = true;
            if (o.isdir) open.push_back(e->getname().tostdstring());
            uint64_t got = 0;
            // A sparse file's data comes with its offsets: its holes are handed
            // out as zeros, up to its size.
            fileref extents;
            bool sparse = !o.isdir && e->getrestoredextents(extents);
            // A file that grew while it was read: its later bytes follow in
            // continued parts, handed out as more of the same file, whose size
            // is the whole.
            auto grew = o.isdir || o.islink ? grown.end() : grown.find(ordinal);
            if (grew != grown.end() && sparse)
                fail(id, where + ": the sparse file '" + o.path + "' goes on in continued parts");
            size_t parts = 0;
            const uint64_t nopart = ~0ULL;
            uint64_t partstart = nopart; // where a part just begun must start
            grownname = grew != grown.end() ? e->getname().tostdstring() : std::string();
            if (grew != grown.end()) {
                o.size = grew->second;
                e->set_nominalsize(o.size);
            }
            // The data as they lie in the backup, holes left out, in offset
            // order, against the hash the file's element records. A file's
            // hash is known once its data are stored: its closing record holds
            // it (a file of a backup made before hashes has none).
            hashcode recorded = e->gethash();
            const bool hashing = !o.isdir && !o.islink;
            auto closing = [&](const udirelemp &x) {
                if (!x.isnull() && x->isAscend() && !x->isdir() && x->getname() == e->getname() &&
                    !x->gethash().isnull())
                    recorded = x->gethash();
            };
            const size_t fileordinal = files++;
            const std::pair<uint32_t, int64_t> objectat(c.id, l ? l->abs_offset : -1);
            std::unique_ptr<lowhashguard> hasher; // hashing here, not on the pool
            std::vector<std::string> chunks;      // bytes waiting for the pool
            size_t chunked = 0;
            bool anydata = false, finished = false;
            if (hashing && (pool == nullptr || found == nullptr)) hasher.reset(new lowhashguard());
            auto hashpiece = [&](const fileref &p) {
                if (!hashing || p.size64() == 0) return;
                anydata = true;
                std::string b = bytesof(p);
                if (!hasher && chunked + b.size() > hashpool::filelimit) {
                    hasher.reset(new lowhashguard());
                    for (const std::string &k : chunks)
                        lowhash_update(hasher->get(), k.data(), (uint32_t)k.size());
                    chunks.clear();
                }
                if (hasher) {
                    lowhash_update(hasher->get(), b.data(), (uint32_t)b.size());
                } else {
                    chunked += b.size();
                    chunks.push_back(std::move(b));
                }
            };
            // At the end of the file's data, its closing record looked at
            // before anything else reads on. A second name of a hard-linked
            // file may be stored without data, as its first name's.
            auto hashend = [&]() {
                if (finished) return;
                finished = true;
                if (!hashing) return;
                udirelemp after;
                fileoffset aftersize = 0;
                if (reader->peekobj(after, aftersize) == 0) closing(after);
                if (recorded.isnull() || (!anydata && o.size > 0 && e->get_links() > 1)) return;
                // Called on a pool's thread: it holds no reference to this object.
                hashpool::result compare = [recorded, fileordinal, objectat, path = o.path,
                                            text = mismatch(c, o.path), &bad, found, &id](const hashcode &h) {
                    if (h == recorded) return;
                    if (found == nullptr) fail(id, text);
                    std::lock_guard<std::mutex> l(bad.lock);
                    bad.bad[fileordinal] = std::make_pair(path, text);
                    bad.where[fileordinal] = objectat;
                };
                if (hasher) {
                    unsigned char out[hashcode::length];
                    lowhash_final(hasher->get(), out);
                    compare(hashcode(out));
                } else {
                    pool->submit(std::move(chunks), compare);
                }
            };
            uint64_t at = 0, waitingat = 0; // offset reached; offset of the piece read ahead
            fileref waiting;                // a piece read past a hole
            bool ended = false;
            auto cannotread = [&](int r) {
                fail(id, where + ": the data of '" + o.path + "' cannot be read (" +
                             ucontainer_errortext(r).tostdstring() + ")");
            };
            nextpiece next = [&](fileref &piece) -> bool {
                piece = fileref();
                if (finished) return false;
                if (sparse) {
                    if (waiting.isnull() && !ended) {
                        fileoffset where = 0;
                        int r = reader->getdata(piecesize, waiting, where);
                        if (r == ucontainer::err_endoffile || (r == 0 && waiting.size64() == 0)) {
                            ended = true;
                            waiting = fileref();
                            if (got < (uint64_t)size)
                                fail(id, "container '" + c.file.string() + "': the data of '" + o.path +
                                             "' ends after " + std::to_string(got) + " of " +
                                             std::to_string((long long)size) + " bytes");
                        } else if (r != 0 || where < (fileoffset)at || (uint64_t)where > o.size) {
                            cannotread(r);
                        } else {
                            waitingat = (uint64_t)where;
                            got += waiting.size64();
                        }
                    }
                    uint64_t upto = waiting.isnull() ? o.size : waitingat;
                    if (upto > at) {
                        piece.create_filezero((uint32_t)std::min<uint64_t>(piecesize, upto - at));
                    } else if (!waiting.isnull()) {
                        piece = waiting;
                        waiting = fileref();
                        hashpiece(piece);
                    }
                    o.offset = at;
                    at += piece.size64();
                    if (piece.size64() == 0) hashend();
                    return piece.size64() > 0;
                }
                if (o.isdir) return false;
                while (reader->get_bytes_remaining() <= 0) {
                    if (grew == grown.end() || got >= o.size) {
                        hashend();
                        return false;
                    }
                    // The part read is done: the file's next part follows its end.
                    udirelemp part;
                    fileoffset partsize = 0;
                    int r = reader->getobj(part, partsize);
                    if (r == 0 && !part.isnull() && part->isAscend() && !part->isdir()) {
                        closing(part);
                        continue;
                    }
                    if (r != 0 || part.isnull() || !part->isContinue() || part->getname() != e->getname())
                        fail(id, "container '" + c.file.string() + "': the data of '" + o.path +
                                     "' ends after " + std::to_string(got) + " of " + std::to_string(o.size) +
                                     " bytes");
                    std::shared_ptr<location> pl = part->getdataloc();
                    if (pl) unseen.erase(pl->abs_offset);
                    ordinal++;
                    parts++;
                    partstart = got;
                }
                fileoffset where = 0;
                int r = reader->getdata(piecesize, piece, where);
                if (r != 0 && r != ucontainer::err_endoffile) cannotread(r);
                // A continued part's data carry their offsets in the file: its first
                // piece begins where the data so far ended.
                if (parts > 0 && partstart != nopart && (uint64_t)where != partstart)
                    fail(id, "container '" + c.file.string() + "': a continued part of '" + o.path +
                                 "' begins at " + std::to_string((long long)where) + ", not at " +
                                 std::to_string(partstart));
                partstart = nopart;
                o.offset = (uint64_t)where;
                got += piece.size64();
                // The size the container declares for the object's data (its extents' bytes when sparse).
                if (piece.size64() == 0 && !o.islink && size > 0 && got < (uint64_t)size)
                    fail(id, "container '" + c.file.string() + "'" + ": the data of '" + o.path +
                                 "' ends after " + std::to_string(got) + " of " +
                                 std::to_string((long long)size) + " bytes");
                hashpiece(piece);
                if (piece.size64() == 0) hashend();
                return piece.size64() > 0;
            };
            if (visit) {
                // The visitor's own copy: looking at the closing record after
                // the data may update the reader's element in place.
                o.element = udirelemp(new udirelem(*e));
                (*visit)(o, *o.element, next);
            }
            // What the visitor left unread still counts for the file's hash.
            if (!visit || hashing) {
                fileref piece;
                while (next(piece)) {
                }
            }
        }
        if (!top) fail(id, where + " holds no objects");
        if (!closed || !open.empty()) fail(id, where + " ends before its top directory's footer");
        if (!unseen.empty())
            fail(id, where + " lacks " + std::to_string(unseen.size()) +
                         " of the objects its metadata file records (the first at offset " +
                         std::to_string((long long)*unseen.begin()) + ")");
    }
    if (found == nullptr) return;
    if (pool) pool->wait();
    for (auto &b : bad.bad) {
        found->damaged.push_back(b.second.first);
        found->messages.push_back("backup " + id + ": " + b.second.second);
        found->objects.push_back(bad.where[b.first]);
    }
}

// The metadata of a complete backup with every container's checksums
// checked, before anything of it is handed out. With failed, the objects
// whose checksums differ are gathered there instead of thrown.
metadata checked(const place &at, const std::string &id, regions *failed = nullptr)
{
    std::string cwhy;
    auto rows = catalogue(at, cwhy);
    metadata m;
    backupstate b = stateof(at, id, rows, cwhy, &m);
    if (!b.complete) fail(id, "not complete: " + b.why);
    for (const containerrow &c : m.containers) {
        static const std::map<int64_t, record> none;
        auto r = m.records.find(c.id);
        checkchecksums(id, c, r == m.records.end() ? none : r->second, failed);
    }
    return m;
}

} // namespace

// A container is "<save set id>.ss" or "<save set id>_<n>.ss".
std::map<std::string, std::map<unsigned long, fs::path>> backups(const place &at)
{
    std::map<std::string, std::map<unsigned long, fs::path>> found;
    fs::path root = fs::path(at.appliance) / at.unit / at.client;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return found;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root, ec)) {
        std::string name = e.path().filename().string();
        if (!e.is_regular_file() || name.size() < 4 || name.compare(name.size() - 3, 3, ".ss") != 0) continue;
        std::string stem = name.substr(0, name.size() - 3);
        size_t under = stem.find('_');
        std::string id = stem.substr(0, under);
        if (!isid(id)) continue;
        unsigned long n = under == std::string::npos ? 1 : strtoul(stem.c_str() + under + 1, nullptr, 10);
        found[id][n] = e.path();
    }
    return found;
}

namespace
{
std::set<std::string> foundids(const place &at, const std::map<std::string, cataloguerow> &rows)
{
    std::set<std::string> ids = metadataids(at);
    for (auto &b : backups(at))
        ids.insert(b.first);
    for (auto &r : rows)
        ids.insert(r.first);
    return ids;
}
} // namespace

std::set<std::string> backupids(const place &at)
{
    std::string cwhy;
    return foundids(at, catalogue(at, cwhy));
}

std::vector<backupstate> survey(const place &at)
{
    std::string cwhy;
    auto rows = catalogue(at, cwhy);
    std::set<std::string> ids = foundids(at, rows);
    std::vector<std::string> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end(), older);
    std::vector<backupstate> out;
    for (const std::string &id : sorted)
        out.push_back(stateof(at, id, rows, cwhy, nullptr));
    return out;
}

std::set<std::string> catalogued_ids(const place &at)
{
    std::string why;
    std::set<std::string> ids;
    for (auto &r : catalogue(at, why))
        ids.insert(r.first);
    if (!why.empty()) throw std::runtime_error(why);
    return ids;
}

std::vector<std::string> complete_backups(const place &at)
{
    std::vector<std::string> out;
    std::vector<backupstate> all = survey(at);
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->complete) out.push_back(it->id);
    return out;
}

std::string newest_complete(const place &at, const std::function<bool(const std::string &)> &wanted)
{
    std::string cwhy;
    auto rows = catalogue(at, cwhy);
    std::set<std::string> ids = foundids(at, rows);
    std::vector<std::string> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end(), older);
    // Newest first: the older backups' metadata files are not read once one is found.
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
        if (wanted(*it) && stateof(at, *it, rows, cwhy, nullptr).complete) return *it;
    return "";
}

std::string pick_backup(const place &at, const std::string &id)
{
    if (id.empty()) {
        std::vector<std::string> ids = complete_backups(at);
        if (ids.empty()) throw std::runtime_error("no complete backup on " + at.describe());
        return ids.front();
    }
    if (!isid(id)) throw std::runtime_error("'" + id + "' is not a backup id");
    for (const backupstate &b : survey(at))
        if (b.id == id) {
            if (!b.complete) fail(id, "not complete: " + b.why);
            return id;
        }
    throw std::runtime_error("no backup " + id + " on " + at.describe());
}

// Whether every object whose checksum differs holds one of the objects (by
// container and offset) of files whose data do not match their hash: damage
// those files explain, nothing else.
bool explained(const regions &failed, const std::vector<std::pair<uint32_t, int64_t>> &objects)
{
    for (auto &f : failed) {
        bool held = false;
        for (auto &o : objects)
            if (o.first == std::get<0>(f.first) && o.second >= std::get<1>(f.first) &&
                o.second < std::get<1>(f.first) + std::get<2>(f.first))
                held = true;
        if (!held) return false;
    }
    return true;
}

void readbackup(const place &at, const std::string &id, const visitor &visit)
{
    metadata m = checked(at, id);
    // Its containers hold earlier versions of entries beside the current
    // ones, which only the file index tells apart: the walk here reads
    // containers that each hold the whole folder.
    if (m.chunked) throw notwalkable(chunkedrefusal(id));
    walk(id, m, &visit);
}

std::string chunkedrefusal(const std::string &id)
{
    return "backup " + id +
           " keeps its entries in the containers it copied forward and its own (a container size other "
           "than 0): fbbdemo reads only backups whose containers each hold the whole folder; restore it "
           "with kelrecover";
}

findings examine(const place &at, const std::string &id)
{
    findings f;
    try {
        regions failed;
        metadata m = checked(at, id, &failed);
        if (m.chunked) {
            // What the walk cannot read is still checked as far as the
            // metadata file goes: every current object's checksum.
            if (!failed.empty()) throw std::runtime_error(failed.begin()->second);
            f.chunked = true;
            return f;
        }
        hashpool pool;
        walk(id, m, nullptr, &f, &pool);
        // A checksum that differs where no damaged file's data explain it is
        // damage of the backup's structure.
        if (!explained(failed, f.objects)) {
            // Objects nest: the smallest that differs holds the damage.
            auto inner = failed.begin();
            for (auto r = failed.begin(); r != failed.end(); ++r)
                if (std::get<2>(r->first) < std::get<2>(inner->first)) inner = r;
            throw std::runtime_error(
                inner->second + ", and no file's data fail their recorded hash there: the damage lies in "
                                "its own record or in data without a recorded hash");
        }
        for (auto &r : failed)
            f.regions.insert(r.second);
    } catch (const std::runtime_error &e) {
        f = findings();
        f.why = e.what();
    }
    return f;
}

void checkbackup(const place &at, const std::string &id)
{
    findings f = examine(at, id);
    if (!f.why.empty()) throw std::runtime_error(f.why);
    // The damaged file first: its checksum region names no entry.
    if (!f.messages.empty()) throw std::runtime_error(f.messages.front());
    if (!f.regions.empty()) throw std::runtime_error(*f.regions.begin());
}

choice choose(const place &at, const std::string &folder)
{
    choice c;
    std::vector<backupstate> all = survey(at);
    // Another folder's newer backup is no answer for this one's: the folder
    // named when it has backups here, else the only folder backed up here.
    std::set<std::string> folders;
    for (const backupstate &b : all)
        if (b.catalogued) folders.insert(b.folder);
    std::string of = folder;
    if (of.empty() || folders.count(of) == 0) {
        of.clear();
        if (folders.size() > 1) {
            std::string names;
            for (const std::string &f : folders)
                names += (names.empty() ? "" : ", ") + (f.empty() ? std::string("(unnamed)") : "'" + f + "'");
            throw std::runtime_error(at.describe() + " holds backups of " + std::to_string(folders.size()) +
                                     " folders (" + names +
                                     "): name the backup with --backup <id> (fbbdemo backups lists them)");
        }
    }
    for (auto b = all.rbegin(); b != all.rend(); ++b) {
        // Not a backup: a run that never completed, or one deleted.
        if (!b->catalogued) continue;
        if (!of.empty() && b->folder != of) continue;
        findings f;
        if (!b->complete)
            f.why = "backup " + b->id + ": not complete: " + b->why;
        else
            f = examine(at, b->id);
        if (f.intact()) {
            c.id = b->id;
            c.found = f;
            return c;
        }
        c.damaged.emplace_back(b->id, f);
    }
    return c;
}

place findplace(const std::string &appliance, const placeoptions &options)
{
    place at(appliance);
    std::error_code ec;
    if (!options.unit.empty()) {
        if (options.unit.find('/') != std::string::npos || options.unit == "." || options.unit == "..")
            throw std::runtime_error("--unit takes the name of one storage unit, not '" + options.unit + "'");
        at.unit = options.unit;
    }
    if (!options.client.empty()) {
        std::string c = options.client;
        while (c.size() > 1 && c.back() == '/')
            c.pop_back();
        bool plain = c.front() != '/';
        for (const fs::path &part : fs::path(c))
            if (part.empty() || part == "." || part == "..") plain = false;
        if (!plain || c.find("//") != std::string::npos)
            throw std::runtime_error("--client takes a folder below the storage unit, such as '" +
                                     std::string(clientfolder) + "', not '" + options.client + "'");
        at.client = c;
    }
    if (!options.catalogue.empty())
        at.catalogue = fs::absolute(options.catalogue).lexically_normal().string();
    // What an option names must be there: a mistyped one is a mistake, not an empty appliance.
    if (!options.unit.empty() && !fs::is_directory(fs::path(appliance) / at.unit, ec))
        throw std::runtime_error("no storage unit '" + at.unit + "' on the appliance '" + appliance + "'");
    if (!options.client.empty() && !fs::is_directory(fs::path(appliance) / at.unit / at.client, ec))
        throw std::runtime_error("no client folder '" + at.client + "' in the storage unit '" + at.unit +
                                 "' of the appliance '" + appliance + "'");
    if (!options.catalogue.empty()) {
        if (!fs::exists(at.catalogue, ec))
            throw std::runtime_error("the catalogue '" + at.catalogue + "' is missing");
        if (!fs::is_regular_file(at.catalogue, ec))
            throw std::runtime_error("the catalogue '" + at.catalogue + "' is not a file");
        std::string why;
        catalogue(at, why);
        if (!why.empty()) throw std::runtime_error(why);
    }
    return at;
}

backupfiles filesof(const place &at, const std::string &id)
{
    backupfiles f;
    metadata m = readmetadata(at, id);
    if (!m.why.empty()) fail(id, m.why);
    if (m.containers.empty()) fail(id, "its metadata file names no container");
    f.metadata = metadatafile(at, id);
    f.chunked = m.chunked;
    for (const containerrow &c : m.containers)
        f.containers.push_back(c.file.filename().string());
    // The top folder's element names the backed-up folder as the backup stored it.
    fileref in = opencontainer(m.containers.front());
    ucontainer::basep reader(new qmsf_container(in, 0x2, 2, m.containers.front().id, nullptr, false));
    udirelemp top;
    fileoffset size = 0;
    if (reader->getobj(top, size) != 0 || top.isnull() || !top->isdir())
        fail(id, "container '" + m.containers.front().file.string() + "' does not begin with its top folder");
    f.top = top->getname().tostdstring();
    return f;
}

// The bytes of a piece, copied when the piece does not hold them in memory.
std::string bytesof(const fileref &piece)
{
    ustring copy;
    piece.getdata(copy);
    return std::string(copy.c_str(), copy.length());
}

} // namespace fbbdemo
