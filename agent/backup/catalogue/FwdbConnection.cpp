// The catalogue's connection to a data target over the appliance.
#include "agent/backup/catalogue/FwdbConnection.h"

#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/media/zqvfs.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "liblocal/kp_attrlist.h"
#include "quillet/base/errfailure.h"

#include <exception>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace
{

const int64_t CHUNK = 32768;

bool failed(const errfailure &x, std::string &error)
{
    error = x.info()->text != nullptr ? x.info()->text : "unknown error";
    return false;
}

// A storage layer error that says the file does not exist.
bool missing(const errfailure &x)
{
    return x.code() >= 10000 && x.code() < 20000 && x.code() % 1000 == 2;
}

// The storage handle h of an open connection; the failure of a closed one.
fsys_handle *usable(fsys_handle *h)
{
    if (h == nullptr) errfailure::raise(msg_create(0, 55000, "The connection is closed."));
    return h;
}

// The status of a file of the data target; the failure when it has none or the connection is closed.
kpstat statusOf(fsys_handle *h, const std::string &path)
{
    kpstat st;
    memset(&st, 0, sizeof st);
    errfailure::raise(fsys_stat(usable(h), path.c_str(), &st));
    return st;
}

} // namespace

FwdbConnection::FwdbConnection(CLIENT *clnt) : clnt_(clnt) {}

FwdbConnection::~FwdbConnection()
{
    close();
    clntzq_destroy(clnt_);
}

fsys_handle *FwdbConnection::storage() const
{
    zq_private *p = open_ ? zq_get_private(clnt_) : nullptr;
    return p != nullptr ? p->target : nullptr;
}

void FwdbConnection::close()
{
    fsys_handle *h = storage();
    // Only this record's use of the table ends, in either table policy of
    // the process (a server-independent save fixes the uncounted one): the
    // table and the library stay for the process's other connections.
    if (h != nullptr && h->kind == DEV_TYPE_ZQ) err_free(zq_connection_leave((zqinfo *)h->info));
    open_ = false;
}

bool FwdbConnection::exists(const std::string &path, bool &present, std::string &error)
{
    fsys_handle *h = storage();
    present = false;
    try {
        errfailure::raise(fsys_access(usable(h), path.c_str(), F_OK));
        present = true;
    } catch (const errfailure &x) {
        if (h == nullptr || !missing(x)) return failed(x, error);
    }
    return true;
}

bool FwdbConnection::createExclusive(const std::string &path, std::string &error)
{
    fsys_handle *h = storage();
    try {
        int fd = -1;
        errfailure::raise(fsys_open(usable(h), path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600, 0, &fd));
        errfailure::raise(fsys_close(h, fd));
    } catch (const errfailure &x) {
        return failed(x, error);
    }
    return true;
}

bool FwdbConnection::modifiedAt(const std::string &path, int64_t &seconds, std::string &error)
{
    try {
        seconds = statusOf(storage(), path).st.st_mtime;
    } catch (const errfailure &x) {
        return failed(x, error);
    }
    return true;
}

bool FwdbConnection::sizeOf(const std::string &path, int64_t &bytes, std::string &error)
{
    try {
        bytes = (int64_t)statusOf(storage(), path).st.st_size;
    } catch (const errfailure &x) {
        return failed(x, error);
    }
    return true;
}

bool FwdbConnection::readsBack(const std::string &path, std::string &error)
{
    fsys_handle *h = storage();
    try {
        int fd = -1;
        errfailure::raise(fsys_open(usable(h), path.c_str(), O_RDONLY, 0, 0, &fd));
        char byte = 0;
        int64_t count = 0;
        try {
            errfailure::raise(fsys_read(h, fd, &byte, 1, 0, &count));
        } catch (const errfailure &) {
            // The read's failure is the one told.
            err_free(fsys_close(h, fd));
            throw;
        }
        errfailure::raise(fsys_close(h, fd));
    } catch (const errfailure &x) {
        return failed(x, error);
    }
    return true;
}

bool FwdbConnection::remove(const std::string &path, std::string &error)
{
    try {
        errfailure::raise(fsys_unlink(usable(storage()), path.c_str()));
    } catch (const errfailure &x) {
        return failed(x, error);
    }
    return true;
}

bool FwdbConnection::makeFolders(const std::string &path, std::string &error)
{
    try {
        errfailure::raise(fsys_mkdirpath(usable(storage()), path.c_str(), 0700));
    } catch (const errfailure &x) {
        return failed(x, error);
    }
    return true;
}

bool FwdbConnection::fetch(const std::string &remote, const std::string &local, std::string &error)
{
    fsys_handle *h = storage();
    int fd = -1;
    try {
        errfailure::raise(fsys_open(usable(h), remote.c_str(), O_RDONLY, 0600, 0, &fd));
    } catch (const errfailure &x) {
        return failed(x, error);
    }
    // The local file is this run's own, made before; it is written whole.
    int out = open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    if (!ok) error = std::string("Unable to open the file '") + local + "': " + strerror(errno);
    std::vector<char> buf(CHUNK);
    for (int64_t offset = 0; ok;) {
        int64_t got = 0;
        try {
            errfailure::raise(fsys_read(h, fd, buf.data(), CHUNK, offset, &got));
        } catch (const errfailure &x) {
            ok = failed(x, error);
            break;
        }
        if (got <= 0) break;
        if (write(out, buf.data(), (size_t)got) != (ssize_t)got) {
            error = std::string("Unable to write the file '") + local + "': " + strerror(errno);
            ok = false;
        }
        offset += got;
    }
    if (out >= 0 && ::close(out) != 0 && ok) {
        error = std::string("Unable to close the file '") + local + "'";
        ok = false;
    }
    err_free(fsys_close(h, fd));
    return ok;
}

bool FwdbConnection::store(const std::string &local, const std::string &remote, std::string &error)
{
    fsys_handle *h = storage();
    int in = open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = std::string("Unable to open the file '") + local + "': " + strerror(errno);
        return false;
    }
    int fd = -1;
    try {
        errfailure::raise(fsys_open(usable(h), remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, 0, &fd));
    } catch (const errfailure &x) {
        ::close(in);
        return failed(x, error);
    }
    bool ok = true;
    std::vector<char> buf(CHUNK);
    for (int64_t offset = 0; ok;) {
        ssize_t got = read(in, buf.data(), (size_t)CHUNK);
        if (got < 0) {
            error = std::string("Unable to read the file '") + local + "': " + strerror(errno);
            ok = false;
        } else if (got == 0) {
            break;
        } else if (fsys_write(h, fd, buf.data(), (int)got, offset) != (int)got) {
            error = "Unable to write to the file '" + remote + "' on the data target";
            ok = false;
        }
        offset += got;
    }
    ::close(in);
    try {
        if (ok) errfailure::raise(fsys_fsync(h, fd));
    } catch (const errfailure &x) {
        ok = failed(x, error);
    }
    try {
        errfailure::raise(fsys_close(h, fd));
    } catch (const errfailure &x) {
        // A failure met before is the one told.
        if (ok) ok = failed(x, error);
    }
    return ok;
}

bool FwdbConnection::rename(const std::string &from, const std::string &to, std::string &error)
{
    try {
        errfailure::raise(fsys_rename(usable(storage()), from.c_str(), to.c_str()));
    } catch (const errfailure &x) {
        return failed(x, error);
    }
    return true;
}

bool FwdbConnection::touch(const std::string &path, std::string &error)
{
    try {
        errfailure::raise(fsys_utime(usable(storage()), path.c_str(), nullptr));
    } catch (const errfailure &x) {
        return failed(x, error);
    }
    return true;
}

bool FwdbConnection::list(const std::string &path, std::vector<std::string> &names, std::string &error)
{
    names.clear();
    fsys_handle *h = storage();
    intptr_t dir = 0;
    try {
        errfailure::raise(fsys_opendir(usable(h), path.c_str(), &dir));
    } catch (const errfailure &x) {
        if (h == nullptr || !missing(x)) return failed(x, error);
        return true;
    }
    try {
        fsys_dirent entry;
        for (;;) {
            int eof = 0;
            errinfo *read = nullptr; // the storage layer's out-parameter
            if (fsys_readdir(h, dir, &entry, &eof, &read) == nullptr) {
                // A listing cut short is no listing: what is left out would be taken for gone.
                errfailure::raise(read);
                if (!eof) errfailure::raise(msg_create(0, 55000, "The folder cannot be read."));
                break;
            }
            if (strcmp(entry.d_name, ".") != 0 && strcmp(entry.d_name, "..") != 0)
                names.push_back(entry.d_name);
        }
    } catch (const errfailure &x) {
        // The listing's failure is the one told.
        err_free(fsys_closedir(h, dir));
        names.clear();
        return failed(x, error);
    }
    try {
        errfailure::raise(fsys_closedir(h, dir));
    } catch (const errfailure &x) {
        names.clear();
        return failed(x, error);
    }
    return true;
}

FwdbConnection *create_data_target_connection(DataTargetStructure *dt)
{
    const char *form = "%s";
    if (dt == nullptr)
        errfailure::raise(
            msg_create(187772, 55000, form, STX_KIND_TEXT,
                       "Data target information structure is empty. Not able to create the data target "
                       "connection\n"));
    attrlist list = nullptr;
    struct {
        const char *name;
        const std::string *value;
        int number;
        const char *text;
    } required[] = {
        {"hosts", &dt->host, 187773,
         "Data target host name is empty. Not able to create the data target connection\n"},
        {"username", &dt->user, 187775,
         "Data target user is empty. Not able to create the data target connection\n"},
        {"password", &dt->password, 187776,
         "Data target user password is empty. Not able to create the data target connection\n"},
        {"Server independent device path", &dt->devicePath, 187778,
         "Data target device path is empty. Not able to create the data target connection\n"},
        {"zq file tag", &dt->tag, 187779,
         "Data target tag is empty. Not able to create the data target connection\n"},
    };
    for (auto &r : required) {
        if (r.value->empty()) {
            attrlist_free(list);
            errfailure::raise(msg_create(r.number, 55000, form, STX_KIND_TEXT, r.text));
        }
        attrlist_set(&list, r.name, r.value->c_str());
    }
    // The agent's client information for the appliance library.
    attrlist_set(&list, "dovrel client information", "6|garrison 1 (54)");
    if (!dt->certificateLocation.empty()) attrlist_set(&list, "zq cert", dt->certificateLocation.c_str());
    attrlist_set(&list, "auth index", dt->tag.c_str());
    if (!dt->encryptionStrength.empty()) {
        attrlist_set(&list, "ENCRYPT_USING_DEFAULT_VALUES", "FALSE");
        attrlist_set(&list, "ENCRYPTION_STRENGTH", dt->encryptionStrength.c_str());
    }
    attrlist_set(&list, "Disable DFA-ZQ", "False");
    if (const CloudStructure *c = dt->cloud.get()) {
        bool azure = strcasecmp(c->provider.c_str(), "OBJECT_STORAGE_PROFILE_AZURE") == 0;
        struct {
            const char *name;
            const std::string *value;
            bool required;
            const char *text;
        } cloud[] = {
            {"DFA_SI_CLOUD_BUCKET", &c->bucket, true, "Cloud bucket is empty."},
            {"DFA_SI_CLOUD_CONNECTION_PATH", &c->connectionPath, true, "Cloud target conncetion is empty."},
            {"DFA_SI_CLOUD_REGION", &c->region, !azure, "Cloud region is empty."},
            {"DFA_SI_CLOUD_ENDPOINT", &c->endpoint, !azure, "Cloud endpoint is empty."},
            {"DFA_SI_CLOUD_BUFFER", &c->certBuffer, !azure, "Cloud certbuffer is empty."},
            {"DFA_SI_CLOUD_PROVIDER", &c->provider, true, "Cloud provider is empty."},
            {"DFA_SI_CLOUD_CREDENTIAL", &c->credential, azure, "Credential is empty."},
            {"DFA_SI_CLOUD_STORAGE_CLASS", &c->storageClass, true, "Cloud storage class is empty."},
            {"DFA_SI_CLOUD_PROXYHOST", &c->proxyHost, false, nullptr},
            {"DFA_SI_CLOUD_PROXYPORT", &c->proxyPort, false, nullptr},
            {"DFA_SI_CLOUD_PROXYUSERT", &c->proxyUser, false, nullptr},
            {"DFA_SI_CLOUD_PROXYPASSWORD", &c->proxyPassword, false, nullptr},
            {"DFA_SI_CLOUD_PROXYSCHEME", &c->proxyScheme, false, nullptr},
            {"DFA_SI_CLOUD_PROXYCERT", &c->proxyCert, false, nullptr},
            {"TRACE_ID", &c->traceId, false, nullptr},
        };
        attrlist_set(&list, "DFA_SI_USE_CLOUD", "True");
        attrlist_set(&list, "DFA_SI_CLOUD_READ_AHEAD", c->readAhead ? "True" : "False");
        for (auto &k : cloud) {
            if (k.required && k.value->empty()) {
                attrlist_free(list);
                dt->cloud.reset();
                std::string text = std::string(k.text) + " Not able to create the data target connection\n";
                errfailure::raise(msg_create(0, 55000, "Cloud init failed to load with error %s \n",
                                             STX_KIND_TEXT, text.c_str()));
            }
            if (!k.value->empty()) attrlist_set(&list, k.name, k.value->c_str());
        }
    } else {
        attrlist_set(&list, "DFA_SI_USE_CLOUD", "False");
    }
    CLIENT *clnt = nullptr;
    std::exception_ptr failure;
    try {
        errfailure::raise(zq_pconn(list, &clnt));
    } catch (const errfailure &) {
        failure = std::current_exception();
    }
    attrlist_free(list);
    // A second connection from the same description is a plain one.
    dt->cloud.reset();
    if (failure) {
        clntzq_destroy(clnt);
        std::rethrow_exception(failure);
    }
    return new FwdbConnection(clnt);
}

void close_data_target_connection(FwdbConnection *connection)
{
    if (connection != nullptr) connection->close();
}

sqlite3 *open_data_target_database(FwdbConnection &connection, const std::string &path, bool readonly)
{
    fsys_handle *h = connection.storage();
    std::string why = "the connection is closed";
    if (h != nullptr) {
        zq_vfs_context ctx = {h, 1};
        zqvfs_set_context(&ctx);
        try {
            sqlite3 *db = open_catalog_database(path.c_str(), true, readonly);
            zqvfs_set_context(nullptr);
            return db;
        } catch (const errfailure &x) {
            zqvfs_set_context(nullptr);
            if (x.info()->text != nullptr) why = x.info()->text;
        }
    }
    // SQLite cannot open a file that is not there (its code 14).
    bool present = false;
    std::string error;
    bool cannotOpen = h == nullptr || (connection.exists(path, present, error) && !present);
    errfailure::raise(msg_create(
        115057, cannotOpen ? 15002 : 15022, "Unable to open SQL database '%s' due to an error: %s (%d).\n",
        STX_KIND_TEXT, path.c_str(), STX_KIND_TEXT, why.c_str(), STX_KIND_INT, cannotOpen ? "14" : "1"));
    return nullptr;
}
