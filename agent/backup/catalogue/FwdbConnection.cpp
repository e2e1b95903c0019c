// The catalogue's connection to a data target over the appliance.
#include "agent/backup/catalogue/FwdbConnection.h"

#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/media/zqvfs.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "liblocal/kp_attrlist.h"

#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace
{

const int64_t CHUNK = 32768;

bool failed(errinfo *e, std::string &error)
{
    error = e != nullptr && e->text != nullptr ? e->text : "unknown error";
    err_free(e);
    return false;
}

// A storage layer error that says the file does not exist.
bool missing(const errinfo *e)
{
    return e != nullptr && e->code >= 10000 && e->code < 20000 && e->code % 1000 == 2;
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
    errinfo *e =
        h == nullptr ? msg_create(0, 55000, "The connection is closed.") : fsys_access(h, path.c_str(), F_OK);
    present = e == nullptr;
    if (e == nullptr || (h != nullptr && missing(e))) {
        err_free(e);
        return true;
    }
    return failed(e, error);
}

bool FwdbConnection::createExclusive(const std::string &path, std::string &error)
{
    fsys_handle *h = storage();
    int fd = -1;
    errinfo *e = h == nullptr ? msg_create(0, 55000, "The connection is closed.")
                              : fsys_open(h, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600, 0, &fd);
    if (e == nullptr) e = fsys_close(h, fd);
    return e == nullptr || failed(e, error);
}

// The status of a file of the data target; an error when it has none or the connection is closed.
static errinfo *statusOf(fsys_handle *h, const std::string &path, kpstat &st)
{
    memset(&st, 0, sizeof st);
    return h == nullptr ? msg_create(0, 55000, "The connection is closed.") : fsys_stat(h, path.c_str(), &st);
}

bool FwdbConnection::modifiedAt(const std::string &path, int64_t &seconds, std::string &error)
{
    kpstat st;
    if (errinfo *e = statusOf(storage(), path, st)) return failed(e, error);
    seconds = st.st.st_mtime;
    return true;
}

bool FwdbConnection::sizeOf(const std::string &path, int64_t &bytes, std::string &error)
{
    kpstat st;
    if (errinfo *e = statusOf(storage(), path, st)) return failed(e, error);
    bytes = (int64_t)st.st.st_size;
    return true;
}

bool FwdbConnection::readsBack(const std::string &path, std::string &error)
{
    fsys_handle *h = storage();
    int fd = -1;
    errinfo *e = h == nullptr ? msg_create(0, 55000, "The connection is closed.")
                              : fsys_open(h, path.c_str(), O_RDONLY, 0, 0, &fd);
    if (e == nullptr) {
        char byte = 0;
        int64_t count = 0;
        e = fsys_read(h, fd, &byte, 1, 0, &count);
        errinfo *closed = fsys_close(h, fd);
        if (e == nullptr)
            e = closed;
        else
            err_free(closed);
    }
    return e == nullptr || failed(e, error);
}

bool FwdbConnection::remove(const std::string &path, std::string &error)
{
    fsys_handle *h = storage();
    errinfo *e =
        h == nullptr ? msg_create(0, 55000, "The connection is closed.") : fsys_unlink(h, path.c_str());
    return e == nullptr || failed(e, error);
}

bool FwdbConnection::makeFolders(const std::string &path, std::string &error)
{
    fsys_handle *h = storage();
    errinfo *e = h == nullptr ? msg_create(0, 55000, "The connection is closed.")
                              : fsys_mkdirpath(h, path.c_str(), 0700);
    return e == nullptr || failed(e, error);
}

bool FwdbConnection::fetch(const std::string &remote, const std::string &local, std::string &error)
{
    fsys_handle *h = storage();
    int fd = -1;
    errinfo *e = h == nullptr ? msg_create(0, 55000, "The connection is closed.")
                              : fsys_open(h, remote.c_str(), O_RDONLY, 0600, 0, &fd);
    if (e != nullptr) return failed(e, error);
    // The local file is this run's own, made before; it is written whole.
    int out = open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    if (!ok) error = std::string("Unable to open the file '") + local + "': " + strerror(errno);
    std::vector<char> buf(CHUNK);
    for (int64_t offset = 0; ok;) {
        int64_t got = 0;
        if ((e = fsys_read(h, fd, buf.data(), CHUNK, offset, &got)) != nullptr) {
            ok = failed(e, error);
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
    errinfo *e = h == nullptr ? msg_create(0, 55000, "The connection is closed.")
                              : fsys_open(h, remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, 0, &fd);
    if (e != nullptr) {
        ::close(in);
        return failed(e, error);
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
    if (ok && (e = fsys_fsync(h, fd)) != nullptr) ok = failed(e, error);
    if ((e = fsys_close(h, fd)) != nullptr) {
        if (ok)
            ok = failed(e, error);
        else
            err_free(e);
    }
    return ok;
}

bool FwdbConnection::rename(const std::string &from, const std::string &to, std::string &error)
{
    fsys_handle *h = storage();
    errinfo *e = h == nullptr ? msg_create(0, 55000, "The connection is closed.")
                              : fsys_rename(h, from.c_str(), to.c_str());
    return e == nullptr || failed(e, error);
}

bool FwdbConnection::touch(const std::string &path, std::string &error)
{
    fsys_handle *h = storage();
    errinfo *e = h == nullptr ? msg_create(0, 55000, "The connection is closed.")
                              : fsys_utime(h, path.c_str(), nullptr);
    return e == nullptr || failed(e, error);
}

bool FwdbConnection::list(const std::string &path, std::vector<std::string> &names, std::string &error)
{
    names.clear();
    fsys_handle *h = storage();
    intptr_t dir = 0;
    errinfo *e = h == nullptr ? msg_create(0, 55000, "The connection is closed.")
                              : fsys_opendir(h, path.c_str(), &dir);
    if (e != nullptr) {
        if (h == nullptr || !missing(e)) return failed(e, error);
        err_free(e);
        return true;
    }
    fsys_dirent entry;
    for (;;) {
        int eof = 0;
        errinfo *read = nullptr;
        if (fsys_readdir(h, dir, &entry, &eof, &read) == nullptr) {
            // A listing cut short is no listing: what is left out would be taken for gone.
            if (read != nullptr)
                e = read;
            else if (!eof)
                e = msg_create(0, 55000, "The folder cannot be read.");
            break;
        }
        if (strcmp(entry.d_name, ".") != 0 && strcmp(entry.d_name, "..") != 0) names.push_back(entry.d_name);
    }
    errinfo *closed = fsys_closedir(h, dir);
    if (e == nullptr)
        e = closed;
    else
        err_free(closed);
    if (e != nullptr) {
        names.clear();
        return failed(e, error);
    }
    return true;
}

errinfo *create_data_target_connection(FwdbConnection **slot, DataTargetStructure *dt)
{
    *slot = nullptr;
    const char *form = "%s";
    if (dt == nullptr)
        return msg_create(187772, 55000, form, STX_KIND_TEXT,
                          "Data target information structure is empty. Not able to create the data target "
                          "connection\n");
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
            return msg_create(r.number, 55000, form, STX_KIND_TEXT, r.text);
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
                return msg_create(0, 55000, "Cloud init failed to load with error %s \n", STX_KIND_TEXT,
                                  text.c_str());
            }
            if (!k.value->empty()) attrlist_set(&list, k.name, k.value->c_str());
        }
    } else {
        attrlist_set(&list, "DFA_SI_USE_CLOUD", "False");
    }
    CLIENT *clnt = nullptr;
    errinfo *e = zq_pconn(list, &clnt);
    attrlist_free(list);
    // A second connection from the same description is a plain one.
    dt->cloud.reset();
    if (e != nullptr) {
        clntzq_destroy(clnt);
        return e;
    }
    *slot = new FwdbConnection(clnt);
    return nullptr;
}

void close_data_target_connection(FwdbConnection *connection)
{
    if (connection != nullptr) connection->close();
}

errinfo *open_data_target_database(FwdbConnection &connection, sqlite3 **slot, const std::string &path,
                                   bool readonly)
{
    *slot = nullptr;
    fsys_handle *h = connection.storage();
    errinfo *e = nullptr;
    if (h != nullptr) {
        zq_vfs_context ctx = {h, 1};
        zqvfs_set_context(&ctx);
        e = open_catalog_database(slot, path.c_str(), true, readonly);
        zqvfs_set_context(nullptr);
    }
    if (h != nullptr && e == nullptr) return nullptr;
    std::string why = e != nullptr && e->text != nullptr ? e->text : "the connection is closed";
    err_free(e);
    // SQLite cannot open a file that is not there (its code 14).
    bool present = false;
    std::string error;
    bool cannotOpen = h == nullptr || (connection.exists(path, present, error) && !present);
    return msg_create(115057, cannotOpen ? 15002 : 15022,
                      "Unable to open SQL database '%s' due to an error: %s (%d).\n", STX_KIND_TEXT,
                      path.c_str(), STX_KIND_TEXT, why.c_str(), STX_KIND_INT, cannotOpen ? "14" : "1");
}
