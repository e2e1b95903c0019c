// Certificate verification of TLS peers, and the certificate and key files of
// the pem directory.
#include "quillet/io/sslcertificate.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/mtex.h"
#include "quillet/base/output.h"
#include "quillet/base/xslots.h"
#include "quillet/io/netsys.h"
#include "quillet/io/sslcontext.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// A message for the user on the Error channel, where it is counted and reaches
// the console; without an output object it goes to the debug log.
void usererror(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void usererror(const char *fmt, ...)
{
    // Longer text is cut to 1023 characters and the terminator. The finished text is then handed
    // on through "%s", so that a percent sign in it, from an issuer name for example, is not taken
    // for a format a second time.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (output *o = output::global())
        o->print(1, "%s", buf);
    else
        debug::error("%s", buf);
}

// The subject or issuer on one line for the logs, cut to 255 characters. A null name gives an
// empty string, which is why buf is terminated before the call.
ustring oneline(X509_NAME *n)
{
    char buf[256];
    buf[0] = 0;
    if (n) X509_NAME_oneline(n, buf, sizeof buf);
    return ustring(buf);
}

// Slot 30 with bit 0x2000 switches on the detailed traces below; errors are logged whether it is
// set or not.
bool verbose()
{
    return (debugslot(30) & 0x2000) != 0;
}

// The CN entries of a subject in order, as UTF-8.
std::vector<ustring> commonnames(X509_NAME *subject)
{
    std::vector<ustring> out;
    // The index search starts after the position it is given, so -1 begins at the first entry and
    // each found index is fed back to reach the next CN. A negative result ends the loop, as a
    // null subject does before the first search.
    for (int i = -1; subject && (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
        unsigned char *utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
        // A failed conversion allocates nothing, so the entry can be skipped without a free; on
        // success utf8 is OpenSSL's allocation and must be released with OPENSSL_free.
        if (n < 0) continue;
        out.push_back(ustring(std::string((char *)utf8, (size_t)n).c_str()));
        OPENSSL_free(utf8);
    }
    return out;
}

} // namespace

// The file paths are worked out once here and kept for the life of the object. The loaders and
// writers that lock on sslcontext::pemdir() ask for the directory again at each call, so the two
// agree only while that directory stays the same.
sslcertificate::sslcertificate()
{
    pemdir = sslcontext::pemdir();
    certfile = ustring::pathjoin(pemdir, ustring("cert.pem"));
    keyfile = ustring::pathjoin(pemdir, ustring("key.pem"));
    chainfile = ustring::pathjoin(pemdir, ustring("chain.pem"));
    federatedfile = ustring::pathjoin(pemdir, ustring("federated.key"));
    // Loads the reason texts that ERR_error_string_n prints in record_error; without them the log
    // would show bare numbers.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

sslcertificate::~sslcertificate() {}

// Logs the message, then takes the calling thread's queued OpenSSL errors off one by one, oldest
// first. Emptying the queue matters to the PEM reading loops, which judge the end of a file by the
// last queued error. With an empty queue just the message is logged, so it also serves failures
// that did not come from OpenSSL.
void sslcertificate::record_error(const ustring &message)
{
    debug::print("%s", message.c_str());
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[128];
        ERR_error_string_n(e, buf, sizeof buf);
        debug::print("%s SSL error:'%s'", KP_FUNC, buf);
    }
}

// The serial as hexadecimal digits, two for each byte: 4660 is 0x1234 and gives "1234", 10 gives
// "0A". A missing or zero-length serial gives an empty string.
ustring sslcertificate::serialtext(const ASN1_INTEGER *serial)
{
    if (!serial || serial->length == 0) return ustring();
    BIO *b = BIO_new(BIO_s_mem());
    i2a_ASN1_INTEGER(b, serial);
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // The memory BIO's data has no terminator and belongs to the BIO, so it is copied by length,
    // and before BIO_free.
    std::string s(p, (size_t)n);
    BIO_free(b);
    return ustring(s.c_str());
}

// A certificate date as readable text, made through a memory BIO in the same way as serialtext; a
// missing or zero-length date gives an empty string.
ustring sslcertificate::timetext(const ASN1_TIME *t)
{
    if (!t || t->length == 0) return ustring();
    BIO *b = BIO_new(BIO_s_mem());
    ASN1_TIME_print(b, t);
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, (size_t)n);
    BIO_free(b);
    return ustring(s.c_str());
}

// The slot in which an SSL object carries the name that was dialled. The static makes the
// registration happen once, even with several threads, so that setdialledname and
// verify_certificate_ip use the same slot; registering again would give a different one.
int sslcertificate::dialledindex()
{
    static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
}

// Stores the pointer and not the text, and no free callback is registered for the slot. The string
// stays the caller's and must live, unchanged, until verification of this connection is over. With
// a null name no CN can match, and just the IP entries of the certificate can vouch for the peer.
void sslcertificate::setdialledname(SSL *ssl, const ustring *name)
{
    SSL_set_ex_data(ssl, dialledindex(), (void *)name);
}

// OpenSSL calls this during chain verification with its own verdict in ok; returning 0 ends the
// verification as failed. A good verdict still has to pass the identity check in
// verify_certificate_ip. A bad one is explained to the user and the log and stays bad: no path
// here turns an error into acceptance.
int sslcertificate::verify_callback(int ok, X509_STORE_CTX *store)
{
    if (ok) {
        debug::print("%s Certificate pre-verification suceeded", KP_FUNC);
        STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(store);
        debug::print("%s %d certificates in certificate chain", KP_FUNC, chain ? sk_X509_num(chain) : 0);
        if (!chain || sk_X509_num(chain) == 0) return 0;
        if (verbose()) {
            for (int i = 0; i < sk_X509_num(chain); i++) {
                X509 *c = sk_X509_value(chain, i);
                debug::print("%s verify certificate chain", KP_FUNC);
                debug::print(
                    "verify certificate chain:: Examining certificate %d:\n    Subject:\n    %s\n    Issuer: "
                    "%s\n    Serial: %s\n",
                    i, oneline(X509_get_subject_name(c)).c_str(), oneline(X509_get_issuer_name(c)).c_str(),
                    serialtext(X509_get0_serialNumber(c)).c_str());
            }
        }
        // OpenSSL keeps the connection being verified in the store context under this index; the
        // dialled name and peer address hang on that SSL object.
        SSL *ssl = (SSL *)X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx());
        // Entry 0 of the chain is the peer's own certificate. It is the one compared with the peer
        // at whatever depth this call is made, since the issuers above it do not carry the peer's
        // name.
        return verify_certificate_ip(ssl, sk_X509_value(chain, 0));
    }
    // Some verification errors concern no particular certificate, so cur may be null and the cases
    // below test it before reading dates or the issuer.
    X509 *cur = X509_STORE_CTX_get_current_cert(store);
    if (!cur) debug::print("%s current_cert is NULL", KP_FUNC);
    int err = X509_STORE_CTX_get_error(store);
    int depth = X509_STORE_CTX_get_error_depth(store);
    const char *text = X509_verify_cert_error_string(err);
    debug::print("%s Oruvel server certificate verification error %d at depth %d: %s", KP_FUNC, err, depth,
                 text);
    switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        usererror("Certificate usage date is not valid.");
        debug::print("%s Certificate usage date is no longer valid.", KP_FUNC);
        if (cur)
            usererror("Certificate is valid from '%s' to '%s'", timetext(X509_get0_notBefore(cur)).c_str(),
                      timetext(X509_get0_notAfter(cur)).c_str());
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        usererror("Certificate 'from' date is not yet valid.");
        debug::print("%s Certificate 'from' date is not yet valid.", KP_FUNC);
        if (cur)
            usererror("Certificate is valid from '%s' to '%s'", timetext(X509_get0_notBefore(cur)).c_str(),
                      timetext(X509_get0_notAfter(cur)).c_str());
        break;
    // These three mean that the chain does not end in a certificate that the verify store trusts,
    // so the message names the issuer that was being looked for.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: {
        ustring issuer = cur ? oneline(X509_get_issuer_name(cur)) : ustring();
        debug::print("%s issuer='%s'", KP_FUNC, issuer.c_str());
        usererror("Certificate issuer '%s' could not be validated.", issuer.c_str());
        break;
    }
    default:
        debug::print("%s default err=%d ", KP_FUNC, err);
        usererror("Oruvel server certificate verification error %d at depth %d: %s", err, depth, text);
    }
    return 0;
}

// Decides whether the certificate belongs to the peer we are connected to: 1 for yes, 0 for no.
// First each CN of the subject is tried against the dialled name, then the IP entries of
// subjectAltName against the peer's address; one match is enough. DNS entries of subjectAltName
// are passed over.
int sslcertificate::verify_certificate_ip(SSL *ssl, X509 *cert)
{
    X509_NAME *subject = cert ? X509_get_subject_name(cert) : nullptr;
    if (!subject) {
        debug::print("%s Unable to get certificate subject name", KP_FUNC);
        return 0;
    }
    debug::print("%s Examining certificate:\n    Subject:\n    %s\n    Issuer: "
                 "%s\n    Serial: %s\n",
                 KP_FUNC, oneline(subject).c_str(), oneline(X509_get_issuer_name(cert)).c_str(),
                 serialtext(X509_get0_serialNumber(cert)).c_str());
    const ipaddress *peer =
        ssl ? (const ipaddress *)SSL_get_ex_data(ssl, sslcontext::exdataindex()) : nullptr;
    // Without a recorded peer address the check fails even if a CN would match. Past this point
    // ssl is known not to be null, which the calls further down rely on.
    if (!peer) {
        debug::print("%s Error: Unable to extract server address from SSL "
                     "connection data",
                     KP_FUNC);
        usererror("Unable to extract server address from SSL connection data");
        return 0;
    }
    const ustring *dialled = (const ustring *)SSL_get_ex_data(ssl, dialledindex());
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
        unsigned char *utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
        if (n < 0) continue;
        ustring cn(std::string((char *)utf8, (size_t)n).c_str());
        OPENSSL_free(utf8);
        debug::print("%s CN Name='%s'", KP_FUNC, cn.c_str());
        // A connection with no dialled name passes an empty string, which verify_cnname refuses,
        // so the search moves on to the IP entries.
        if (verify_cnname(*peer, cn, dialled ? *dialled : ustring())) {
            debug::print("%s Verified Certificate based on CN Name", KP_FUNC);
            return 1;
        }
    }
    debug::print("%s CN Name field did not match Hostname - Checking SA Names", KP_FUNC);
    bool match = false;
    GENERAL_NAMES *names = (GENERAL_NAMES *)X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr);
    if (names) {
        // A match ends the loop through the flag and not through a return, so that names is freed
        // on one path for both outcomes.
        for (int i = 0; i < sk_GENERAL_NAME_num(names) && !match; i++) {
            GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
            if (g->type != GEN_IPADD) continue;
            ASN1_OCTET_STRING *ip = g->d.iPAddress;
            int len = ip ? ip->length : 0;
            debug::print("%s rawIPAddrLen = %d", KP_FUNC, len);
            // An iPAddress entry holds the raw address, 4 bytes for IPv4 and 16 for IPv6. Other
            // lengths are skipped, which also keeps the 16-byte copy below inside the
            // certificate's data.
            if (!ip || !ip->data || (len != 4 && len != 16)) continue;
            ipaddress a;
            // The four bytes go into v in the order the certificate has them, with no byte swap.
            // setv4addr puts them into the 16-byte form, so that one memcmp over all 16 bytes
            // serves both families; an IPv4 peer must therefore be held in the form that setv4addr
            // makes.
            if (len == 4) {
                uint32_t v;
                memcpy(&v, ip->data, 4);
                a.setv4addr(v);
            } else {
                memcpy(a.address, ip->data, 16);
            }
            debug::print("%s Comparing %s with %s", KP_FUNC, a.text(true).c_str(), peer->text(true).c_str());
            if (memcmp(a.address, peer->address, 16) == 0) {
                debug::print("%s Certificate successfully verified", KP_FUNC);
                match = true;
            }
        }
        debug::print("%s sk_GENERAL_NAME_pop_free called", KP_FUNC);
        GENERAL_NAMES_free(names);
    }
    if (match) return 1;
    // With verification switched off for this connection the failure is still returned, but the
    // user is not bothered with a message.
    if (SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) usererror("Certificate could not be verified.");
    return 0;
}

// Compares one CN with the dialled name, ignoring case. A plain CN must equal the whole name; a
// wildcard CN may vary in the first label only. The address is used for the trace alone and has no
// part in the result.
bool sslcertificate::verify_cnname(const ipaddress &address, const ustring &cn, const ustring &dialled)
{
    debug::print("%s Performing CN Name validation for %s", KP_FUNC, address.text(true).c_str());
    std::string c = cn.tostdstring();
    size_t star = c.find('*');
    bool wild = false;
    std::string cnprefix, cnsuffix;
    if (star != std::string::npos) {
        size_t dot1 = c.find('.');
        size_t dot2 = dot1 == std::string::npos ? std::string::npos : c.find('.', dot1 + 1);
        if (dot1 == std::string::npos || star > dot1 || dot1 != star + 1 || dot2 == std::string::npos) {
            debug::print("%s Wild-card character in invalid location - ignoring", KP_FUNC);
            return false;
        }
        debug::print("%s CN Name contains valid wild-card", KP_FUNC);
        wild = true;
        // For "web*.a.b" the prefix is "web" and the suffix ".a.b", with its leading dot; for
        // "*.a.b" the prefix is empty. A second star further on stays in the suffix and is
        // compared as an ordinary character.
        cnprefix = c.substr(0, star);
        cnsuffix = c.substr(star + 1);
    }
    // The name the caller dialled, never one a reverse look-up gives: whoever
    // controls the reverse zone of the peer's address must not pick the name.
    if (dialled.empty()) return false;
    std::string name = dialled.tostdstring();
    debug::print("%s Server Name %s", KP_FUNC, name.c_str());
    if (!wild) {
        if (ustring(name.c_str()).equalnocase(cn)) {
            debug::print("%s Server Name %s matches %s", KP_FUNC, name.c_str(), cn.c_str());
            return true;
        }
        return false;
    }
    // The wildcard stands for part of a first label, so the dialled name needs a nonempty first
    // label and a dot after it; a short host name cannot match.
    size_t ndot = name.find('.');
    if (ndot == std::string::npos || ndot == 0) {
        debug::print("%s Hostname %s must resolve to FQDN - ignoring", KP_FUNC, name.c_str());
        return false;
    }
    // Limiting the prefix to ndot keeps it within the first label. Against "web*.a.b", the name
    // "web01.a.b" has its dot at 5 and gives "web" and ".a.b", a match; "we.a.b" gives "we" and
    // fails. "web01.c.a.b" fails on its suffix ".c.a.b", so the star never spans a dot.
    std::string nprefix = name.substr(0, std::min(cnprefix.size(), ndot));
    std::string nsuffix = name.substr(ndot);
    if (ustring(cnprefix.c_str()).equalnocase(ustring(nprefix.c_str())) &&
        ustring(cnsuffix.c_str()).equalnocase(ustring(nsuffix.c_str()))) {
        debug::print("%s Wild-card match successful", KP_FUNC);
        return true;
    }
    debug::print("%s Wild-card match failed", KP_FUNC);
    return false;
}

// ---- the certificate lock ----

namespace
{

// A static inside a function is built on first use, so the mutex is ready even if a certificate is
// handled while other globals are still being initialised.
mtex &certfilemutex()
{
    static mtex m;
    return m;
}

// Gives a reference because setlockdir assigns through it. Nothing guards the string, so the
// directory has to be set before other threads handle certificates, and to the same value in every
// process that must exclude the others.
ustring &lockdirtext()
{
    static ustring d = ustring::pathjoin(ustring("/tmp"), ustring(".tmp_oruvel"));
    return d;
}

// A folder of our own: a real directory (not a link), owned by this user,
// reachable by nobody else. Made when missing.
bool ownlockdir(const ustring &dir)
{
    // A folder that already exists is no error here, but it may be another user's, as the default
    // parent is shared by all users. The check below therefore applies to new and old folders
    // alike.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        debug::print("certlock::create_certlock_dir failed to create lock directory %s", strerror(errno));
        return false;
    }
    struct stat st;
    // lstat looks at the name itself, where stat would follow a link and judge its target. Any
    // permission bit for group or others (mask 077) is enough to refuse: 0700 passes, 0750 does
    // not.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        debug::print(
            "certlock::create_certlock_dir refusing lock directory '%s' (not a private folder of this user)",
            dir.c_str());
        return false;
    }
    return true;
}

// Held for one file operation: the process-wide mutex and, across
// processes, a lock on the pem directory's lock file.
class certlock
{
  public:
    // Does not throw; the outcome is in acquired, which writepem checks before it touches a file,
    // while the reading methods go ahead without looking. Both locks may wait for as long as
    // another holder keeps them. Do not nest two of these: closing any descriptor of the lock file
    // drops all the locks this process has on it, so the inner one would end the outer one's lock.
    explicit certlock(const ustring &pemdir) : hold(certfilemutex()), fd(-1), acquired(false)
    {
        path = ustring::pathjoin(sslcertificate::lockdir(), sslcertificate::lockname(pemdir));
        debug::print("%s system_unix lockdir=%s", KP_FUNC, sslcertificate::lockdir().c_str());
        if (!ownlockdir(sslcertificate::lockdir())) {
            debug::print("%s ctor failed to acquire SSL cert lock", KP_FUNC);
            return;
        }
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat st;
        // Applied to the open descriptor, so the file that is checked is the file that is locked.
        // lockf with length 0, from offset 0, covers the whole file and waits for other processes.
        // On failure fd may still be open, and the destructor closes it.
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
            lockf(fd, F_LOCK, 0) != 0) {
            debug::print("%s ctor failed to acquire SSL cert lock", KP_FUNC);
            return;
        }
        acquired = true;
    }
    // The lock file is left in place. If it were removed, a process still waiting on the old file
    // and one that makes a new file could each hold a lock at the same time.
    ~certlock()
    {
        if (fd >= 0) {
            // Closing the descriptor releases the lock as well.
            if (acquired && lockf(fd, F_ULOCK, 0) != 0) debug::print("%s unlock failed", KP_FUNC);
            ::close(fd);
        }
    }
    // A copy would close the same descriptor twice and release the lock while the other object
    // still counts on it.
    certlock(const certlock &) = delete;
    certlock &operator=(const certlock &) = delete;

    // Must stay the first member: it is then taken before the lock file is opened, and released
    // after the destructor has closed it. It is needed beside lockf because those locks belong to
    // the process and do not keep its own threads apart.
    mtexscope hold; // the process-wide certificate-file mutex
    ustring path;   // the lock file
    int fd;         // its descriptor, -1 when not open
    bool acquired;  // writers may go ahead
};

// Tells that the name can be reached, not that the file is readable or holds a usable certificate;
// a directory counts too, which create_csr makes use of.
bool fileexists(const ustring &p)
{
    return access(p.c_str(), F_OK) == 0;
}

// Opens path for writing with mode (the mode applies from creation on).
FILE *openwrite(const ustring &path, const char *how, mode_t mode)
{
    // A how that starts with 'a' appends, anything else empties the file on opening, before a byte
    // is written. A link as the last part of the path is refused. An existing file keeps its mode
    // here, and writepem sets the final one.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (how[0] == 'a' ? O_APPEND : O_TRUNC);
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, how[0] == 'a' ? "a" : "w");
    // Until fdopen succeeds the descriptor is ours to close; after that fclose does it.
    if (!f) ::close(fd);
    return f;
}

} // namespace

ustring sslcertificate::lockdir()
{
    return lockdirtext();
}

void sslcertificate::setlockdir(const ustring &dir)
{
    lockdirtext() = dir;
}

// Turns a pem directory into a file name by replacing the slashes: "/a/b/pem" gives
// ".certlock__a_b_pem", and "." gives plain ".certlock". Directories such as "a/b" and "a_b" share
// a name, which costs some waiting but breaks no exclusion.
ustring sslcertificate::lockname(const ustring &dir)
{
    std::string d = dir.tostdstring();
    for (char &c : d)
        if (c == '/') c = '_';
    if (d == ".") return ustring(".certlock");
    return ustring::concat(ustring(".certlock_"), ustring(d.c_str()));
}

// Equips one connection with its trust chain and its own certificate and key. With a peer name,
// both come from that peer's folder under the pem directory whatever loadchain and loadcert say;
// without one, the flags choose among the files of the pem directory itself. Missing files are
// passed over and load errors are just logged, so the caller learns of neither.
void sslcertificate::load_certificates(SSL *ssl, bool loadchain, bool loadcert, bool verify,
                                       const ustring &peername)
{
    if (!ssl) {
        if (verbose()) debug::print("%s ssl is NULL", KP_FUNC);
        return;
    }
    if (verbose())
        debug::print("%s loadchain=%d loadcert=%d verify=%d alt_cert_dir='%s'", KP_FUNC, (int)loadchain,
                     (int)loadcert, (int)verify, peername.c_str());
    certlock lock(pemdir);
    if (!peername.empty() || loadchain) {
        ustring chain = peername.empty()
                            ? chainfile
                            : ustring::pathjoin(ustring::pathjoin(pemdir, peername), ustring("chain.pem"));
        if (fileexists(chain)) {
            if (verbose()) debug::print("sslcertificate::load_certificate loading '%s'", chain.c_str());
            // A store of this connection's own: a peer's chain must not
            // become trusted for every other connection of the process.
            X509_STORE *store = X509_STORE_new();
            // SSL_set1_verify_cert_store takes a reference of its own, so ours is dropped below in
            // both outcomes; freeing a null store does nothing.
            bool ok = store && X509_STORE_load_file(store, chain.c_str()) == 1 &&
                      SSL_set1_verify_cert_store(ssl, store) == 1;
            X509_STORE_free(store);
            if (!ok) {
                record_error(ustring("sslcertificate::load_certificate error loading chain"));
                debug::error("SSL verification chain could not be loaded '%s'.", chain.c_str());
            }
        }
    }
    if (!peername.empty() || loadcert) {
        ustring cert = certfile, key = keyfile;
        if (!peername.empty()) {
            ustring sub = ustring::pathjoin(pemdir, peername);
            cert = ustring::pathjoin(sub, ustring("cert.pem"));
            key = ustring::pathjoin(sub, ustring("key.pem"));
        }
        // Certificate and key are used as a pair: if one is missing, neither is loaded.
        if (fileexists(cert) && fileexists(key)) {
            if (verbose())
                debug::print("sslcertificate::load_certificate loading '%s' '%s'", cert.c_str(), key.c_str());
            // The order counts: SSL_check_private_key compares the two that were just loaded, and
            // so catches a key.pem that does not belong to cert.pem.
            if (SSL_use_certificate_file(ssl, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_use_PrivateKey_file(ssl, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_check_private_key(ssl) != 1) {
                record_error(ustring("sslcertificate::load_certificate error loading keys"));
                debug::error("SSL certificate/key not found or invalid key. '%s' '%s'", cert.c_str(),
                             key.c_str());
            }
        }
    }
    // The verify argument takes effect only without a peer name; with one, the connection's verify
    // mode is left as it was.
    if (peername.empty()) sslcontext::setverifymode(nullptr, ssl, verify);
}

// Reads the first certificate of a PEM file; further ones in the file are ignored. The caller owns
// the result and frees it with X509_free. Null means an empty path, a file that cannot be opened
// or one that cannot be parsed, and the log tells which.
X509 *sslcertificate::load_certificate(const ustring &path)
{
    if (path.empty()) {
        debug::print("%s certificate file parameter is empty", KP_FUNC);
        return nullptr;
    }
    // The lock is that of the pem directory, even when path lies elsewhere. It is released on
    // return, so callers work on the parsed copy without holding it, and they must not hold it
    // when they call.
    certlock lock(sslcontext::pemdir());
    BIO *b = BIO_new_file(path.c_str(), "r");
    if (!b) {
        record_error(
            ustring::sprintf("sslcertificate::load_certificate error opening file '%s", path.c_str()));
        return nullptr;
    }
    X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (!x)
        record_error(ustring::sprintf("sslcertificate::load_certificate error reading certificate from '%s",
                                      path.c_str()));
    return x;
}

// Reads a public or a private key, as ispublic says; the PEM block in the file has to be of that
// kind. The caller owns the result and frees it with EVP_PKEY_free; null stands for every failure.
EVP_PKEY *sslcertificate::load_key(const ustring &path, bool ispublic)
{
    if (path.empty()) {
        debug::print("%s key file is empty public_key=%d", KP_FUNC, (int)ispublic);
        return nullptr;
    }
    certlock lock(sslcontext::pemdir());
    BIO *b = BIO_new_file(path.c_str(), "r");
    if (!b) {
        record_error(ustring::sprintf("sslcertificate::load_key error opening file '%s', public_key=%d",
                                      path.c_str(), (int)ispublic));
        return nullptr;
    }
    // No pass-phrase callback: an encrypted key fails instead of prompting.
    EVP_PKEY *k = ispublic ? PEM_read_bio_PUBKEY(b, nullptr, nullptr, (void *)"")
                           : PEM_read_bio_PrivateKey(b, nullptr, nullptr, (void *)"");
    BIO_free(b);
    if (!k)
        record_error(ustring::sprintf("sslcertificate::load_key error reading key from '%s', public_key=%d",
                                      path.c_str(), (int)ispublic));
    return k;
}

// Reads a private key file and names its type in the words that generate_key accepts. An
// unreadable key and a key of another type both give an empty string.
ustring sslcertificate::get_certificate_key_type(const ustring &path)
{
    EVP_PKEY *k = load_key(path, false);
    if (!k) return ustring();
    ustring t;
    switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_DSA:
        t = ustring("dsa");
        break;
    case EVP_PKEY_RSA:
        t = ustring("rsa");
        break;
    case EVP_PKEY_EC:
        t = ustring("ecdsa");
        break;
    default:
        record_error(
            ustring("sslcertificate::get_certificate_key_type error checking key type for a invalid digest"));
    }
    EVP_PKEY_free(k);
    return t;
}

namespace
{

// The shared pattern of the PEM writers: lock, create, write, remove on
// failure, set the final mode.
template <typename W>
bool writepem(const char *who, const char *what, const ustring &path, const char *how, mode_t mode, W write,
              const char *createwhat = nullptr)
{
    // Taken here, so the callers of the writers must not already hold a certlock. Unlike the
    // readers, a writer gives up when the lock could not be had, before the old file is opened and
    // emptied.
    certlock lock(sslcontext::pemdir());
    if (!lock.acquired) return false;
    FILE *f = openwrite(path, how, mode);
    if (!f) {
        sslcertificate::record_error(ustring::sprintf("sslcertificate::%s error creating %s file '%s'", who,
                                                      createwhat ? createwhat : what, path.c_str()));
        return false;
    }
    bool ok = write(f);
    // Buffered data may reach the disk only at fclose, so a full disk can show up here first; the
    // write counts as done only when both succeed.
    if (fclose(f) != 0) ok = false;
    if (!ok) {
        sslcertificate::record_error(
            ustring::sprintf("sslcertificate::%s error writing %s file '%s'", who, what, path.c_str()));
        // Leaves no half-written PEM file for a later load to find. In append mode this removes
        // the whole file, including what earlier calls had put there.
        if (remove(path.c_str()) != 0)
            debug::print("sslcertificate::%s failed to remove '%s': %s", who, path.c_str(), strerror(errno));
        return false;
    }
    // The mode given to open is reduced by the umask and ignored for a file that already exists:
    // 0644 under umask 077 creates 0600. chmod sets it exactly. If that fails it is logged, and
    // the write still counts as successful.
    if (chmod(path.c_str(), mode) != 0)
        debug::print("sslcertificate::%s unable to chmod '%s': %s", who, path.c_str(), strerror(errno));
    return true;
}

} // namespace

// Writes one certificate; mode "w" replaces the file and "a" adds to its end, which the overload
// for PEM text uses to build a chain file. The caller keeps ownership of cert. The file is
// readable by all (0644), as a certificate is public.
bool sslcertificate::write_certificate(X509 *cert, const ustring &path, const char *mode)
{
    if (verbose()) debug::print("%s X509 certificate file='%s' mode='%s'", KP_FUNC, path.c_str(), mode);
    if (!cert) {
        debug::print("%s X509 certificate parameter is NULL", KP_FUNC);
        return false;
    }
    if (path.empty()) {
        debug::print("%s certificate file parameter is empty", KP_FUNC);
        return false;
    }
    return writepem("write_certificate", "certificate", path, mode, 0644,
                    [&](FILE *f) { return PEM_write_X509(f, cert) == 1; });
}

// Splits PEM text into its certificates and writes them to path one by one, parsing each before it
// is written. Text between the blocks is therefore not kept. If a later block cannot be parsed,
// the result is false while the certificates before it stay in the file.
bool sslcertificate::write_certificate(const ustring &pem, const ustring &path)
{
    if (pem.empty()) {
        debug::print("%s certificate parameter is empty", KP_FUNC);
        return false;
    }
    if (path.empty()) {
        debug::print("%s certificate file parameter is empty", KP_FUNC);
        return false;
    }
    // With length -1 the text is taken up to its terminator, and the BIO reads it in place without
    // a copy, so pem must stay unchanged until BIO_free.
    BIO *b = BIO_new_mem_buf(pem.c_str(), -1);
    if (!b) {
        record_error(ustring("sslcertificate::write_certificate error creating BIO memory buffer"));
        return false;
    }
    int count = 0;
    bool ok = true;
    for (;;) {
        X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        if (!x) {
            unsigned long e = ERR_peek_last_error();
            // PEM reading has no separate end signal: running out of blocks is reported as this
            // error, and here it is the normal end. It is cleared so that a later record_error
            // does not log it as a failure.
            if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                if (verbose()) debug::print("%s wrote %d certificates to '%s'", KP_FUNC, count, path.c_str());
            } else {
                record_error(ustring("sslcertificate::write_certificate error reading x509 certificate"));
                ok = false;
            }
            break;
        }
        // The first certificate replaces the old file and the rest are appended, so three
        // certificates are written with "w", "a", "a". Each call takes and releases the lock by
        // itself, so this loop must not run under a certlock.
        bool w = write_certificate(x, path, count == 0 ? "w" : "a");
        X509_free(x);
        if (!w) {
            record_error(ustring("sslcertificate::write_certificate error writing x509 certificate"));
            ok = false;
            break;
        }
        count++;
    }
    BIO_free(b);
    return ok;
}

// Stores received PEM text as the chain file or as our own certificate file. The matching private
// key is not touched; it was put in place by create_csr.
bool sslcertificate::save_certificates(const ustring &pem, bool chain)
{
    const ustring &path = chain ? chainfile : certfile;
    if (!write_certificate(pem, path)) {
        debug::print("%s unable to save file '%s'", KP_FUNC, path.c_str());
        return false;
    }
    return true;
}

bool sslcertificate::write_key(EVP_PKEY *key, const ustring &path)
{
    if (!key) {
        debug::print("%s private key parameter is NULL", KP_FUNC);
        return false;
    }
    if (path.empty()) {
        debug::print("%s key file parameter is empty", KP_FUNC);
        return false;
    }
    // No cipher is given, so the PKCS#8 key is stored unencrypted, the form load_key can read back
    // without a pass phrase; mode 0600 limits it to its owner.
    return writepem("write_key", "key", path, "w", 0600, [&](FILE *f) {
        return PEM_write_PKCS8PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
}

bool sslcertificate::write_public_key(EVP_PKEY *key, const ustring &path)
{
    if (!key) {
        debug::print("%s key parameter is NULL", KP_FUNC);
        return false;
    }
    if (path.empty()) {
        debug::print("%s key file parameter is empty", KP_FUNC);
        return false;
    }
    return writepem("write_public_key", "key", path, "w", 0644,
                    [&](FILE *f) { return PEM_write_PUBKEY(f, key) == 1; });
}

// Parses the text before the file is opened, so malformed input leaves an existing file as it was.
// What is written is the key encoded anew and not the given text.
bool sslcertificate::write_public_key(const ustring &pem, const ustring &path)
{
    if (pem.empty()) {
        debug::print("%s key parameter is empty", KP_FUNC);
        return false;
    }
    if (path.empty()) {
        debug::print("%s key file parameter is empty", KP_FUNC);
        return false;
    }
    BIO *b = BIO_new_mem_buf(pem.c_str(), -1);
    if (!b) {
        record_error(ustring("sslcertificate::write_public_key error creating BIO memory buffer"));
        return false;
    }
    EVP_PKEY *k = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (!k) {
        record_error(ustring("sslcertificate::write_public_key error reading key from memory"));
        return false;
    }
    bool ok = write_public_key(k, path);
    if (!ok) record_error(ustring("sslcertificate::write_public_key error writing public key"));
    EVP_PKEY_free(k);
    return ok;
}

// True when certificate, key and chain files are all present, and the federated key too if asked
// for. Only their existence is tested; a damaged or expired certificate still counts. Bit 0x10 of
// slot 31 makes the answer false whatever is on disk.
bool sslcertificate::has_certificates(bool withfederated)
{
    if (debugslot(31) & 0x10) {
        if (verbose()) debug::print("%s certificates are xflag disabled.", KP_FUNC);
        return false;
    }
    certlock lock(pemdir);
    return fileexists(certfile) && fileexists(keyfile) && fileexists(chainfile) &&
           (!withfederated || fileexists(federatedfile));
}

// Each file is tried even if removing another failed, and a missing one is merely logged. The
// federated key file is not among them and stays.
void sslcertificate::remove_certificates()
{
    certlock lock(pemdir);
    for (const ustring *p : {&certfile, &keyfile, &chainfile})
        if (remove(p->c_str()) != 0)
            debug::print("%s failed to remove '%s': %s", KP_FUNC, p->c_str(), strerror(errno));
}

// The serial of the first certificate in the file, in the hexadecimal form of serialtext; empty
// when the file cannot be loaded.
ustring sslcertificate::get_serial(const ustring &path)
{
    X509 *x = load_certificate(path);
    if (!x) {
        debug::print("%s unable to load '%s'", KP_FUNC, path.c_str());
        return ustring();
    }
    ustring s = serialtext(X509_get0_serialNumber(x));
    X509_free(x);
    return s;
}

void sslcertificate::get_serials(ustring &chainserial, ustring &certserial)
{
    // Each call takes and releases the certificate lock itself, so the pair must not be wrapped in
    // one certlock. A file that cannot be loaded leaves its serial empty and does not affect the
    // other.
    chainserial = get_serial(chainfile);
    certserial = get_serial(certfile);
}

// Tells from the CN entries of our certificate file whether it was issued for one of the two
// client names below, ignoring case. create_csr uses the first of them when it is given no common
// name. A certificate that cannot be loaded gives false.
bool sslcertificate::is_oq_certificate()
{
    X509 *x = load_certificate(certfile);
    if (!x) return false;
    bool match = false;
    for (const ustring &cn : commonnames(X509_get_subject_name(x))) {
        if (match) break;
        if (verbose()) debug::print("%s cname='%s'", KP_FUNC, cn.c_str());
        if (cn.equalnocase(ustring("Oruvel Backup Client")) ||
            cn.equalnocase(ustring("Oruvel Replicate Client"))) {
            if (verbose()) debug::print("%s MATCH cname='%s'", KP_FUNC, cn.c_str());
            match = true;
        }
    }
    X509_free(x);
    return match;
}

// ---- enrolment: keys, signing requests, PKCS#12 ----

namespace
{

// The subject's site and division entries.
const char *const subjectstate = "Ovq State";
const char *const subjectlocality = "Ovq City";
const char *const subjectunit = "Oruvel Backup";

// Frees what an enrolment step made, on every path.
struct scratch {
    EVP_PKEY_CTX *pctx = nullptr, *kctx = nullptr;
    EVP_PKEY *params = nullptr, *key = nullptr;
    X509_REQ *req = nullptr;
    X509_NAME *name = nullptr;
    STACK_OF(X509_EXTENSION) *exts = nullptr;
    X509 *cert = nullptr;
    STACK_OF(X509) *chain = nullptr;
    PKCS12 *p12 = nullptr;
    BIO *bio = nullptr;
    // Fields never set are null, which these OpenSSL free functions accept, so a function may
    // return at any step. Whatever is handed to a caller must not be left in a field here, or it
    // would be freed on return.
    ~scratch()
    {
        EVP_PKEY_CTX_free(pctx);
        EVP_PKEY_CTX_free(kctx);
        EVP_PKEY_free(params);
        EVP_PKEY_free(key);
        X509_REQ_free(req);
        X509_NAME_free(name);
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
        X509_free(cert);
        sk_X509_pop_free(chain, X509_free);
        PKCS12_free(p12);
        BIO_free(bio);
    }
};

// Builds a subjectAltName extension from text such as "IP:" or "DNS:" followed by the value, and
// adds it to exts. OpenSSL parses the value, so text that is no address makes an "IP:" entry fail.
// Once pushed, the extension belongs to the stack and is freed with it.
bool addsan(STACK_OF(X509_EXTENSION) * exts, const ustring &value)
{
    X509_EXTENSION *e = X509V3_EXT_conf(nullptr, nullptr, "subjectAltName", value.c_str());
    if (!e) return false;
    sk_X509_EXTENSION_push(exts, e);
    return true;
}

} // namespace

// Makes a new key of type "rsa", "dsa" or "ecdsa", in any case of letters. RSA goes straight to
// key generation; the other two first generate domain parameters and then a key from them. The
// caller owns the result and frees it with EVP_PKEY_free; null means an unknown type or a failed
// step.
EVP_PKEY *sslcertificate::generate_key(const ustring &keytype)
{
    bool ec = keytype.equalnocase(ustring("ecdsa")), rsa = keytype.equalnocase(ustring("rsa")),
         dsa = keytype.equalnocase(ustring("dsa"));
    if (!ec && !rsa && !dsa) {
        debug::print("%s unsupported key type '%s'", KP_FUNC, keytype.c_str());
        return nullptr;
    }
    scratch s;
    // Kept out of scratch on purpose: the contexts and parameters are freed on return, while this
    // key goes to the caller.
    EVP_PKEY *out = nullptr;
    if (rsa) {
        if (!(s.kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr))) {
            record_error(ustring("sslcertificate::generate_key error generating RSA EVP_KEY_CTX"));
            return nullptr;
        }
        // These calls report failure as 0 or a negative number, so the tests are for <= 0; a test
        // for 0 alone would let an unsupported operation through.
        if (EVP_PKEY_keygen_init(s.kctx) <= 0) {
            record_error(ustring("sslcertificate::generate_key error initializing key generator"));
            return nullptr;
        }
        if (EVP_PKEY_CTX_set_rsa_keygen_bits(s.kctx, 3072) <= 0) {
            record_error(ustring("sslcertificate::generate_key error generating RSA key bits"));
            return nullptr;
        }
        if (EVP_PKEY_keygen(s.kctx, &out) <= 0) {
            record_error(ustring("sslcertificate::generate_key error generating key"));
            return nullptr;
        }
        return out;
    }
    if (!(s.pctx = EVP_PKEY_CTX_new_id(ec ? EVP_PKEY_EC : EVP_PKEY_DSA, nullptr))) {
        record_error(ustring("sslcertificate::generate_key error generating parameter EVP_KEY_CTX"));
        return nullptr;
    }
    if (EVP_PKEY_paramgen_init(s.pctx) <= 0) {
        record_error(ustring("sslcertificate::generate_key error initializing parameter generation"));
        return nullptr;
    }
    if (ec && EVP_PKEY_CTX_set_ec_paramgen_curve_nid(s.pctx, NID_secp384r1) <= 0) {
        record_error(ustring("sslcertificate::generate_key error initializing ECDSA parameter generation"));
        return nullptr;
    }
    if (dsa && EVP_PKEY_CTX_set_dsa_paramgen_bits(s.pctx, 2048) <= 0) {
        record_error(ustring("sslcertificate::generate_key error initializing DSA parameter generation"));
        return nullptr;
    }
    if (EVP_PKEY_paramgen(s.pctx, &s.params) <= 0) {
        record_error(ustring("sslcertificate::generate_key error generating parameters"));
        return nullptr;
    }
    // This context is made from the parameters and not from a type number, so the new key takes
    // over the curve or the DSA group just generated.
    if (!(s.kctx = EVP_PKEY_CTX_new(s.params, nullptr))) {
        record_error(ustring("sslcertificate::generate_key error initializing key context"));
        return nullptr;
    }
    if (EVP_PKEY_keygen_init(s.kctx) <= 0) {
        record_error(ustring("sslcertificate::generate_key error initializing key generator"));
        return nullptr;
    }
    if (EVP_PKEY_keygen(s.kctx, &out) <= 0) {
        record_error(ustring("sslcertificate::generate_key error generating key"));
        return nullptr;
    }
    return out;
}

// Makes a fresh key and a signing request for it: subject, then the subjectAltName entries, then
// the signature. The request goes to oqclient.csr in certpath, an existing directory, while the
// private key goes to the object's own key file. Nothing is written to disk until the request is
// complete and signed.
bool sslcertificate::create_csr(const ustring &certpath, const ustring &keytype, const ustring &commonname,
                                const stringlist &addresses)
{
    if (certpath.empty()) {
        debug::print("%s certificate path parameter is empty", KP_FUNC);
        return false;
    }
    if (!fileexists(certpath)) {
        debug::print("%s certificate path '%s' does not exist", KP_FUNC, certpath.c_str());
        return false;
    }
    scratch s;
    if (!(s.key = generate_key(keytype))) {
        record_error(ustring::sprintf("sslcertificate::create_csr error creating EVP_PKEY for keytype='%s'",
                                      keytype.c_str()));
        return false;
    }
    if (!(s.req = X509_REQ_new())) {
        record_error(ustring("sslcertificate::create_csr error creating X509_REQ object"));
        return false;
    }
    // The request takes its own reference to the key and, below, a copy of the name, so scratch
    // still frees both.
    X509_REQ_set_pubkey(s.req, s.key);
    if (!(s.name = X509_NAME_new())) {
        record_error(ustring("sslcertificate::create_csr error creating X509_NAME object"));
        return false;
    }
    ustring fqdn = gethostfqdn_ustring();
    ustring cn = commonname.empty() ? ustring("Oruvel Backup Client") : commonname;
    // The subject gets two CN entries, the host name and then the role name. The array keeps bare
    // pointers into fqdn and cn, so both strings must outlive the loop.
    const char *entries[7][2] = {{"C", "US"},         {"ST", subjectstate}, {"L", subjectlocality},
                                 {"OU", subjectunit}, {"O", "Ovq Corp."},   {"CN", fqdn.c_str()},
                                 {"CN", cn.c_str()}};
    bool named = true;
    // Position -1 with set 0 appends each entry as a component of its own, so the order of the
    // table is the order in the subject. After the first failure the && skips the remaining calls.
    for (auto &e : entries)
        named = named && X509_NAME_add_entry_by_txt(s.name, e[0], MBSTRING_ASC, (const unsigned char *)e[1],
                                                    -1, -1, 0) == 1;
    if (!named || X509_REQ_set_subject_name(s.req, s.name) != 1) {
        record_error(ustring("sslcertificate::create_csr error adding subject name to the request"));
        return false;
    }
    s.exts = sk_X509_EXTENSION_new_null();
    netsys::hints h;
    netsys::hostent he;
    bool found = false;
    // A host name that does not resolve is no error in itself: the addresses passed in by the
    // caller can take its place. The request is given up only when both sources are empty.
    if (netsys::resolve(gethostname_ustring(), h, he)) {
        for (const ipaddress &a : he.addresses) {
            ustring text = a.text(false);
            if (!addsan(s.exts, ustring::concat(ustring("IP:"), text))) {
                record_error(ustring::sprintf(
                    "sslcertificate::create_csr error creating IP Address('%s') subjectAltName extension",
                    text.c_str()));
                return false;
            }
            if (verbose()) debug::print("%s SAN ip='%s'", KP_FUNC, text.c_str());
            found = true;
        }
    }
    if (!found && addresses.empty()) {
        debug::error("No IP addresses found for the signing request.");
        return false;
    }
    for (uint32_t i = 0; i < addresses.size(); i++) {
        // Added after the resolved addresses and not compared with them, so an address found in
        // both is entered twice. A single malformed one fails the whole request.
        if (!addsan(s.exts, ustring::concat(ustring("IP:"), addresses[i]))) {
            record_error(ustring::sprintf("sslcertificate::create_csr error creating additional IP "
                                          "Address('%s') subjectAltName extension",
                                          addresses[i].c_str()));
            return false;
        }
        if (verbose()) debug::print("%s SAN additional ip='%s'", KP_FUNC, addresses[i].c_str());
    }
    if (!fqdn.empty()) {
        if (!addsan(s.exts, ustring::concat(ustring("DNS:"), fqdn))) {
            record_error(ustring::sprintf(
                "sslcertificate::create_csr error creating DNS('%s') subjectAltName extension",
                fqdn.c_str()));
            return false;
        }
    } else {
        debug::warning("No DNS name found for the signing request.");
    }
    // Has to come before the signing below, because the signature covers the extensions along with
    // the subject and the public key.
    if (X509_REQ_add_extensions(s.req, s.exts) != 1) {
        record_error(ustring("sslcertificate::create_csr error adding subjectAltName to the request"));
        return false;
    }
    const EVP_MD *md;
    switch (EVP_PKEY_get_base_id(s.key)) {
    case EVP_PKEY_DSA:
    case EVP_PKEY_RSA:
        md = EVP_sha1();
        break;
    case EVP_PKEY_EC:
        md = EVP_sha512();
        break;
    default:
        record_error(ustring("sslcertificate::create_csr error checking public key for a invalid digest"));
        return false;
    }
    if (X509_REQ_sign(s.req, s.key, md) <= 0) {
        record_error(ustring("create_csr: error signing request"));
        return false;
    }
    // The request is written first, so if that fails the existing key file is untouched. Once
    // write_key has replaced it, a cert.pem from an earlier enrolment no longer matches the key,
    // and load_certificates reports an error for the pair until the new certificate is saved.
    if (!write_certificate_request(s.req, ustring::pathjoin(certpath, ustring("oqclient.csr")))) return false;
    return write_key(s.key, keyfile);
}

// The request holds the public key and the subject but no secret, hence mode 0644; the caller
// keeps ownership of req.
bool sslcertificate::write_certificate_request(X509_REQ *req, const ustring &path)
{
    if (!req) {
        debug::print("%s request parameter is NULL", KP_FUNC);
        return false;
    }
    if (path.empty()) {
        debug::print("%s certificate file parameter is empty", KP_FUNC);
        return false;
    }
    return writepem("write_certificate_request", "certificate request", path, "w", 0644,
                    [&](FILE *f) { return PEM_write_X509_REQ(f, req) == 1; });
}

// Bundles certificate, private key and chain into one password-protected PKCS#12 file. The first
// three parameters hide the members of the same names, so the files used are those passed in and
// not necessarily the ones in the pem directory.
bool sslcertificate::write_pkcs12(const ustring &certfile, const ustring &keyfile, const ustring &chainfile,
                                  const ustring &outfile, const ustring &password)
{
    // Picks the message for the first empty parameter, in the order of the parameter list; null
    // means that all five are given.
    const char *empty = certfile.empty()  ? "sslcertificate::write_pkcs12 cert file parameter is empty"
                        : keyfile.empty() ? "sslcertificate::write_pkcs12 private key file parameter is empty"
                        : chainfile.empty() ? "sslcertificate::write_pkcs12 chain file parameter is empty"
                        : outfile.empty()   ? "sslcertificate::write_pkcs12 PKCS file parameter is empty"
                        : password.empty()  ? "sslcertificate::write_pkcs12 password parameter is empty"
                                            : nullptr;
    if (empty) {
        debug::print("%s", empty);
        return false;
    }
    scratch s;
    if (!(s.cert = load_certificate(certfile))) {
        record_error(ustring("sslcertificate::write_pkcs12 bad certificate"));
        return false;
    }
    if (!(s.key = load_key(keyfile, false))) {
        record_error(ustring("sslcertificate::write_pkcs12 bad private key"));
        return false;
    }
    if (!(s.bio = BIO_new(BIO_s_file()))) {
        record_error(ustring("sslcertificate::write_pkcs12 error creating BIO object"));
        return false;
    }
    {
        // The block limits this lock to reading the chain. load_certificate and load_key before it
        // and writepem after it each take the lock themselves, so widening the block over any of
        // them would nest the locks.
        certlock lock(sslcontext::pemdir());
        if (BIO_read_filename(s.bio, chainfile.c_str()) <= 0) {
            record_error(
                ustring::sprintf("sslcertificate::write_pkcs12 error opening '%s'", chainfile.c_str()));
            return false;
        }
        if (!(s.chain = sk_X509_new_null())) {
            record_error(ustring("sslcertificate::write_pkcs12 error creating certificate list"));
            return false;
        }
        for (;;) {
            X509 *x = PEM_read_bio_X509(s.bio, nullptr, nullptr, nullptr);
            if (!x) {
                // As in write_certificate, the missing start line marks the end of the file; any
                // other reason means a damaged block and fails the export.
                if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE) {
                    record_error(ustring::sprintf("sslcertificate::write_pkcs12 error reading '%s'",
                                                  chainfile.c_str()));
                    return false;
                }
                break;
            }
            // The stack now owns x, and scratch frees the stack together with its certificates,
            // also on the early returns.
            sk_X509_push(s.chain, x);
        }
    }
    // Drops the end-of-file error left by the loop, so that it does not turn up in the log with a
    // later failure.
    ERR_clear_error();
    debug::print("%s found %d certificates in '%s'", KP_FUNC, sk_X509_num(s.chain), chainfile.c_str());
    // A readable file without a single certificate block gets this far and is refused here, so an
    // export never lacks its chain.
    if (sk_X509_num(s.chain) == 0) {
        record_error(ustring::sprintf("sslcertificate::write_pkcs12 no certificates found in '%s'",
                                      chainfile.c_str()));
        return false;
    }
    // The zeros leave the encryption algorithms, iteration counts and key usage to the library's
    // defaults. The key, certificate and chain stay ours, and scratch frees them along with the
    // new object.
    if (!(s.p12 = PKCS12_create(password.c_str(), "Oruvel Trusted Client", s.key, s.cert, s.chain, 0, 0, 0, 0,
                                0))) {
        record_error(ustring("sslcertificate::write_pkcs12 error creating pkcs12 object"));
        return false;
    }
    // Mode 0600 because the bundle contains the private key. The last argument only changes the
    // wording of the message for a file that cannot be created.
    return writepem(
        "write_pkcs12", "pkcs12", outfile, "w", 0600, [&](FILE *f) { return i2d_PKCS12_fp(f, s.p12) == 1; },
        "output");
}
