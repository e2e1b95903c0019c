// Seeds of the attribute-string, server-independent run attribute, type-description,
// resource-file, volume-walker, NFS client and appliance record-file targets, made by their writers.
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/media/zqrecdb.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/resdb/resdb_file.h"
#include "bxr/lib/restype/typeinfo.h"
#include "bxr/lib/storage/attrstr.h"
#include "bxr/lib/storage/cmdutil.h"
#include "bxr/lib/storage/devaccess.h"
#include "fuzz/nfsdrive.h"
#include "fuzz/seedenc.h"
#include "fuzz/zqstandin.h"
#include "liblocal/kp_rapcrypt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using kpseed::enc;
using kpseed::putfn;

// Ends the whole program with status 1, so a writer that breaks stops the run instead of leaving a
// bad seed behind. As it does not return, callers go on after their check without an else branch.
[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fuzzseeds: %s\n", what);
    exit(1);
}

// Builds attribute lists, packs each to text with bxr_attr_pack and stores the text as the seed.
void attrstrseeds(putfn put)
{
    // In the attrlist_build calls a null ends the values of one attribute and a further null ends
    // the list. "group" thus has two values, "empty" has none, and "x" has one value that is the
    // empty text.
    struct {
        const char *name;
        attrlist list;
    } lists[] = {
        {"one", attrlist_build("name", "client1", nullptr, nullptr)},
        {"several", attrlist_build("browse", "1 month", nullptr, "group", "Default", "Weekly", nullptr,
                                   "retention", "1 year", nullptr, nullptr)},
        {"quotes-and-separators",
         attrlist_build("path", "/a \"b\"; c: \"d\"", nullptr, "empty", nullptr, "x", "", nullptr, nullptr)},
        {"long",
         attrlist_build(std::string(300, 'n').c_str(), std::string(2000, 'v').c_str(), nullptr, nullptr)},
    };
    for (auto &l : lists) {
        char *packed = nullptr;
        // packed belongs to this loop once the call returns, and is freed after put has taken the
        // text.
        bxr_attr_pack(l.list, &packed);
        if (packed == nullptr) fail("an attribute string cannot be packed");
        put("corpus", "attrstr", l.name, packed);
        free(packed);
        attrlist_free(l.list);
    }
    // Text given directly, since it breaks off inside the second value, before its closing quote.
    put("corpus", "attrstr", "unterminated", "a: \"1\"; b: \"2");
}

// Joins path and host with device_full, covering a plain host, an IPv6 address whose colons also
// occur as separators, a Windows path with a colon of its own, and no host at all.
void devnameseeds(putfn put)
{
    struct {
        const char *name, *path, *host;
    } names[] = {
        {"remote", "/dev/nst0", "node1"},
        {"remote-v6", "/dev/nst0", "fe80::1"},
        {"remote-windows", "c:\\tape0", "node2.example"},
        {"local", "/dev/nst1", nullptr},
    };
    for (auto &n : names) {
        char *full = device_full(n.path, n.host);
        put("corpus", "devname", n.name, full);
        free(full);
    }
    // These three texts bypass device_full: a host with a path, the same with an empty host, and a
    // bracketed address with no colon after it.
    put("corpus", "devname", "access-text", "nfs1:/export/aftd");
    put("corpus", "devname", "access-no-host", ":/export/aftd");
    put("corpus", "devname", "bracket-without-colon", "rd=[fe80::1]/dev/nst0");
}

// Crosses four command lines with fourteen forms, which makes 56 seeds. An input is the form byte,
// a varying byte, the command line, a NUL, "-u user", a NUL, and the secret up to the end.
void cmdmaskseeds(putfn put)
{
    const char *lines[] = {
        "sshcmd -l backup -p s3cret --host node1 \"snapshot --password=abc\"",
        "X_PASSWORD=abc tool --password def -p \"g h\"",
        "tool --passwordless -v",
        "tool -p\t'my secret' --password=ab\\\"cd -v",
    };
    // Chosen by line number, so a line keeps one secret across its forms. They cover punctuation,
    // a space with a quote, two-byte UTF-8 characters and a single letter.
    const char *secrets[] = {"Hunter2!", "p@ss w\"rd", "\xc3\xa9t\xc3\xa9-2024", "x"};
    int i = 0;
    for (const char *l : lines) {
        // One seed per form the target plants the secret in.
        for (int form = 0; form < 14; form++) {
            std::string in;
            in += (char)form;
            in += (char)(i * 37 + 5);
            in += l;
            in += '\0';
            in += "-u user";
            in += '\0';
            in += secrets[i % 4];
            put("corpus", "cmdmask", "line-" + std::to_string(i) + "-form-" + std::to_string(form), in);
        }
        i++;
    }
}

// XDR writes counted bytes as a four-byte length, the data, and zero padding up to a multiple of
// four. "hello" therefore takes 4 + 5 + 3 = 12 bytes, well within wire.
void bytesinplaceseeds(putfn put)
{
    // The capacity byte (high bit: the stream does not lend), then the counted bytes as the writer puts them.
    struct {
        const char *name;
        // Kept apart from the real length: "too-long" offers 3 bytes for a count of 5, and
        // "hello-copied" is 16 with the high bit set, 0x90.
        unsigned char cap;
        std::string bytes;
    } rows[] = {{"hello-lent", 16, "hello"},
                {"hello-copied", 0x80 | 16, "hello"},
                {"too-long", 3, "hello"},
                {"empty", 0, ""}};
    for (auto &r : rows) {
        char wire[64];
        XDR x;
        __krzm_xdrmem_create(&x, wire, sizeof wire, XDR_ENCODE);
        // For the empty row this points at the string's terminator, which is valid to take, and n
        // is 0.
        char *p = &r.bytes[0];
        unsigned int n = (unsigned int)r.bytes.size();
        if (!__krzm_xdr_bytes(&x, &p, &n, 64)) fail("counted bytes cannot be written");
        put("corpus", "bytes_inplace", r.name,
            std::string(1, (char)r.cap) + std::string(wire, xdr_getpos(&x)));
    }
}

// Run attributes of server-independent runs as NAME=VALUE entries, passwords in their cipher form.
void zqsiseeds(putfn put)
{
    // Encrypts a copy in place, so the result has as many bytes as the clear text.
    auto hidden = [](const char *clear) {
        std::string s = clear;
        rap_crypt_keyed(&s[0], rap_default_key());
        return s;
    };
    struct {
        const char *name;
        attrlist run;
    } runs[] = {
        {"primary", attrlist_build("BXR_DFA_SI_ZQ_HOST", "zq1", nullptr, "BXR_DFA_SI_ZQ_USER", "backup",
                                   nullptr, "BXR_DFA_SI_ZQ_PASSWORD", hidden("pw1").c_str(), nullptr,
                                   "BXR_DFA_SI_DEVICE_PATH", "/su1", nullptr, nullptr)},
        {"failover-and-fibre-channel",
         attrlist_build("BXR_DFA_SI_ZQ_HOST", "zq1", nullptr, "DEVICE_HOST_SECONDARY", "zq2", nullptr,
                        "QUORALINK_USER_SECONDARY", "backup2", nullptr, "QUORALINK_PASSWORD_SECONDARY",
                        hidden("pw2").c_str(), nullptr, "DEVICE_PATH_SECONDARY", "/su2", nullptr,
                        "BXR_ENABLE_FC", "True", nullptr, "BXR_FC_HOSTNAME", "svc", nullptr,
                        "QUORALINK_FC_SECONDARY", "true", nullptr, "DEVICE_FC_SERVICE_SECONDARY", "svc2",
                        nullptr, "BXR_AUTO_RECALL_DATA", "False", nullptr, "BXR_ZQ_FILE_TAG", "tag", nullptr,
                        "BXR_ZQ_FILE_TAG_VALUE", "True", nullptr, nullptr)},
        {"further-users",
         attrlist_build("BXR_DFA_SI_ZQ_HOST", "zq1", nullptr, "BXR_DFA_SI_ZQ_VDISK_USER", "vuser", nullptr,
                        "BXR_DFA_SI_ZQ_VDISK_PASSWORD", hidden("vpw").c_str(), nullptr,
                        "BXR_DFA_SI_ZQ_VDISK_POOLNAME", "pool", nullptr, "BXR_DFA_SI_RWL_MGMT_HOST", "rwl",
                        nullptr, "BXR_DFA_SI_RWL_USER", "ruser", nullptr, "TVX_HOST", "tvx", nullptr,
                        "TVX_USER", "tuser", nullptr, "TVX_TENANT", "t1", nullptr, "TVX_LOG_LEVEL", "2",
                        nullptr, nullptr)},
        {"object-storage",
         attrlist_build("DFA_SI_USE_CLOUD", "True", nullptr, "DFA_SI_CLOUD_PROVIDER",
                        "OBJECT_STORAGE_PROFILE_AZURE", nullptr, "DFA_SI_CLOUD_BUCKET", "b1", nullptr,
                        "DFA_SI_CLOUD_CONNECTION_PATH", "/p", nullptr, "DFA_SI_CLOUD_STORAGE_CLASS", "hot",
                        nullptr, "DFA_SI_CLOUD_PROXYHOST", "px", nullptr, "BXR_ZQ_CLIENT_INFO", "agent",
                        nullptr, "TRACE_ID", "t-1", nullptr, nullptr)},
    };
    for (auto &r : runs) {
        std::string bytes;
        // Writes an entry per attribute, such as BXR_DFA_SI_ZQ_HOST=zq1, closed by a NUL. The
        // first value alone is used, and an attribute without values becomes NAME= with nothing
        // after it.
        for (attr *a = r.run; a != nullptr; a = a->next)
            bytes += std::string(a->name) + "=" + (a->values != nullptr ? a->values->text : "") + '\0';
        put("corpus", "zqsi_attrs", r.name, bytes);
        attrlist_free(r.run);
    }
}

// Input of the type-description target: handler, operation, description texts, handled values.
std::string typeinput(int handler, int op, const attr *desc, const std::vector<std::string> &handled)
{
    std::string out;
    out += char(handler);
    out += char(op);
    // The values are counted first because the count precedes the texts in the input. It is
    // written as one byte, so a description may hold at most 255 values.
    int n = 0;
    for (const val *v = desc->values; v != nullptr; v = v->next)
        n++;
    out += char(n);
    out += std::string(desc->name) + '\0';
    for (const val *v = desc->values; v != nullptr; v = v->next)
        out += std::string(v->text) + '\0';
    // The handled values carry no count; they fill the input from the end of the description
    // texts. The count byte above is what separates the two groups.
    for (const std::string &h : handled)
        out += h + '\0';
    return out;
}

// Turns each row into a resinfo, lets resinfo_to_info write the description attribute from it, and
// passes that with the row's handler, operation and values to typeinput.
void typeinfoseeds(putfn put)
{
    struct {
        const char *name, *type;
        int min, max;
        uint32_t flags;
        std::vector<const char *> choices, defaults;
        const char *cls, *subcls;
        int weight;
        int handler, op; // indexes into the target's tables
        // Several rows hold values just outside a limit: 101 against a maximum of 100,
        // 18446744073709551616, which is one more than 64 bits can hold, port 70000 above 65535,
        // and an IPv4 prefix length of 99 above 32.
        std::vector<std::string> handled;
    } rows[] = {
        {"choice", "choice", 0, 0, ATTRF_SINGLE, {"Yes", "No"}, {"No"}, "General", nullptr, 3, 4, 0, {"Yes"}},
        {"choice-refused", "choice", 0, 0, 0, {"a", "b"}, {}, nullptr, nullptr, 0, 5, 0, {"c", "a"}},
        {"number-range",
         "number",
         1,
         100,
         ATTRF_SINGLE | ATTRF_NULLOK,
         {},
         {"7"},
         "Advanced",
         "Ports",
         10,
         8,
         0,
         {"101"}},
        {"number", "number", 0, 0, 0, {}, {}, nullptr, nullptr, 0, 6, 1, {"-3", "x"}},
        {"string-ro",
         "string",
         0,
         0,
         ATTRF_RO | ATTRF_HIDDEN | ATTRF_DYNAMIC,
         {},
         {"v"},
         "Hidden",
         nullptr,
         0,
         2,
         1,
         {"new"}},
        {"limitstring", "string", 0, 0, 0, {}, {}, nullptr, nullptr, 0, 3, 0, {"much too long for it"}},
        {"time", "string", 0, 0, ATTRF_DATE, {}, {}, nullptr, nullptr, 0, 15, 0, {"12:30"}},
        {"date", "string", 0, 0, ATTRF_DATE, {}, {}, nullptr, nullptr, 0, 16, 0, {"1 week ago"}},
        {"address", "string", 0, 0, 0, {}, {}, nullptr, nullptr, 0, 17, 0, {"127.0.0.1", "::1"}},
        {"port", "string", 0, 0, 0, {}, {}, nullptr, nullptr, 0, 19, 0, {"7937-9936", "70000"}},
        {"prefix", "string", 0, 0, 0, {}, {}, nullptr, nullptr, 0, 20, 0, {"10.0.0.0/8", "10.0.0.0/99"}},
        {"retrieve", "string", 0, 0, 0, {}, {}, nullptr, nullptr, 0, 0, 2, {}},
        {"uint64", "number", 0, 0, 0, {}, {}, nullptr, nullptr, 0, 7, 0, {"18446744073709551616"}},
        {"statistics", "statistics", 0, 0, ATTRF_RO | ATTRF_DYNAMIC, {}, {}, nullptr, nullptr, 0, 21, 2, {}},
        {"server-statistics", "statistics", 0, 0, ATTRF_RO, {}, {}, nullptr, nullptr, 0, 22, 2, {"old"}},
    };
    for (const auto &r : rows) {
        // The texts set on i are heap copies that stay with it until resinfo_free; the row's
        // literals are not handed over themselves.
        resinfo *i = resinfo_new();
        i->ri_name = strdup(r.name);
        i->ri_type = strdup(r.type);
        i->ri_min = r.min;
        i->ri_max = r.max;
        i->ri_flags = r.flags;
        for (const char *c : r.choices)
            vallist_add(&i->ri_choices, c);
        for (const char *d : r.defaults)
            vallist_add(&i->ri_defaults, d);
        // Most rows have no class or subclass. The check keeps null away from strdup, which does
        // not accept it, and leaves the field as resinfo_new set it.
        if (r.cls != nullptr) i->ri_class = strdup(r.cls);
        if (r.subcls != nullptr) i->ri_subclass = strdup(r.subcls);
        i->ri_weight = r.weight;
        // a is a separate object made from i, so the two are released separately, after typeinput
        // has copied the texts.
        attr *a = resinfo_to_info(i);
        put("corpus", "typeinfo", r.name, typeinput(r.handler, r.op, a, r.handled));
        attr_elem_free(a);
        resinfo_free(i);
    }
    // A stored password in the legacy coding, migrated at initialisation, and the same read back
    // as if sealed by the attribute key (target's handler 23, operations 3 and 2).
    resinfo *i = resinfo_new();
    i->ri_name = strdup("password");
    i->ri_type = strdup("string");
    i->ri_flags = ATTRF_ENCRYPT | ATTRF_HIDDEN;
    attr *a = resinfo_to_info(i);
    vallist legacy = vallist_build("secret two", nullptr);
    // Codes the value inside the list, so legacy->text below is the coded form and no longer the
    // clear text.
    rap_crypt(legacy);
    put("corpus", "typeinfo", "legacy-password", typeinput(23, 3, a, {legacy->text}));
    put("corpus", "typeinfo", "sealed-password", typeinput(23, 2, a, {legacy->text}));
    vallist_free(legacy);
    attr_elem_free(a);
    resinfo_free(i);
}

// Returns the whole file as bytes. Binary mode and append with a length keep NULs, which matters
// for the SQLite files zqrecseeds reads through it. A file that does not open ends the program.
std::string readall(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) fail("a written resource file cannot be read");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// Writes resource lists to a scratch file with the real writer, reads the bytes back, and stores
// them twice, under a lead byte of 0 and of 1.
void resfileseeds(putfn put)
{
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the scratch file would land in the root
    // directory.
    std::string path =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kpseed-resfile.XXXXXX";
    // mkstemp replaces the X characters inside path itself, so path names the created file
    // afterwards. The descriptor is closed at once because the writer below opens the file by its
    // path.
    int fd = mkstemp(&path[0]);
    if (fd < 0) fail("no scratch file for the resource file seeds");
    close(fd);
    // Zeroed, so the second element ends the list. The same array then serves both files: starting
    // at two gives both resources, starting at &two[1] gives the last one alone.
    reslist two[2] = {};
    two[0].next = &two[1];
    string_resid("1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16(3)", &two[0].rl_id);
    string_resid("16.15.14.13.12.11.10.9.8.7.6.5.4.3.2.1(1)", &two[1].rl_id);
    // The values contain a comma, an apostrophe, quotes and a semicolon, so the writer has to
    // quote them; in the second resource "empty" has no value at all.
    two[0].rl_attrs =
        attrlist_build("type", "NSR client", nullptr, "name", "host one", nullptr, "aliases", "a", "b, c",
                       nullptr, "comment", "it's \"quoted\"; here", nullptr, nullptr);
    two[1].rl_attrs =
        attrlist_build("type", "NSR pool", nullptr, "name", "gold", nullptr, "empty", nullptr, nullptr);
    struct {
        const char *name;
        const reslist *list;
    } files[] = {{"two", two}, {"one", &two[1]}};
    for (const auto &f : files) {
        errinfo *e = resfile_write_path(path.c_str(), 0600, f.list);
        if (e != nullptr) fail("a resource file cannot be written");
        // Must be read before the next round, which writes to the same path.
        std::string bytes = readall(path);
        put("corpus", "resfile", f.name, std::string(1, '\0') + bytes);
        // The added line has a second colon outside quotes, after whatever the writer produced.
        put("corpus", "resfile", std::string(f.name) + "-tolerant",
            std::string(1, '\1') + bytes + "a: 1: 2;\n\n");
    }
    unlink(path.c_str());
    // The list elements live on the stack, so their attributes are all there is to free.
    attrlist_free(two[0].rl_attrs);
    attrlist_free(two[1].rl_attrs);
}

// Ids made here differ in byte 19 alone, so their order follows n. volsyncseeds also starts its
// volume ids from this and then changes the type in byte 3.
kpui_t ssid(uint8_t n)
{
    kpui_t id;
    memset(&id, 0, sizeof id);
    id.bytes[3] = KPUI_TYPE_SAVESET;
    id.bytes[19] = n;
    return id;
}

// Describes a source volume holding save sets 10, 11 and 12 and a destination holding 11 and 13,
// so 11 is common to both. An input is a mode byte, the source volume, the destination volume and
// the result of a save-set query.
void volsyncseeds(putfn put)
{
    kpui_t srcvol = ssid(0), dstvol = ssid(0);
    srcvol.bytes[3] = dstvol.bytes[3] = KPUI_TYPE_VOLUME;
    srcvol.bytes[19] = 1;
    dstvol.bytes[19] = 2;
    kpui_t on_src[3] = {ssid(10), ssid(11), ssid(12)}, on_dst[2] = {ssid(11), ssid(13)};
    // These records point at stack arrays and string literals and are encoded more than once. They
    // may be encoded but must not go through an XDR free.
    vol_t src = {}, dst = {};
    src.v_volid = srcvol;
    src.v_name = (char *)"src.001";
    src.v_ssids = {3, on_src};
    dst.v_volid = dstvol;
    dst.v_name = (char *)"dst.001";
    dst.v_ssids = {2, on_dst};

    // Save sets 10 and 11 with a clone on the source volume; 13 has a clone elsewhere.
    ssfrag_t f10 = {0, srcvol, 1, 2, 3, -1}, f11 = {0, srcvol, 4, 5, 6, -1}, f13 = {0, ssid(99), 7, 8, 9, -1};
    ssclone_t c10 = {}, c11 = {}, c13 = {};
    c10.ssc_cloneid = 1700000001;
    c10.ssc_frag = {1, &f10};
    c11.ssc_cloneid = 1700000002;
    c11.ssc_flag = SSCF_INCOMPLETE;
    c11.ssc_frag = {1, &f11};
    c13.ssc_cloneid = 1700000003;
    c13.ssc_frag = {1, &f13};
    ss_t s10 = {}, s11 = {}, s13 = {};
    // There are records for 10, 11 and 13 but none for 12, although the source volume lists it.
    s10.ss_ssid = ssid(10);
    s10.ss_clones = {1, &c10};
    s11.ss_ssid = ssid(11);
    s11.ss_clones = {1, &c11};
    s13.ss_ssid = ssid(13);
    s13.ss_clones = {1, &c13};
    for (ss_t *s : {&s10, &s11, &s13}) {
        s->ss_host = (char *)"client";
        s->ss_name = (char *)"/data";
        s->ss_time = 1700000000;
    }
    // The value begins with 1700000001, the clone id of c10, which ties the retention to that
    // clone. Keep the two equal when changing either.
    attrlist_add(&s10.ss_al, "*ss clone retention", "1700000001:1800000000:86400");
    // Linked from the back, so the records come out in the order 10, 11, 13.
    ss_lst l3 = {nullptr, &s13}, l2 = {&l3, &s11}, l1 = {&l2, &s10};
    ss_rslt recs = {MMDB_STATUS_OK, &l1, {}};
    // A successful query that found nothing, which differs from a failed one.
    ss_rslt none = {MMDB_STATUS_OK, nullptr, {}};
    // Keeps the id and name of dst and drops its save-set list.
    vol_t empty = dst;
    empty.v_ssids = {0, nullptr};

    std::string v_src = enc(xdr_vol_t, &src), v_dst = enc(xdr_vol_t, &dst), v_empty = enc(xdr_vol_t, &empty);
    std::string r = enc(xdr_ss_rslt, &recs), r0 = enc(xdr_ss_rslt, &none);
    struct {
        const char *name;
        int modes;
        std::string bytes;
    } seeds[] = {
        {"incremental", 0, v_src + v_dst + r},         {"full", 1, v_src + v_dst + r},
        {"check-only-second", 6, v_src + v_dst + r},   {"empty-destination", 1, v_src + v_empty + r0},
        {"update-location", 0x60, v_src + v_dst + r0}, {"update-unknown-code", 0xf2, v_src + v_dst + r},
    };
    for (const auto &s : seeds)
        put("corpus", "volsync", s.name, std::string(1, char(s.modes)) + s.bytes);
    // Lists a full comparison once took as sorted: it removed save sets the source holds
    // (checked only, so that the cross-check keeps the lists as they came).
    kpui_t unsorted[3] = {ssid(12), ssid(10), ssid(11)}, repeated[3] = {ssid(10), ssid(10), ssid(11)};
    // Copies, so that the changed lists do not touch src and dst. The first case pairs the source
    // order 12, 10, 11 with the normal destination.
    vol_t s2 = src, d2 = dst;
    s2.v_ssids = {3, unsorted};
    put("regressions", "volsync", "full-unsorted-source",
        std::string(1, '\3') + enc(xdr_vol_t, &s2) + v_dst + r0);
    // Now the source is the sorted pair 10, 11, and the destination holds the same two with 10
    // listed twice.
    s2.v_ssids = {2, on_src};
    d2.v_ssids = {3, repeated};
    put("regressions", "volsync", "full-repeated-destination",
        std::string(1, '\3') + enc(xdr_vol_t, &s2) + enc(xdr_vol_t, &d2) + r0);
    // The attribute list of s10 is the one heap allocation made directly here.
    attrlist_free(s10.ss_al);
}

// A scripted NFS server: a folder of five entries handed out two at a time by
// cookie, and a file's bytes. Its replies, encoded by the client's own XDR
// routines in the order of the calls, are an input of the NFS client target.
std::string Nfs_replies;
// The position in this table drives the listing: entry i gets file id 100 + i and cookie i + 1.
const char *const Nfs_names[] = {"a", "bb", "ccc", "with space", "last"};

// Clears the structure first, so fields not set here are zero on the wire. The size 11 is the
// length of the text the READ reply returns; keep both in step.
void nfsattrs(fattr3 *a, ftype3 type, uint64_t id)
{
    memset(a, 0, sizeof *a);
    a->type = type;
    a->mode = type == NF3DIR ? 0755 : 0644;
    a->nlink = 1;
    a->size = 11;
    a->fileid = id;
    a->mtime.seconds = 1700000000;
}

// Treats the cookie as the index of the next entry, so the client's last cookie resumes the
// listing. Cookie 0 gives entries 0 and 1, cookie 2 gives 2 and 3, and cookie 4 gives the last one
// with eof set, since 4 + 2 >= 5. A cookie past the end gives a null list with eof set. E may be
// either entry type, as both have the fields used here.
template <class E> E *nfsentries(uint64_t cookie, bool *eof)
{
    E *head = nullptr, **tail = &head;
    uint64_t n = sizeof Nfs_names / sizeof Nfs_names[0];
    for (uint64_t i = cookie; i < n && i < cookie + 2; i++) {
        E *e = (E *)calloc(1, sizeof *e);
        e->fileid = 100 + i;
        e->name = strdup(Nfs_names[i]);
        e->cookie = i + 1;
        *tail = e;
        tail = &e->nextentry;
    }
    *eof = cookie + 2 >= n;
    return head;
}

// Takes the place of the call to a server: fills res for the procedure, records its encoding in
// Nfs_replies, and reports success, so the client carries on with res as if it had been received.
// What the client asks next thus depends on the answers given here.
enum clnt_stat nfsrecord(nfs_conn_t *, uint32_t proc, xdrproc_t, void *args, xdrproc_t xres, void *res)
{
    switch (proc) {
    case NFSPROC3_GETATTR:
        nfsattrs(&((GETATTR3res *)res)->obj_attributes, NF3DIR, 2);
        break;
    case NFSPROC3_ACCESS: {
        ACCESS3res *r = (ACCESS3res *)res;
        r->obj_attributes.attributes_follow = 1;
        nfsattrs(&r->obj_attributes.attributes, NF3DIR, 2);
        // Grants exactly the access bits that were asked for.
        r->access = ((ACCESS3args *)args)->access;
        break;
    }
    case NFSPROC3_READDIR: {
        READDIR3res *r = (READDIR3res *)res;
        bool eof = false;
        r->entries = nfsentries<entry3>(((READDIR3args *)args)->cookie, &eof);
        r->eof = eof;
        // The verifier is exactly eight characters, the size of the field; the literal's NUL is
        // not copied.
        memcpy(r->cookieverf, "verifier", NFS3_COOKIEVERFSIZE);
        break;
    }
    case NFSPROC3_READDIRPLUS: {
        READDIRPLUS3res *r = (READDIRPLUS3res *)res;
        bool eof = false;
        r->entries = nfsentries<entryplus3>(((READDIRPLUS3args *)args)->cookie, &eof);
        r->eof = eof;
        // Adds what READDIRPLUS has beyond READDIR. The attributes repeat the entry's own file id,
        // and each entry gets its own copy of the eight-byte handle, whose length leaves out the
        // NUL.
        for (entryplus3 *e = r->entries; e != nullptr; e = e->nextentry) {
            e->name_attributes.attributes_follow = 1;
            nfsattrs(&e->name_attributes.attributes, NF3REG, e->fileid);
            e->name_handle.handle_follows = 1;
            e->name_handle.handle.data_len = 8;
            e->name_handle.handle.data_val = strdup("handle-1");
        }
        memcpy(r->cookieverf, "verifier", NFS3_COOKIEVERFSIZE);
        break;
    }
    case NFSPROC3_READ: {
        READ3res *r = (READ3res *)res;
        const char text[] = "hello world";
        r->file_attributes.attributes_follow = 1;
        nfsattrs(&r->file_attributes.attributes, NF3REG, 2);
        r->data_val = strdup(text);
        // Both lengths leave out the terminating NUL, giving 11, and eof tells the client that one
        // read was enough.
        r->data_len = r->count = sizeof text - 1;
        r->eof = 1;
        break;
    }
    default:
        // Going on would record a reply with no content for this call, so the run stops.
        fail("the NFS seed server got a call it does not script");
    }
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    // XDR routines work in both directions: the one the client passes for decoding the reply is
    // run here to encode it, which yields the bytes it will later have to decode.
    if (!xres(&x, res)) fail("an NFS reply does not encode");
    // Replies carry no mark of their call; their order is all that matches them up on replay.
    Nfs_replies.append(buf.data(), xdr_getpos(&x));
    return RPC_SUCCESS;
}

// Drives the client once per set of operations against nfsrecord and stores the recorded replies
// after the operations byte, from which the same calls can be made again. The value 7 combines 1,
// 2 and 4.
void nfsseeds(putfn put)
{
    if (nfs_lib_init() != nullptr) fail("the NFS library does not start");
    // Kept and put back after the last run, so later NFS calls in this process do not end up in
    // nfsrecord.
    nfs_call_hook_fn before = Nfs_call_hook;
    Nfs_call_hook = nfsrecord;
    struct {
        const char *name;
        int ops;
    } runs[] = {{"readdir", 1}, {"readdirplus", 2}, {"read", 4}, {"all", 7}};
    for (const auto &r : runs) {
        // Without this, the replies of the previous run would stand in front of this one's.
        Nfs_replies.clear();
        kpfuzz::nfsdrive(r.ops);
        put("corpus", "nfs3_client", r.name, std::string(1, char(r.ops)) + Nfs_replies);
    }
    Nfs_call_hook = before;
}

// Record files as the record writer leaves them on the appliance stand-in:
// the save-set row of save time 100 and a few or many file rows.
void zqrecseeds(putfn put)
{
    CLIENT *c = kpfuzz::zq_connect("True");
    ss_t ss = {};
    memset(ss.ss_ssid.bytes, 0x11, sizeof ss.ss_ssid.bytes);
    // The same save time is written as 100 in the SQL for both tables below, so a change has to be
    // made in all three places.
    ss.ss_time = 100;
    ss.ss_host = (char *)"client";
    ss.ss_name = (char *)"/data";
    ss.ss_level = 9;
    // Encoded once, as the save-set row is the same for both file sizes.
    std::string row = enc(xdr_ss_t, &ss);
    for (int rows : {40, 400}) {
        rec_cache *cache = nullptr;
        if (create_cache(nullptr, "seed", &cache) != nullptr) fail("no record cache for the seeds");
        // All statements are gathered in one string and run by a single call. A blob literal needs
        // two hex digits per byte, hence the factor 2: for i = 9 the length is 9 % 7 + 1 = 3, so
        // six letters make three bytes. Lengths run from 1 to 7.
        std::string sql = "PRAGMA user_version = 2;";
        for (int i = 0; i < rows; i++)
            sql += "INSERT INTO tbl_idx_records VALUES ('/data/f" + std::to_string(i) + "', '', 100, x'" +
                   std::string(2 * (i % 7 + 1), 'a') + "');";
        if (call_sqlite3_exec(cache->db, sql.c_str()) != nullptr) fail("record rows cannot be written");
        sqlite3_stmt *st = nullptr;
        // The encoded record is binary, so it is bound as a parameter instead of being written
        // into the SQL text. The conditions are evaluated in order, and each step runs only if the
        // one before it succeeded.
        if (sqlite3_prepare_v2(cache->db, "INSERT INTO tbl_ss_records VALUES ('/data', 100, ?)", -1, &st,
                               nullptr) != SQLITE_OK ||
            sqlite3_bind_blob(st, 1, row.data(), (int)row.size(), SQLITE_TRANSIENT) != SQLITE_OK ||
            sqlite3_step(st) != SQLITE_DONE)
            fail("the save-set row cannot be written");
        // Comes before the save and the release of the cache, because SQLite does not close a
        // connection normally while a statement on it is still open.
        sqlite3_finalize(st);
        if (load_save_sqldb(c, cache->db, kpfuzz::Zq_rec, 1, 0) != nullptr)
            fail("a record file cannot be saved");
        zq_free_cache(cache);
        std::string bytes = readall(kpfuzz::zq_local());
        std::string name = "rows-" + std::to_string(rows);
        put("corpus", "zqrecfile", name, std::string(1, '\0') + bytes);
        // The same file bytes under a lead byte of 3 instead of 0.
        put("corpus", "zqrecfile", name + "-buffered-merge", std::string(1, '\3') + bytes);
    }
    clntzq_destroy(c);
}

} // namespace

// The groups do not depend on one another, so their order is free. A failure in one ends the
// program: seeds already handed to put remain, and later groups are not reached.
void bxrreaderseeds(putfn put)
{
    attrstrseeds(put);
    devnameseeds(put);
    cmdmaskseeds(put);
    bytesinplaceseeds(put);
    zqsiseeds(put);
    typeinfoseeds(put);
    resfileseeds(put);
    volsyncseeds(put);
    nfsseeds(put);
    zqrecseeds(put);
}
