/*
** Save-record look-up by name: the index answers for a name as of a time;
** the record must be the same file (its file number), else the file is
** looked up by its file id and a record under another name is taken only
** under the rename rules. Old folder lists come back in the current form.
*/
#include "bxr/lib/bxrsvr/srlookup.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrrecover.h"
#include "bxr/lib/storage/direntry.h"
#include "liblocal/debug.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr_untyped.h"

#include <arpa/inet.h>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#define SR_WORKBUF 13824   /* bytes of the work name */
// Such a name with separator and terminator takes 12288 bytes, well inside the work buffer. A
// longer one is looked up only as given, and the file-id search is skipped for it too.
#define SR_SEP_LIMIT 12286 /* longest name that still gets a separator */
#define SR_CATYPE_DIR_AS_FILE 0x1060286UL

namespace
{

int Nameonly = 1; /* a record of the name with another file number may stand in */
int Renames = 0;  /* a record found by file id under another name is accepted */
std::once_flag Switches;

// Only the first character counts, so "yes" and "Y" both set 1 and "no" sets 0. Unset or empty
// keeps the default silently; any other text keeps it with a message.
void read_switch(const char *var, int *setting)
{
    const char *v = getenv(var);
    if (v == nullptr || *v == '\0') return;
    if (*v == 'Y' || *v == 'y') {
        *setting = 1;
    } else if (*v == 'N' || *v == 'n') {
        *setting = 0;
    } else {
        msg_print(86772, 12022, MSG_DEST_STDERR,
                  "Ignoring incorrect %s environment variable value of '%s'\nvalue remains as %d.\n",
                  STX_KIND_TEXT, var, STX_KIND_TEXT, v, STX_KIND_INT, std::to_string(*setting).c_str());
    }
}

void switches(void)
{
    // The environment is read once per process, at the first look-up by name. Later changes to the
    // variables have no effect, and concurrent first callers wait until both settings are in
    // place.
    std::call_once(Switches, [] {
        read_switch("BXR_NAMEONLY", &Nameonly);
        read_switch("BXR_RENAMES", &Renames);
    });
}

void out_of_memory(void)
{
    msg_print(0, 12000, MSG_DEST_STDERR, "out of memory!\n");
}

// The XDR call releases what the record points to but not the record itself, hence the separate
// free.
void free_rec(saverec *r)
{
    if (r == nullptr) return;
    __krzm_xdr_free(xdr_untyped<saverec, xdr_saverec>, r);
    free(r);
}

// A record with its decoded attributes, owned until handed out.
struct found {
    // There is no destructor, and assigning one found to another copies just the pointers. After
    // such an assignment only one of the two may call drop or hand_out, otherwise the record is
    // freed twice.
    saverec *rec = nullptr;
    uca *ca = nullptr;
    // Clears both pointers, so a second call, or a call on an empty found, does nothing.
    void drop()
    {
        if (ca != nullptr) CA(free)(ca);
        free_rec(rec);
        rec = nullptr;
        ca = nullptr;
    }
    // Moves both pointers into a new entry that the caller releases with free_saverec_entry. If
    // the entry cannot be allocated they are dropped, so this object owns nothing afterwards in
    // either case.
    saverec_entry *hand_out(int by_fid)
    {
        saverec_entry *e = (saverec_entry *)calloc(1, sizeof *e);
        if (e == nullptr) {
            out_of_memory();
            drop();
            return nullptr;
        }
        e->rec = rec;
        e->ca = ca;
        e->by_fid = by_fid;
        rec = nullptr;
        ca = nullptr;
        return e;
    }
};

// 1 when e says the index has no record (a type-1 error with number 2).
bool not_found(const errinfo *e)
{
    // Within 10000 to 19999 the last three digits are the number: 12002 matches, 12012 does not.
    return e->code >= 10000 && e->code <= 19999 && e->code % 1000 == 2;
}

// Looks key up; *rec is the record or null. A "not found" is dropped, another error comes back.
errinfo *lookup(bxr_key *key, int qkind, int64_t when, saverec **rec)
{
    *rec = nullptr;
    mlookup_reply r;
    errinfo *e = bxr_lookup(key, bxr_qtime{qkind, when}, &r);
    // An error carried inside the reply is copied, because the reply is released below.
    if (e == nullptr && r.rec == nullptr && r.stat.err.code != 0) e = err_dup(&r.stat.err);
    if (e == nullptr) {
        *rec = r.rec;
        // Takes the record out of the reply; otherwise the release of the reply would free it
        // under the caller.
        r.rec = nullptr;
    }
    __krzm_xdr_free(xdr_untyped<mlookup_reply, xdr_mlookup_reply>, &r);
    // From here a null error with a null record means "no such record", which callers test apart
    // from a real failure.
    if (e != nullptr && not_found(e)) {
        err_free(e);
        e = nullptr;
    }
    return e;
}

// Decodes rec's client attributes into a new record; null when they cannot be read.
uca *decode(saverec *rec)
{
    uca *u = CA(alloc)();
    if (u == nullptr) {
        out_of_memory();
        return nullptr;
    }
    // On failure only the new attributes are released; rec stays with the caller, who must free
    // it.
    if (!CA(get)(rec, u)) {
        CA(free)(u);
        return nullptr;
    }
    return u;
}

// The file-id key bytes: new form (device, file) or old form (0, device, file, 0).
void fid_key(bxr_key *key, uint32_t *words, long long fileno, long long devno, bool old)
{
    // The key holds 32-bit words in network byte order, so only the low 32 bits of each number
    // take part in the look-up.
    uint32_t d = htonl((uint32_t)devno), f = htonl((uint32_t)fileno);
    int n = 0;
    if (old) words[n++] = 0;
    words[n++] = d;
    words[n++] = f;
    if (old) words[n++] = 0;
    memset(key, 0, sizeof *key);
    key->kind = BXR_KEY_FILEID;
    key->fid.fileid_len = (uint32_t)(n * 4);
    // The key points into the caller's words, which must hold four entries for the old form and
    // stay alive as long as the key is used. The length is 8 bytes for the new form and 16 for the
    // old.
    key->fid.fileid_val = (char *)words;
}

// The last component of path (a trailing separator ignored) into out; false when there is none.
bool last_component(const char *path, char sep, std::string &out)
{
    std::string p = path != nullptr ? path : "";
    while (!p.empty() && p.back() == sep)
        p.pop_back();
    // "/a/b/" gives "b". A path without any separator, such as "b", and one made only of
    // separators both give false.
    size_t at = p.rfind(sep);
    out = at == std::string::npos ? p : p.substr(at + 1);
    return !out.empty() && at != std::string::npos;
}

bool ends_in(const char *buf, size_t len, char sep)
{
    return len > 0 && buf[len - 1] == sep;
}

// The record of the file-id key, usable for the work name under the rename rules (the work name then
// becomes the record's); false when there is none.
bool lookup_renamed_by_fileid(char *work, size_t worksize, bxr_key *key, int64_t when, found &f)
{
    saverec *rec = nullptr;
    errinfo *e = lookup(key, SRLOOKUP_AT_TIME, when, &rec);
    // An error is treated like a missing record here, since the caller then tries the other key
    // form or falls back to its candidate.
    err_free(e);
    if (rec == nullptr) return false;
    uca *ca = decode(rec);
    if (ca == nullptr) {
        free_rec(rec);
        return false;
    }
    f.rec = rec;
    f.ca = ca;
    char sep = bxr_dirsep();
    const char *fname = rec->sr_filename != nullptr ? rec->sr_filename : "";
    std::string ino = std::to_string(CA(fileid)(ca));
    // A trailing separator asks for a directory. The caller has already removed one it added
    // itself, so this reflects the name as it was requested.
    bool want_dir = ends_in(work, strlen(work), sep);
    bool is_dir = CA(is_dir)(ca) != 0;
    if (want_dir && !is_dir) {
        if (KP_DEBUG_ON(1))
            debugprintf("cannot use non directory `%s' for `%s' (inode #%s)\n", fname, work, ino.c_str());
        f.drop();
        return false;
    }
    // A directory may answer for a name without separator only if its record carries this one
    // catype value.
    if (!want_dir && is_dir && rec->sr_catype != SR_CATYPE_DIR_AS_FILE) {
        if (KP_DEBUG_ON(1))
            debugprintf("cannot use directory `%s' for `%s' (inode #%s)\n", fname, work, ino.c_str());
        f.drop();
        return false;
    }
    bool usable = false;
    // With several links the requested name may be another link to the same file, so no rename has
    // to be assumed. The attributes are turned into a hard link to the recorded name, and the
    // names are not compared.
    if (!is_dir && CA(nlink)(ca) > 1) {
        char *copy = strdup(fname);
        if (copy == nullptr) {
            out_of_memory();
            f.drop();
            return false;
        }
        CA(set_exttype)(ca, 3);
        CA(set_hardlink_path)(ca, copy);
        if (KP_DEBUG_ON(1))
            debugprintf("creating hardlink for rename of inode #%s from `%s' to `%s'\n", ino.c_str(), fname,
                        work);
        usable = true;
    } else if (Renames) {
        if (KP_DEBUG_ON(1))
            debugprintf("inode #%s apparently renamed from `%s' to `%s'\n", ino.c_str(), fname, work);
        usable = true;
    } else {
        // With renames not generally accepted, the last components must be equal: "/old/x" may
        // stand in for "/new/x", where a parent folder changed, but "/a/y" may not stand in for
        // "/a/x".
        std::string mine, theirs;
        bool have_mine = last_component(work, sep, mine), have_theirs = last_component(fname, sep, theirs);
        if (!have_mine && KP_DEBUG_ON(1))
            debugprintf("no dirent name for path `%s' for rename check\n", work);
        if (!have_theirs && KP_DEBUG_ON(1))
            debugprintf("no dirent name for filename `%s' for rename check\n", fname);
        if (have_mine && have_theirs && mine == theirs) {
            if (KP_DEBUG_ON(1))
                debugprintf("inode #%s renamed from `%s' to `%s'\n", ino.c_str(), fname, work);
            usable = true;
        } else if (have_mine && have_theirs && KP_DEBUG_ON(1)) {
            debugprintf("rename mismatch on #%s: got `%s' for `%s'\n", ino.c_str(), fname, work);
        }
    }
    if (!usable) {
        f.drop();
        return false;
    }
    // fname points into the record, which f still owns at this point, so the copy has to come
    // before anything drops f.
    snprintf(work, worksize, "%s", fname);
    return true;
}

// Looks up the old-form file id of a continuation entry: its record's own old folder list (detached), or
// null.
odirentry *lookup_odir_continuation(const ounixfileid &fid, int64_t when, bool *ok)
{
    // The four words of the entry are used as they stand as an old-form key of 16 bytes, after
    // conversion to network order.
    uint32_t words[4];
    for (int i = 0; i < 4; i++)
        words[i] = htonl((uint32_t)fid.w[i]);
    bxr_key key;
    memset(&key, 0, sizeof key);
    key.kind = BXR_KEY_FILEID;
    key.fid.fileid_len = sizeof words;
    key.fid.fileid_val = (char *)words;
    saverec *rec = nullptr;
    err_free(lookup(&key, SRLOOKUP_AT_TIME, when, &rec));
    *ok = false;
    if (rec == nullptr) return nullptr;
    uca *ca = decode(rec);
    odirentry *list = nullptr;
    if (ca != nullptr) {
        list = CA(odir)(ca);
        // Detaching the list first keeps the release of the attributes from freeing what is about
        // to be returned. A null list with *ok true means the record was read but held no old
        // folder list.
        CA(set_odir)(ca, nullptr);
        CA(free)(ca);
        *ok = true;
    }
    free_rec(rec);
    return list;
}

void free_odir(odirentry *l)
{
    while (l != nullptr) {
        odirentry *next = l->next;
        free(l->name);
        free(l);
        l = next;
    }
}

void free_ndir(ndirentry *l)
{
    while (l != nullptr) {
        ndirentry *next = l->next;
        free(l->name);
        free(l);
        l = next;
    }
}

// Turns the old folder list of ca into the current form; false (ca released) when memory runs out.
bool convert_odir_entries(uca *&ca, int64_t when)
{
    ndirentry *head = nullptr, **tail = &head;
    // Each pass takes the head off the list, so ca always holds exactly the entries not yet
    // handled and the loop ends when none are left.
    for (odirentry *e; (e = CA(odir)(ca)) != nullptr;) {
        CA(set_odir)(ca, e->next);
        if (e->name != nullptr && *e->name != '\0') {
            ndirentry *n = (ndirentry *)calloc(1, sizeof *n);
            if (n == nullptr) {
                out_of_memory();
                free(e->name);
                free(e);
                free_ndir(head);
                CA(free)(ca);
                // ca is a reference to the caller's pointer; clearing it keeps the caller's later
                // drop from releasing the attributes again.
                ca = nullptr;
                return false;
            }
            // The name changes owner here, which is why only the old entry itself is freed below.
            n->name = e->name;
            n->fileno = e->fid.w[2]; /* the old form carries the file number in its third word */
            *tail = n;
            // Appending at the tail keeps the order of the old list.
            tail = &n->next;
            free(e);
            continue;
        }
        bool ok = false;
        // An entry without a name stands for more entries kept in another record. They are put in
        // front of the remaining ones: a, (continuation to c, d), b becomes a, c, d, b.
        // Continuations inside the added part are then resolved by the same loop.
        odirentry *more = lookup_odir_continuation(e->fid, when, &ok);
        free(e->name);
        free(e);
        if (!ok) {
            /* a continuation that is not found ends the list there */
            free_odir(CA(odir)(ca));
            CA(set_odir)(ca, nullptr);
            break;
        }
        odirentry *last = more;
        while (last != nullptr && last->next != nullptr)
            last = last->next;
        if (last != nullptr) {
            last->next = CA(odir)(ca);
            CA(set_odir)(ca, more);
        }
    }
    // The type is switched together with the list, so the attributes now present the current form.
    // An old list without usable entries gives a null list here, which is still a success.
    CA(set_exttype)(ca, 4);
    CA(set_direntry)(ca, head);
    return true;
}

// The entry of f, its old folder list converted; null when that fails.
saverec_entry *finish(found &f, int by_fid, int64_t when)
{
    // When the conversion fails f.ca is already null, so the drop releases just the record.
    if (CA(is_odir)(f.ca) && !convert_odir_entries(f.ca, when)) {
        f.drop();
        return nullptr;
    }
    return f.hand_out(by_fid);
}

} // namespace

// Works in two stages. The loop asks for the name as given, then with a separator added, and stops
// at an accepted record; one with another file number is kept as candidate. Without an accepted
// record the file id is tried, and the newer of its record and the candidate wins. The caller
// releases the result with free_saverec_entry; null means nothing usable was found or an error
// occurred.
saverec_entry *getsrbyname_ex(const char *name, int64_t when, int qkind, long long fileno, long long devno,
                              int check)
{
    switches();
    char work[SR_WORKBUF];
    snprintf(work, sizeof work, "%s", name != nullptr ? name : "");
    size_t len = strlen(work);
    char sep = bxr_dirsep();
    bool si = get_bxr_t_varp()->si_mode != 0;
    errinfo *kept = nullptr;
    found accepted, candidate;
    bool appended = false, too_long = false;
    // At most two rounds run: after the first a separator is appended, and a name that ends in one
    // leaves the loop. A name given with a separator therefore gets a single round.
    for (int round = 0;; round++) {
        bxr_key key;
        memset(&key, 0, sizeof key);
        key.kind = BXR_KEY_NAME;
        key.name = work;
        saverec *rec = nullptr;
        errinfo *e = lookup(&key, qkind, when, &rec);
        if (e != nullptr) {
            // The first error is kept and the search goes on, as the other form of the name or the
            // file id may still give an answer.
            if (kept == nullptr)
                kept = e;
            else
                err_free(e);
        } else if (rec == nullptr) {
            if (KP_DEBUG_ON(3)) debugprintf("%s: did not find an entry for '%s' \n", __func__, work);
        } else {
            uca *ca = decode(rec);
            // A record that cannot be decoded ends the whole search; neither the other name form
            // nor the file id is tried.
            if (ca == nullptr) {
                free_rec(rec);
                candidate.drop();
                err_free(kept);
                return nullptr;
            }
            found f;
            f.rec = rec;
            f.ca = ca;
            unsigned long ino = CA(fileid)(ca);
            if (check && fileno != -1 && ino == (unsigned long)fileno) {
                accepted = f;
            } else if (fileno == -1) {
                // A file number of -1 means the caller does not know it, so the first record found
                // for the name is taken.
                accepted = f;
            } else if (si) {
                if (KP_DEBUG_ON(2)) debugprintf("Skipping inode check for server independent operations.\n");
                accepted = f;
            } else if (check) {
                if (KP_DEBUG_ON(2)) debugprintf("`%s' has inode #%lu, not #%lld\n", work, ino, fileno);
                // The first record with a different number wins the candidate place, so the name
                // as given goes before the name with its separator.
                if (candidate.rec == nullptr)
                    candidate = f;
                else
                    f.drop();
            } else if (round == 1) {
                /* without the check only the answer for the name with its separator is taken */
                accepted = f;
            } else {
                f.drop();
            }
        }
        if (accepted.rec != nullptr || ends_in(work, len, sep)) break;
        if (len > SR_SEP_LIMIT) {
            too_long = true;
            break;
        }
        work[len++] = sep;
        work[len] = '\0';
        appended = true;
    }
    saverec_entry *result = nullptr;
    if (accepted.rec != nullptr) {
        candidate.drop();
        result = finish(accepted, 0, when);
    } else if (!too_long) {
        // Takes back the added separator; otherwise the rename check would take the request for a
        // directory and refuse plain files.
        if (appended) work[--len] = '\0';
        found byfid;
        bool got = false;
        // Only a check of exactly 1 leads to the file-id search; another non-zero value merely
        // compares file numbers in the loop. Both numbers must be known to build the key.
        if (check == 1 && fileno != -1 && devno != -1) {
            // The new key form is tried first and the old one only if that gives no usable record.
            // Leaving the loop early keeps the match in byfid.
            for (bool old : {false, true}) {
                uint32_t words[4];
                bxr_key key;
                fid_key(&key, words, fileno, devno, old);
                if ((got = lookup_renamed_by_fileid(work, sizeof work, &key, when, byfid))) break;
            }
        }
        if (got) {
            // The later save time wins and a tie goes to the candidate: with 200 for the candidate
            // and 150 for the file id the candidate is used, with 100 against 150 the file-id
            // record.
            if (candidate.rec != nullptr && candidate.rec->sr_savetime >= byfid.rec->sr_savetime) {
                if (KP_DEBUG_ON(1))
                    debugprintf("using `%s' (#%lu)%s fid #%lld\n", candidate.rec->sr_filename,
                                CA(fileid)(candidate.ca), " instead of", fileno);
                byfid.drop();
                result = finish(candidate, 0, when);
            } else {
                candidate.drop();
                result = finish(byfid, 1, when);
            }
        } else if (candidate.rec != nullptr && Nameonly) {
            if (KP_DEBUG_ON(1))
                debugprintf("using `%s' (#%lu)%s fid #%lld\n", candidate.rec->sr_filename,
                            CA(fileid)(candidate.ca), ", no valid", fileno);
            result = finish(candidate, 0, when);
        } else {
            candidate.drop();
        }
    } else {
        candidate.drop();
    }
    // A kept error is reported only if the search came back empty; when a record was found after
    // all, the error is dropped silently.
    if (result == nullptr && kept != nullptr) {
        if (KP_DEBUG_ON(1))
            debugprintf("%s: for '%s' returns success with error detected '%s' \n", __func__, work,
                        kept->text != nullptr ? kept->text : "");
        msg_post(MSG_DEST_STDERR, kept);
    }
    err_free(kept);
    return result;
}

saverec_entry *getsrbyname_ex_wrap(const char *name, int64_t when, long long fileno, long long devno,
                                   int check)
{
    return getsrbyname_ex(name, when, SRLOOKUP_AT_TIME, fileno, devno, check);
}

saverec_entry *getsrbynameforsavetimes(const char *name, int64_t when, long long fileno, long long devno,
                                       int check, kp_list *savetimes)
{
    if (name == nullptr || when == -1 || savetimes == nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("invalid arguments passed to getsrbynameforsavetimes\n");
        return nullptr;
    }
    // List positions count from 1. If when is third of five save times, the third, fourth and
    // fifth are tried; if it is not in the list, all are tried from the start.
    uint32_t n = kp_list_size(savetimes), start = 1;
    for (uint32_t i = 1; i <= n; i++) {
        void *v = nullptr;
        if (kp_list_nth(savetimes, i, &v) == 0 && v != nullptr && *(int64_t *)v == when) {
            start = i;
            break;
        }
    }
    for (uint32_t i = start; i <= n; i++) {
        void *v = nullptr;
        if (kp_list_nth(savetimes, i, &v) != 0 || v == nullptr) continue;
        // Each attempt asks for that save time itself and not for the state as of it. The first
        // record found is returned and the rest are not looked at.
        saverec_entry *e = getsrbyname_ex(name, *(int64_t *)v, SRLOOKUP_SAVETIME, fileno, devno, check);
        if (e != nullptr) return e;
    }
    return nullptr;
}

saverec_entry *getsrbyfileid(int64_t when, long long fileno, long long devno)
{
    uint32_t words[4];
    bxr_key key;
    // Only the new key form is tried, and the record is taken whatever its name is, without the
    // rename rules.
    fid_key(&key, words, fileno, devno, false);
    saverec *rec = nullptr;
    err_free(lookup(&key, SRLOOKUP_AT_TIME, when, &rec));
    if (rec == nullptr) return nullptr;
    found f;
    f.rec = rec;
    f.ca = decode(rec);
    if (f.ca == nullptr) {
        f.drop();
        return nullptr;
    }
    // by_fid stays 0 here; the value 1 marks a look-up by name that was answered through the file
    // id.
    return finish(f, 0, when);
}

void free_saverec_entry(saverec_entry *e)
{
    if (e == nullptr) return;
    // The attributes may be null, but the record and the entry are still released.
    if (e->ca != nullptr) CA(free)(e->ca);
    free_rec(e->rec);
    free(e);
}
