// Client attributes and the records around them as a recover reads them.
// First byte 0: a save record's client attributes under the tag the next
// byte picks, decoded by tag (metadata unwrapped, descriptors decoded) and
// read through every accessor. 1 and 2: NT and DOS attributes with their
// shadow-copy, OSSR and snapshot records. 3 and up: the object, list and
// offset-map records (3 + the fixture number of the interoperability test),
// read in the 64-bit and then the 32-bit form. Decoded records encode again
// within the length read; nothing leaks.
#include "bxr/lib/storage/clientattr.h"

#include "bxr/lib/media/objrec.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/xdrlist.h"
#include "fuzz/fuzzinput.h"
#include "tests/rpc/tirpc/savestream_objours.h"

#include <string.h>
#include <vector>

static const unsigned long tags[] = {CATYPE_UNIX_1,    CATYPE_UNIX_5,  CATYPE_FSATTR, CATYPE_ODOS_1,
                                     CATYPE_DOS_5,     CATYPE_DOS_6,   CATYPE_NT,     CATYPE_DOS_OBS,
                                     CATYPE_NETWARE_1, CATYPE_APPMETA, CATYPE_BSA,    SR_CATYPE_CONTINUED,
                                     0x92051899UL,     0x11168899UL};

static void by_tag(uint8_t pick, std::vector<char> &wire)
{
    saverec sr;
    memset(&sr, 0, sizeof sr);
    sr.sr_catype = tags[pick % (sizeof tags / sizeof tags[0])];
    sr.sr_filename = strdup("\x02\x03SYS\x04"
                            "FILE");
    sr.clientattr_len = (uint32_t)wire.size();
    sr.clientattr_val = (char *)malloc(wire.size() + 1);
    memcpy(sr.clientattr_val, wire.data(), wire.size());
    bqbsa_objectdescriptor_t d;
    if ((sr.sr_catype == CATYPE_BSA || sr.sr_catype == CATYPE_APPMETA) && get_bsaattr(&sr, &d)) {
        kpfuzz::check(d.objectname.path_name == nullptr || strlen(d.objectname.path_name) <= BQBSA_NAME_MAX,
                      "descriptor names keep their bound");
        __krzm_xdr_free(xdr_as_proc<bqbsa_objectdescriptor_t, xdr_bqbsa_objectdescriptor_t>, &d);
    }
    uca *u = CA(alloc)();
    if (CA(get)(&sr, u)) {
        volatile uint64_t sink = CA(size)(u) + CA(mode)(u) + CA(nlink)(u) + CA(is_dir)(u) +
                                 CA(is_direntry)(u) + (uint64_t)CA(vss_entry_type)(u) +
                                 CA(vss_entry_flags)(u);
        (void)sink;
        const char *s = CA(hardlink_path)(u);
        kpfuzz::check(s != nullptr, "a hard-link path is never null");
        s = CA(vss_saveset_name)(u);
        s = CA(vss_backup_level)(u);
        (void)s;
        /* UNIX records keep a large size only where the extension has room for it. */
        int e = CA(exttype)(u);
        int room = CA(catype)(u) == UCA_NT || e == 0 || e == 6 || e == 8;
        CA(set_size)(u, 5ull << 30);
        kpfuzz::check(!room || CA(size)(u) == 5ull << 30, "a size set is read back");
    }
    CA(free)(u);
    __krzm_xdr_free(xdr_osaverec_proc, &sr);
}

/* Decodes with proc; when it decodes, encodes again within the length read. Frees either way. */
static void round_trip(std::vector<char> &wire, bool_t (*proc)(XDR *, void *))
{
    std::vector<char> obj(2048);
    XDR in;
    __krzm_xdrmem_create(&in, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    if (proc(&in, obj.data())) {
        unsigned int used = xdr_getpos(&in);
        std::vector<char> again(used + 4);
        XDR out;
        __krzm_xdrmem_create(&out, again.data(), (unsigned int)again.size(), XDR_ENCODE);
        /* A name with a NUL inside is sent again up to its NUL, so never longer. */
        kpfuzz::check(proc(&out, obj.data()) && xdr_getpos(&out) <= used,
                      "decoded records encode within the length read");
    }
    XDR f;
    __krzm_xdrmem_create(&f, nullptr, 0, XDR_FREE);
    proc(&f, obj.data());
}

static int obj_kind;
static bool_t obj_proc(XDR *x, void *obj)
{
    return objours::proc(x, obj_kind, obj);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t kind = in.byte();
    uint8_t pick = kind == 0 ? in.byte() : 0;
    std::string rest = in.rest();
    std::vector<char> wire(rest.begin(), rest.end());
    wire.reserve(wire.size() + 1);
    kind %= 3 + objours::count;
    if (kind == 0) {
        by_tag(pick, wire);
    } else if (kind == 1) {
        round_trip(wire, xdr__ntattr_proc);
    } else if (kind == 2) {
        round_trip(wire, xdr_as_proc<_ntattr, xdr_odosattr>);
    } else {
        obj_kind = kind - 3;
        round_trip(wire, obj_proc);
        set_recover_server_is_32bit(1);
        round_trip(wire, obj_proc);
        set_recover_server_is_32bit(0);
    }
    return 0;
}
