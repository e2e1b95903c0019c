// Writes the seed corpus of every fuzz target, made by the project's own
// writers, and the fault inputs kept as regression cases:
//   fuzzseeds <folder>
// makes <folder>/corpus/<target>/ and <folder>/regressions/<target>/. Run it
// when a writer or a target's input layout changes and commit what it wrote.
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agentbase/agentbus/agentbus_proxy.h"
#include "agentbase/agentbus/secret_handover.h"
#include "agentbase/appcommon/HostUtils.h"
#include "agentbase/json/JSONBuild.h"
#include "agentbase/json/JSONNode.h"
#include "agentbase/qvb/qvb_parms_list.h"
#include "agentbase/qvb/qvb_text.h"
#include "bxr/lib/media/clientcache.h"
#include "fuzz/gsskey.h"
#include "fuzz/recwire.h"
#include "libbqnfs/nfs_librpc/nfs3_prot.h"
#include "liblocal/kp_attrtext.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_getdate.h"
#include "liblocal/kp_hostos.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_vallist.h"
#include "quillet/base/associd.h"
#include "quillet/base/datetime.h"
#include "quillet/base/dumporder.h"
#include "quillet/base/encodings.h"
#include "quillet/base/hashtype.h"
#include "quillet/base/ipaddr.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/memman.h"
#include "quillet/base/sessionticket.h"
#include "quillet/base/sqlitedb.h"
#include "quillet/base/stats.h"
#include "quillet/base/timer.h"
#include "quillet/base/versionnumber.h"
#include "quillet/base/xml_message.h"
#include "quillet/container/checkedrecord.h"
#include "quillet/container/exportstream.h"
#include "quillet/container/ovqtarpipe.h"
#include "quillet/container/paxrec.h"
#include "quillet/container/qmsf.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/container/streamtransform_backupread.h"
#include "quillet/container/streamtransform_zip.h"
#include "quillet/container/udirelem.h"
#include "quillet/cycles/streamrecords.h"
#include "quillet/direlem/backupmeta.h"
#include "quillet/direlem/chunkinfo.h"
#include "quillet/direlem/dataextents.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/dirrec_views.h"
#include "quillet/direlem/hardlinktable.h"
#include "quillet/direlem/inodetable.h"
#include "quillet/direlem/listbase.h"
#include "quillet/direlem/reparse.h"
#include "quillet/direlem/roothashlist.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/dumpcontext.h"
#include "quillet/io/accountref.h"
#include "quillet/io/dataregions.h"
#include "quillet/io/linuxsecurity.h"
#include "quillet/io/netsys.h"
#include "quillet/io/output_xml.h"
#include "quillet/io/password.h"
#include "quillet/io/sock.h"
#include "quillet/options/client_config_flags.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/protocol/message.h"
#include "quillet/protocol/msgpack.h"
#include "quillet/protocol/msgx.h"
#include "quillet/protocol/persistentinfo.h"
#include "quillet/protocol/stripeinfo.h"
#include "quillet/protocol/syslogentry.h"
#include "quillet/restore/file_index_ex.h"
#include "quillet/restore/udirelem_meta.h"
#include "rpc/lib/authkrzm.h"
#include "rpc/lib/authkrzm.h"
#include "rpc/lib/comssl.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_msg.h"
#include "rpc/lib/xdr_auth.h"
#include "rpc/lib/xdr_kpui.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/quillet/container/containertest.h"
#include "tests/quillet/container/streamdrive.h"
#include "tests/quillet/container/tarstreams.h"
#include "tests/quillet/restore/file_index_fixture.h"
#include "zqrmgr/mediadesc.h"
#include "zqrmgr/zqosversion.h"
#include "zqrmgr/zqr_trace.h"
#include "zqrmgr/zqr_tracerecords.h"
#include "zqrmgr/zqrapi.h"

#include <dirent.h>
#include <stddef.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <set>
#include <sstream>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#include <zmq.h>

#include "bxr/lib/rap/bxr_auth.h"
#include "fuzz/gsskey.h"
#include "rpc/lib/gssglue.h"
#include "rpc/lib/ssnchnl.h"
// Seeds of the media and index record targets (fuzzseeds_media.cpp).
void mediaseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
// The writers declared in this run live in other translation units, while put sits in the unnamed
// namespace and so has internal linkage. Handing it over as a function pointer is what lets them
// store inputs under the same root. A new writer of this kind needs a declaration here and a call
// in main that passes put.
void dispseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
void storageseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
void sharedmapseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
// Seeds of the save-point operations target (fuzzseeds_savepoint.cpp).
void savepointseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
// Seeds of the resource text target (fuzzseeds_resdb.cpp).
void resdbseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
// Seeds of the backup server reply target (fuzzseeds_bxrsvr.cpp).
void bxrsvrseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
void jobseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
// Seeds of the remote-save message target (fuzzseeds_csvjobs.cpp).
void csvjobseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
// Seeds of the directed-recover indication target (fuzzseeds_directed.cpp).
void directedseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
// Seeds of the resource manager reply target (fuzzseeds_rm.cpp).
void rmseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
// Seeds of the RPCSEC_GSS client and caller-identity targets (fuzzseeds_gssid.cpp).
void gssidseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
// Seeds of the GUID text target (fuzzseeds_guid.cpp).
void guidseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
// Seeds of the attribute-string, type-description, resource-file and volume-walker targets
// (fuzzseeds_bxrreaders.cpp).
void bxrreaderseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
void keycofferseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
void vhdxseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
// Seeds of the block-based capture targets (fuzzseeds_bbcapture.cpp).
void bbcaptureseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
// Seeds of the statistics and general error file targets (fuzzseeds_response.cpp).
void responseseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
void clusterseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
void repliesseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
void zqrestseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
void keladminseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
void kcstableseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
void controllerseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
void recoverseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
// Seeds of the exclusion file target (fuzzseeds_recoverexcl.cpp).
void recoverexclseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
void bbrestoreseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
void iscsiseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
void snapseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
void snaplogseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
#include "rpc/lib/authgss.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/svc_auth.h"
#include "rpc/lib/svc_authgss.h"
#include "rpc/lib/svc_handover.h"

namespace
{

// The output folder, taken from the command line in main before the first writer runs, because put
// and the writers that need scratch databases build their paths from it. Several functions below
// have a local variable with this name, an element or a JSON value; where both are needed the
// global one is written as ::root.
std::string root;

// Makes one folder level. A folder that is already there is accepted, since put asks for the same
// two folders again with every input, and a second run writes over the first. Other failures end
// the program with status 1, so that a partly written corpus does not pass for a complete one.
// Parents have to exist, so callers go from the outside in.
void makedir(const std::string &path)
{
    // errno is looked at only when mkdir has failed, so a stale EEXIST from an earlier call cannot
    // hide anything.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        perror(path.c_str());
        exit(1);
    }
}

// Writes one input of target under kind ("corpus" or "regressions").
void put(const char *kind, const char *target, const std::string &name, const std::string &bytes)
{
    // The path grows one level at a time because makedir does not create parents. With root "out",
    // kind "corpus" and target "format" the calls make out/corpus and then out/corpus/format, and
    // the input becomes out/corpus/format/<name>. The name is used as it is, so it must be usable
    // as a file name and must not hold a slash.
    std::string dir = root + "/" + kind;
    makedir(dir);
    dir += std::string("/") + target;
    makedir(dir);
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    // The tests run from left to right: nothing is written to a null stream, and fclose is part of
    // the condition because buffered bytes may fail to reach the disk only then. Empty input
    // passes, as fwrite then returns 0 and the size is 0. An older file of the same name is
    // replaced, so two inputs of one target need different names.
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

// Shorthand for the common kind. Inputs kept for a known fault go through put with "regressions"
// instead, which keeps them in a tree of their own even when a seed of the same target has the
// same name.
void seed(const char *target, const std::string &name, const std::string &bytes)
{
    put("corpus", target, name, bytes);
}

// Copies the whole content of a file object into a string. The length is passed along with the
// pointer, because most of these images hold NUL bytes and a plain C string would end at the first
// one.
std::string str(const fileref &f)
{
    ustring u;
    f.getdata(u);
    return std::string(u.c_str(), (size_t)u.length());
}

// Takes over a text from malloc: it is copied up to its first NUL and then freed, so the caller
// must not use the pointer again. Null gives the empty string, and free accepts null as well, so a
// writer that returned nothing needs no test of its own. Texts with inner NUL bytes have to be
// copied by length instead.
std::string take(const char *heap)
{
    std::string s = heap ? heap : "";
    free((void *)heap);
    return s;
}

// One byte as a string, for the selector bytes and separators that the inputs start with or
// contain. It keeps the low eight bits, so byte(200) is the byte 0xC8 whether char is signed or
// not. byte(0) matters most: adding the literal "\0" to a string would add nothing, as the literal
// counts as empty.
std::string byte(int b)
{
    return std::string(1, (char)b);
}

// Wraps a string as a memory file object, the form the engine's writers take data in. The size is
// narrowed to 32 bits, so the content has to stay below 4 GiB.
fileref mem(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

// A hash value of twenty equal bytes, so hashof(1) is 0x01 repeated. It stands in where a record
// only has to carry some hash: different fill values give different hashes, the result is the same
// in every run, and the byte is easy to find in a hex dump. Where a hash has to match content,
// lowhash_digest is used instead.
hashcode hashof(unsigned char fill)
{
    unsigned char b[20];
    memset(b, fill, sizeof b);
    return hashcode(b);
}

// The common start of an element for container trees: name, folder or file, mode 0755 or 0644,
// owner and group 1000, and an inode number. The mode holds permission bits without a file type,
// so a caller whose reader needs the type adds it later. Times stay as the constructor left them
// until stamp is called.
DIRELEM element(const char *name, bool dir, uint64_t inode)
{
    DIRELEM e;
    e.setname(ustring(name));
    e.set_isdir(dir);
    e.set_unixattrs(dir ? 0755 : 0644, 1000, 1000);
    e.set_inode64(inode);
    return e;
}

// Fixed times in place of the ones an element is made with.
void stamp(DIRELEM &e)
{
    e.set_base_mtime(1700000000);
    e.set_ext_times(1600000000, 1600000001, 0);
}

// ---- QMSF streams ----

udirelemp qelement(const char *name, bool isdir, int64_t size, uint64_t inode)
{
    // The element is heap-made and owned by the smart pointer that is returned, so callers can
    // keep it across several generator calls. The size goes to the constructor, unlike in element
    // above, and fixed times are set here so that callers need not remember to do it.
    udirelemp e(new udirelem(ustring(name), isdir, size));
    e->set_inode64(inode);
    stamp(*e);
    return e;
}

// A directory holding a metadata object, a file of 5 bytes, an empty file
// and a file written in two sections of unknown total size, through the
// stream generator.
std::string qmsfstream()
{
    fileref t;
    t.create_filelist(0, true);
    {
        // The generator lives in its own block so that it is destroyed before the stream is read
        // below. Whatever it still has to do to t on its way out is then done.
        qmsf q(t, 0x1, 2, false);
        int64_t off;
        udirelemp d = qelement("d", true, 0, 2);
        // In this function an element gets two gen calls, the first with the third argument false
        // and the second with it true, and its data goes between them. The folder "d" is opened
        // here and has its second call just before terminate, so the other elements lie inside it.
        // off receives a position that this writer does not use.
        q.gen(d.get(), 0, false, false, false, off);
        // The metadata object has the name and inode of the folder it belongs to and differs by
        // setmetadata. Its gen calls also pass true as the fourth argument, unlike those of plain
        // elements; leaving it out in one of the two would make the pair disagree.
        udirelemp m = qelement("d", false, 5, 2);
        m->setmetadata(2, 7);
        q.gen(m.get(), 5, false, true, false, off);
        q.gen_data(0, 5, mem("meta!"));
        q.gen(m.get(), 0, true, true, false, off);
        q.endsavefile();
        udirelemp a = qelement("a", false, 5, 3);
        q.gen(a.get(), 5, false, false, false, off);
        q.gen_data(0, 5, mem("hello"));
        q.gen(a.get(), 5, true, false, false, off);
        udirelemp e = qelement("e", false, 0, 4);
        q.gen(e.get(), 0, false, false, false, off);
        q.gen(e.get(), 0, true, false, false, off);
        udirelemp s = qelement("s", false, 10, 5);
        q.gen(s.get(), 10, false, false, false, off);
        // A length of -1 in place of a number leaves the total open, where the sections before
        // gave 5. The second piece starts at 4, the length of "abcd", and its six bytes bring the
        // file to the 10 declared for it. A gap or an overlap between the pieces would make
        // another kind of stream.
        q.gen_data(0, -1, mem("abcd"));
        q.gen_data(4, -1, mem("efghij"));
        q.gen(s.get(), 10, true, false, false, off);
        q.gen(d.get(), 0, true, false, false, off);
        q.terminate();
    }
    return str(t);
}

typedef qmsf_container container;

// A tree written through the container: the root, a folder with a file
// carrying a metadata object and an empty file, a file of unknown size in
// two pieces and a file written in one piece and continued in a second.
std::string containerstream(uint64_t flags, bool continued)
{
    // The flags are passed straight to the container, and every other choice is fixed, so two
    // calls with different flags give the same tree in two layouts. continued adds one more file
    // at the end of the root.
    fileref t;
    t.create_filelist(0, true);
    {
        // The container is held by a smart pointer in an inner block and released before the
        // stream is turned into a string.
        ucontainer::basep c(new container(t, flags, ucontainer::media_disk, 1, nullptr, false));
        c->finalized = true;
        DIRELEM root = element("/", true, 2), a = element("a", true, 3), five = element("five", false, 10),
                empty = element("empty", false, 11), grow = element("grow", false, 14),
                acl = element("acl", false, 13);
        ucontainer::metainfo info{3, 7};
        // Opening a folder takes two steps, the folder and then its content, and closing takes
        // one. The calls must nest: "a" is opened and closed inside the root, and a file is ended
        // before the next one begins.
        c->begindir(root);
        c->begindircontent(root);
        c->begindir(a);
        c->begindircontent(a);
        c->beginfile(five, 5, false);
        c->appenddata(mem("hello"), -1);
        // The metadata object is written while the file "five" is still open, after its five bytes
        // and before endfile, which is how it becomes attached to that file. The size 6 is the
        // length of "acl:rw", and the same metainfo has to be given to the begin and the end call.
        c->beginmeta(acl, 6, info);
        c->appenddata(mem("acl:rw"), -1);
        c->endmeta(acl, 0, info, 0);
        c->endfile(five, 0, 0);
        c->beginfile(empty, 0, false);
        c->endfile(empty, 0, 0);
        c->enddir(a, 0);
        // Size -1 says that the length is not known at the start. The two pieces "abc" and "de"
        // then make a file of five bytes in two sections, the counterpart to "five", whose size
        // was announced.
        c->beginfile(grow, -1, false);
        c->appenddata(mem("abc"), -1);
        c->appenddata(mem("de"), -1);
        c->endfile(grow, 0, 0);
        if (continued) {
            DIRELEM piece = element("piece", false, 15);
            // 37 bytes in each piece: a size no other field of the stream holds.
            c->beginfile(piece, 37, false);
            c->appenddata(mem(std::string(37, 'p')), -1);
            // The continuation announces its own size and where it starts: 37 more bytes at offset
            // 37, directly behind the first piece, so the whole file has 74 bytes. Different
            // letters in the two pieces make it visible which one a reader returned.
            c->continuefile(piece, 37, 37);
            c->appenddata(mem(std::string(37, 'q')), -1);
            c->endfile(piece, 0, 0);
        }
        c->enddir(root, 0);
        c->close_container();
    }
    return str(t);
}

// A sparse file as the file cycle writes it: its element carries the map of
// its two data ranges, and only their bytes follow.
std::string sparsestream()
{
    fileref t;
    t.create_filelist(0, true);
    {
        ucontainer::basep c(new container(t, 0x201, ucontainer::media_disk, 1, nullptr, false));
        c->finalized = true;
        DIRELEM root = element("/", true, 2), sparse = element("sparse", false, 4);
        // Two sizes are in play. The nominal size is what the file appears to have, 1 MiB, while
        // beginfile below gets 9, the bytes that are stored: 5 for "alpha" and 4 for "beta".
        sparse.set_nominalsize(1 << 20);
        dataextents map;
        map.set_filesize(1 << 20);
        // The ranges are 0 to 5 and 524288 to 524292. The appenddata calls below have to name the
        // same offsets with data of the same lengths, because a reader puts the bytes back in
        // place by this map alone. The map goes into the element before beginfile, which writes
        // the element.
        map.enter((int64_t)0, (int64_t)5);
        map.enter((int64_t)(512 << 10), (int64_t)4);
        sparse.set_dataextents(map);
        c->begindir(root);
        c->begindircontent(root);
        c->beginfile(sparse, 9, true);
        c->appenddata(mem("alpha"), 0);
        c->appenddata(mem("beta"), 512 << 10);
        c->endfile(sparse, 0, 0);
        c->enddir(root, 0);
        c->close_container();
    }
    return str(t);
}

// A tree whose files' elements record content hashes: a file whose hash is
// its data's, one whose hash is another's, an empty file with the hash of
// no bytes and a sparse file hashed over its data ranges.
std::string hashedstream()
{
    fileref t;
    t.create_filelist(0, true);
    {
        ucontainer::basep c(new container(t, 0x201, ucontainer::media_disk, 1, nullptr, false));
        c->finalized = true;
        DIRELEM root = element("/", true, 2), good = element("good", false, 3), bad = element("bad", false, 4),
                empty = element("empty", false, 5), sparse = element("sparse", false, 6);
        // The hashes are what tells these files apart. "good" gets the hash of its own five bytes
        // and "bad" the hash of "hellp", although "hello" is written for both, so a check of
        // content against hash has one match and one mismatch. The sparse file is hashed over
        // "alphabeta", nine bytes: the hole between its ranges takes no part.
        good.sethash(lowhash_digest("hello", 5));
        bad.sethash(lowhash_digest("hellp", 5));
        empty.sethash(hashcode::emptyhash());
        sparse.sethash(lowhash_digest("alphabeta", 9));
        sparse.set_nominalsize(1 << 20);
        dataextents map;
        map.set_filesize(1 << 20);
        map.enter((int64_t)0, (int64_t)5);
        map.enter((int64_t)(512 << 10), (int64_t)4);
        sparse.set_dataextents(map);
        c->begindir(root);
        c->begindircontent(root);
        // Both files get identical calls, so the stored data cannot be the reason when a reader
        // treats them differently. The hashes were set before the loop because the elements are
        // handed over here.
        for (DIRELEM *e : {&good, &bad}) {
            c->beginfile(*e, 5, false);
            c->appenddata(mem("hello"), -1);
            c->endfile(*e, 0, 0);
        }
        c->beginfile(empty, 0, false);
        c->endfile(empty, 0, 0);
        c->beginfile(sparse, 9, true);
        c->appenddata(mem("alpha"), 0);
        c->appenddata(mem("beta"), 512 << 10);
        c->endfile(sparse, 0, 0);
        c->enddir(root, 0);
        c->close_container();
    }
    return str(t);
}

// A backup of the demo: no records, one record of the whole top directory
// with its checksum (as the appliance sums it), one with a wrong one, and a
// tree whose files record content hashes.
void checkedseeds()
{
    // One record object grows through the function, and each seed is a snapshot of it so far:
    // "two" still holds the entry of "one", and "held" holds everything. The order of the calls
    // therefore decides the content of every seed after them.
    checkedrecord r;
    seed("checkedrecord", "empty", r.image());
    r.add("/fbbdemo/1/2.0/data_ss/_ts10k_179876/17987612161.ss", 0, 1712992);
    seed("checkedrecord", "one", r.image());
    // The two entries describe neighbouring stretches of one file: 284 + 1410524 = 1410808, which
    // is where the next one starts. Changing one number without the other would turn the pair into
    // a gap or an overlap.
    r.add("/fbbdemo/1/2.0/data_ss/_ts10k_179876/17987612162.ss", 284, 1410524);
    r.add("/fbbdemo/1/2.0/data_ss/_ts10k_179876/17987612162.ss", 1410808, 1711316);
    seed("checkedrecord", "two", r.image());
    // The file is first entered as written and then stamped under the same path. Stamping finds
    // its entry by that path, so the text has to be the same in both calls.
    r.addwritten("/fbbdemo/1/2.0/data_ss/_ts10k_179877/17987712161.ss");
    r.stamp("/fbbdemo/1/2.0/data_ss/_ts10k_179877/17987712161.ss", 1712992, 1798771216);
    seed("checkedrecord", "written", r.image());
    r.setround(4);
    seed("checkedrecord", "round", r.image());
    r.setstarted(1798771210);
    seed("checkedrecord", "started", r.image());
    r.stampheld("/fbbdemo/1/2.0/data_ss/_ts10k_179876/17987612162.ss", 1711316, 1798761216);
    seed("checkedrecord", "held", r.image());
}

void fbbdemoseeds()
{
    // The first byte of these inputs is 0 when the container follows at once and 1 when one
    // checksum record stands before it.
    seed("fbbdemo_read", "tree-hashed", byte(0) + hashedstream());
    std::string c = containerstream(0x201, true);
    seed("fbbdemo_read", "tree", byte(0) + c);
    // The last four bytes of the container are left out of the sum, and the record made below says
    // so by covering c.size() - 4 bytes from offset 0. The two have to change together, otherwise
    // the correct record would describe other bytes than those that were summed.
    fileref whole = mem(c.substr(0, c.size() - 4));
    uint32_t sum = 0, rc = 0;
    ZQR_ChecksumBuf(whole, 1, &sum, &rc);
    // Packs a record into 20 bytes: offset and coverage in 8 bytes each and the checksum in 4,
    // highest byte first. Coverage 0x0102, for example, becomes six zero bytes followed by 01 02.
    // Shifting byte by byte makes the result independent of the host's byte order.
    auto record = [](uint64_t offset, uint64_t coverage, uint32_t checksum) {
        std::string r;
        for (int i = 7; i >= 0; i--)
            r += (char)(offset >> (8 * i));
        for (int i = 7; i >= 0; i--)
            r += (char)(coverage >> (8 * i));
        for (int i = 3; i >= 0; i--)
            r += (char)(checksum >> (8 * i));
        return r;
    };
    seed("fbbdemo_read", "tree-checked", byte(1) + record(0, c.size() - 4, sum) + c);
    // Flipping the lowest bit of the sum makes the record wrong while all other bytes equal those
    // of "tree-checked", so the two seeds differ in the outcome of the comparison and in nothing
    // else.
    seed("fbbdemo_read", "tree-damaged", byte(1) + record(0, c.size() - 4, sum ^ 1) + c);
}

// Stored file objects as the file cycle closes them in a directory: data in
// one section, in two (a grown file), an empty file, one with a metadata
// object, and one of a backup made before content hashes (no closing
// record); each object alone, as its location gives it, and the whole stream.
void filedigestseeds()
{
    fileref t;
    t.create_filelist(0, true);
    // Name and place of each object in the stream, filled as the files are closed. It is declared
    // outside the block because the slices are cut from the finished stream after the container is
    // gone.
    std::vector<std::pair<std::string, location>> objects;
    {
        ucontainer::basep c(new container(t, 0x201, ucontainer::media_disk, 1, nullptr, false));
        c->finalized = true;
        DIRELEM root = element("/", true, 2);
        c->begindir(root);
        c->begindircontent(root);
        // Writes one file of the directory in all its variants and notes where it landed. The
        // inode is 20 plus the number of files already closed, so the five files get 20 to 24
        // without a counter of their own.
        auto file = [&](const char *name, const std::vector<std::string> &pieces, bool hashed, bool meta) {
            DIRELEM e = element(name, false, 20 + objects.size());
            std::string all;
            for (const std::string &p : pieces)
                all += p;
            // The first piece's size is announced, or 0 for a file without pieces, where the loop
            // below does not run at all.
            c->beginfile(e, pieces.empty() ? (fileoffset)0 : (fileoffset)pieces[0].size(), true);
            std::string sofar;
            for (size_t i = 0; i < pieces.size(); i++) {
                // A later piece is announced with its own size and the bytes written before it.
                // For "grown" that is 10 bytes at offset 7, which gives a file of 17 bytes. sofar
                // is extended after the data is appended, so it still holds the offset here.
                if (i > 0) c->continuefile(e, (fileoffset)pieces[i].size(), (fileoffset)sofar.size());
                c->appenddata(mem(pieces[i]), -1);
                sofar += pieces[i];
            }
            if (meta) {
                DIRELEM acl = element("acl", false, 99);
                ucontainer::metainfo info{3, 7};
                c->beginmeta(acl, 6, info);
                c->appenddata(mem("acl:rw"), -1);
                c->endmeta(acl, 0, info, 0);
            }
            // The hash covers all pieces joined, and is set after the data but before endfile,
            // since closing the file is the last chance for the element to be written with it. The
            // file "unhashed" skips this step and so stands for the older backups.
            if (hashed) e.sethash(lowhash_digest(all.data(), (uint32_t)all.size()));
            c->endfile(e, 0, 0);
            // The location is read after endfile, when the object's start and full extent in the
            // stream are known.
            objects.push_back({name, e.location()});
        };
        file("one", {"hello, world"}, true, false);
        file("grown", {"abcdefg", "hijklmnopq"}, true, false);
        file("empty", {}, true, false);
        file("withmeta", {"data"}, true, true);
        file("unhashed", {"no hash"}, false, false);
        c->enddir(root, 0);
        c->close_container();
    }
    std::string stream = str(t);
    for (auto &o : objects) {
        const location &l = o.second;
        // Cuts one object out of the stream by its recorded offset and coverage, so the seed holds
        // the object with its headers and closing records and nothing of its neighbours. Byte 2 is
        // put before such a single object; the whole stream follows below behind 0, 1 and 2 in
        // turn.
        std::string body = stream.substr((size_t)l.abs_offset, (size_t)l.coverage_size);
        seed("qmsf_filedigest", o.first, byte(2) + body);
    }
    for (int how : {0, 1, 2})
        seed("qmsf_filedigest", "directory-" + std::to_string(how), byte(how) + stream);
}

void qmsfseeds()
{
    filedigestseeds();
    std::string s = qmsfstream();
    // The same stream is stored once for each option byte, so that the first byte alone changes
    // the way it is read. The byte's decimal value ends up in the file name: 0x17 gives
    // "stream-23".
    for (int how : {0x00, 0x01, 0x03, 0x05, 0x0b, 0x17})
        seed("qmsf_parse", "stream-" + std::to_string(how), byte(how) + s);
    // Four zero bytes make a stream that has an end and nothing before it. They have to be counted
    // out, as a literal of NUL characters would convert to an empty string.
    std::string terminator(4, '\0');
    seed("qmsf_parse", "empty", byte(1) + terminator);

    std::string c = containerstream(0x201, true);
    for (int how : {0x01, 0x03, 0x09, 0x10, 0x19, 0x1b})
        seed("qmsf_container", "tree-" + std::to_string(how), byte(how) + c);
    // Written with other container flags than the trees above and without the continued file, and
    // read under its own option byte. The flags and that byte belong together.
    seed("qmsf_container", "extents", byte(0x1d) + containerstream(0x205, false));
    std::string sp = sparsestream();
    for (int how : {0x01, 0x19})
        seed("qmsf_container", "sparse-" + std::to_string(how), byte(how) + sp);

    // A file whose save-file header declares 0x4000000000000005 bytes and no
    // data section, then a continuation piece whose data section declares as
    // much (four bytes follow): passing both by seeks must not wrap the
    // reader's offsets. Written with the stream's own header writers.
    using namespace qmsfformat;
    // Small enough to be a valid signed 64-bit size, but twice the value is 0x800000000000000A,
    // which is beyond 0x7FFFFFFFFFFFFFFF. That is why the size has to appear twice: a reader that
    // adds one such step is still in range, and the second step takes it out.
    const uint64_t huge = 0x4000000000000005ULL;
    xdrbuf b;
    // First save file: its header claims the huge size, then come a begin marker section and the
    // end section, with no data in between. The second header repeats the name and size, and its
    // large-data section claims as much again, although only "abcd" follows.
    b.put_sfhead(make_sfhead(ustring("f"), huge, false));
    b.put_asdf_hdr(asdf_beginfile, markerlength(asdf_beginfile));
    b.put_marker(asdf_beginfile, 9);
    b.put_asdf_hdr(ASDF_END, 0);
    b.put_u32(0);
    b.put_sfhead(make_sfhead(ustring("f"), huge, false));
    b.put_asdf_hdr(asdf_largedata, huge);
    // The writer's buffer is copied with its size, because the headers hold NUL bytes, and the
    // four bytes of real data are added by hand.
    std::string big = std::string((const char *)b.data(), b.size()) + "abcd";
    for (int how : {0x09, 0x0b})
        put("regressions", "qmsf_container", "size-0x4000000000000005-twice-" + std::to_string(how),
            byte(how) + big);
}

// Containers as the demo's restore takes them from the appliance: the tree of
// the container seeds, and one holding a folder with a file, a link, a FIFO
// and two names of one inode.
void fbbdemorestoreseeds()
{
    // The general tree is taken over as it is, and the second container adds the entry kinds that
    // tree lacks.
    seed("fbbdemo_restore", "tree", containerstream(0x201, true));
    fileref t;
    t.create_filelist(0, true);
    {
        ucontainer::basep c(new container(t, 0x201, ucontainer::media_disk, 1, nullptr, false));
        c->finalized = true;
        DIRELEM root = element("/", true, 2), d = element("d", true, 3), f = element("f", false, 4),
                l = element("l", false, 5), p = element("p", false, 6), h1 = element("h1", false, 7),
                h2 = element("h2", false, 7);
        // element gives permission bits alone, while a restore has to know what to create, so the
        // type is added here: "d" becomes 040755 and "f" 0100644. Masking with 07777 keeps a type
        // from being mixed with another one already present.
        for (DIRELEM *e : {&root, &d, &f, &l, &p, &h1, &h2}) {
            stamp(*e);
            e->set_unixattrs((uint16_t)((e->isdir() ? S_IFDIR : S_IFREG) | (e->get_mode() & 07777)), 1000, 1000);
        }
        // This has to come after the loop, which gave the link and the FIFO the type of a regular
        // file. The link needs three things that agree: the mode, the link mark and the stored
        // target. The target "d/f" is the file written in this same container.
        l.set_unixattrs(S_IFLNK | 0777, 1000, 1000);
        l.set_islink();
        ReparsePoints::SaveReparsePointDataToDirelem(l, upath(ustring("d/f")),
                                                     ReparsePoints::REPARSE_USER_SYMLINK_FILE, 0);
        p.set_unixattrs(S_IFIFO | 0640, 1000, 1000);
        p.set_unixsp();
        // The nominal sizes equal the bytes written below, "hello" with 5 and "shared" with 6.
        // Both names of the shared inode get identical inode data, which is what shows a reader
        // that they are one file; their contents are written twice.
        f.set_nominalsize(5);
        h1.set_nominalsize(6);
        h2.set_nominalsize(6);
        h1.set_inodeinfo(9, 7, 2);
        h2.set_inodeinfo(9, 7, 2);
        c->begindir(root);
        c->begindircontent(root);
        c->begindir(d);
        c->begindircontent(d);
        c->beginfile(f, 5, false);
        c->appenddata(mem("hello"), -1);
        c->endfile(f, 0, 0);
        c->enddir(d, 0);
        // Link and FIFO are written with size 0 and no appenddata call. What they are is carried
        // by the element, not by content.
        c->beginfile(l, 0, false);
        c->endfile(l, 0, 0);
        c->beginfile(p, 0, false);
        c->endfile(p, 0, 0);
        for (DIRELEM *h : {&h1, &h2}) {
            c->beginfile(*h, 6, false);
            c->appenddata(mem("shared"), -1);
            c->endfile(*h, 0, 0);
        }
        c->enddir(root, 0);
        c->close_container();
    }
    seed("fbbdemo_restore", "kinds", str(t));
}

// Containers walked by the recovery task, each walk with the offset of the
// container's folder "a": the whole tree, cut at its end and in its middle,
// and a tree with a folder, files and a link to a folder.
void recoverywalkseeds()
{
    fileref t;
    t.create_filelist(0, true);
    // Offset of the folder "a" in the first tree. It is kept outside the block because the element
    // that knows it dies with the block.
    int64_t a = 0;
    {
        ucontainer::basep c(new container(t, 0x201, ucontainer::media_disk, 1, nullptr, false));
        c->finalized = true;
        DIRELEM root = element("/", true, 2), d = element("a", true, 3), f = element("five", false, 4),
                g = element("g", false, 5), l = element("l", false, 6);
        // Fixed times first, then the link's own attributes. The link points to the folder "a", so
        // a walk that follows links would meet that folder a second time.
        for (DIRELEM *e : {&root, &d, &f, &g, &l})
            stamp(*e);
        l.set_unixattrs(S_IFLNK | 0777, 1000, 1000);
        l.set_islink();
        ReparsePoints::SaveReparsePointDataToDirelem(l, upath(ustring("a")), ReparsePoints::REPARSE_USER_SYMLINK_DIR,
                                                     0);
        f.set_nominalsize(5);
        g.set_nominalsize(3);
        c->begindir(root);
        c->begindircontent(root);
        c->begindir(d);
        c->begindircontent(d);
        c->beginfile(f, 5, false);
        c->appenddata(mem("hello"), -1);
        c->endfile(f, 0, 0);
        c->enddir(d, 0);
        // Read after enddir, as the folder's location is complete once it is closed. Reading it
        // right after begindir would depend on what the container has filled in by then.
        a = d.location().abs_offset;
        c->beginfile(g, 3, false);
        c->appenddata(mem("abc"), -1);
        c->endfile(g, 0, 0);
        c->beginfile(l, 0, false);
        c->endfile(l, 0, 0);
        c->enddir(root, 0);
        c->close_container();
    }
    // The offset as eight bytes, highest first. The inputs of this target are built as one byte
    // for the kind of walk, these eight bytes, and then the container.
    std::string at;
    for (int i = 7; i >= 0; i--)
        at += (char)((uint64_t)a >> (8 * i));
    const std::string trees[] = {str(t), containerstream(0x201, true)};
    const char *walks[] = {"whole", "tree", "subtree", "offsets", "entered"};
    // Five kinds of walk times four containers give twenty seeds. One cut drops the last 100
    // bytes, which hits the closing records, and the other keeps the first half, which ends inside
    // the tree. The index of the name doubles as the selector byte, so the order of walks matters.
    for (int w = 0; w < 5; w++) {
        const std::string &c = trees[0];
        seed("recovery_walks", walks[w], byte(w) + at + c);
        seed("recovery_walks", std::string(walks[w]) + "-cut-end", byte(w) + at + c.substr(0, c.size() - 100));
        seed("recovery_walks", std::string(walks[w]) + "-cut-middle", byte(w) + at + c.substr(0, c.size() / 2));
        seed("recovery_walks", std::string(walks[w]) + "-kinds", byte(w) + at + trees[1]);
    }
}

// ---- packed records and frames ----

DIRELEMp sample(const char *name)
{
    // A packed-record element with everything fixed: hash, times, owner and a mode that includes
    // the regular-file type. Callers add what makes theirs special. It is returned as an owning
    // pointer because the element is laid out several times below.
    DIRELEMp e(new DIRELEM());
    e->sethash(hashof(0x5A));
    e->set_base_mtime(1700000000);
    e->set_nominalsize(12345);
    e->setname(ustring(name));
    e->set_unixattrs(0100640, 1001, 1002);
    e->set_hasattrblock();
    e->set_ext_times(1600000000, 1600000001, 0);
    return e;
}

void recordseeds()
{
    fileref run;
    run.create_filelist(0, true);
    DIRELEMp a = sample("a.txt"), b = sample("sub"), c = sample("flat.bin");
    // Gives "sub" an inode shared by two links, a record kind the other two elements do not have.
    b->set_inodeinfo(9, 77, 2);
    // Three records go into one file object behind one another: "a" laid out with the second
    // argument false, "b" with true, and "c" in the flat form. A reader has to find each record's
    // end to reach the next, which a single record would not test.
    a->dolayout(run, false);
    b->dolayout(run, true);
    c->flatten(run, 1);
    seed("direlem_records", "run", byte(0) + str(run));

    fileref one;
    one.create_filelist(0, true);
    a->dolayout(one, true);
    seed("direlem_records", "one", byte(1) + str(one));

    // A link with its target and a sparse file with its data extents.
    fileref kinds;
    kinds.create_filelist(0, true);
    DIRELEMp l = sample("link"), s = sample("sparse");
    // The link gets its target through the same helper the backup uses, so the record has the
    // layout readers expect and not one made up here.
    ReparsePoints::SaveReparsePointDataToDirelem(*l, upath(ustring("../target")),
                                                 ReparsePoints::REPARSE_USER_SYMLINK_FILE, 0);
    dataextents map;
    // Two ranges, 4096 to 4196 and 65536 to 69632, both inside the file size of 1 MiB that was set
    // before them.
    map.set_filesize(1 << 20);
    map.enter((int64_t)4096, (int64_t)100);
    map.enter((int64_t)65536, (int64_t)4096);
    s->set_dataextents(map);
    l->dolayout(kinds, true);
    s->dolayout(kinds, true);
    seed("direlem_records", "kinds", byte(0) + str(kinds));

    fileref flat;
    flat.create_filelist(0, true);
    // The security bytes are added after "c" went into the run above, so the first seed shows the
    // element without them and this one with them. Moving the line up would change both.
    c->setsecurity(mem("security-bytes"));
    c->flatten(flat, 0);
    seed("direlem_records", "flat", byte(2) + str(flat));

    // Typed records written through their views, then framed.
    dirreclist list;
    using namespace dirrec_pack;
    // Each view is a short-lived object over the same list, and setting it leaves one typed record
    // there. The order of these lines is the order of the frames in the seed.
    text12_data(&list).set(ustring("text"));
    exttime_data(&list).set(1, 2, 3);
    exttime64_data(&list).set(4, 5, 6);
    winrec_data(&list).set(7, true, false);
    flags_data(&list).set(3);
    path_data(&list).set(upath(ustring("/a/b")));
    lara_data lara(&list);
    // The count is given first and the two parts follow, so reset(2) has to match the number of
    // add calls.
    lara.reset(2);
    lara.add(mem("one"));
    lara.add(mem("two"));
    fileref frames;
    frames.create_filelist(0, true);
    for (size_t i = 0; i < list.size(); i++)
        list.at(i)->pack(frames);
    // The end record is not part of the list and is written by hand after the loop. It tells a
    // reader that the run of frames is complete; without it the seed would look cut off.
    dirrec(dirrec::KIND_END).pack(frames);
    seed("direlem_records", "frames", byte(3) + str(frames));
}

// ---- pax records and the container element ----

void paxseeds()
{
    // A pax record states its own length in front of "key=value", so a value may hold equals signs
    // and line ends. The path below has both, the size is the largest 64-bit number, and the last
    // value is empty: the three cases a reader that splits on characters would get wrong.
    paxrec p;
    p.setulong(ustring("size"), 18446744073709551615ull);
    p.setbytes(ustring("path"), ustring("dir/file name=with=equals\nand newline"));
    p.setbytes(ustring("empty"), ustring(""));
    fileref out;
    p.writepax(out);
    seed("paxrec", "records", byte(0) + str(out));

    // The second form starts from an element and lets it write its attributes itself. Flags,
    // metadata, result, extents and path are set so that many of the optional attributes turn up
    // in a single seed.
    udirelemp e(new udirelem(ustring("name.txt"), false, 42));
    stamp(*e);
    e->setheadflags(udirelem::headflag_continue);
    e->setmetadata(3, 42);
    e->setendobjresult(34);
    dataextents map;
    map.enter((int64_t)4096, (int64_t)8192);
    fileref ext;
    ext.create_filelist(0, true);
    // The extents are handed over as their packed image and not as the map object, so the image
    // has to be made first.
    map.image(ext);
    e->setextents(ext);
    e->setobjectpath(ustring("dir/name.txt"));
    e->setflatten();
    fileref attrs;
    e->writeattributes(attrs);
    seed("paxrec", "element", byte(1) + str(attrs));
}

// ---- record lists ----

std::string range(uint32_t maximum, uint32_t flags)
{
    // The head that stands before a list image: 128 zero bytes, then the maximum and the flags in
    // four bytes each, 136 in total. The two numbers are copied in the byte order of the host,
    // unlike the big-endian words of most other inputs here.
    std::string r(136, '\0');
    memcpy(&r[128], &maximum, 4);
    memcpy(&r[132], &flags, 4);
    return r;
}

void listseeds()
{
    // A list with records of 16 bytes, the size of the four words below. The second word falls
    // from 100 to 98 while the third rises from 0 to 2, so it shows in the image by which of them
    // the list is ordered.
    listbase l(4, 16, 1);
    for (uint32_t i = 0; i < 3; i++) {
        uint32_t rec[4] = {1, 100 - i, i, 0xABCD};
        l.add(rec);
    }
    fileref img;
    l.tofileref(img);
    seed("listbase", "records", byte(0) + range(0, 0) + str(img));
    // The same image with a maximum of 2 for three records, so that a reader has to stop before
    // the list ends.
    seed("listbase", "records-bound", byte(0) + range(2, 0) + str(img));

    // Three labels, the second one locked, with creation times in equal steps and a different hash
    // each. The last seed asks for the same list with a maximum of 1 and flag bits set, among them
    // 0x1F shifted to 0x1F0000.
    roothashlist r(4);
    for (uint32_t i = 1; i <= 3; i++) {
        // A new record in every pass, so a field set in one pass, such as the lock flag of the
        // second, cannot carry over into the next.
        roothashlistrec rec;
        rec.flags = roothashlistrec::F_USED | (i == 2 ? roothashlistrec::F_LOCKED : 0);
        rec.labelnum = i;
        rec.created = 132000000000000000ULL + i * 864000000000ULL;
        rec.roothash = hashof((unsigned char)i);
        rec.backupword = roothashlistrec::W_NEWFORMAT;
        snprintf(rec.label.text, sizeof rec.label.text, "label%u", i);
        r.add(rec);
    }
    fileref rimg;
    r.tofileref(rimg);
    seed("listbase", "roothashes", byte(1) + range(0, 0) + str(rimg));
    seed("listbase", "roothashes-filtered", byte(1) + range(1, 0x40 | (0x1F << 16)) + str(rimg));
}

// ---- account layer ----

std::string datapart(msgx &m)
{
    // The data part of a message without its header, which is what these inputs consist of after
    // their selector byte. The size comes from the message, since the structures hold NUL bytes.
    return std::string((const char *)m.getStruct(), m.datasize());
}

void accountseeds()
{
    statlist stats(83, statrec{0, {0, 0, 0, 0}, 0});
    stats.addDefaults(2);
    stats.addToStat("ctb1", 1000);
    // The start of the range is zero from the initialiser and the end is set to the maximum, so
    // the range excludes none of the records. It is used for all three list replies.
    MSGX_RANGE_T r{};
    r.stop.setmax();
    msgx sr = msgxauthList::listReply(r, stats);
    seed("accountreply", "statistics", byte(0) + datapart(sr));
    namelist names(3);
    // One record object serves for both entries. The location and password bytes set for
    // "machine1" therefore stay in place for "dir1", where flags and name are replaced.
    namerec n{};
    n.flags = 0x101;
    n.name.settext("machine1");
    n.location[0] = 1;
    n.pswd[0] = 2;
    names.add(&n);
    n.flags = 0x201;
    n.name.settext("dir1");
    names.add(&n);
    msgx nr = msgxauthList::listReply(r, names);
    seed("accountreply", "names", byte(0) + datapart(nr));
    domainlist domains(2);
    domainrec d{};
    d.flags = 1;
    strcpy(d.domainname, "oruvel");
    d.domainid = 1;
    domains.add(&d);
    msgx dr = msgxauthList::listReply(r, domains);
    seed("accountreply", "domains", byte(0) + datapart(dr));
    // These messages are built by the same calls a request or reply is made with, and the selector
    // byte 1, 2 or 3 tells which of the structures follows.
    msgx parent(0, blockref(), 224);
    blkname pn;
    pn.settext("parent");
    msgxauthPathid::setParentInfo(parent, pn, hashof(3));
    seed("accountreply", "parentinfo", byte(1) + datapart(parent));
    MSGX_AUTH_T a{};
    a.user = msgx_user("user", 5, 3, "pw", "oruvel");
    msgxauthLogin login(blockref::frompath(ustring("/a/b")), a, 1);
    seed("accountreply", "header", byte(2) + datapart(login));
    namerec oldchild{}, newchild{};
    oldchild.name.settext("c");
    newchild.name.settext("d");
    statlist one(1, statrec{1, {'c', 'a', 'c', '1'}, 1});
    msgxauthBlkmove mv(blockref::frompath(ustring("/a")), a, oldchild, newchild, ustring("/x/y"), 1, hashof(4), &one);
    seed("accountreply", "move", byte(3) + datapart(mv));

    blkhdr h;
    // The header is filled in steps, counts first, then the id and the name, and then written in
    // its raw form into a buffer of 708 bytes. getraw gets a bare pointer and no size, so the
    // buffer has to be as large as what it writes.
    h.init(100, 0, 0, 40, 1200, 200, 4000, 8000);
    h.h.id.hash = hashof(5);
    blkname bn;
    bn.settext("account");
    BN_LINK_T link{};
    h.setname(bn, link);
    std::string raw(708, '\0');
    h.getraw(&raw[0]);
    seed("blockheader", "header", raw);

    syslogentry e(ustring("backup started\tnow"));
    fileref f;
    e.store(f);
    seed("syslogentry", "xml", str(f));
    seed("syslogentry", "lines", "a message\na host\nThu Dec 17 10:00:00 2026 UTC\n");
    // A history text in three line kinds. The "hist" lines give names with their parents, the
    // "node" lines offsets, and the lines that begin with a question mark or a minus sign are
    // numbers alone. Node 2 is its own parent, which makes it the top of the tree.
    seed("ndmphistory", "tree",
         "<hist num=\"2\" parent=\"2\" name=\".\"/>\n<node num=\"2\" off=\"100\"/>\n?200 2\n"
         "<hist num=\"10\" parent=\"2\" name=\"a\"/>\n<node num=\"10\" off=\"200\" links=\"2\"/>\n"
         "<hist num=\"11\" parent=\"10\" name=\"@6869@\"/>\n<hist num=\"12\" parent=\"10\" name=\"h\"/>\n"
         "<node num=\"11\" off=\"300\"/>\n<node num=\"12\" off=\"400\"/>\n<hist num=\"20\" parent=\"2\" name=\"z\"/>\n"
         "?100 0\n-10\n?999 1\n");
    // Here nodes 3 and 4 name each other as parent, so a walk towards the top has no end unless
    // something stops it. Doubled lines, an element without attributes, plain text and a tag that
    // is not closed follow.
    seed("ndmphistory", "damaged",
         "<hist num=\"3\" parent=\"4\" name=\"p\"/>\n<hist num=\"4\" parent=\"3\" name=\"q\"/>\n"
         "<hist num=\"4\" parent=\"3\" name=\"q\"/>\n<node num=\"4\" off=\"1\"/>\n<node num=\"4\" off=\"2\"/>\n"
         "<dir/>\nnot xml\n<hist num=\"3\"\n?1 5\n?1 5\n-3\n-77\n");

    // Writes one persistent value in its binary form. The value's type is part of what is written,
    // so the calls below differ in the constructor they use and share the selector byte 0.
    auto packed = [](const tpersistentdata &d) {
        fileref f;
        f.create_filelist(64);
        d.serialise(f);
        return str(f);
    };
    seed("persistentdatum", "int", byte(0) + packed(tpersistentdata(-5)));
    seed("persistentdatum", "ulonglong", byte(0) + packed(tpersistentdata((uint64_t)1 << 40)));
    seed("persistentdatum", "string", byte(0) + packed(tpersistentdata(ustring("value"))));
    seed("persistentdatum", "stripeid", byte(0) + packed(tpersistentdata(tstripeid(0x000100020000000AULL))));
    seed("persistentdatum", "text-short", byte(1) + "short(-5)");
    seed("persistentdatum", "text-hash", byte(1) + "hash(persistent 00112233445566778899aabbccddeeff00112233)");
    // One object is initialised twice, as a map and then as an atomic, and stored as its plain
    // bytes after each step. Its in-memory layout is the stored layout here, so a change of the
    // structure changes these seeds.
    tpersistentinfo info;
    info.initmap(hashof(6), 4096, 3);
    seed("persistentdatum", "info-map", byte(2) + std::string((const char *)&info, sizeof info));
    info.initatomic(hashof(7), 4096);
    info.addsize(10000);
    seed("persistentdatum", "info-atomic", byte(2) + std::string((const char *)&info, sizeof info));
    seed("persistentdatum", "hashref", byte(3) + "R00112233445566778899aabbccddeeff00112233");
    seed("persistentdatum", "serverid", byte(3) + "123@00:1A:2B:3C:4D:5E");
}

// ---- XDR ----

template <class F> std::string encode(F fn)
{
    // Runs an encoder over a memory stream of 64 KiB and returns the bytes it wrote, as counted by
    // the stream's position. A record that does not fit makes the encoder fail. Failure ends the
    // program, because an empty or half-written seed would go unnoticed. Callers capture what they
    // encode by reference.
    std::vector<char> buf(65536);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    if (!fn(&x)) {
        fprintf(stderr, "fuzzseeds: an XDR encode failed\n");
        exit(1);
    }
    return std::string(buf.data(), xdr_getpos(&x));
}

// Replies of a server to the TCP and UDP client transports; "XIDX" stands for the call's id.
void clntreplyseeds()
{
    const uint32_t XIDX = 0x58494458;
    // Makes a reply with the given id in one of three forms: 0 accepted with a result, 1 accepted
    // with a version mismatch, anything else denied. Starting from a zeroed message keeps unset
    // fields from varying between runs.
    auto reply = [&](uint32_t xid, int kind) {
        rpc_msg r{};
        r.rm_xid = xid;
        r.rm_direction = REPLY;
        // These are static so that the result routine below can use them. It has to be a lambda
        // without captures, as only such a lambda converts to the plain function pointer the
        // message holds, and static locals can be named without capturing them.
        static char hello[] = "hello";
        static char *val = hello;
        static unsigned int len = 5;
        if (kind == 0) {
            r.rm_reply.rp_stat = MSG_ACCEPTED;
            r.acpted_rply.ar_verf = {AUTH_NONE, nullptr, 0};
            r.acpted_rply.ar_stat = SUCCESS;
            r.acpted_rply.ar_results = {&val, [](XDR *x, void *) -> bool_t {
                                            return __krzm_xdr_bytes(x, &val, &len, ~0u);
                                        }};
        } else if (kind == 1) {
            r.rm_reply.rp_stat = MSG_ACCEPTED;
            r.acpted_rply.ar_verf = {AUTH_NONE, nullptr, 0};
            r.acpted_rply.ar_stat = PROG_MISMATCH;
            // A mismatch carries the range of versions the server does offer, here 2 to 4, in the
            // place where a success has its result.
            r.acpted_rply.ar_vers = {2, 4};
        } else {
            r.rm_reply.rp_stat = MSG_DENIED;
            r.rjcted_rply.rj_stat = AUTH_ERROR;
            r.rjcted_rply.rj_why = AUTH_REJECTEDCRED;
        }
        return encode([&](XDR *x) { return __krzm_xdr_replymsg(x, &r); });
    };
    // Puts the record mark of RPC over TCP before a fragment: four bytes, highest first, with the
    // length in the low 31 bits and the top bit set on a record's last fragment. Twelve bytes that
    // are not the last get 00 00 00 0C; as a last fragment they would get 80 00 00 0C.
    auto mark = [](const std::string &body, bool last) {
        uint32_t m = (uint32_t)body.size() | (last ? 0x80000000u : 0);
        std::string w(4, '\0');
        for (int i = 0; i < 4; i++) w[i] = (char)(m >> (24 - 8 * i));
        return w + body;
    };
    // Datagrams keep no borders once they are joined in one file, so each gets its length in two
    // bytes, highest first. "XID" becomes 00 03 and its three letters. Bodies have to stay below
    // 65536 bytes.
    auto dgram = [](const std::string &body) {
        return std::string(1, (char)(body.size() >> 8)) + std::string(1, (char)body.size()) + body;
    };
    std::string ok = reply(XIDX, 0);
    seed("clnt_reply", "tcp-success", byte(0) + mark(ok, true));
    // A reply to another call comes first, so a client has to pass over it and go on waiting for
    // its own id.
    seed("clnt_reply", "tcp-other-id-first", byte(0) + mark(reply(1, 0), true) + mark(ok, true));
    // The cut after 12 bytes falls behind the id, the direction and the reply state, three words
    // of four bytes. The decoder therefore needs the second fragment in the middle of a record.
    seed("clnt_reply", "tcp-two-fragments", byte(0) + mark(ok.substr(0, 12), false) + mark(ok.substr(12), true));
    // Eight zero bytes read as two marks of empty fragments that are not the last. The record goes
    // on after them, so a reader must neither stop nor take them for a reply.
    seed("clnt_reply", "tcp-zero-words-first", byte(0) + std::string(8, '\0') + mark(ok, true));
    seed("clnt_reply", "tcp-prog-mismatch", byte(0) + mark(reply(XIDX, 1), true));
    seed("clnt_reply", "tcp-rejected-credential", byte(0) + mark(reply(XIDX, 2), true));
    seed("clnt_reply", "udp-success", byte(1) + dgram(ok));
    seed("clnt_reply", "udp-short-and-other-id-first", byte(1) + dgram("XID") + dgram(reply(7, 0)) + dgram(ok));
    seed("clnt_reply", "udp-rejected-credential", byte(1) + dgram(reply(XIDX, 2)));
}

// Wrapped tokens under the fixed key, and what a channel writes for a few messages.
std::string wrapped(uint32_t qop, const std::string &msg)
{
    // Returns an empty string if wrapping fails, which null as a return value rules out. Buffer
    // and context are released on both ways, so out starts with a null value to make that release
    // valid without a token.
    gsskrzmv1_ctx *c = kpfuzz::fixed_ctx(qop);
    gsskrzmv1_buffer in = {msg.size(), (void *)msg.data()}, out = {0, nullptr};
    std::string tok;
    if (gsskrzmv1_wrap(c, &in, &out) == nullptr) tok.assign((const char *)out.value, out.length);
    gsskrzmv1_release_buffer(&out);
    gsskrzmv1_delete_sec_context(&c);
    return tok;
}

// The bytes a channel sends for a run of messages, encrypted or not.
std::string channel_bytes(bool encrypt)
{
    // The channel writes into one end of a socket pair, and what it wrote is read from the other
    // end after it is gone. Nothing here depends on a real peer.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return "";
    // Everything is sent before the first byte is read, all in one thread. With a small send
    // buffer the channel would block in the middle, and nobody would be there to drain it, so room
    // for 256 KiB is asked for first.
    int big = 262144;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ssnchnl *ch = ssnchnl_create_fd(sv[0], -1, -1);
    if (ch == nullptr) return "";
    // Encryption is switched on before the first message, so the whole run is wrapped. The context
    // travels together with its wrap, unwrap and release routines, and the channel is given all
    // four at once.
    if (encrypt) {
        ssnchnl_secctx sec = {kpfuzz::fixed_ctx(2), ssnchnl_gss_wrap, ssnchnl_gss_unwrap, ssnchnl_gss_release};
        ch->ops->control(ch, SSNCHNL_CTL_SECCTX, &sec);
    }
    // One short message and one of 9000 bytes, so the reader meets a message that comes in one
    // small read and one that is longer than the 4096 bytes read at a time below.
    std::string small = "hello", large(9000, 'q');
    ssnchnl_stdio_msg a = {(unsigned int)small.size(), (char *)small.data()};
    ssnchnl_stdio_msg b = {(unsigned int)large.size(), (char *)large.data()};
    ch->ops->send_msg(ch, 1, SSNCHNL_MESSAGE, &a, xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>);
    ch->ops->send_msg(ch, 2, SSNCHNL_MESSAGE, &b, xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>);
    // nobody answers the request: its wait for a reply ends after the time-out
    struct timeval shortwait = {1, 0};
    ch->ops->control(ch, SSNCHNL_CTL_SET_TIMEOUT, &shortwait);
    // A request normally waits for its answer. The one-second limit set just before keeps that
    // wait short; set after this line it would have no effect on it.
    ch->ops->send_msg(ch, 9, SSNCHNL_REQUEST, &a, xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>);
    ch->ops->control(ch, SSNCHNL_CTL_KEEPALIVE, nullptr);
    ch->ops->send_msg(ch, 1, SSNCHNL_REPLY, &a, xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>);
    uint32_t status = 3;
    ch->ops->send_msg(ch, SSNCHNL_EXIT_STATUS, SSNCHNL_MESSAGE, &status, xdr_untyped<uint32_t, __krzm_xdr_uint32_t>);
    // Destroying the channel comes before the reading, because the loop below ends at end of file,
    // and that is reached once the sending end has been closed.
    ch->ops->destroy(ch);
    std::string wire;
    char buf[4096];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0)
        wire.append(buf, (size_t)n);
    close(sv[1]);
    return wire;
}

void gssseeds()
{
    // Lengths at the edges: nothing, one byte, a full 16 bytes, a length that is no multiple of
    // 16, and a large one. Each is wrapped afresh under the fixed key.
    for (size_t n : {0u, 1u, 16u, 100u, 8192u})
        seed("gsskrzmv1_unwrap", "qop2-" + std::to_string(n), byte(0) + wrapped(2, std::string(n, 'm')));
    seed("gsskrzmv1_unwrap", "qop1", byte(1) + wrapped(1, "plain"));
    // In the first byte bit 0 stands for an encrypted run and bit 1 for reading ahead, which gives
    // 0, 2, 1 and 3 for the four seeds. The bytes after it have to fit bit 0, as an encrypted run
    // read as plain would fail at its first header.
    seed("msgssn_reader", "plain", byte(0) + channel_bytes(false));
    seed("msgssn_reader", "plain-readahead", byte(2) + channel_bytes(false));
    seed("msgssn_reader", "encrypted", byte(1) + channel_bytes(true));
    seed("msgssn_reader", "encrypted-readahead", byte(3) + channel_bytes(true));
    cryptoiface_thread_cleanup(nullptr);
}

void xdrseeds()
{
    // The record of the primitives target, field after field.
    std::string rec = encode([](XDR *x) {
        // The variables are named for the fields of the record and encoded in one fixed order
        // below. XDR routines take addresses even when encoding, hence the casts that remove const
        // from the literals.
        char *text = (char *)"a text";
        char *bytes = (char *)"bytes";
        unsigned int nbytes = 5;
        int32_t words[3] = {1, -2, 3};
        int32_t *w = words;
        unsigned int nwords = 3;
        int32_t present = 1, a = 7;
        char *name = (char *)"inner";
        enum_t disc = 2;
        char *label = (char *)"label";
        char fixed[6] = {'f', 'i', 'x', 'e', 'd', '!'};
        uint64_t u64 = 0x0102030405060708ULL;
        double d = 2.5;
        float f = 1.5f;
        short sh = -3;
        unsigned short ush = 3;
        bool_t flag = 1;
        long lo = -70000;
        unsigned long ulo = 70000;
        // The order of this chain is the layout of the record. It stops at the first routine that
        // fails, and encode then reports it. The count of the words goes before them, and the pair
        // of number and name is written twice, the first time behind a marker that says it is
        // present.
        bool_t ok =
            __krzm_xdr_wrapstring(x, &text) && __krzm_xdr_bytes(x, &bytes, &nbytes, 4096) &&
            __krzm_xdr_u_int(x, &nwords) && __krzm_xdr_int32_t(x, &w[0]) && __krzm_xdr_int32_t(x, &w[1]) &&
            __krzm_xdr_int32_t(x, &w[2]) && __krzm_xdr_int32_t(x, &present) && __krzm_xdr_int32_t(x, &a) &&
            __krzm_xdr_string(x, &name, 64) && __krzm_xdr_int32_t(x, &a) && __krzm_xdr_string(x, &name, 64) &&
            __krzm_xdr_enum(x, &disc) && __krzm_xdr_string(x, &label, 256) &&
            __krzm_xdr_opaque(x, fixed, 6) && __krzm_xdr_uint64_t(x, &u64) && __krzm_xdr_double(x, &d) &&
            __krzm_xdr_float(x, &f) && __krzm_xdr_short(x, &sh) && __krzm_xdr_u_short(x, &ush) &&
            __krzm_xdr_bool(x, &flag) && __krzm_xdr_long(x, &lo) && __krzm_xdr_u_long(x, &ulo);
        return ok;
    });
    seed("xdr_primitives", "record", byte(0) + rec);
    // Sixteen operation numbers: 16 first and then 1 to 15, so each from 1 to 16 occurs once. The
    // record follows twice to give the operations enough bytes to work on.
    std::string ops;
    for (int i = 0; i < 16; i++)
        ops += (char)(i == 0 ? 16 : i);
    seed("xdr_primitives", "primitives", byte(1) + ops + byte(0) + rec + rec);

    // A 12-byte string message whose length word is 0xFFFFFFF0: the receiver
    // must not ask for 4 GB.
    std::string huge = std::string("\xff\xff\xff\xf0", 4) + "abcdefgh";
    // The length word is 4294967280, and eight bytes follow it. The same bytes are stored again
    // for the second routine, chosen through byte 11.
    put("regressions", "xdr_primitives", "string-length-0xfffffff0", byte(0) + huge);
    put("regressions", "xdr_primitives", "wrapstring-length-0xfffffff0", byte(1) + byte(11) + byte(0) + huge);

    // The message is needed twice, here for the XDR form and further down for its text forms, so
    // it is freed at the end of the function and not after its first use.
    errinfo *e = msg_create(4711, 23005, "Cannot open %s: %s", STX_KIND_PATH, "/tmp/x y", STX_KIND_ERRTEXT,
                            "No such file");
    // Fixed stamps, so that the seeds do not change from run to run or name this machine.
    e->time = 1700000000;
    e->thread = 7;
    e->pid = 4242;
    e->activity_id = 1;
    snprintf(e->host, sizeof e->host, "client.example");
    // The program name belongs to the message, which frees it later. The old text is released and
    // a heap copy put in its place; a literal would end in free.
    free(e->program);
    e->program = strdup("kel save");
    seed("xdr_messages", "errinfo", byte(0) + encode([&](XDR *x) { return xdr_errinfo(x, e); }));
    // A message without a structured part and built on the stack. Its text is a literal, so it
    // must not be given to err_free.
    errinfo plain = {};
    plain.code = 9;
    plain.text = (char *)"just text";
    seed("xdr_messages", "errinfo-plain", byte(0) + encode([&](XDR *x) { return xdr_errinfo(x, &plain); }));
    structext s = {};
    // Filled in place, so it has a matching depopulate call at the end and is not freed as a
    // whole.
    msg_structext_populate(&s, 1234, "File %s has %d bytes", STX_KIND_PATH, "/a b", STX_KIND_INT, "42");
    seed("xdr_messages", "structext", byte(1) + encode([&](XDR *x) { return xdr_structext(x, &s); }));
    olderrinfo old = {42, (char *)"old text"};
    seed("xdr_messages", "olderrinfo", byte(2) + encode([&](XDR *x) { return xdr_olderrinfo(x, &old); }));
    unsigned char digest[XDR_SHA_DIGEST_LEN];
    memset(digest, 0xA5, sizeof digest);
    seed("xdr_messages", "digest", byte(3) + encode([&](XDR *x) { return xdr_sha_digest(x, digest); }));
    put("regressions", "xdr_messages", "structext-length-0xfffffff0", byte(1) + huge);
    // Four zero bytes take the place of the field before the text, so that the damaged length word
    // is the one read for the string.
    put("regressions", "xdr_messages", "errinfo-length-0xfffffff0", byte(0) + std::string(4, '\0') + huge);

    // ---- value and attribute lists, over a stream that knows its size (0-2) and one that does not (4-6) ----
    attrlist al = nullptr;
    // Three attributes that cover the edges: one without values, one with a normal and an empty
    // value, and one whose name has 64 and whose value 70 characters. The null as third argument
    // adds a name alone.
    attrlist_add(&al, "name", nullptr);
    attrlist_add(&al, "client", "alpha");
    attrlist_add(&al, "client", "");
    attrlist_add(&al, std::string(64, 'n').c_str(), std::string(70, 'v').c_str());
    // This is not a list of its own but the values of the second attribute, "client". It is freed
    // along with al, so al has to live until the last use of vl, and vl must not be freed.
    vallist vl = al->next->values;
    // The same values as a file-record stream carries them, two of a kind:
    // flags (bit 0 descriptor, bits 1-2 kind), then the chunk or buffer size.
    std::string twoattrs = encode([&](XDR *x) { return xdr_attrlist_p(x, &al) && xdr_attrlist_p(x, &al); });
    std::string twovals = encode([&](XDR *x) { return xdr_vallist_p(x, &vl) && xdr_vallist_p(x, &vl); });
    // The first byte is put together from bit 0, the descriptor choice, and the kind in bits 1 and
    // 2, which is why 2, 4 and 6 are added for the second to fourth kind. The byte after it is the
    // size.
    for (unsigned fd : {0u, 1u}) {
        std::string k = fd ? "-fd" : "-chunks";
        seed("xdr_fr", "attrlists" + k, byte(fd) + byte(1) + twoattrs);
        seed("xdr_fr", "vallists" + k, byte(fd | 2u) + byte(3) + twovals);
        // An XDR string by hand: a four-byte length, five letters and three zero bytes that fill
        // up to a multiple of four, 12 bytes in total. The length has to be given, since the
        // literal starts with NUL.
        seed("xdr_fr", "bytes" + k, byte(fd | 4u) + byte(0) + std::string("\0\0\0\5hello\0\0\0", 12));
        seed("xdr_fr", "text" + k, byte(fd | 6u) + byte(255) + std::string("\0\0\0\3abc\0", 8));
    }
    // All forms are stored twice, the second time with 4 added to the selector. The bytes that
    // follow are the same, so a difference in the outcome can come only from the kind of stream.
    for (int peer : {0, 4}) {
        std::string k = peer ? "-peer" : "";
        seed("xdr_lists", "vallist" + k, byte(peer) + encode([&](XDR *x) { return xdr_vallist_p(x, &vl); }));
        seed("xdr_lists", "attrlist" + k, byte(peer + 1) + encode([&](XDR *x) { return xdr_attrlist_p(x, &al); }));
        seed("xdr_lists", "attrlist-ref" + k,
             byte(peer + 2) + encode([&](XDR *x) { return xdr_attrlist_ref(x, &al); }));
        put("regressions", "xdr_lists", "value-length-0xfffffff0" + k,
            byte(peer) + std::string("\0\0\0\1", 4) + huge);
        // The length word 0x41 is 65, one more than the longest name in the list above. The 68
        // letters are the 65 rounded up to a multiple of four, so the record is well formed apart
        // from its length.
        put("regressions", "xdr_lists", "name-of-65" + k,
            byte(peer + 2) + std::string("\0\0\0\x41", 4) + std::string(68, 'n') + std::string(8, '\0'));
        // The last word is 2 in a place where a list says 0 for its end or 1 for another entry.
        // The 16 bytes are the length 1, the letter with its padding, a zero word, and that word.
        put("regressions", "xdr_lists", "follows-word-2" + k,
            byte(peer + 2) + std::string("\0\0\0\1a\0\0\0\0\0\0\0\0\0\0\2", 16));
    }
    attrlist_free(al);

    // ---- structured-message texts in every form ----
    seed("structext", "stbuf", byte(0) + take(msg_structext_to_stbuf(&s)));
    seed("structext", "stbuf-nested", byte(0) + take(msg_structext_to_stbuf(&e->stx)));
    // The buffer holds two texts: the rendered message, a NUL, and the fields. rendered is the
    // length of the first, so the whole length is that plus one plus the length of the second.
    // Copying it as a C string would lose the fields.
    size_t rendered = 0;
    char *xdrbuf = msg_structext_to_stxdrbuf(&s, &rendered);
    std::string xb(xdrbuf, rendered + 1 + strlen(xdrbuf + rendered + 1));
    free(xdrbuf);
    seed("structext", "stxdrbuf", byte(1) + xb);
    size_t tlen = 0;
    // The error text and the fields come in one string here. tlen marks where the first ends, and
    // the character at that place is replaced by a NUL after the copy.
    char *errbuf = msg_errinfo_to_errbuf(e, &tlen);
    std::string eb(errbuf);
    free(errbuf);
    eb[tlen] = '\0'; // as it travels: the error text, a NUL, the fields
    seed("structext", "errbuf", byte(2) + eb);
    seed("structext", "xml", byte(3) + take(msg_structext_to_xmlstr(&s)));
    seed("structext", "xml-nested", byte(3) + take(msg_structext_to_xmlstr(&e->stx)));

    // A message parsed from outside keeps its id, and -5 marks a free ring slot.
    put("regressions", "structext", "xml-id-minus-5",
        byte(3) + "<MSG id=\"-5\" form=\"x %s\" argcount=\"1\"> <MSGARGS> <MSGARG arg=\"v\" argdesc=\"1\"/> "
                  "</MSGARGS> </MSG>");
    put("regressions", "structext", "stbuf-id-minus-5", byte(0) + "-5 4 x %s 1 0 1 v");
    // The messages go last, after all texts made from them. s was filled in place and is emptied,
    // e was allocated and is freed.
    msg_structext_depopulate(&s);
    err_free(e);
}

// AUTH_UNIX credential bodies and shorthand verifiers as our handles write
// them, and authentication-method rules as the local agent resource holds them.
void authflavourseeds()
{
    // Sixteen groups, numbered 100 to 115, the most that an AUTH_UNIX credential may carry. The
    // other body has none and a null pointer for them, together with an empty host name.
    std::vector<unsigned int> gids;
    for (unsigned int i = 0; i < 16; i++)
        gids.push_back(100 + i);
    struct authunix_parms p = {1700000000, (char *)"client.example", 1000, 50, 16, gids.data()};
    seed("authunix", "body-16-groups",
         byte(0) + encode([&](XDR *x) { return __krzm_xdr_authunix_parms(x, &p); }));
    struct authunix_parms none = {-1, (char *)"", 0, 0, 0, nullptr};
    seed("authunix", "body-no-groups",
         byte(0) + encode([&](XDR *x) { return __krzm_xdr_authunix_parms(x, &none); }));
    // A shorthand as a server sends it: an opaque authenticator of flavour AUTH_SHORT.
    seed("authunix", "short-verifier", byte(1) + std::string("\0\0\0\2\0\0\0\x0c", 8) + "shorthand-id");
    // The same start cut after six bytes, in the middle of the length word, so a reader has the
    // flavour but no length.
    seed("authunix", "short-verifier-cut", byte(1) + std::string("\0\0\0\2\0\0", 6));

    // Rules as people write them: a prefix length, a netmask, IPv6, an address without a prefix,
    // upper case, and a blank in place of the comma. The last two are meant to be turned down, for
    // a prefix that is no number and a method that does not exist.
    const char *rules[] = {
        "0.0.0.0/0,bxrauth/oldauth", "10.0.0.0/8,gsskrzmv1",         "192.168.1.0/255.255.255.0,oldauth",
        "::1/128,bxrlogon",          "127.0.0.1,GSSKRZMV1/bxrlogon", "10.0.0.0/8 gsskrzmv1",
        "10.0.0.0/abc,oldauth",      "10.0.0.0/8,bxrauth/nosuch"};
    int n = 0;
    for (const char *r : rules)
        seed("authmethods", "rule-" + std::to_string(n++), r);

    const char *runtime_texts[] = {"1000-2000", "3000", "0-10", "3000-2000", "svc:7000", "a:70000",
                                   "19.9.0.1.Build.45", "19.9.Build.45", "release-19 sp 2",
                                   "Brellix agent 19.4.0.3.Build.12 linux"};
    // The counter starts again because the names belong to another target. The texts mix port or
    // number ranges, among them a reversed one and one above 65535, with release texts in several
    // spellings.
    n = 0;
    for (const char *t : runtime_texts)
        seed("bxr_runtime_texts", "text-" + std::to_string(n++), t);

    // Credentials as the authentication service codes them: checked, unchecked and cut.
    std::string cred(16, '\0');
    cred += std::string("\0\0\0\x08", 4) + "authhost" + "credential body";
    std::string checked = cred;
    krzm_ocred_checksum_set(&checked[0], (unsigned int)checked.size());
    for (auto &c : {std::make_pair("checked", checked), std::make_pair("unchecked", cred),
                    std::make_pair("cut", checked.substr(0, 14))}) {
        // The coding also works in place, on another copy, and after the checksum was set: the sum
        // covers the plain form. The third case keeps 14 bytes, less than the head of 16.
        std::string coded = c.second;
        krzm_encode_ocred(&coded[0], (unsigned int)coded.size(), nullptr);
        seed("krzm_ocred", c.first, coded);
    }
}

// AUTH_KRZM records and verifiers, and port-mapper replies, as our writers make them.
static bool_t seed_blob(XDR *x, void *p)
{
    // Has the signature of an XDR routine so that it can be stored in a structure as the one that
    // writes its results. p must point to a std::string. Its bytes go out with their length before
    // them, up to 65536 of them.
    auto *s = static_cast<std::string *>(p);
    char *v = s->data();
    unsigned int n = (unsigned int)s->size();
    return __krzm_xdr_bytes(x, &v, &n, 1u << 16);
}

void krzmpmapseeds()
{
    // Sixteen bytes for the key part, then a length of 3, "srv" and one byte of padding, 24 in
    // all. The credential refers to this string without owning it, so it has to live until the
    // encoding is done.
    std::string opaque = std::string(16, 'k') + std::string("\0\0\0\3srv\0", 8);
    authkrzm_cred full{};
    full.type = AUTHKRZM_FULL;
    full.u.full.len = (unsigned int)opaque.size();
    full.u.full.val = opaque.data();
    seed("authkrzm", "cred-full", byte(0) + encode([&](XDR *x) { return xdr_authkrzm_cred(x, &full); }));
    authkrzm_cred login{};
    login.type = AUTHKRZM_LOGIN;
    login.u.login.user = (char *)"alice";
    login.u.login.digest = (char *)"0123456789abcdef0123456789abcdef01234567";
    login.u.login.domain = (char *)"dom";
    seed("authkrzm", "cred-login", byte(0) + encode([&](XDR *x) { return xdr_authkrzm_cred(x, &login); }));
    // These four types share the member cache_id, so one loop can fill them. Each body is stored
    // twice, as a credential and as a verifier, because both are read from the same form.
    for (uint32_t type : {1u, 2u, 4u, 5u}) {
        authkrzm_cred c{};
        c.type = type;
        c.u.cache_id = 42;
        std::string body = encode([&](XDR *x) { return xdr_authkrzm_cred(x, &c); });
        seed("authkrzm", "cred-type-" + std::to_string(type), byte(0) + body);
        seed("authkrzm", "verifier-type-" + std::to_string(type), byte(1) + body);
    }
    authkrzm_nonce n = {7, (char *)"nonce!!"};
    seed("authkrzm", "nonce", byte(2) + encode([&](XDR *x) { return xdr_authkrzm_nonce(x, &n); }));
    seed("authkrzm", "server-credential", byte(3) + opaque);
    // The sixteen key bytes with no server name behind them.
    seed("authkrzm", "server-credential-short", byte(3) + std::string(16, 'k'));

    // The list is built from its end, since the first entry needs the address of the second. The
    // encoder takes the address of the head pointer, and a null head gives the empty list.
    struct pmaplist second = {{390103, 2, 6, 9001}, nullptr};
    struct pmaplist first = {{100000, 2, 6, 7938}, &second};
    struct pmaplist *list = &first;
    seed("pmapreply", "dump-two", byte(0) + encode([&](XDR *x) { return __krzm_xdr_pmaplist(x, &list); }));
    struct pmaplist *empty = nullptr;
    seed("pmapreply", "dump-empty", byte(0) + encode([&](XDR *x) { return __krzm_xdr_pmaplist(x, &empty); }));
    uint32_t port = 9001;
    std::string results = "echoed";
    // The 12 is the encoded size of the results: four bytes of length, six for "echoed" and two of
    // padding. It stands in the structure beside the routine that writes them, so a longer text
    // needs a new number here.
    struct rmtcallres r = {&port, 12, &results, seed_blob};
    std::string res = encode([&](XDR *x) { return __krzm_xdr_rmtcallres(x, &r); });
    seed("pmapreply", "callit-results", byte(1) + res);
    unsigned short gp = 9001;
    seed("pmapreply", "getport", byte(2) + encode([&](XDR *x) { return __krzm_xdr_u_short(x, &gp); }));
    // A broadcast answer: accepted reply header with a null verifier, then the results.
    std::string header("\0\0\0\x2a\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 24);
    seed("pmapreply", "broadcast-reply", byte(3) + header + res);
}

// ---- the formatter, value lists and the matcher ----

void textseeds()
{
    // The formatter's input is the form, a NUL, the argument bytes and one last byte for the mode.
    // The reader of a text argument first takes one byte, where 0xFF means null. For "text-int" it
    // takes the slash, reads "a b" up to the NUL, and then 42 from four bytes, so the result is
    // "File a b has 42 bytes".
    struct {
        const char *name;
        std::string form;
        std::string args;
    } forms[] = {
        {"text-int", "File %s has %d bytes", std::string("/a b\0", 5) + std::string("\0\0\0\x2a", 4)},
        {"positional", "%2$s before %1$s", std::string("one\0two\0", 8)},
        {"widths", "[%-*d|%.*s|%08.3f]", std::string("\0\0\0\x06\0\0\0\x07", 8) + "precision" + byte(0)},
        {"numbers", "%lld %llu %lx %hhd %c %p %e %G %%", std::string(40, '\x11')},
        {"star-named", "%1$*2$d %3$.*4$s", std::string("\0\0\0\x05\0\0\0\x09", 8) + "text" + byte(0)},
    };
    // Five forms times three modes. The target takes its last byte modulo 3, so 0, 1 and 2 choose
    // the bounded buffer, the new one of a fixed size and the one that grows.
    for (const auto &f : forms)
        for (int mode = 0; mode < 3; mode++)
            seed("format", std::string(f.name) + "-" + std::to_string(mode),
                 f.form + byte(0) + f.args + byte(mode));

    vallist patterns = vallist_build("^a.*", "b[0-9]", "x*y$", nullptr);
    vallist values = vallist_build("alpha", "beta", "b7", "xxy", nullptr);
    // Both lists are turned into comma text on the heap, as the target takes texts. The second
    // seed swaps them, which uses plain values as patterns and patterns as values.
    char *p = vallist_to_csv(patterns, 0), *v = vallist_to_csv(values, 0);
    seed("vallist", "lists", std::string(p) + byte(0) + v);
    seed("vallist", "values", std::string(v) + byte(0) + p);
    free(p);
    free(v);
    vallist_free(patterns);
    vallist_free(values);

    // Basic regular expressions, in which groups and counts are written with backslashes. The
    // fourth pair needs the group's last match again, and the fifth has a class that is negated.
    const char *pairs[][2] = {{"^abc$", "abc"},           {"a.*c", "xxabbbcxx"}, {"[a-z]*[0-9]", "abc7"},
                              {"\\(ab\\)*\\1", "ababab"}, {"[^x]y$", "zzay"},    {"a\\{2,3\\}", "caaab"}};
    int n = 0;
    for (const auto &pv : pairs)
        seed("regex", "pair-" + std::to_string(n++), std::string(pv[0]) + byte(0) + pv[1]);
    // The text holds no X, so there is no match, and a matcher that goes back over its choices
    // would try every way to share 40 letters among eight stars before it gives up.
    put("regressions", "regex", "dot-star-8-X-against-40-a",
        std::string(".*.*.*.*.*.*.*.*X") + byte(0) + std::string(40, 'a'));
}

// ---- packed protocol messages, server-side directory data, location records ----

// A msgpack input: the packer's number, the argument words (big-endian, as
// the target reads them), the kind byte and the data part.
std::string packedmessage(int which, const message &m)
{
    // The layout is fixed at 30 bytes before the data: one for the packer, seven words of four
    // bytes, and one for the kind. That is where the 29 zero bytes of the hand-made input further
    // down come from: 28 for the words and one for the kind.
    std::string s = byte(which);
    for (int i = 0; i < 7; i++) {
        uint32_t w = m.arg(i);
        for (int k = 3; k >= 0; k--) s += byte((int)(w >> (8 * k)) & 0xFF);
    }
    return s + byte(m.kind()) + str(m.data());
}

void protocolseeds()
{
    using namespace msgpack_base;
    // One message is packed over and over, and a seed is taken after every step. Argument words
    // that a packer does not set keep their value from an earlier one, so moving these blocks
    // around can change seeds that look independent.
    message m;
    packbase p(m);
    int32_t i6 = 3, i5 = 4;
    // The second pair has a key and no value, as in a reply about a key that was not found.
    std::vector<tpersistentpair> pairs{{tpersistentkey(1, mem("key")), tpersistentvalue(2, mem("value"))},
                                       {tpersistentkey(9, mem("1234")), tpersistentvalue()}};
    // The pack routines work in both directions and are told here to pack. In this direction they
    // read their arguments, but they take them by reference, so even plain numbers have to be
    // variables.
    msgpack_c::readpersistentmap_reply(p, PACK, i6, pairs);
    seed("msgpack", "pairlist", packedmessage(0, m));
    hashcode h = hashof(0x11);
    std::vector<tpersistentkey> keys{tpersistentkey(1, mem("a")), tpersistentkey(1, mem("bc"))};
    msgpack_c::readpersistentmap(p, PACK, h, i6, i5, keys);
    seed("msgpack", "keylist", packedmessage(1, m));
    std::vector<hashcode> hashes{hashof(1), hashof(2), hashof(3)};
    msgpack_c::hashlist_is_present(p, PACK, h, hashes);
    seed("msgpack", "hashlist", packedmessage(2, m));
    // Two default-made answers: this seed is about the count and the record size, not about what
    // the answers say.
    std::vector<thashpresence> answers(2);
    msgpack_c::hashlist_is_present_reply(p, PACK, answers);
    seed("msgpack", "presence", packedmessage(3, m));
    std::vector<thashinfo> infos{thashinfo(h, 4096, tnodeid(0x10002u), 512, 1), thashinfo()};
    uint8_t kind = 9;
    msgpack_c::get_hash_info_reply(p, PACK, i6, kind, infos);
    seed("msgpack", "hashinfo", packedmessage(4, m));
    // The remaining bytes of the array are zero, so the seed does not depend on what was on the
    // stack.
    unsigned char info[71] = {0x5A, 0xA5, 0x3C, 0xC3};
    msgpack_c::getpersistentinfo_reply(p, PACK, info);
    seed("msgpack", "persistentinfo", packedmessage(5, m));
    std::vector<uint32_t> values{7, 8};
    fileref payload = mem("payload");
    msgpack_c::getcompdata_reply(p, PACK, kind, values, payload);
    seed("msgpack", "compdata", packedmessage(6, m));
    // Records are passed as strings of a fixed length, 18 bytes here and 26 for the node map.
    // These two packers are generic, and the message number given to the packbase tells which
    // message they pack.
    std::vector<std::string> records{std::string(18, 'c'), std::string(18, 'd')};
    packbase q(m, MSGNO_REQUESTCONNECTION);
    msgpack_c::generic_connectionlist_reply(q, PACK, records);
    // The argument word is set after packing, because the packer would be free to overwrite it.
    // Since m is shared, the next use sets it back to 0.
    m.setarg(0, 1);
    seed("msgpack", "connections", packedmessage(7, m));
    uint16_t s5 = 2;
    packbase r(m, MSGNO_GETNODEINDEXMAP6);
    records = {std::string(26, 'n')};
    msgpack_c::generic_nodemap_reply(r, PACK, s5, i6, records);
    m.setarg(0, 0);
    seed("msgpack", "nodemap", packedmessage(8, m));
    tpersistentvalue v(2, mem("looked up"));
    msgpack_c::lookuppersistentmap_reply(p, PACK, v);
    seed("msgpack", "value", packedmessage(9, m));
    msgpack_c::insertpersistentmap(p, PACK, h, s5, pairs[0]);
    seed("msgpack", "pair", packedmessage(10, m));
    ipaddress a, b;
    a.set("::1", 4000);
    b.set("127.0.0.1", 4001);
    msgpack_c::getserverconnection6_reply(p, PACK, a, b);
    seed("msgpack", "address", packedmessage(11, m));
    // 4 + count * 20 wraps to 8 in 32-bit arithmetic.
    put("regressions", "msgpack", "hashlist-count-wraps",
        byte(2) + std::string(29, '\0') + std::string("\xcd\xcc\xcc\x0c", 4) + std::string(4, '\0'));

    // Server-side directory data: chunk 1 a composite (kind 11) naming
    // chunks 2 and 3, which hold packed records.
    auto chunk = [](int kind, const std::string &bytes) {
        // One stored chunk: its kind, its length in two bytes with the higher first, and its
        // bytes. Chunks follow one another without separators, and their position gives the number
        // by which the composite refers to them.
        return byte(kind) + byte((int)(bytes.size() >> 8)) + byte((int)(bytes.size() & 0xFF)) + bytes;
    };
    // Packs an element for each name and joins the results, which is what the content of a
    // directory chunk looks like. Times and hash are fixed, so the names are all that differs.
    auto records2 = [](std::initializer_list<const char *> names) {
        std::string out;
        for (const char *n : names) {
            DIRELEM e = element(n, false, 7);
            stamp(e);
            e.sethash(hashof(0x42));
            fileref f;
            e.dolayout(f, false);
            out += str(f);
        }
        return out;
    };
    std::string entries;
    // An entry is the 20 bytes of a hash and 8 more, so two entries make 56 bytes. The hashes are
    // filled with 2 and 3, the numbers of the chunks they stand for.
    for (int i : {2, 3}) {
        hashcode c = hashof((unsigned char)i);
        entries += std::string((const char *)c.bytes, 20) + std::string(8, '\x01');
    }
    seed("direlem_iter", "composite", chunk(11, entries) + chunk(9, records2({"a", "b"})) + chunk(9, records2({"c"})));
    seed("direlem_iter", "records", chunk(9, records2({"one", "two", "three"})));

    // Location records: kind, media, format, container, then offset,
    // coverage, header and footer words (each offset by 10 in the target).
    auto rec = [](int kind, int media, int format, int cid, uint32_t off, uint32_t cov, uint32_t hdr, uint32_t ftr) {
        // A record takes 24 bytes: four single ones and five words, the last of them zero. The 10
        // added to the words leaves room for values a little below zero, which a reader gets after
        // taking 10 away.
        std::string s = byte(kind) + byte(media) + byte(format) + byte(cid);
        for (uint32_t w : {off + 10, cov + 10, hdr + 10, ftr + 10, 0u})
            for (int k = 3; k >= 0; k--) s += byte((int)(w >> (8 * k)) & 0xFF);
        return s;
    };
    // The numbers fit together. The outer object covers 0 to 200 with a header of 24 and a footer
    // of 8. Inside, 24 to 40, 40 to 140 and 140 to 192 follow without a gap, and the entry from 64
    // to 132 fills the inner object between its header and footer.
    seed("locationchecker", "qmsf-tree",
         rec(2, 2, 3, 3, 0, 200, 24, 8) + rec(1, 2, 3, 3, 24, 16, 4, 4) + rec(2, 2, 3, 3, 40, 100, 24, 8) +
             rec(1, 2, 3, 3, 64, 68, 4, 4) + rec(1, 2, 3, 3, 140, 52, 4, 4));
    // Here 100 to 120 is covered by nobody, and the stretch from 120 to 220 overlaps the one from
    // 150 to 200 that comes before it. The last record has no place at all.
    seed("locationchecker", "raw-gaps", rec(1, 3, 2, 4, 0, 100, 0, 0) + rec(1, 3, 2, 4, 150, 50, 0, 0) +
                                            rec(1, 3, 2, 4, 120, 100, 0, 0) + rec(1, 1, 1, 0, 0, 0, 0, 0));
}

// ---- message headers, extents, option XML ----

void messageseeds()
{
    // The values sit in different parts of the header, so a field read from the wrong place shows.
    // The lowest and the highest argument are set, the latter to all ones.
    message m = message::newbody(280);
    m.setserial(7);
    m.setseq(12345);
    m.setarg(0, 1);
    m.setarg(6, 0xFFFFFFFF);
    m.setflags(message::FLAG_R, true);
    m.seterror(1);
    // A reference into the body of the message, so m has to stay alive while the header bytes are
    // copied. The header is the start of the structure, and the length chosen decides how much of
    // it is a message header.
    const msgheader &h = m.ensure_body()->hdr;
    seed("message", "short", std::string((const char *)&h, msg::SHORTHEADER));
    seed("message", "short-data", std::string((const char *)&h, msg::SHORTHEADER) + "data part");
    message l = message::newhighbody(410);
    // The flag marks the long header, and the fields set after it are the ones the short form has
    // no room for. Flag and copied length must agree, as a reader takes the length from the flag.
    l.setflags(message::FLAG_X, true);
    l.setstripeid(tstripeid(5));
    l.settargetstripeid(tstripeid(6));
    l.setorigin(0x7F000001, 8080);
    l.setextra(99);
    const msgheader &lh = l.ensure_body()->hdr;
    seed("message", "long", std::string((const char *)&lh, msg::LONGHEADER) + "payload");

    dataextents map;
    map.enter((int64_t)0, (int64_t)4096);
    map.enter((int64_t)8192, (int64_t)100);
    // An extent without length, at the same time the last one, below the file size of 70000.
    // Writers may leave such an entry, so the readers should see it.
    map.enter((int64_t)65536, (int64_t)0);
    map.set_filesize(70000);
    fileref img;
    img.create_filelist(0, true);
    map.image(img);
    seed("dataextents", "image", byte(0) + str(img));
    seed("dataextents", "xml", byte(1) + std::string(map.image_xml()->simage(ustring("\n"), true).c_str()));
    // The offset is larger than the largest signed 64-bit number, 9223372036854775807, though it
    // would still fit an unsigned one.
    put("regressions", "dataextents", "xml-offset-saturates",
        byte(1) + "<dataextents version=\"1\" totalfilesize=\"0\"><extent off=\"11111111111111111112\" "
                  "len=\"2\"/></dataextents>");
    std::string over = str(img);
    uint64_t bigoff = 0x7FFFFFFFFFFFFFF0ULL;
    // Eight bytes at position 32 of the valid image are replaced, everything else stays. The new
    // offset lies 15 below the largest signed value, so an extent of 16 bytes or more that starts
    // there would end beyond it.
    memcpy(&over[32], &bigoff, 8);
    put("regressions", "dataextents", "image-end-past-largest-offset", byte(0) + over);

    // Option sets end the process on a bad option by default. This one goes on and prints nothing,
    // as a run that makes seeds has to survive an option it refuses.
    struct quiet : utar_flags_info {
        quiet() { exitonerror = false; }
        void printerror(const ustring &) override {}
    };
    // Made with new and deleted after its XML was taken. The text is copied into the seed before
    // that.
    quiet *set = new quiet();
    for (const char *a : {"--threshold=50000", "--keep-old-files", "--existing-file-overwrite-option=newest",
                          "--hostname=client.example", "--exclude=*.tmp"})
        set->setflag(ustring(a), ustring(), true);
    seed("optxml", "given",
         std::string(set->givenxml(ustring("flags"), 0, true)->simage(ustring("\n"), true).c_str()));
    delete set;
    seed("optxml", "elements",
         "<flags>\n  <flag name=\"--threshold\" value=\"4096\"/>\n  <flag name=\"-v\"/>\n"
         "  <option name=\"hostname\" value=\"a &amp; b\"/>\n</flags>\n");
}

// Dates in the forms users type, and one number written by bxr_putdate; catalogue
// configurations with the names they serve.
void localeseeds()
{
    // Room for the text that bxr_putdate makes while the array below is being initialised. It has
    // to stay in scope for as long as the array is used.
    char number[32];
    const char *dates[] = {"next monday 10:30pm", "3 days ago", "every 2 weeks monday", "Wed Jun 30 21:49:08 1993",
                           "21:49 GMT+0100", "1/5/26", "january 5, 2026", "tomorrow", "forever", "l 06/30/26 10:00",
                           "every month", "(comment) 10:00 e.s.t", bxr_putdate(1234567890, number, sizeof number)};
    int n = 0;
    // The first byte alternates between 0 and 1, so about half of the dates are read in each way
    // without storing every date twice.
    for (const char *d : dates) {
        seed("getdate", "date-" + std::to_string(n), byte(n & 1) + d);
        n++;
    }
    // The configuration comes first, then a NUL and the names to look up, separated by blanks.
    // Some of the names are served by a line of the configuration and some are not, and one
    // carries a character set behind a dot.
    seed("catalogue", "dirs-and-modules",
         std::string("# folders\ndir: de de_DE de_AT\ndir: fr fr_FR\nmod: brellix de_DE\nmod: other fr_FR\n") +
             byte(0) + "de_DE.UTF-8 fr_FR other C POSIX en_US brellix");
    seed("catalogue", "empty-module", std::string("mod: empty\ndir:fr\tfr_CA\n") + byte(0) + "fr_CA.ISO-8859-1 empty");
}

// ---- socket frames and version words, as our own sender writes them ----

// The bytes a sending socket puts on the wire for the messages, in a mode.
std::string wirebytes(bool munge, bool crc, std::vector<message> msgs)
{
    // Lets the real sending code write to a local socket and collects the result. The socket
    // object is reference counted: addref keeps it for the time of the sends, and delref gives it
    // up. The modes are set before the first message, since they change how the bytes look from
    // the start.
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    tcpsockimpl listener(0, 0);
    tcpsock *s = new tcpsock(new tcpsockimpl(fds[0], listener), false);
    s->addref();
    s->setmunge(munge);
    s->setcrc(crc);
    for (message &m : msgs)
        s->send(m, 0);
    // The reference is dropped before the read loop, which ends at end of file. All messages are
    // sent before anything is read, so together they must fit the buffer of the socket.
    s->delref();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[1], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fds[1]);
    return out;
}

void sockseeds()
{
    // Builds a message with fixed serial and sequence numbers. The flags are added to those the
    // message was made with, not put in their place. Without data no file object is attached,
    // which is not the same as an empty one.
    auto msgwith = [](uint16_t number, const std::string &data, uint32_t flags) {
        message m = message::newbody(number);
        m.setserial(77);
        m.setseq(3);
        m.setallflags(m.flags() | flags);
        if (!data.empty()) {
            fileref d;
            d.create_filemem_copy(data.data(), (uint32_t)data.size());
            m.setdata(d);
        }
        return m;
    };
    std::vector<message> two{msgwith(7, "hello", 0), msgwith(280, std::string(100, 'x'), message::FLAG_X)};
    // The first byte is 4 with the mode added: 1 for scrambled, 2 for a checksum, nothing for
    // plain. It has to match the mode given to wirebytes, because it tells the receiver what to
    // expect.
    seed("sockframe", "scrambled", std::string(1, '\x05') + wirebytes(true, false, two));
    seed("sockframe", "crc", std::string(1, '\x06') + wirebytes(false, true, two));
    seed("sockframe", "plain", std::string(1, '\x04') + wirebytes(false, false, two));
    seed("sockframe", "crc-headeronly",
         std::string(1, '\x06') + wirebytes(false, true, {msgwith(9, "abc", message::FLAG_C)}));
    // The client word with privilege 2 and a buffer wish, and the two server answers.
    uint32_t client = tcpsock::clientword(2, 100000);
    seed("versionword", "client-word", std::string(1, '\x02') + std::string((const char *)&client, 4));
    uint32_t scrambled = 0x3000000D, plain = 0x7000000D;
    seed("versionword", "server-scrambles",
         std::string(1, '\x01') + std::string((const char *)&scrambled, 4));
    seed("versionword", "server-plain", std::string(1, '\x01') + std::string((const char *)&plain, 4));
}

// Saved copies of /proc files (the kernel is their writer) and the stored
// id:name lines of the user and group maps.
void hostseeds()
{
    // A table of reader number, seed name and text. The number becomes the first byte, so it has
    // to stay in step with the readers, and a new file goes to the end. The texts are shortened
    // but keep the columns, tabs and headings that the readers look for.
    const struct {
        int reader;
        const char *name;
        const char *text;
    } files[] = {
        {0, "meminfo", "MemTotal:       24680224 kB\nMemFree:          225508 kB\nBuffers:           75244 kB\n"
                       "HugePages_Total:       0\nHugepagesize:       2048 kB\n"},
        {1, "version", "Linux version 6.18.44 (builder@host) (gcc 16.2.0) #1 SMP PREEMPT_DYNAMIC\n"},
        {2, "loadavg", "44.61 31.63 26.90 46/494 4346\n"},
        {3, "stat", "cpu  3624230 15 505707 1225222 3517 0 2085 20440 0 0\ncpu0 227301 0 27098 80137 268 0 353 1190 0 0\n"
                    "intr 20695882 0 0\nctxt 20230826\nbtime 1797553000\nprocesses 263163\nprocs_running 47\n"
                    "procs_blocked 0\n"},
        {4, "diskstats", "   8       0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n   8       1 sda1 9 8 7 6\n"},
        {5, "vmstat", "nr_free_pages 5\nnr_dirty 3\npgpgin 100\npgfault 77\n"},
        {6, "netstat", "TcpExt: SyncookiesSent SyncookiesRecv\nTcpExt: 0 0\nIpExt: InNoRoutes\nIpExt: 0\n"},
        {7, "snmp", "Ip: Forwarding DefaultTTL\nIp: 2 64\nUdp: InDatagrams NoPorts\nUdp: 7 8\n"},
        {8, "netdev", "Inter-|   Receive\n face |bytes    packets\n    lo:   88379     797    0    0    0     0 "
                      "         0         0    88379     797    0    0    0     0       0          0\n"},
        {9, "uptime", "3368.03 12252.22\n"},
        {10, "status", "Name:\tcat\nVmSize:\t  8000 kB\nVmRSS:\t  1000 kB\n"},
        {11, "cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 167\n"
                        "model name\t: Intel(R) Xeon(R) Processor\ncpu MHz\t\t: 2599.998\ncpu cores\t: 16\n\n"},
        {12, "pidstat", "4346 (my prog) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 2097152 99\n"},
    };
    for (const auto &f : files) seed("procinfo", f.name, byte(f.reader) + f.text);

    userid users;
    // Looking names up is turned off before the entries go in, so that the table holds the names
    // given here and not those of the machine the program runs on. One entry has an empty name.
    users.setresolve(false);
    users.add(0, "root");
    users.add(65534, "nobody");
    users.add(42, "");
    seed("associd", "users", str(users.to_file()));
    seed("idtables", "users", str(users.to_file()));
    seed("idtables", "damaged", "0:root\nnot a line\n");
}


// ---- liblocal texts: attributes, identifiers, paths ----

// The resource text form of a list, as its writer lays it out.
std::string listtext(attrlist list)
{
    // The writer is called twice. With a null buffer it reports the size it needs, and the second
    // call writes into a string one byte larger than that. Its return value, the length of the
    // text, cuts the string to size, so the closing NUL does not become part of it.
    size_t need = 0;
    attrlist_build_str(list, nullptr, &need);
    std::string text(need + 1, '\0');
    size_t room = text.size();
    text.resize(attrlist_build_str(list, text.data(), &room));
    return text;
}

void liblocalseeds()
{
    attrlist list = nullptr;
    attrlist_add(&list, "name", "plain");
    // A value with a comma, a semicolon, blanks and quotes: the characters that have a meaning of
    // their own in this form, so the writer has to quote the value and escape what is inside.
    attrlist_add(&list, "name", "a, b; \"quoted\"");
    attrlist_add(&list, "empty", "");
    attrlist_add(&list, "long", std::string(300, 'w').c_str());
    std::string text = listtext(list);
    attrlist_free(list);
    // The byte in front is a piece size, so one text is read whole and in small or larger parts.
    // With 7 the words and quoted values are split in the middle, and the long value of 300
    // characters is split even with 255.
    for (int piece : {0, 7, 64, 255})
        seed("attrtext", "list-" + std::to_string(piece), byte(piece) + text);
    seed("attrtext", "comment", byte(16) + "# a comment\nname: \"a\\\"b\", c # trailing\n  ;\n");

    char buf[KPUI_STRING_SIZE];
    // Fixed words in place of the time a new id carries, so the seeds stay the same.
    kpui_t id, vol;
    // Two ids that differ in kind, number and a further word but share the last one, and below a
    // third that needs the longer form. All later texts are made from these.
    kpui_create_old(&id, 6, 4711, 0x1fc02, 0x6b248f41);
    kpui_create_old(&vol, 5, 12, 0x2fc02, 0x6b248f41);
    // buf is used for every conversion, and the result has to be copied into a string before the
    // next call writes over it.
    std::string ssid = kpui_to_long_string(&id, buf, sizeof buf);
    std::string volid = kpui_to_long_string(&vol, buf, sizeof buf);
    kpui_t big;
    kpui_create_old(&big, 17, 0x23456789, 0x1, 0x6b248f41);
    std::string bigid = kpui_to_long_string(&big, buf, sizeof buf);
    seed("kpui", "long", byte(0) + ssid);
    seed("kpui", "number", byte(0) + std::string(kpui_to_string(&id, buf, 0)));
    seed("kpui", "long64", byte(1) + bigid);
    seed("kpui", "number64", byte(1) + std::string(kpui_to_string(&big, buf, 0)));
    // An id with a time behind a slash, as a copy of a save set is named. The pair below has the
    // same shape with a second id in that place.
    seed("kpui", "clone", byte(2) + ssid + "/1700000000");
    seed("kpui", "clone64", byte(2) + bigid);
    seed("kpui", "pair", byte(3) + ssid + "/" + volid);
    seed("kpui", "pair-first", byte(3) + ssid);

    const char *paths[] = {"/a//b/./c/../d/", "relative/../x", "/", "//host/share/./dir", "a/b/c"};
    int n = 0;
    for (const char *p : paths) {
        // The buffer is as long as the path with its NUL. That is enough because the canonical
        // form takes parts away and is not longer than what it came from; a change to canon_dirsep
        // that breaks this would write past the end.
        std::vector<char> c(strlen(p) + 1);
        canon_dirsep(p, c.data(), '/');
        seed("pathtext", "slash-" + std::to_string(n), byte(0) + byte(64) + p + byte(0) + "/base/dir");
        // The canonical form goes in again as an input, with the same number as its source.
        // Applied to its own result the routine has nothing left to shorten.
        seed("pathtext", "canon-" + std::to_string(n++), byte(0) + byte(8) + c.data() + byte(0) + "/");
    }
    seed("pathtext", "backslash", byte(1) + byte(64) + "C:\\a\\..\\b\\c" + byte(0) + "D:/work");
    seed("pathtext", "unc", byte(1) + byte(16) + "\\\\host\\share\\dir\\." + byte(0) + "C:/");
    // The canonical form is written where the path was: it must never be longer.
    put("regressions", "pathtext", "empty-path", byte(0) + byte(0));
    put("regressions", "pathtext", "slash-question-mark", byte(0) + byte(0) + "/?");
    put("regressions", "pathtext", "question-mark-cancelled", byte(0) + byte(0) + "//?x/..");
    put("regressions", "pathtext", "unc-share-only", byte(1) + byte(0) + "\\\\host\\share");
}

// ---- engine texts: dates, encodings, statistics ----

std::string u64bytes(uint64_t v)
{
    // Eight bytes, highest first, so 1 becomes seven zero bytes and 01.
    std::string s;
    for (int i = 7; i >= 0; i--)
        s += (char)(v >> (i * 8));
    return s;
}

void engineseeds()
{
    // All inputs of this target start alike: a byte for the form, eight bytes of reference time,
    // and then the text. The reference is the same for all, so only the text and the form differ.
    datetime t = datetime::from_unixtime(1700000000);
    std::string ref = u64bytes(t.ticks());
    std::string utc = t.to_string(true).c_str();
    seed("datetime", "utc", byte(0) + ref + utc);
    seed("datetime", "local", byte(1) + ref + std::string(t.to_string(false).c_str()));
    seed("datetime", "fromtext", byte(2) + ref + utc);
    seed("datetime", "fromtext-null", byte(2) + ref + "NullValue");
    dateonly d;
    // The leap day, which exists only if the year is taken into account.
    d.set(2024, 2, 29, true);
    seed("datetime", "date", byte(3) + ref + std::string(d.to_string(true).c_str()));
    timeofday tod;
    tod.set(23, 59, 58, true);
    seed("datetime", "timeofday", byte(4) + ref + std::string(tod.to_string(true).c_str()));
    duration du;
    // More than a day on purpose. Without days the text keeps its 49 hours, and with days it
    // becomes two days, one hour, five minutes and seven seconds, so the two seeds are really
    // different texts.
    du.fromtext("49:05:07");
    seed("datetime", "duration", byte(5) + ref + std::string(du.to_string(false).c_str()));
    seed("datetime", "duration-days", byte(6) + ref + std::string(du.to_string(true).c_str()));

    // Puts the settings back to their defaults first, so that the image does not depend on what
    // ran before.
    encodings::reset();
    std::string plain = str(encodings::tobuffer());
    xml_message e("encodings");
    e.setattr("fs-paths", "ISO-8859-1");
    e.setattr("names", "a & b");
    e.setattr("codepage-ansi", "CP1252");
    std::string named = e.simage("\n", false).c_str();
    seed("encodings", "default", byte(0) + plain);
    seed("encodings", "named", byte(1) + named);
    seed("encodings", "codepage", byte(2) + named);

    statvalue v;
    // Three bounds make four groups, and the four values fall into one each: 0.5 below 1, 3.25
    // below 10, 42 below 100 and 1000.125 above. The bounds must be set before the values are
    // added, as a value is counted when it arrives.
    double bounds[] = {1, 10, 100};
    v.setbounds(bounds, 3);
    for (double x : {0.5, 3.25, 42.0, 1000.125})
        v.add(x);
    xmlDocPtr doc = xmlNewDoc((const xmlChar *)"1.0");
    xmlNodePtr top = xmlNewNode(nullptr, (const xmlChar *)"stats");
    xmlDocSetRootElement(doc, top);
    v.torawxml(top);
    xmlChar *out = nullptr;
    int len = 0;
    // The library allocates the text and gives its length; it is released with xmlFree and not
    // with free. Freeing the document also frees the element that was made its root.
    xmlDocDumpMemory(doc, &out, &len);
    seed("statvalue", "histogram", std::string((const char *)out, (size_t)len));
    xmlFree(out);
    xmlFreeDoc(doc);
    // A value without bounds, so without a histogram, and with one entry. The variables of the
    // first document are used again, which is why that one had to be freed before.
    statvalue plainv;
    plainv.add(7);
    doc = xmlNewDoc((const xmlChar *)"1.0");
    top = xmlNewNode(nullptr, (const xmlChar *)"stats");
    xmlDocSetRootElement(doc, top);
    plainv.torawxml(top);
    xmlDocDumpMemory(doc, &out, &len);
    seed("statvalue", "plain", std::string((const char *)out, (size_t)len));
    // Counts far beyond their types' range.
    put("regressions", "statvalue", "counts-out-of-range",
        "<r><rawstatvalue count=\"4.7e11\" histn=\"3e103\"><histrange><value i=\"0\" v=\"1\"/></histrange>"
        "</rawstatvalue></r>");
    xmlFree(out);
    xmlFreeDoc(doc);
}

// ---- option texts: client ID, tickets, option elements, locale, scripts ----

std::string readfile(const std::string &path)
{
    // Gives the whole file, or the empty string if it cannot be opened. Callers here have just had
    // the file written, so empty content shows up as a seed that is too short rather than as an
    // error.
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        s.append(b, n);
    fclose(f);
    return s;
}

void optionseeds()
{
    struct quiet : client_config_flags {
        quiet() { exitonerror = false; }
        void printerror(const ustring &) override {}
        void printmsg(const ustring &) override {}
    };
    // The writers under test want to create files, so they get a folder of their own. mkdtemp puts
    // the final name into the array, which therefore cannot be a literal.
    char tmpl[] = "/tmp/fuzzseeds-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    std::string dir = tmpl;
    quiet *set = new quiet();
    // The file is written and read back at once, because the second call writes the same name with
    // an empty server id. What is stored is exactly what the writer left on the disk.
    set->writecid("server.example", "0123456789abcdef", dir.c_str(), "fedcba9876543210");
    seed("clientconfig", "cid", byte(0) + readfile(dir + "/cid.bin"));
    set->writecid("server.example", "0123456789abcdef", dir.c_str(), "");
    seed("clientconfig", "cid-no-serverid", byte(0) + readfile(dir + "/cid.bin"));
    std::string ticket = "<session-ticket id=\"42\" host=\"client.example\"/>";
    // The ticket reaches the reader in four shapes: the file the writer made, the bare XML, the
    // XML in base64 behind an at sign, and once more as XML under another selector.
    set->write_ticket((dir + "/ticket").c_str(), ticket.c_str(), std::string(40, 'a').c_str());
    seed("clientconfig", "ticket-file", byte(1) + readfile(dir + "/ticket"));
    seed("clientconfig", "ticket-xml", byte(1) + ticket);
    seed("clientconfig", "ticket-base64", byte(1) + "@" + std::string(ustring(ticket.c_str()).tobase64().c_str()));
    seed("clientconfig", "ticket-plugin", byte(2) + ticket);
    // rmdir removes empty folders only, so the two files go first.
    unlink((dir + "/cid.bin").c_str());
    unlink((dir + "/ticket").c_str());
    rmdir(dir.c_str());
    delete set;
    xml_messagep flags(new xml_message("flags"));
    struct {
        const char *name, *value, *pid;
    } given[] = {{"verbose", "3", nullptr}, {"nat", nullptr, nullptr}, {"server", "a &amp; b", "2"}, {"-v", "1", nullptr}};
    for (const auto &g : given) {
        xml_messagep f(new xml_message("flag"));
        // Value and pid are optional. A null pointer leaves the attribute out altogether, which is
        // not the same as an empty value.
        f->setattr("name", g.name);
        if (g.value) f->setattr("value", g.value);
        if (g.pid) f->setattr("pidnum", g.pid);
        flags->children.push_back(f);
    }
    seed("clientconfig", "flags", byte(3) + byte(2) + std::string(flags->simage("\n", true).c_str()));

    // As the locale describer writes it: attributes, and the NAME=value lines as text.
    xml_messagep loc(new xml_message("locale"));
    loc->setattr("platform", "unix");
    loc->setattr("setlocale_return", "C");
    // The text is replaced by a new file object before it is filled. It is converted with entitify
    // by hand, since the content of an element is taken as finished XML, while attribute values
    // are given plain.
    loc->text = fileref();
    loc->text.create_filemem_string(xml_message::entitify("LANG=en_US.UTF-8\nLC_CTYPE=\"en_US.UTF-8\"\nLC_ALL=\n", false));
    seed("localedesc", "state", loc->simage("\n", false).c_str());

    // The command comes first and its clauses follow, separated by NUL bytes, as each has the form
    // name=value and may itself hold blanks or an equals sign. The second seed has a name that
    // does not exist.
    seed("subscript", "clauses",
         std::string("prepare.sh --flag \"two words\"") + byte(0) + "desc=Before the run" + byte(0) +
             "env=NAME=value" + byte(0) + "exit-on-error=yes" + byte(0) + "timeout_seconds=30" + byte(0) +
             "list=no");
    seed("subscript", "unknown", std::string("x") + byte(0) + "bogus=1" + byte(0) + "skip-on-error=true");

    // The appliance's own texts (the stand-in's default among them).
    for (const char *v : {"Dovrel OS 7.13.0.0-1", "Data target OS 7.10.1.0-123", "7.0.0.0-build_x"}) {
        // The name of the seed is taken from the parsed version, so the first text gives "v7.13".
        // Two texts with the same major and minor number would write the same file.
        zqr_version_record rec;
        parse_appliance_os_version(v, rec);
        seed("osversion", "v" + std::to_string(rec.major) + "." + std::to_string(rec.minor), v);
    }
}

// Every packed form fileref::compress writes, with the key the target holds:
// first byte the key choice (0 none, 1 16 bytes, 2 32 bytes) and bound 0.
void packseeds()
{
    // A fixed key, byte i being i * 7 + 1, from 1 to 218. Whoever opens these seeds has to build
    // the same bytes; a shorter key is the first 16 of them.
    unsigned char keybytes[32];
    for (int i = 0; i < 32; i++)
        keybytes[i] = (unsigned char)(i * 7 + 1);
    // Lines that repeat every eleven, so they compress well.
    std::string text;
    for (int i = 0; i < 300; i++)
        text += "chunk line " + std::to_string(i % 11) + "\n";
    std::string noise;
    // A small generator with a fixed start gives bytes that look random and do not compress, but
    // are the same in every run. The higher bits are used, as the low ones of such a generator
    // repeat after a few steps.
    uint32_t x = 99;
    for (int i = 0; i < 600; i++) {
        x = x * 1103515245 + 12345;
        noise += (char)(x >> 16);
    }
    const std::pair<const char *, std::string> contents[] = {
        {"text", text}, {"noise", noise}, {"byte", "a"}, {"large", std::string(70000, 'q')}};
    for (const auto &c : contents)
        for (int compressmode = 0; compressmode <= 4; compressmode++)
            for (int encmode = 0; encmode <= 4; encmode++) {
                // The large content would be big without compression, so it is stored only
                // compressed, and only with the first two encryption modes. The other three
                // contents go through all 25 combinations.
                if (c.first == std::string("large") && (compressmode == 0 || encmode > 1)) continue;
                fileref f, key;
                f.create_filemem_copy(c.second.data(), (uint32_t)c.second.size());
                // Mode 0 needs no key, 1 and 2 take 16 bytes, and 3 and 4 take 32. The choice is
                // stored as the first byte, so that the reader can hold the same key.
                int keychoice = encmode == 0 ? 0 : encmode <= 2 ? 1 : 2;
                if (keychoice) key.create_filemem_copy(keybytes, keychoice == 1 ? 16 : 32);
                bool shrunk = false;
                // A pair of modes that is refused, or that leaves nothing, is skipped without a
                // message. The number of files may thus be smaller than the number of
                // combinations.
                if (!f.compress(90, 9, compressmode, encmode, shrunk, key)) continue;
                if (f.size() == 0) continue;
                seed("packedcontent", std::string(c.first) + "-c" + std::to_string(compressmode) + "-e" +
                                          std::to_string(encmode),
                     std::string(1, (char)keychoice) + str(f));
            }
}

} // namespace

// ---- engine regular expressions and address records ----

void regexaddressseeds()
{
    // The counter is raised before its lowest bit is used, so "pair-0" carries 1 and "pair-1"
    // carries 0. The layout is the pattern, a NUL, that bit, and the text. The last pair has
    // letters outside ASCII, written as bytes.
    const char *pairs[][2] = {{"^/home/([^/]+)/", "/home/anna/x"}, {"(a+)(b)?", "xaac"},
                              {"\\.(tmp|bak)$", "/var/x.tmp"},    {"^\\w+$", "\xc3\xa9t\xc3\xa9"}};
    int n = 0;
    for (const auto &pv : pairs) {
        std::string name = "pair-" + std::to_string(n);
        n++;
        seed("regexpattern", name, std::string(pv[0]) + byte(0) + byte(n & 1) + pv[1]);
    }
    ipaddress a = ip_v6loopback;
    a.port = 8080;
    ipaddress b = ip_v4loopback;
    b.port = 22;
    ipv4address v(htonl(0x0a000001), 443);
    int i = 0;
    // Four stored forms of an address: IPv6, IPv4, IPv4 written in the 16-byte form, and the one
    // of the separate IPv4 type. That last one takes its address in network order, hence htonl
    // above.
    for (fileref f : {a.tobuffer(), b.tobuffer(), a.tobuffer16(), v.tobuffer()}) {
        ustring bytes;
        f.getdata(bytes);
        seed("ipaddress", "form-" + std::to_string(i++), std::string(bytes.c_str(), bytes.length()));
    }
}

// ---- name patterns, ICMP replies, hash and kernel texts ----

// An IPv4 header of 20 bytes for an ICMP datagram of len bytes.
static std::string ipv4header(size_t len)
{
    // Version 4 with a header of five words, a time to live of 64, protocol 1 for ICMP, and the
    // loopback address at both ends. The length field counts the header too: for 64 bytes it is
    // 84, stored as 00 54.
    std::string h(20, '\0');
    h[0] = 0x45;
    h[2] = (char)((20 + len) >> 8);
    h[3] = (char)(20 + len);
    h[8] = 64;
    h[9] = 1;
    uint32_t a = htonl(0x7f000001);
    memcpy(&h[12], &a, 4);
    memcpy(&h[16], &a, 4);
    // The checksum is computed while its own two bytes are still zero and is put there afterwards.
    // It covers all other fields, so it has to be the last thing set.
    uint16_t c = pingsock::checksum((const uint8_t *)h.data(), 20);
    memcpy(&h[10], &c, 2);
    return h;
}

void textreaderseeds()
{
    // Pattern and text are joined with a NUL. Among the patterns are a class, a negated one that
    // meets a leading dot, an escaped star with a quoted part, and a text with a character of two
    // bytes.
    const char *pairs[][2] = {{"*.c", "main.c"},
                              {"[a-c]?x", "bzx"},
                              {"[!.]*", ".hidden"},
                              {"\\*'a b'", "*a b"},
                              {"dir/*", "dir/file"},
                              {"*", "caf\xc3\xa9"},
                              {"a b,c", "one two,\"three four\" (five six)\\ seven"}};
    int n = 0;
    for (const auto &pv : pairs)
        seed("namepattern", "pair-" + std::to_string(n++), std::string(pv[0]) + byte(0) + pv[1]);
    // With an empty pattern in front, the rest is a text in the form of an os-release file.
    seed("namepattern", "release",
         std::string("") + byte(0) +
             "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\nID=debian\n");

    // The probe's id and sequence, then the datagram as the raw socket gives it.
    const uint16_t id = 0x1234, seq = 7;
    // The two numbers the probe was sent with, in host order, stand before the datagram. A reply
    // counts as an answer to this probe if they match those inside it, which is why the request
    // below is built from the same two.
    std::string ids(4, '\0');
    memcpy(&ids[0], &id, 2);
    memcpy(&ids[2], &seq, 2);
    uint8_t req[64];
    pingsock::buildrequest(req, id, seq);
    std::string request((const char *)req, sizeof req);
    // An echo reply is the request with type 0. The old checksum has to be cleared before the new
    // one is computed, because the sum runs over the field itself.
    std::string reply = request;
    reply[0] = 0;
    reply[2] = reply[3] = 0;
    uint16_t c = pingsock::checksum((const uint8_t *)reply.data(), reply.size());
    memcpy(&reply[2], &c, 2);
    seed("icmpreply", "echo-reply", ids + ipv4header(reply.size()) + reply);
    // An error message quotes what caused it: after its own eight bytes come the IP header of the
    // request and the first eight bytes of its content, which are enough to hold the id and
    // sequence. That makes 36 bytes.
    std::string exceeded =
        std::string("\x0b\0\0\0\0\0\0\0", 8) + ipv4header(request.size()) + request.substr(0, 8);
    c = pingsock::checksum((const uint8_t *)exceeded.data(), exceeded.size());
    memcpy(&exceeded[2], &c, 2);
    seed("icmpreply", "time-exceeded", ids + ipv4header(exceeded.size()) + exceeded);
    // Taken from the message above by changing its type to 3 and its code to 1, an unreachable
    // host.
    std::string unreachable = exceeded;
    unreachable[0] = 3;
    unreachable[1] = 1;
    seed("icmpreply", "unreachable", ids + ipv4header(unreachable.size()) + unreachable);

    // A hash as text in lower case, in upper and mixed case, and one with far fewer than 40
    // digits.
    seed("hashtext", "code", hashof(0xa5).hexdigest().c_str());
    seed("hashtext", "upper", "0123456789ABCDEF0123456789abcdefFEDCBA98");
    seed("hashtext", "short", "deadbeef");
    seed("hashtext", "kernel",
         "Linux version 6.12.48+deb13-amd64 (debian-kernel@lists.debian.org) (gcc 14.2.0) #1 SMP");
    seed("hashtext", "kernel-old", "Linux version 2.6.5-7.244-default (geeko@buildhost)");
}

// ---- backup tables: inode table, hard-link paths, exclude files, chunk lists ----

void backuptableseeds()
{
    struct form {
        const char *name;
        bool tree, test;
    } forms[] = {{"flat", false, false}, {"tree", true, false}, {"flattest", false, true}, {"treetest", true, true}};
    // The table is stored in its flat and its tree form, both with and without the test switch.
    // The two switches are set before the first entry, since they decide how entries are kept.
    for (const form &f : forms) {
        inode_table t;
        t.use_inode_tree = f.tree;
        t.TEST_TREE_FORMAT = f.test;
        // The folder with number 10 has the children 11 and 12, which are the two entries added
        // after it, so the references in the table are complete.
        std::set<uint64_t> kids{11, 12};
        t.add(10, location_types::MetadataId(hashof(1)), 0, true, true, 64, &kids, nullptr, nullptr, 1, 2, 3, 4);
        t.add(11, location_types::MetadataId(hashof(2)), 5, true, false, 128);
        t.add(12, location_types::MetadataId(hashof(3)), 7, true, true, 256);
        fileref img;
        img.create_filelist(0, true);
        t.image(img, t.currentversion(), true);
        // Bit 0 tells of the tree form and bit 1 of the test switch. The reader has to set up its
        // table in the same way before it loads the image.
        seed("inodetable", f.name, byte((f.tree ? 1 : 0) | (f.test ? 2 : 0)) + str(img));
        if (!f.tree && !f.test) {
            // The image is followed by itself without its first 32 bytes, so a reader finds more
            // entries behind the end of a complete table. This and the older version 2 are made
            // from the flat table without the switch.
            seed("inodetable", "remainder", byte(4) + str(img) + str(img).substr(32));
            fileref v2;
            v2.create_filelist(0, true);
            t.image(v2, 2, true);
            seed("inodetable", "v2", byte(0) + str(v2));
        }
    }

    hardlink_path_table h;
    // Two paths that differ in the case of a single letter, both for inode 5, and one with a
    // character that XML has to escape.
    h.add_path(5, upath(ustring("/a/X/1")), 16, true, false);
    h.add_path(5, upath(ustring("/a/x/1")), 32, true, false);
    h.add_path(7, upath(ustring("/b/a&b")), 0, false, false);
    fileref doc;
    doc.create_filelist(0, true);
    h.image(doc, 1, false);
    seed("hardlinktable", "table", str(doc));

    seed("excludefile", "patterns", byte(0) + "# comment\n\n*.o\n/var/cache/**\n\"a b\"\na|b\n{x,y}?[0-9]\n");
    seed("excludefile", "nocase", byte(1) + "/HOME/Data\n'*.TMP'\n");

    // A composite of three entries, 28 bytes each, which makes 84. The third is the first again,
    // so a reader meets a reference it has already seen.
    hashcode a = hashof(0xa), b = hashof(0xb);
    std::string comp;
    for (const hashcode *hc : {&a, &b, &a}) {
        comp.append((const char *)hc->bytes, 20);
        comp.append(8, '\0');
    }
    tchunkinfolist list(4);
    // The chunks are added in the order in which they are read. The content "abc" is added twice
    // with equal arguments, which a list that looks for duplicates has to deal with.
    list.add((uint32_t)comp.size(), 7, mem(comp));
    list.add(3, 1, mem("abc"));
    list.add(2, 1, mem("de"));
    list.add(3, 1, mem("abc"));
    seed("chunkinfo", "list", std::string("\0\4", 2) + str(list.getfile()));
}

// XML readers: texts made by the project's own writers (rendered elements,
// tickets, output records, media descriptions) and flat data regions.
void xmlreaderseeds()
{
    // A parent with three children. The attribute has angle brackets, an ampersand and quotes in
    // it, all of which the writer has to escape, and the element's text has been escaped before it
    // is stored.
    xml_messagep cat(new xml_message(ustring("catalogue")));
    cat->setattr(ustring("version"), ustring("1"));
    for (int i = 0; i < 3; i++) {
        xml_messagep e(new xml_message(ustring("entry")));
        e->setattr(ustring("name"), ustring::sprintf("file <%d> & \"q\"", i));
        e->text.create_filemem_string(xml_message::entitify(ustring("text & more"), false));
        cat->children.push_back(e);
    }
    std::string rendered = cat->simage(ustring("\n"), true).c_str();
    seed("xmlparse", "standard", byte(0) + rendered);
    seed("xmlparse", "legacy", byte(1) + rendered);
    seed("xmlparse", "shallow", byte(2) + "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><r a='1'>t<![CDATA[x]]></r>");
    // Twelve thousand elements inside one another with none of them closed, so a reader that calls
    // itself for each level needs as many stack frames. The bracket within the quoted attribute
    // ends a tag too early for a reader that looks for the next bracket only.
    std::string deep;
    for (int i = 0; i < 12000; i++)
        deep += "<a x='>'>";
    put("regressions", "xmlparse", "deep-nesting-standard", byte(0) + deep);
    put("regressions", "xmlparse", "deep-nesting-legacy", byte(1) + deep);
    seed("xmlparse", "plainticket", byte(0) + "<session-ticket id=\"5\" path=\"/a\">body</session-ticket><x/>");

    securesessionticket secure(2, 7, clientinfo(ustring("host1")), ustring("10.0.0.1"), ustring("10.0.0.2"), 1000,
                               4600, 1, 99, 42, ustring("/acct/sub"), ustring("read,backup"), true, ustring("s"),
                               ustring("sig"), ustring("k"), ustring("rsa"), ustring("2048"), ustring("sha256"));
    // The ticket is rendered once and used for three targets, the second time inside another
    // element, so that a reader has to find it below the root.
    std::string securetext = secure.toxml(false).c_str();
    seed("sessionticket", "secure", byte(0) + securetext);
    seed("xmlparse", "secureticket", byte(3) + "<a>" + securetext + "</a>");
    sessionticket plain(77, clientinfo(ustring("cl")), 42, false, ustring("/p"), ustring("read"), 1, 2);
    seed("sessionticket", "plain", byte(1) + std::string(plain.toxml().c_str()));
    seed("xmldoc", "ticket", securetext);

    output_xmlp rec(new output_xml(output_xml::msg, 1234, ustring("text")));
    // Setting the same attribute three times, with a text, a number with two decimals and a truth
    // value, shows what the record does with repeated arguments.
    rec->set(output_xml::a_arg, ustring("a & <b>"));
    rec->set(output_xml::a_arg, 3.14159, 2);
    rec->set(output_xml::a_arg, true);
    seed("outputrecord", "msg", rec->message()->simage(ustring("\n"), true).c_str());
    output_xmlp log(new output_xml(output_xml::log, 5, 2, (int64_t)1700000000, 1));
    seed("outputrecord", "log", log->message()->simage(ustring("\n"), true).c_str());

    // Each region is given by where it ends, so the offsets have to rise. Here they stand for 0 to
    // 100, 100 to 250 and 250 to 400.
    endoffsets_t regions = {{1, 100}, {2, 250}, {1, 400}};
    seed("dataregions", "regions", byte(hashkind::recipe4) + str(data_regions::flatten(regions)));
    // Two entries of 24 bytes. After the 20 bytes of the hash come four for the size, so bytes 20
    // and 44 are the lowest bytes of the two sizes, 10 and 20. The wider form below has entries of
    // 28 bytes, twice 28 being 56.
    std::string recipe(48, '\0');
    recipe[20] = 10;
    recipe[44] = 20;
    seed("dataregions", "recipe4", byte(hashkind::recipe4) + recipe);
    seed("dataregions", "recipe8", byte(hashkind::recipe8) + std::string(56, '\x01'));

    mediadesc media;
    // The field names come from the table of the class, so a renamed field stays readable without
    // a change here.
    media.media->setattr(mediafield_name(mediadesc::f_path), ustring("/backup/stream"));
    media.media->setattr(mediafield_name(mediadesc::f_port), ustring("7937"));
    seed("mediadesc", "media", media.media->simage(ustring("\n"), true).c_str());
}

void credentialseeds()
{
    hashcode h = hashof(0x5a);
    // The same hash as a plain reference, as one with a check part, and the latter in capitals,
    // which shows whether the check depends on the case of the letters.
    seed("accountref", "plain", accountref(h).c_str());
    seed("accountref", "checked", accountref_checked(h).c_str());
    seed("accountref", "upper", ustring(accountref_checked(h)).toupper().c_str());
    seed("accountref", "short", "ref{00}");
    char encoded[81];
    // Stored only if the encoding worked, as the buffer has no defined content otherwise. The key
    // follows after a NUL, since the reader needs both.
    if (encodepasswordwithhash("Secret-9", "hashkey", encoded, sizeof encoded) == 0)
        seed("password", "encoded", std::string(encoded) + '\0' + "hashkey");
    seed("password", "digest", "enc{" + std::string(h.hexdigest().c_str()) + "}");
    // The NUL is added as a character. Written as a string it would add nothing, and text and key
    // would run together.
    seed("password", "plain", std::string("abc-def_1.x") + '\0' + "k");
    seed("password", "hex", h.hexdigest().c_str());
    seed("password", "odd", "abc");

    // Retention: type byte, base time (8 bytes), NUL-separated policy entries.
    std::string base("\x09\x01\xd9\x6b\x3a\x2c\x4d\x40\x00", 9);
    seed("retention", "policy", base + "dailies=days=7" + '\0' + "yearlies=years=1");
    seed("retention", "months", base + "none=months=-13" + '\0' + "weeklies=WEEKS=0x2");
    // Entries that are wrong in one way each: a unit that does not suit, no value at all, and no
    // name.
    seed("retention", "bad", base + "hourlies=days=1" + '\0' + "monthlies=" + '\0' + "=3");
}

// The bytes of a file the seeds wrote, which is then removed.
std::string takefile(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    std::string bytes;
    char buf[4096];
    size_t n;
    while (f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    if (f != nullptr) fclose(f);
    unlink(path.c_str());
    return bytes;
}

void restoreseeds()
{
    // The object is changed between the seeds: the first two differ in the container number and in
    // the function that writes them.
    file_metadata m;
    m.uid = 1000;
    m.dataContainerId = -3;
    m.dataOffset = 1ull << 40;
    m.securityHash = "8843d7f92416211de9ebb963ff4ce28125932878";
    seed("restore_texts", "metadata", byte(0) + file_metadata_to_json(m, {13}, true, 42).tostdstring());
    // A second container number, for the writer of the plain form. It takes the same arguments
    // apart from the list.
    m.dataContainerId = -7;
    seed("restore_texts", "metadata_plain",
         byte(0) + file_index_metadata_text(m, {-1, 13}, true, 65535).tostdstring());
    // A row whose data lie at its own record names no container and offset.
    file_metadata own;
    own.uid = 1000;
    own.dataAtRecord = true;
    own.dataCoverage = 4096;
    seed("restore_texts", "metadata_atrecord",
         byte(0) + file_index_metadata_text(own, {}, true, 9).tostdstring());
    seed("restore_texts", "metadata_bare", byte(0) + "{\"metadata\":{\"creationTime\":\"1\",\"modificationTime\":\"2\","
                                                      "\"accessTime\":\"3\"}}");
    seed("restore_texts", "ssblob", byte(1) + file_index_ssblob({{"*ACTUAL_HOST", "h"}, {"*FBB_LEVEL", "1"}}));
    seed("restore_texts", "path", byte(2) + "@2f6574632f706173737764@");
    seed("restore_texts", "path_abs", byte(5) + "/a/@41@");

    // A full backup's index, repacked into small pages to keep the seed small.
    std::string dir = root + "/tmp.fileindex";
    makedir(dir);
    std::string db = dir + "/t.rec";
    // A file left behind by a run that was stopped would be opened and extended, so it is removed
    // first. That there is none is the normal case, and the result is not looked at.
    unlink(db.c_str());
    fitest::full_backup(db);
    // SQLite changes the page size of an existing database only when it is rebuilt, so VACUUM has
    // to follow the setting. Small pages keep the file small, because every table and index takes
    // at least one of them.
    fitest::poke(db, "PRAGMA page_size = 512; VACUUM;");
    std::string bytes = takefile(db);
    rmdir(dir.c_str());
    seed("file_index_db", "full_backup", bytes);

    // The same tree in an index of the older schema.
    makedir(dir);
    unlink(db.c_str());
    {
        // The last argument asks for the older schema. The object is closed and released within
        // the block, as the file must be free and complete before it is rebuilt and read.
        file_index_implp fi = file_index_impl::create(ustring(db.c_str()), 1);
        fi->open_for_backup(false, 16, false, false);
        uint32_t id = 0;
        // The container is entered first and the records after it. The id it gets comes back
        // through the last argument and is not needed again.
        fi->insert_container(ustring("c_1"), 1000, ustring("/store"), 1, id);
        for (const DIRELEMp &e : fitest::tree())
            fi->insert_record(e);
        fi->commit();
        fi->close();
    }
    fitest::poke(db, "PRAGMA page_size = 512; VACUUM;");
    bytes = takefile(db);
    rmdir(dir.c_str());
    seed("file_index_db", "older_backup", bytes);

    // Crafted indexes the reader must refuse: a trigger, a view over a
    // recursive query where the records table belongs, a recursive view, a
    // column whose default is an expression.
    const char *crafted[][2] = {
        {"trigger", "CREATE TABLE tbl_file_idx_records(id TEXT PRIMARY KEY, parent_id TEXT, file_name TEXT);"
                    "CREATE TABLE log(x); CREATE TRIGGER t AFTER UPDATE ON tbl_file_idx_records BEGIN "
                    "INSERT INTO log SELECT randomblob(1000000) FROM log; END; PRAGMA user_version = 9;"},
        {"view_records", "CREATE VIEW tbl_file_idx_records AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT "
                         "x + 1 FROM c) SELECT hex(x) AS id, hex(x) AS parent_id, 'f' AS file_name FROM c;"
                         "PRAGMA user_version = 9;"},
        {"recursive_view", "CREATE TABLE tbl_file_idx_records(id TEXT PRIMARY KEY, parent_id TEXT, file_name TEXT);"
                           "CREATE VIEW v AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                           "SELECT x FROM c; PRAGMA user_version = 9;"},
        {"default_expression", "CREATE TABLE tbl_file_idx_records(id TEXT PRIMARY KEY, parent_id TEXT, file_name "
                               "TEXT, big BLOB DEFAULT (zeroblob(900000000))); PRAGMA user_version = 9;"},
    };
    for (const auto &c : crafted) {
        makedir(dir);
        unlink(db.c_str());
        // For a database that is still empty the page size takes effect at once, so it comes
        // before the first CREATE and needs no rebuild.
        fitest::poke(db, (std::string("PRAGMA page_size = 512;") + c[1]).c_str());
        bytes = takefile(db);
        rmdir(dir.c_str());
        seed("file_index_db", std::string("crafted_") + c[0], bytes);
    }

    // Dump ACL records: a number with data, a number alone.
    for (auto acl : {std::string("0123456789"), std::string()}) {
        DIRELEM e;
        fileref data;
        data.create_filemem_copy(acl.data(), (uint32_t)acl.size());
        streamrecords::put_acl(e, 7, &data);
        fileref payload;
        // Takes the packed bytes of the record out of the element's list by its kind, so the seed
        // holds the record's content and not the element around it.
        dirrec_pack::packbase(e.dirrecs(), streamrecords::acl_record_kind).get(payload);
        seed("dumpacl", acl.empty() ? "number" : "data", str(payload));
    }
}

// Bit-vector images: a mode byte (lazy pages, page size in 8-byte steps),
// then the words as a vector's pages hold them.
void bitvectorseeds()
{
    // Joins the words in the byte order of the host, which is how a vector keeps them in memory.
    auto words = [](std::initializer_list<uint32_t> list) {
        std::string s;
        for (uint32_t w : list)
            s.append((const char *)&w, 4);
        return s;
    };
    seed("bitvector", "one-page", std::string(1, '\x00') + words({0x80000001u, 0, 0x10u}));
    seed("bitvector", "lazy-pages", std::string(1, '\x03') + words({0, 0, 0, 0xffffffffu, 0, 1}));
    // Two words and two more bytes, so the image is no multiple of four.
    seed("bitvector", "partial-word", std::string(1, '\x04') + words({7, 9}) + "\x01\x02");
}

// Release texts from versionnumber's own printer; stripe images written by
// tstripeinfo; file heads like the configuration files the engine reads.
void smallvalueseeds()
{
    // The text is parsed and printed again, so the seed is in the printer's form even if the one
    // given here were not.
    versionnumber v{ustring("7.2.0-5_B3_HF12_abc")};
    seed("versiontext", "full", v.text().c_str());
    seed("versiontext", "plain", versionnumber(7, 0, 100, 336).text().c_str());
    tstripeinfo s(tstripeid::make(1, 2, 3), tstripekind::localparity, tnodeid(0x10002), 4, 7);
    // Two different parts are set: the parity settings of the stripe, and one further stripe in
    // its parity list. The second seed has neither.
    s.setparity(tstripekind::hashatomdata, 1, 4);
    s.parity.add(tstripeinfo(tstripeid::make(1, 2, 9), tstripekind::hashatomdata, tnodeid(0x10002), 1, 0));
    seed("stripeimage", "group-of-one", str(s.image()));
    seed("stripeimage", "default", str(tstripeinfo().image()));
    seed("xmlhead", "declaration", "  <?xml version=\"1.0\"?>\n<a/>");
    seed("xmlhead", "element", "<config><x/></config>");
    seed("xmlhead", "not-xml", "<>");
}

// Backup catalogues as the appliance keeps them (nothing in the system writes one).
void catalogueseeds()
{
    seed("zqrfiles", "two-streams",
         "<?xml version=\"1.0\"?>\n<zqr_files version=\"2\" clientid=\"c1\" zqrid=\"z\">"
         "<emd id=\"1\" type=\"qmsf\" peldfullpath=\"/a\" zqrfile=\"c1\" zqrsize=\"4096\" crc=\"0000ABCD\"/>"
         "<emd id=\"2\" type=\"raw\" clientpath=\"C:\\dir\" clientfile=\"f&amp;g\" zqrfile=\"c2\""
         " contentonly=\"1\" percentnew=\"12\"/></zqr_files>\n");
    seed("zqrfiles", "empty", "<zqr_files version=\"2\"/>");
    seed("zqrfiles", "duplicate-ids", "<zqr_files><emd id=\"3\" zqrfile=\"x\"/><emd id=\"3\" zqrfile=\"y\"/>"
                                      "<emd zqrfile=\"z\"/><other/></zqr_files>");
}

// A one-member ZIP archive whose member deflates plain (stored when method is 0).
std::string ziparchive(const std::string &name, const std::string &plain, int method, uint16_t flags)
{
    using kptest::le;
    // The data is what is stored, deflated for method 8 and unchanged for 0. The checksum in both
    // cases is that of the plain content.
    std::string data = plain;
    if (method == 8) data = kptest::rawdeflate(plain);
    uint32_t crc = (uint32_t)crc32(0, (const Bytef *)plain.data(), (uInt)plain.size());
    // Bit 3 of the flags says that checksum and sizes were not known when the header was written.
    // They are then zero in the local header and follow the data in a descriptor of their own.
    bool later = flags & 8;
    std::string common = le(20, 2) + le(flags, 2) + le(method, 2) + le(0, 4) + le(later ? 0 : crc, 4) +
                         le(later ? 0 : data.size(), 4) + le(later ? 0 : plain.size(), 4) + le(name.size(), 2) +
                         le(0, 2);
    std::string local = le(0x04034b50, 4) + common + name + data;
    if (later) local += le(0x08074b50, 4) + le(crc, 4) + le(data.size(), 4) + le(plain.size(), 4);
    // The directory at the end holds the real values in either case, so a reader that starts there
    // does not need the descriptor. Version, flags and method must equal those of the local
    // header.
    std::string cdcommon = le(20, 2) + le(flags, 2) + le(method, 2) + le(0, 4) + le(crc, 4) + le(data.size(), 4) +
                           le(plain.size(), 4) + le(name.size(), 2) + le(0, 2);
    std::string central =
        le(0x02014b50, 4) + le(20, 2) + cdcommon + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(0, 4) + name;
    // The closing record gives the size of the directory and where it begins. There is one member
    // and nothing before it, so that place is the length of the local part.
    std::string end = le(0x06054b50, 4) + le(0, 4) + le(1, 2) + le(1, 2) + le(central.size(), 4) +
                      le(local.size(), 4) + le(0, 2);
    return local + central + end;
}

void transformseeds()
{
    std::string xml;
    // The condition is on the size, so the text ends with a full row and has at least 13000 bytes.
    // Rows that look alike make it compress well.
    for (int i = 0; xml.size() < 13000; i++)
        xml += "<row r=\"" + std::to_string(i) + "\"><v>" + std::to_string(i % 9) + "</v></row>\n";
    std::string big = ziparchive("xl/sheet1.xml", xml, 8, 0);
    seed("streamtransform_zip", "deflated", byte(0x2) + big);
    seed("streamtransform_zip", "stored", byte(0x4) + ziparchive("a.txt", "plain text", 0, 0));
    seed("streamtransform_zip", "descriptor", byte(0x6) + ziparchive("b.xml", xml, 8, 8));
    // The archive is run through the real transformation in pieces of 4096 bytes, and its output
    // is stored as the input for the opposite direction.
    StreamtransformZip expand(1);
    std::string expanded = kptest::drive(expand, big, 4096).out;
    seed("streamtransform_zip", "expanded", byte(0x3) + expanded);

    using kptest::brrecord;
    // Three records one after another: a named side stream, the main data and an empty one, each
    // with its own header.
    std::string stream = brrecord(4, "ads", "alternate") + brrecord(1, "", "main data") + brrecord(9, "", "");
    seed("backupread", "records", byte(0x8) + stream);
    seed("backupread", "striponly", byte(0x4 | 0x10) + stream);
    // An archive with bytes behind its end inside one record, so the transformation has to find
    // out where the archive stops and pass the rest on.
    seed("backupread", "office", byte(0x1 | 0x18) + brrecord(1, "", big + "TAIL"));
    StreamtransformBackupRead backup(true, 1, false);
    seed("backupread", "office-expanded", byte(0x3) + kptest::drive(backup, brrecord(1, "", big), 4096).out);

    mediadesc disk;
    // Descriptions written by the class in XML. The seeds after them have the other spellings:
    // fields separated by commas, a descriptor, host and port, and a plain path with a blank in
    // front.
    disk.setDisk("/var/backups/container.1.raw");
    seed("mediadesc", "xml", str(disk.media->fimage(ustring(), false)));
    mediadesc sock;
    sock.setSocketAddress("::1", 5000, true, 30);
    sock.setText(mediadesc::f_password, "pw");
    seed("mediadesc", "socket-xml", str(sock.media->fimage(ustring(), false)));
    seed("mediadesc", "fields", "type=zqr,path='d/container.1.raw',zqrhandle=3,backupid=77,streamindex=1");
    seed("mediadesc", "descriptor", "&3");
    seed("mediadesc", "stream", ";;host:5000");
    seed("mediadesc", "disk", " /tmp/x");

    seed("raw_container", "bytes", byte(7) + stream);
    seed("raw_container", "empty", byte(0));
}

// Archive streams: a dump directory record in both byte orders, a small MTF
// medium (TAPE, SSET, DIRB, FILE with a data stream, padding streams) and
// input streams of each format.
void le(std::string &s, size_t off, uint64_t v, int width)
{
    // Writes into an existing string at a fixed place, lowest byte first, unlike the function of
    // the same name in kptest, which returns a new string. The place plus the width has to lie
    // within the string, as nothing extends it.
    for (int i = 0; i < width; i++) s[off + (size_t)i] = (char)(v >> (8 * i));
}
uint16_t mtfxor(const std::string &s, size_t off, int words)
{
    // Exclusive or over 16-bit words, low byte first. The casts to unsigned char matter: a
    // negative char would fill the upper bits when it is widened.
    uint16_t x = 0;
    for (int i = 0; i < words; i++)
        x ^= (uint16_t)((unsigned char)s[off + 2 * (size_t)i] | ((unsigned char)s[off + 2 * (size_t)i + 1] << 8));
    return x;
}
std::string mtfblock(const char *type, const std::string &name, size_t nameaddr, uint64_t datalen)
{
    // Every block has 1024 bytes and starts as zeros, so fields that are not set are defined. The
    // type takes the first four bytes, and 500 is where the streams begin, the same number as at
    // below.
    std::string b(1024, '\0');
    b.replace(0, 4, type);
    le(b, 8, 500, 2);
    b[48] = 1;
    b[93] = 1;
    le(b, 84, 1024, 2);
    // A name is described by its length and its place, 200, and the text is stored there. The
    // blocks keep this pair at different addresses, so the caller passes the address in.
    if (!name.empty()) {
        le(b, nameaddr, name.size(), 2);
        le(b, nameaddr + 2, 200, 2);
        b.replace(200, name.size(), name);
    }
    // The sum covers the first 25 words, which is 50 bytes, and is stored directly behind them.
    // All fields in that part have to be set before, while the name fields lie beyond it.
    le(b, 50, mtfxor(b, 0, 25), 2);
    size_t at = 500;
    if (datalen) {
        // A stream header of 22 bytes with the length at 8 and its own checksum over the first 20
        // at 20. The next stream begins at a multiple of four: with 7 bytes of data, 22 + 7 is
        // rounded up to 32, so at becomes 532.
        b.replace(at, 4, "STAN");
        le(b, at + 8, datalen, 8);
        le(b, at + 20, mtfxor(b, at, 10), 2);
        at += (22 + datalen + 3) & ~(uint64_t)3;
    }
    // The rest of the block is filled with a padding stream. Its length is what remains after its
    // own header: 1024 - 532 - 22 = 470 with the seven bytes, and 502 without data.
    b.replace(at, 4, "SPAD");
    le(b, at + 8, 1024 - at - 22, 8);
    le(b, at + 20, mtfxor(b, at, 10), 2);
    return b;
}

// An ovqtar stream from the engine's writer: a file, a directory, a link, a
// device and a file with alternate data.
std::string ovqtarstream()
{
    // This local name hides the function mem in here. The file object is of a kind that accepts
    // writes at places that were only reserved, which the data below needs.
    fileref mem(new kptest::reservingfile());
    {
        ovqtarpipe p(mem, 0, 0, ustring("/"), false, false, ustring());
        struct item {
            const char *path;
            uint16_t mode;
            uint64_t size;
            int ftype;
            const char *link;
        } items[] = {{"a", 0100644, 700, 0, ""},
                     {"d", 040755, 0, 0, ""},
                     {"d/l", 0120777, 3, 2, "tgt"},
                     {"d/c", 020600, 0, 0, ""},
                     {"z", 0100600, 513, 0, ""}};
        for (const item &i : items) {
            // The type bits of the mode decide about the rest: whether it is a folder, and whether
            // a device number is set. The terminal device has major 4 and minor 1.
            DIRELEM e;
            e.set_isdir((i.mode & 0170000) == 040000);
            e.set_unixattrs(i.mode, 1000, 100);
            e.set_nominalsize(i.size);
            e.set_base_mtime(0x5f000000);
            if ((i.mode & 0170000) == 020000) e.set_rdev((4u << 8) | 1);
            fileref data, alt, stub, spare;
            // The call writes the header and hands back a place for the content. On false there is
            // no such place, so the entry is left out.
            if (!p.addfile(e, ustring(i.path), data, alt, stub, spare, i.ftype, ustring(i.link), 0)) continue;
            // Only plain files with content are filled. Both sizes, 700 and 513, are no multiples
            // of 512, so each ends with a block that has to be padded; 513 is just one byte over.
            if (i.ftype == 0 && i.size > 0) data.get()->setslice64(0, kptest::bytesof(std::string(i.size, 'q')));
        }
        fileoffset end = 0;
        // The end is written inside the block, while the writer still exists, and the string is
        // made after it is gone.
        p.padd_end(end);
    }
    return str(mem);
}

// A ustar (or pax, with a global and an extended header) stream written as
// GNU tar writes one: a file below a prefix, a directory, a link.
std::string tarstream(bool pax)
{
    using kptest::padded;
    using kptest::paxline;
    using kptest::ustarheader;
    std::string s;
    if (pax) {
        // In the pax form a global header and an extended one come first. The extended one belongs
        // to the next member and gives "bin/ls" the new path, so the name in the plain header must
        // not win.
        std::string g = paxline("comment=made-by-seeds");
        std::string x = paxline("path=top/renamed.txt") + paxline("ORUVEL.sort_directories=1");
        s += ustarheader("pax_global_header", 'g', g.size()) + padded(g);
        s += ustarheader("PaxHeaders/x", 'x', x.size()) + padded(x);
    }
    s += ustarheader("bin/ls", '0', 3, "usr") + padded("abc");
    s += ustarheader("dir/", '5', 0);
    s += ustarheader("l1", '2', 0, "", "usr/bin/ls");
    // Two blocks of 512 zero bytes mark the end of a tar archive.
    return s + std::string(1024, '\0');
}

// An export metadata document as the engine writes one.
std::string exportdocument()
{
    // A record of one backup, filled by hand, is the source of the backup section; the other
    // sections are put together from elements. The creation time is a constant, so the document is
    // the same in each run.
    roothashlistrec rec;
    rec.flags = roothashlistrec::F_USED | roothashlistrec::F_TYPEVALID;
    rec.created = 0x01DB2A8F3C000000ULL;
    rec.labelnum = 7;
    rec.label = rhlLabel("nightly", nullptr, 3, 4);
    rec.totalbytes = 1234;
    rec.backupword = roothashlistrec::W_NEWFORMAT | 1012u;
    rec.zqrindex = 1;
    backupmeta meta(rec, backupmeta::kind_server);
    exportstream_xml x;
    // The sections are added one by one, in the order in which they appear in the document. The
    // list of files is nested twice, a section element around the list itself.
    xml_messagep info(new xml_message(ustring("archive_info")));
    xml_messagep item(new xml_message(ustring("item")));
    item->setattr(ustring("name"), ustring("appversion"));
    item->setattr(ustring("value"), ustring("7.0.100-336"));
    info->children.push_back(item);
    x.add_section(exportstream_xml::MS_ARCHIVE_INFO, info);
    x.add_section(exportstream_xml::MS_BACKUP, meta.xml(ustring(), true, ustring("7.0.100-336")));
    xml_messagep files(new xml_message(ustring("zqr_files_xml_zqr")));
    xml_messagep list(new xml_message(ustring("zqr_files")));
    xml_messagep emd(new xml_message(ustring("emd")));
    emd->setattr(ustring("id"), ustring("1"));
    emd->setattr(ustring("zqrfile"), ustring("c1"));
    list->children.push_back(emd);
    files->children.push_back(list);
    x.add_section(exportstream_xml::MS_ZQR_FILES_XML_ZQR, files);
    return x.root->simage(ustring("\n"), true).c_str();
}

void archivestreamseeds()
{
    for (bool big : {false, true}) {
        // A record of two halves: 1024 bytes of header, then 1024 of directory entries. It is
        // built in both byte orders by the same steps.
        std::string r(2048, '\0');
        // Writes a word in the order of this pass. The value 2 becomes 00 00 00 02 in the big form
        // and 02 00 00 00 in the other.
        auto put32 = [&](size_t off, uint32_t v) {
            for (int i = 0; i < 4; i++) r[off + (size_t)i] = (char)(big ? v >> (24 - 8 * i) : v >> (8 * i));
        };
        put32(0, 2);
        put32(24, 60012);
        put32(160, 1);
        const char *names[] = {".", "..", "file.txt"};
        size_t pos = 1024;
        for (int i = 0; i < 3; i++) {
            // The two dot entries take 12 bytes each, and the last one takes what is left of the
            // block, 2048 - 1048 = 1000. In a directory block the lengths have to add up to the
            // whole, so a reader does not come upon a gap.
            size_t len = i == 2 ? 2048 - pos : 12;
            // The inodes are 2, 12 and 22. The entry continues with its own length in two bytes,
            // one byte that stays zero, the length of the name, and the name.
            put32(pos, (uint32_t)(2 + i * 10));
            r[pos + 4] = (char)(big ? len >> 8 : len);
            r[pos + 5] = (char)(big ? len : len >> 8);
            r[pos + 7] = (char)strlen(names[i]);
            r.replace(pos + 8, strlen(names[i]), names[i]);
            pos += len;
        }
        // The record goes in twice, so that the reader has to carry on behind the first one.
        seed("dumpformat_directory", big ? "record-big" : "record-native", byte(big ? 3 : 200) + r + r);
    }
    {
        // What the display skips, stops at and bounds: dots, a stream name,
        // the "/" of inode 0 and an inode no bitmap is made for.
        std::string r(2048, '\0');
        // Host order is enough here, as this record is meant for the display alone.
        auto put32 = [&](size_t off, uint32_t v) { memcpy(&r[off], &v, 4); };
        put32(0, 2);
        put32(24, 60012);
        put32(160, 1);
        const std::pair<uint32_t, const char *> entries[] = {{2, ".."},           {12, "file.txt"},
                                                             {13, "long_name.doc_ntstreams_1"},
                                                             {4294967295u, "huge"}, {0, "/"}, {14, "after"}};
        const size_t count = sizeof entries / sizeof entries[0];
        size_t pos = 1024;
        for (size_t i = 0; i < count; i++) {
            size_t n = strlen(entries[i].second);
            // Eight bytes of fixed fields, the name and a NUL, rounded up to a multiple of four:
            // ".." needs 11 and gets 12, "file.txt" needs 17 and gets 20. The last entry takes the
            // rest of the block.
            size_t len = i + 1 == count ? 2048 - pos : (8 + n + 1 + 3) & ~(size_t)3;
            put32(pos, entries[i].first);
            uint16_t l16 = (uint16_t)len;
            memcpy(&r[pos + 4], &l16, 2);
            r[pos + 7] = (char)n;
            r.replace(pos + 8, n, entries[i].second);
            pos += len;
        }
        // One record, stored with two selector bytes. Large and small values make the reader get
        // it in one go or in pieces.
        seed("dumpformat_directory", "record-display", byte(255) + r);
        seed("dumpformat_directory", "record-display-pieces", byte(6) + r);
    }
    // The blocks follow in the order a medium has them: tape, set, folder, file. The folder's name
    // is in two-byte characters and so has to be given with its length, and the file has seven
    // bytes of data.
    std::string media = mtfblock("TAPE", "media", 68, 0) + mtfblock("SSET", "set", 64, 0) +
                        mtfblock("DIRB", std::string("d\0i\0r\0\0\0", 8), 80, 0) + mtfblock("FILE", "a.txt", 84, 7);
    seed("mtfread", "media", media);
    for (int holes = 0; holes < 2; holes++) {
        // A 3-block file record, the middle block a hole in the second seed.
        std::string h(1024, '\0');
        // Positions are written with the order helpers of the dump code, so the header is in the
        // form that code expects. The name hides the outer put within this loop.
        auto put = [&h](size_t off, uint32_t v) { put32_dumporder((unsigned char *)&h[off], v); };
        put(0, 2);
        put(20, 12);
        put(24, 60012);
        // A size of 3000 needs three blocks of 1024, the count set below. One byte per block, from
        // 164 on, tells whether it is stored. With the hole the middle one is 0, and 2048 bytes
        // follow instead of 3072.
        put64_dumporder((unsigned char *)&h[40], 3000);
        put(160, 3);
        h[164] = 1;
        h[165] = (char)(holes ? 0 : 1);
        h[166] = 1;
        seed("dumpfilerecord", holes ? "record-hole" : "record-full", h + std::string(holes ? 2048 : 3072, 'd'));
    }
    for (int f : {0, 1, 4, 9, 10})
        seed("parsestream", "format-" + std::to_string(f), byte(f) + byte(2) + std::string(1024, 'x'));
    // Whole archives from the writers above, each behind the byte of its format and a second byte
    // of zero.
    seed("parsestream", "ovqtar", byte(4) + byte(0) + ovqtarstream());
    seed("parsestream", "ustar", byte(1) + byte(0) + tarstream(false));
    seed("parsestream", "pax", byte(5) + byte(0) + tarstream(true));
    seed("exportstream", "document", exportdocument());
}

// Traces made by the trace writer: a container's records, statistics and
// region section, one with buffers at the size limits, one cut short.
struct traceblocks : zqr_trace_output {
    // Points to a string of the caller, which has to live longer than the trace. Blocks are added
    // in the order they arrive, so the string ends up as the file would.
    std::string *bytes;
    explicit traceblocks(std::string *b) : bytes(b) {}
    bool write_block(const fileref &block) override
    {
        bytes->append((const char *)block.data(), block.size());
        return true;
    }
};

void traceseeds()
{
    // Both strings are declared outside the blocks. The traces are destroyed at the end of theirs,
    // so what they write while closing still has a place to go.
    std::string whole, buffers;
    {
        zqr_tracep t(new zqr_trace("su", "container.1"));
        // The handler is made with new and handed to the trace. It has to be in place before
        // initialize, as the first block may be written there.
        t->add_output_handler(new traceblocks(&whole));
        t->initialize(7, 1);
        zqrtrace::write(t, 0, 4096);
        zqrtrace::progress(t, 4096, 4096);
        zqrtrace::begin_checksum(t, 4096);
        zqrtrace::synth(t, 0, 4096, 8192, 0x1234);
        zqrtrace::synth_extent(t, 3, 0, 4096, 8192, 0x1234);
        zqrtrace::end_checksum(t, 4096, 8192, 0x55);
        zqrtrace::trace_buffer(t, 1, 2, "caller bytes", 12);
        zqrtrace::end_section(t, false);
        // The numbers agree with each other: three values with a mean of 2.5 have the sum 7.5, and
        // the mean lies between minimum and maximum.
        statsummary s;
        s.count = 3;
        s.mean = 2.5;
        s.sum = 7.5;
        s.stddev = 0.5;
        s.minimum = 2;
        s.maximum = 3;
        zqrtrace::begin_section(t, section_summary);
        zqrtrace::statistic(t, stat_write, s);
        const uint64_t io[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        zqrtrace::zqrinstance_io(t, io);
        zqrtrace::end_section(t, false);
        zqr_regionstats r;
        r.add(3, 0, 8388608);
        r.write(t);
    }
    seed("zqr_tracereader", "container", whole);
    // Half of the file and seven bytes more, so that the cut is unlikely to fall on the border of
    // a record.
    seed("zqr_tracereader", "cut-short", whole.substr(0, whole.size() / 2 + 7));
    {
        zqr_tracep t(new zqr_trace("", "b"));
        t->add_output_handler(new traceblocks(&buffers));
        t->initialize(0, 2);
        // Buffers of 65536, 0 and 33 bytes: the largest and smallest in this trace, and one with
        // an odd length.
        std::string big(65536, 'b');
        zqrtrace::trace_buffer(t, 1, 1, big.data(), 65536);
        zqrtrace::trace_buffer(t, 1, 1, big.data(), 0);
        zqrtrace::trace_buffer(t, 1, 1, big.data(), 33);
    }
    seed("zqr_tracereader", "buffers", buffers);
}

// Dump streams from the dump writer: a small tree in host and in big-endian
// order, and one with NetApp ACLs carried in inode 3.
void dumpstreamseeds()
{
    // Pass 0 writes in host order, 1 in the other order, and 2 in host order with the access
    // lists. The options are set before the context is made from them and live as long as it does.
    for (int how = 0; how < 3; how++) {
        utar_flags_info flags;
        flags.dumpnetapp_acls = how == 2;
        flags.ontap73acls = how == 2;
        context ctx(&flags);
        fileref out;
        out.create_filelist(65536, true);
        // Makes an element with everything a dump inode needs. Its hash is that of its name, so
        // different names have different hashes without any content.
        auto item = [](const char *name, uint32_t inode, bool dir, uint64_t size) {
            DIRELEM e;
            e.set_fields(lowhash_digest(name, (uint32_t)strlen(name)), 1600000000, 1600000000, 1600000000, size,
                         dir ? DIRELEM::attr_dir : 0, ustring(name));
            e.set_inodeinfo(0, inode, 1);
            e.set_unixattrs((uint16_t)(dir ? 040755 : 0100644), 0, 0);
            e.set_hasattrblock();
            return e;
        };
        {
            dumpcontext w(&ctx, out, how != 1, ustring(""));
            DIRELEM a = item("a", 40, false, 1500), sub = item("sub", 30, true, 0), b = item("b", 41, false, 0);
            fileref acl;
            acl.create_filemem_copy("acl data", 8);
            // The access list has to be attached to "a" before the element is laid out into the
            // folder's list below, because the packed form is taken there.
            if (how == 2) dirrec_pack::dumpdir_data(a.dirrecs()).set(70, acl);
            fileref top, below;
            a.dolayout(top, true);
            sub.dolayout(top, true);
            b.dolayout(below, true);
            // The root is added first and returns the entry that "sub" needs as its parent. The
            // content of a folder is passed as the packed run of its elements.
            dirlistelem *r = w.add_directory(item("root", 2, true, 0), top, nullptr);
            w.add_directory(sub, below, r);
            // The order is that of a dump: the maps of what is in it, the folders, the files, then
            // the access lists and the end. The writer numbers the inodes on the way, so these
            // calls cannot be exchanged.
            w.do_maps();
            w.do_directories();
            // The writer gives inodes numbers of its own. The file has to be written under the
            // number that the folder entry refers to, so it is asked for and put in place of 40.
            a.set_inodeinfo(0, (uint32_t)w.get_seq(a, r), 1);
            fileref data;
            // 1500 bytes, the size given to "a" above. A dump announces the size in the header, so
            // content and element must agree.
            data.create_filemem_copy(std::string(1500, 'a').data(), 1500);
            w.write_file(a, data);
            if (how == 2) w.do_netapp_inode3_acls();
            w.do_end();
        }
        std::string s((const char *)out.data(), out.size());
        const char *names[] = {"tree-host", "tree-big", "tree-inode3acls"};
        // Each stream is stored in two forms: once to be read as it is, and once behind 64 more
        // bytes for the walk. The names are in the order of the passes.
        seed("dumpstream", names[how], byte(how == 2 ? 1 : 4) + s);
        seed("dumpstream", std::string(names[how]) + "-walk", byte(2) + std::string(64, '\x55') + s);
    }
}

// An asset's item list with its ranges in one database (the target reads it
// as both), and one with an empty extents table.
void itemlistseeds()
{
    std::string dir = root + "/tmp.itemlist";
    makedir(dir);
    for (bool ranges : {true, false}) {
        std::string db = dir + "/i.db";
        unlink(db.c_str());
        {
            // The database object is closed at the end of its block. Only then is the file
            // complete and may be read and removed by takefile.
            sqlitedb d(db.c_str());
            d.exec("PRAGMA page_size = 512;"
                   "CREATE TABLE items (id TEXT, format TEXT, extentfile TEXT);"
                   "INSERT INTO items VALUES ('/data/f1', 'raw', 'x.db'), ('/data/f2', 'vhd', ''),"
                   "('/DATA/F1', 'vmdk', '');"
                   "CREATE TABLE extents (offset INTEGER, length INTEGER);");
            // The last range starts at 5000000000, more than 32 bits can hold, and is one byte
            // long. Two of the items differ only in the case of their letters.
            if (ranges) d.exec("INSERT INTO extents VALUES (0, 4096), (1048576, 8192), (5000000000, 1);");
        }
        seed("itemlist_db", ranges ? "items_and_ranges" : "items_no_ranges", takefile(db));
    }
    // Crafted lists the reader must refuse: a trigger, items as a view over
    // a recursive query, a recursive view beside a real table.
    const char *crafted[][2] = {
        {"trigger", "CREATE TABLE items (id TEXT, format TEXT, extentfile TEXT); CREATE TABLE log(x);"
                    "CREATE TRIGGER t AFTER INSERT ON items BEGIN INSERT INTO log VALUES (1); END;"
                    "CREATE TABLE extents (offset INTEGER, length INTEGER);"},
        {"view_items", "CREATE VIEW items AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                       "SELECT '/data/f' || x AS id, 'raw' AS format, '' AS extentfile FROM c;"},
        {"recursive_view", "CREATE TABLE items (id TEXT, format TEXT, extentfile TEXT);"
                           "CREATE TABLE extents (offset INTEGER, length INTEGER);"
                           "CREATE VIEW v AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                           "SELECT x FROM c;"},
    };
    // The same file name is used for every crafted list, so the old file is removed at the start
    // of each pass as well as by takefile.
    for (const auto &c : crafted) {
        std::string db = dir + "/i.db";
        unlink(db.c_str());
        {
            sqlitedb d(db.c_str());
            d.exec((std::string("PRAGMA page_size = 512;") + c[1]).c_str());
        }
        seed("itemlist_db", std::string("crafted_") + c[0], takefile(db));
    }
    rmdir(dir.c_str());
}

// Backup catalogues: one written by the system (two rows), the oldest form
// (sixteen columns, no timestamps), and crafted ones the readers must refuse:
// a trigger, tbl_backups as a view over a recursive query, a recursive view,
// a column whose default is an expression; and a save set's record database.
void fwdbseeds()
{
    std::string dir = root + "/tmp.fwdb";
    makedir(dir);
    std::string db = dir + "/fwdb.rec";
    unlink(db.c_str());
    // Sets the path for the whole process. The catalogue functions called below work on this file
    // without being told again.
    fwdb_set_local_catalog_path(db);
    FwdbJob job;
    // The attributes a backup job has when it records itself. They stay the same for both backups,
    // and the loop changes the save set number alone.
    job.attributes = {{"BXR_DFA_SI_DEVICE_PATH", "su"}, {"DFA_SI_CATALOG", "Local"}, {"JOB_ID", "j1"}};
    for (uint64_t id : {1700000000ULL, 1700003600ULL}) {
        job.savesetId = id;
        // A failure of the writer arrives as an exception. It ends the program with its message,
        // since an empty catalogue would spoil every crafted one that is based on it.
        try {
            fwdb_record_backup("/a", job, "base", 4096, {"/su/tag/stub", "/su/tag/m.rec", "/su/tag/d"},
                               id == 1700000000ULL ? "full" : "incr", "FBB", "nid");
        } catch (const errfailure &x) {
            fprintf(stderr, "fwdb seed: %s\n", x.info()->text ? x.info()->text : "");
            exit(1);
        }
    }
    {
        sqlitedb d(db.c_str());
        // Done with a plain connection after the catalogue code has finished, to rebuild the file
        // with small pages.
        d.exec("PRAGMA page_size = 512; VACUUM;");
    }
    // Kept in memory, because the crafted catalogues marked "own" start as copies of it.
    std::string own = takefile(db);
    seed("fwdb_catalog", "written", own);
    const std::string oldest =
        "CREATE TABLE tbl_backups (transactionID INTEGER, savesetName TEXT, backupLevel TEXT, technology "
        "TEXT, "
        "startTime INTEGER, savesetRetention INTEGER, sizeInBytes INTEGER, devicePath TEXT, zqhostName TEXT, "
        "zqUser TEXT, subspace TEXT, files TEXT, mdataFile TEXT NOT NULL DEFAULT '', xdr BLOB, jobId TEXT, "
        "isbackupdeleted INTEGER);";
    // The second column says what the SQL is applied to: an empty string for the oldest table,
    // "own" for a copy of the catalogue written above, and "none" for an empty file.
    const char *crafted[][3] = {
        {"oldest", "",
         "INSERT INTO tbl_backups VALUES (7, '/a', 'full', 'FBB', 7, NULL, 1, '/su', 'h', 'u', NULL, "
         "'f', '', NULL, 'j', 0);"},
        {"crafted_trigger", "own",
         "CREATE TABLE log (x); CREATE TRIGGER t AFTER INSERT ON tbl_backups BEGIN INSERT INTO log SELECT "
         "randomblob(1000000) FROM log; END;"},
        {"crafted_view_backups", "none",
         "CREATE VIEW tbl_backups AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT "
         "x AS "
         "transactionID, '/a' AS savesetName, 'FBB' AS technology, '/su' AS devicePath, 0 AS isbackupdeleted "
         "FROM "
         "c;"},
        {"crafted_expression_index", "own",
         "CREATE INDEX big ON tbl_backups(zeroblob(CASE sizeInBytes WHEN 1 THEN 900000000 ELSE 0 END));"},
        {"crafted_recursive_view", "own",
         "CREATE VIEW forever AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x "
         "FROM c;"},
        {"crafted_default_expression", "own",
         "DROP TABLE timestamps; CREATE TABLE timestamps (zqhostName TEXT, storageUnit TEXT, timeStamp "
         "INTEGER, subFolderName BLOB DEFAULT (zeroblob(900000000)));"},
    };
    for (const auto &c : crafted) {
        unlink(db.c_str());
        if (std::string(c[1]) == "own") {
            FILE *f = fopen(db.c_str(), "wb");
            // The copy has to be closed before the database is opened on it, which is why fclose
            // belongs to the condition.
            if (f == nullptr || fwrite(own.data(), 1, own.size(), f) != own.size() || fclose(f) != 0) exit(1);
        }
        {
            sqlitedb d(db.c_str());
            std::string sql = std::string(c[1]) == "" ? "PRAGMA page_size = 512;" + oldest + c[2]
                                                      : std::string("PRAGMA page_size = 512;") + c[2];
            d.exec(sql.c_str());
        }
        seed("fwdb_catalog", c[0], takefile(db));
    }
    // A save set's record database: the row with its mount columns, the
    // container generations and the bare-metal-recovery metadata.
    unlink(db.c_str());
    {
        sqlitedb d(db.c_str());
        // The text of the oldest table ends with a closing bracket and a semicolon. Cutting these
        // two characters lets further columns follow before the statement is closed again. A
        // change to that ending would break this one.
        std::string sql =
            "PRAGMA page_size = 512;" + oldest.substr(0, oldest.size() - 2) +
            ", naturalId TEXT, endTime INTEGER, basePath TEXT, mountedOnPath TEXT, mountType TEXT, "
            "mountVersion TEXT); INSERT INTO tbl_backups VALUES (1700000000, '/a', 'full', 'BBB', 1700000000, "
            "NULL, 1, '/su', '', 'u', NULL, '{\"files\": []}', '', NULL, 'j', 0, 'n', 1700000001, 'base', '/a', "
            "'ext4', '1'); CREATE TABLE tbl_containers (generation INTEGER); INSERT INTO tbl_containers VALUES "
            "(1), (2); CREATE TABLE tbl_bmr_metadata (writer_name TEXT, metadata TEXT); INSERT INTO "
            "tbl_bmr_metadata VALUES ('HostInfo', 'h'), ('CriticalVolumesMapping', 'c'), "
            "('BackupComponentsDocument', 'b'); PRAGMA user_version = 3;";
        d.exec(sql.c_str());
    }
    seed("fwdb_catalog", "record_database", takefile(db));
    rmdir(dir.c_str());
}

// Change-list databases: a crawl with its sorted copy as a run leaves it, a
// crawl alone, and crafted ones the reader must refuse: a trigger,
// crawl_data as a view over a recursive query, a recursive view, a column
// whose default is an expression.
// Rows of a crawl database in blob mode, as the crawl walker's tests write
// them: a directory entry and a stat record of an entry, then the hostile
// rows the walker refuses.
void crawlrowseeds()
{
    // Builds one row: the length of the directory entry in two bytes with the lower first, the
    // entry, and the stat record. A zero for the entry's length stands for the true one; any other
    // value cuts the entry there.
    auto row = [](const std::string &name, size_t direntbytes, size_t statbytes) {
        struct dirent64 d;
        memset(&d, 0, sizeof d);
        d.d_ino = 1234;
        d.d_type = DT_REG;
        snprintf(d.d_name, sizeof d.d_name, "%s", name.c_str());
        // The real size is everything up to the name, the name and its NUL. Both structures were
        // cleared before, so neither padding nor unused fields vary.
        size_t whole = offsetof(struct dirent64, d_name) + name.size() + 1;
        if (direntbytes == 0) direntbytes = whole;
        d.d_reclen = (unsigned short)whole;
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_mode = S_IFREG | 0644;
        st.st_size = 300;
        st.st_nlink = 1;
        st.st_mtime = 1700000000;
        std::string out;
        out += (char)(direntbytes & 0xff);
        out += (char)(direntbytes >> 8);
        out.append((const char *)&d, direntbytes);
        out.append((const char *)&st, statbytes);
        return out;
    };
    // The normal rows come first, then those to be refused: the two dot names and an absolute path
    // as names, a stat record of 40 bytes, and an entry that ends just before the NUL of its name.
    seed("crawl_row", "file", row("a", 0, sizeof(struct stat)));
    seed("crawl_row", "space_utf8", row("b b\xc3\xa9", 0, sizeof(struct stat)));
    seed("crawl_row", "dot", row(".", 0, sizeof(struct stat)));
    seed("crawl_row", "dotdot", row("..", 0, sizeof(struct stat)));
    seed("crawl_row", "absolute", row("/etc/passwd", 0, sizeof(struct stat)));
    seed("crawl_row", "short_stat", row("a", 0, 40));
    seed("crawl_row", "unended_name", row("abc", offsetof(struct dirent64, d_name) + 3, sizeof(struct stat)));
}

void changelistseeds()
{
    std::string dir = root + "/tmp.changelist";
    makedir(dir);
    std::string db = dir + "/cl.db";
    // The base of nearly every case. One row has blobs without a meaningful form, one has nulls,
    // and the types are new, modified and removed.
    const std::string crawl =
        "CREATE TABLE crawl_data (idx INTEGER, FileName TEXT, type TEXT, parentpath TEXT, size INTEGER, "
        "dirent_blob BLOB, stat_blob BLOB);"
        "INSERT INTO crawl_data VALUES (1, '/share/a', 'N', '/share', 3, x'0102', zeroblob(64)),"
        "(2, '/share/b', 'M', '/share', 4, x'03', x'04'), (3, '/share/c', 'R', '/share', 0, NULL, NULL);";
    // Takes its rows from the crawl table, so it has to run after the SQL above. The backquotes
    // are part of the statement as a run leaves it.
    const std::string sorted =
        "CREATE TABLE crawl_data_sorted(filename TEXT, type TEXT DEFAULT 'N', parentpath TEXT,size INTEGER "
        "DEFAULT '0', PRIMARY KEY('filename'));"
        "INSERT INTO crawl_data_sorted(filename, type, parentpath, size) SELECT filename, type, parentpath, "
        "size "
        "FROM crawl_data ORDER BY filename;"
        "CREATE INDEX `parent_path_idx` ON `crawl_data_sorted`(`parentpath`);";
    const std::string cases[][2] = {
        {"crawl_sorted", crawl + sorted},
        {"crawl_only", crawl},
        {"crafted_trigger", crawl + "CREATE TABLE log (x); CREATE TRIGGER t AFTER INSERT ON crawl_data BEGIN "
                                    "INSERT INTO log SELECT randomblob(1000000) FROM log; END;"},
        {"crafted_view_crawl", "CREATE VIEW crawl_data AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT "
                               "x + 1 FROM c) SELECT x AS "
                               "idx, '/share/' || x AS FileName, 'N' AS type, '/share' AS parentpath, 0 AS "
                               "size, x'' AS dirent_blob, "
                               "x'' AS stat_blob FROM c;"},
        {"crafted_recursive_view",
         crawl + sorted +
             "CREATE VIEW forever AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT "
             "x + 1 FROM c) SELECT x FROM c;"},
        {"crafted_default_expression",
         crawl +
             "CREATE TABLE crawl_data_sorted(filename TEXT, type TEXT DEFAULT (hex(randomblob(1000000))), "
             "parentpath TEXT, size INTEGER DEFAULT '0', PRIMARY KEY('filename'));"},
    };
    // Every case starts with an empty file and is written in one call. The connection is closed
    // before the file is taken.
    for (const auto &c : cases) {
        unlink(db.c_str());
        {
            sqlitedb d(db.c_str());
            d.exec(("PRAGMA page_size = 512;" + c[1]).c_str());
        }
        seed("changelist_db", c[0], takefile(db));
    }
    rmdir(dir.c_str());
}

// Writer files of a disaster-recovery asset: the critical-volumes file, a
// NUL, the host-information file.
void bmrseeds()
{
    // The second seed has two valid but empty objects. In the third the first file is good and the
    // second is not, so the first has been accepted when the error comes up.
    std::string vols = "{\"CriticalVolumesMapping\": [{\"volume\": \"/\", \"disk\": \"sda\"}]}";
    std::string host = "{\"systemManufacturer\": \"Acme\", \"systemModel\": \"M1\"}";
    seed("bmrmetadata", "both", vols + byte(0) + host);
    seed("bmrmetadata", "members-missing", std::string("{}") + byte(0) + "{}");
    seed("bmrmetadata", "not-json", vols + byte(0) + "{not json");
}

// Replies of the context's look-ups: a pick byte (0 stored data, 1 a
// directory record), then the reply's header and data part as they arrive.
std::string replybytes(uint8_t pick, message &m)
{
    // The message is turned into a reply here, whatever its state was: without an error and with
    // the reply flag. This has to happen before the header is copied. The short header is taken,
    // so the function is for messages made without the long one.
    m.seterror(MSG_ERR_NONE);
    m.setflags(message::FLAG_R, true);
    const msgheader &h = m.ensure_body()->hdr;
    std::string out = byte(pick) + std::string((const char *)&h, msg::SHORTHEADER);
    ustring d;
    m.data().getdata(d);
    return out + std::string(d.c_str(), (size_t)d.length());
}

void lookupseeds()
{
    // The first composite has two entries of 28 bytes. The other has ten bytes, less than a single
    // entry.
    struct {
        const char *name;
        uint8_t kind;
        std::string bytes;
    } stored[] = {
        {"atomic", hashtype::atomic.value(), "file content"},
        {"directory", hashtype::diratomic.value(), ""},
        {"composite", hashtype::recipe8.value(), std::string(28 * 2, '\x01')},
        {"composite-short", hashtype::recipe8.value(), std::string(10, '\x02')},
    };
    for (auto &s : stored) {
        message m = message::newbody(MSGNO_GET_HASH_DATA);
        msgpack_base::packbase p(m);
        // Copies of the fields, since the pack routine takes references that are not constant.
        uint8_t kind = s.kind;
        fileref data;
        data.create_filemem_copy(s.bytes.data(), (uint32_t)s.bytes.size());
        uint32_t word5 = 0;
        msgpack_c::get_hash_data_reply(p, msgpack_base::PACK, kind, data, word5);
        seed("lookupreply", s.name, replybytes(0, m));
    }
    DIRELEM e;
    e.setname(ustring("file1"));
    e.setpath(upath("/data/file1"));
    e.set_nominalsize(4096);
    fileref record;
    // The last argument limits the size of the packed record. The same limit is used for the other
    // records here.
    e.dolayout(record, false, 65000);
    message m = message::newbody(MSGNO_LOOKUP_PATH);
    msgpack_base::packbase p(m);
    msgpack_c::lookup_path_reply(p, msgpack_base::PACK, record);
    seed("lookupreply", "record", replybytes(1, m));
    // The second target takes replies of one kind and has no selector byte, so the first byte is
    // dropped.
    seed("lookuppath", "record", replybytes(1, m).substr(1));
    // The records a path lookup in a backup gets: a directory, and the tag
    // element of ".system_info/backuptag"; and a reply that reports an error.
    DIRELEM d;
    d.setname(ustring("sub"));
    d.set_isdir(true);
    DIRELEM t;
    t.setname(ustring("backuptag"));
    t.set_backuptag(ustring("weekly-offsite"));
    // The pairs hold the addresses of the two elements, which therefore have to live beyond the
    // loop. The tag is read from an element that carries it in place of content.
    for (auto &r : {std::make_pair("directory-record", &d), std::make_pair("tag-record", &t)}) {
        fileref packed;
        r.second->dolayout(packed, false, 65000);
        message reply = message::newbody(MSGNO_LOOKUP_PATH);
        msgpack_base::packbase pr(reply);
        msgpack_c::lookup_path_reply(pr, msgpack_base::PACK, packed);
        seed("lookupreply", r.first, replybytes(1, reply));
        seed("lookuppath", r.first, replybytes(1, reply).substr(1));
    }
    message failed = message::newbody(MSGNO_LOOKUP_PATH);
    std::string bytes = replybytes(1, failed);
    // replybytes clears the error, so it is written into the finished bytes: the field's place in
    // the header plus one for the selector in front.
    bytes[1 + offsetof(msgheader, error)] = (char)MSG_ERR_MISC;
    seed("lookuppath", "error", bytes.substr(1));
}

// ---- the work order kept for the hidden metadata directory ----

void workorderseeds()
{
    attrlist order = nullptr;
    attrlist_add(&order, "hostname", "client1");
    attrlist_add(&order, "password", "s3cret; \"quoted\"");
    attrlist_add(&order, "username", "backup");
    // Passwords are normally hidden when a list is written as text. The old setting is kept,
    // hiding is turned off for this one text, and then put back, as it applies to the whole
    // process and later writers rely on it.
    int masked = attr_passwords_masked();
    attr_passwords(0);
    std::string text = listtext(order);
    attr_passwords(masked);
    attrlist_free(order);
    seed("workorderscrub", "resource-form", text);
    // The same kind of content as plain lines, with the name in another case.
    seed("workorderscrub", "lines", "user=u\nPassword=p\nretention=7\n");
}

// The throttling readers have no writer of ours: the seeds are the settings
// file and /proc/stat as the agent's host has them.
void throttlingseeds()
{
    // Selector and separator are made with a count, because literals of these bytes would be taken
    // for empty strings or run into the text that follows.
    std::string b0(1, '\0'), b1(1, '\1'), nul(1, '\0');
    seed("throttling", "settings-all",
         b0 + R"({"settings":{"throttlingConfig":{"lowCPUWatermarkPercentage":90,"lowRangeWaitTimeMs":1000,)"
              R"("highRangeWaitTimeMs":2000,"intervalMs":500,"notificationWaitTimeSec":10,"maxSleepTimeSec":30,)"
              R"("cpuUsageIntervalMs":1000}}})");
    seed("throttling", "settings-one", b0 + R"({"settings":{"throttlingConfig":{"lowCPUWatermarkPercentage":80}}})");
    // The two samples allow a calculation. User time rises by 30, system by 20 and idle by 50, so
    // half of the 100 ticks between them were busy. With a single sample there would be nothing to
    // compare.
    seed("throttling", "stat-two-samples",
         b1 + "cpu  100 0 100 800 5 0 0 0 0 0\ncpu0 50 0 50 400 2 0 0 0 0 0\nintr 1\n" + nul +
             "cpu  130 0 120 850 5 0 0 0 0 0\ncpu0 65 0 60 425 2 0 0 0 0 0\nintr 2\n");
}

// The agent settings file as the agent's builder writes it, with every
// reader's object, one with members of other types, and a key=value
// settings file (which has no writer of ours) as the managing service
// leaves it.
void agentsettingsseeds()
{
    namespace jb = libcpp::JSONBuild;
    std::string b0(1, '\0'), b1(1, '\1');
    // A named object with members. The list is taken by value and moved, as the caller has no
    // further use for it.
    auto object = [](const char *name, std::list<jb::BuildNode> members) {
        jb::BuildNode o = jb::Node(name);
        o.children = std::move(members);
        return o;
    };
    jb::BuildNode settings = jb::Node("settings");
    // One object for each reader of the file. The types are the ones the readers expect: some
    // switches are truth values, others the texts "True" or "40", and this has to be kept.
    settings.children = {
        object("agentService", {jb::Node("enableMsgV2", true)}),
        object("clusterSettings", {jb::Node("disableClusterDiscovery", false)}),
        object("backupPromotionSettings", {jb::Node("disableLogBackupPromotion", true)}),
        object("manifestFileSettings", {jb::Node("disableFileGeneration", false)}),
        object("quoralinkEncryptionSettings",
               {jb::Node("encryptionOverTheWire", true), jb::Node("encryptionLevel", std::string("high"))}),
        object("throttling", {jb::Node("cpu", std::string("40"))}),
        object("quoralinkAuthMode", {jb::Node("TESSALINE_NEW_AUTH_ENABLE", std::string("True"))}),
        object("throttlingConfig", {jb::Node("lowCPUWatermarkPercentage", 80L)}),
    };
    json_t *root = nullptr;
    jb::BuildRoot(root, settings);
    libcpp::JSONNode doc(root, true);
    seed("agentsettings", "every-object", b0 + doc.ToString(true));

    // The same names with other types: a number for a text, a text for a truth value, and a text
    // where an object belongs. A reader has to fall back on its default for these.
    jb::BuildNode wrong = jb::Node("settings");
    wrong.children = {object("throttling", {jb::Node("cpu", 40L)}),
                      object("clusterSettings", {jb::Node("disableClusterDiscovery", std::string("true"))}),
                      jb::Node("agentService", std::string("not an object"))};
    json_t *other = nullptr;
    jb::BuildRoot(other, wrong);
    seed("agentsettings", "other-types", b0 + libcpp::JSONNode(other, true).ToString(false));
    // Lines with both kinds of line end, one without an equals sign, one without a name, and one
    // with two signs. The last line is not ended.
    seed("agentsettings", "key-value", b1 + "--maxprefetchers=4\n--manifestenable=false\r\nno equals\n=x\nlast=y=z");
}

// The module library's texts as its own writers leave them: a file of
// NAME=VALUE lines, an attribute list as comma text, one token, a command
// text and a search and replace.
void qvbtextseeds()
{
    std::string z(1, '\0');
    char dir[] = "/tmp/fuzzseeds-qvb.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    std::string path = std::string(dir) + "/module.cfg";
    // The lines bring their own line ends, and the last has none. Quotes, a comma outside of them
    // and a name that occurs twice are the cases the reader has to decide.
    vallist lines = vallist_build("# module settings\n", "\n", "user=backup\n", "B=\"x,y\",z\n", "E='q'\n",
                                  "no equals sign\n", "A=1\n", "A=2", nullptr);
    qvb_err_t *err = qvb_write_lines_to_file(path.c_str(), lines);
    vallist_free(lines);
    // The list was freed on both ways before the test, and the file is not there if the writer
    // failed, so there is nothing else to clean up but the folder.
    if (err != nullptr) {
        fprintf(stderr, "fuzzseeds: cannot write %s\n", path.c_str());
        exit(1);
    }
    std::ifstream in(path);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path.c_str());
    rmdir(dir);
    // A byte for the kind of text and one for an option of it, then the file as it was written.
    seed("qvbtext", "lines", std::string(1, '\0') + std::string(1, '\1') + file);

    attrlist list = nullptr;
    attrlist_add(&list, "A", "1");
    attrlist_add(&list, "B", "x");
    attrlist_add(&list, "host", "client1");
    char *text = nullptr;
    qvb_attrlist_to_comma_str(list, &text);
    attrlist_free(list);
    // The text stays null if the writer failed. It is tested because adding a null pointer to a
    // string is not defined.
    seed("qvbtext", "comma", std::string(1, '\1') + (text != nullptr ? text : ""));
    free(text);
    seed("qvbtext", "token", std::string(1, '\2') + "=," + std::string(1, '\1') + "B=\"x,y\",z");
    seed("qvbtext", "argv", std::string(1, '\3') + "cmd \"a b\" 'c' `d`e");
    seed("qvbtext", "substitute", std::string(1, '\4') + "aabab" + z + "ab" + z + "x");
}

// Typed parameters with the default-and-limits texts modules declare and values in
// the text form the library writes, and a parameter list's attributes as
// comma text; file-system tables as the agents rewrite them.
void qvbparmseeds()
{
    std::string z(1, '\0');
    // One entry per type, with the declaration in the form "default:limits", where a hyphen
    // without a second number leaves the range open. A null stands for a type that is declared
    // without a text.
    struct {
        const char *name;
        int type;
        const char *spec, *value;
    } singles[] = {
        {"long-range", QVB_PARM_LONG, "8443:1-65535", "443"}, {"long-open", QVB_PARM_LONG, "0:1-", "70000"},
        {"bool", QVB_PARM_BOOL, "no", "yes"},                  {"char", QVB_PARM_CHAR, "y:yn", "n"},
        {"string", QVB_PARM_STRING, "default", "given"},     {"level", QVB_PARM_LEVEL, nullptr, "incr"},
        {"time", QVB_PARM_TIME, nullptr, "0"},                {"alias", QVB_PARM_ALIAS, "L", "L"},
    };
    for (const auto &c : singles) {
        // The parameter is set up from its declaration and asked for its text without having been
        // given a value, so the text is that of its default. Errors are freed and not looked at;
        // the text then stays null and is stored as empty.
        qvb_parms_list_def def = {"P", c.type, c.spec, 0};
        qvb_parm_t *p = qvb_parm_new();
        qvb_err_free(qvb_parm_init(p, &def));
        char *text = nullptr;
        qvb_err_free(qvb_parm_get_string(p, &text));
        // The type is stored less one, so the first type is 0. Declaration, value and text follow,
        // with a NUL between them.
        seed("qvbparm", c.name,
             std::string(1, '\0') + std::string(1, (char)(c.type - 1)) + (c.spec ? c.spec : "") + z + c.value + z +
                 (text != nullptr ? text : ""));
        free(text);
        qvb_parm_free(p);
    }
    const qvb_parms_list_def l = {"L", QVB_PARM_LONG, "8443:1-65535", 0};
    const qvb_parms_list_def b = {"B", QVB_PARM_BOOL, "no", 0};
    const qvb_parms_list_def vl = {"VL", QVB_PARM_VALLIST, nullptr, 0};
    // The list of declarations ends with a null pointer, not with a count.
    const qvb_parms_list_def *const defs[] = {&l, &b, &vl, nullptr};
    qvb_parms_list_t *list = qvb_parms_list_create(nullptr, 0);
    qvb_err_free(qvb_parms_list_init(list, defs));
    // The value of a list parameter is itself a list. It is freed right after it was set, so the
    // parameter must not depend on it.
    vallist two = vallist_build("x", "y", nullptr);
    qvb_err_free(qvb_parms_list_set_plain(list, "VL", two));
    vallist_free(two);
    qvb_err_free(qvb_parms_list_set_plain(list, "L", "8080"));
    attrlist attrs = nullptr;
    qvb_err_free(qvb_parms_list_to_attrlist(list, &attrs, 0));
    char *text = nullptr;
    qvb_err_free(qvb_attrlist_to_comma_str(attrs, &text));
    // Further attributes are added by hand after those the library wrote, among them names that
    // were not declared and a quoted value.
    seed("qvbparm", "list", std::string(1, '\1') + std::string(1, '\0') + (text != nullptr ? text : "") +
                                ",S=\"a b\",A=9,G=x,I=y,T=0,V=full,C=n,VL=1,2");
    free(text);
    attrlist_free(attrs);
    qvb_parms_list_free(list);

    char dir[] = "/tmp/fuzzseeds-fstab.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    std::string path = std::string(dir) + "/fstab";
    // The stream is a temporary and is closed at the end of the statement, so the file is complete
    // before the first entry is added.
    std::ofstream(path) << "# static file system information\n";
    libappcommon::replaceFstabEntry("/dev/sdc1", "/data", "defaults", "ext4", path.c_str());
    // This device starts with the whole name of the one before it. A search that compares only the
    // beginning would take one for the other.
    libappcommon::replaceFstabEntry("/dev/sdc10", "/archive", "noauto", "ext4", path.c_str());
    libappcommon::replaceFstabEntry("UUID=1234-abcd", "/srv", "defaults", "xfs", path.c_str());
    libappcommon::replaceFstabEntry("/dev/disk/by-label/old disk", "/data", "rw", "ext4", path.c_str());
    std::ifstream in(path);
    std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path.c_str());
    rmdir(dir);
    // The layout is that of the table's target: device, NUL, mount point, NUL, table. Here the
    // mount point exists with another device, in the second seed both exist together, and in the
    // third the device is given by a label.
    seed("fstabtable", "replace-on-data", "/dev/sdb1" + z + "/data" + z + table);
    seed("fstabtable", "present", "/dev/sdc10" + z + "/archive" + z + table);
    seed("fstabtable", "label", "LABEL=x" + z + "/srv" + z + table);
}

// Command lines as the controller starts the backup program, and alerts as
// its failures fill them.
void erroralertseeds()
{
    std::string z(1, '\0');
    // Command line, code and attributes in one run of texts that end with a NUL. Values may hold
    // an equals sign of their own, as in "x=y", so a reader has to split at the first.
    seed("erroralert", "command-line",
         std::string(1, '\5') + "kelsave" + z + "-a" + z + "DFA_SI_ZQ_PASSWORD=s3cret" + z + "-a" + z +
             "BXR_DFA_SI_ZQ_PASSWORD=x=y" + z + "ABF0001" + z + "assetName" + z + "/data" + z + "\1errString" + z +
             "disk full");
    seed("erroralert", "message-then-code",
         std::string(1, '\1') + "-I" + z + "Unable to read the work order." + z + "hostName" + z + "h1" + z +
             std::string(1, '\0') + "ARF0027" + z + "pathName" + z + "/caf\xe9/x");
    // One secret is joined to its option, the others stand alone, and a path with a similar name
    // is among them, which is no secret itself.
    seed("erroralert", "secrets",
         std::string(1, '\6') + "-aDFA_SI_CLOUD_CREDENTIAL=k:s" + z + "DFA_SI_CLOUD_PROXYPASSWORD=p" + z +
             "BXR_DFA_SI_ZQ_VDISK_PASSWORD=v" + z + "DFA_SI_ZQ_CERT=pem" + z +
             "BXR_DFA_SI_ZQ_CERT_LOC=/etc/c" + z + "DFA_SI_CLOUD_BUFFER=pem" + z + "ABF0005" + z +
             "ZQHostName" + z + "dovrel1");
}

// Work orders as the controller writes them (two folder assets, the
// options, the agent bus), one of another version, and the objects whose
// arrays the other readers walk: an include list, asset records and
// file-path hashes.
void workorderreaderseeds()
{
    namespace jb = libcpp::JSONBuild;
    // The list collects the assets for an array. Its entries have an empty name, since array
    // members have none.
    std::list<libcpp::KeyedJSON> assets;
    for (const char *path : {"/srv/a", "/home"}) {
        json_t *asset = nullptr;
        jb::BuildRoot(
            asset,
            {jb::Node("containerName", std::string("c") + path), jb::Node("assetName", std::string(path)),
             jb::Node("naturalId", std::string("n1")), jb::Node("ssid", std::string("4242")),
             jb::Node("taskId", std::string("t1")), jb::Node("sizeInBytes", std::string("1048576")),
             jb::Node("mountedOnPath", std::string("/")), jb::Node("mountType", std::string("ext4")),
             jb::Node("mountVersion", std::string("1.0")), jb::Node("createContainer", std::string("true")),
             jb::Node("maxprefetchmb", std::string("32")), jb::Node("xattrFile", std::string("/tmp/x"))});
        assets.emplace_back("", asset);
        // The list has to hold its own reference by now, because this one is given up. The same
        // pattern of building, adding and releasing is used for every array member below.
        json_decref(asset);
    }
    jb::BuildNode list = jb::ArrayNode("container");
    jb::AddChildren(list, assets);
    jb::BuildNode bus = jb::Node("agentBus");
    bus.children = {jb::Node("ipAddress", std::string("127.0.0.1")),
                    jb::Node("writePort", std::string("5560"))};
    // Builds the document anew for each version from the same parts. They are captured by
    // reference and only copied into it, so the function can be called twice.
    auto order = [&](const char *version) {
        json_t *root = nullptr;
        jb::BuildRoot(root,
                      {jb::Node("version", std::string(version)), jb::Node("traceContext", std::string("tc")),
                       jb::Node("encryptionOverWire", true), jb::Node("continueOnAccessDenied", false),
                       jb::Node("persistSkipItems", true), jb::Node("maxprefetchers", std::string("4")),
                       jb::Node("maxprefetchfilesizekb", std::string("512 KB")), bus, list});
        return libcpp::JSONNode(root, true).ToString(true);
    };
    seed("workorder", "two-assets", order("1.0"));
    seed("workorder", "other-version", order("2.0"));

    // Three arrays are filled in the same way and joined with the bus object into one document, so
    // that a single seed serves all the readers that walk such arrays.
    std::list<libcpp::KeyedJSON> elements, infos, hashes;
    for (const char *type : {"directory", "file"}) {
        json_t *e = nullptr;
        jb::BuildRoot(e,
                      {jb::Node("excludeFolder", std::string("false")), jb::Node("type", std::string(type)),
                       jb::Node("action", std::string("add")), jb::Node("path", std::string("/srv/a/x"))});
        elements.emplace_back("", e);
        json_decref(e);
    }
    json_t *info = nullptr;
    jb::BuildNode object = jb::Node("assetObject");
    object.children = {jb::Node("name", std::string("/srv/a"))};
    jb::BuildRoot(info, {object, jb::Node("taskId", std::string("t1")),
                         jb::Node("assetTraceContext", std::string("at"))});
    infos.emplace_back("", info);
    json_decref(info);
    json_t *hash = nullptr;
    jb::BuildRoot(hash, {jb::Node("sizeInBytes", 4096L), jb::Node("recFileName", std::string("r1.rec"))});
    hashes.emplace_back("", hash);
    json_decref(hash);
    jb::BuildNode el = jb::ArrayNode("elements"), in = jb::ArrayNode("assetInfo"),
                  fh = jb::ArrayNode("filePathHash");
    jb::AddChildren(el, elements);
    jb::AddChildren(in, infos);
    jb::AddChildren(fh, hashes);
    json_t *root = nullptr;
    jb::BuildRoot(root, {el, in, fh, bus});
    seed("workorder", "cursors", libcpp::JSONNode(root, true).ToString(false));
}

// Filter arrays as a work order carries them (global inclusion and
// exclusion filters over every field and a compound condition), one
// condition object with a time expression, and an include list.
void filterjsonseeds()
{
    // One condition with its values. In the format the letter o hands the reference of the values
    // over to the new object, so they must not be released by the caller.
    auto leaf = [](const char *field, const char *op, json_t *values) {
        return json_pack("{s:s, s:s, s:o}", "fieldName", field, "operator", op, "values", values);
    };
    // A condition made of two others, with an operator that joins them. It becomes a member of the
    // second filter below, next to two plain ones.
    json_t *compound =
        json_pack("{s:s, s:[o, o]}", "logical_operator", "AND", "conditions",
                  leaf("fileSize", "GREATER_THAN", json_pack("[s]", "4096")),
                  leaf("fileModificationTime", "LESS_THAN", json_pack("[s]", "2024-01-31 17:05:00")));
    json_t *name = json_pack("{s:s, s:s, s:{s:[s]}}", "fieldName", "fileName", "operator", "ENDS_WITH",
                             "fieldData", "values", "*.bak");
    // The arguments are used strictly in the order of the format string, and nothing checks their
    // number or type. The first filter has a priority and two conditions, the second three
    // conditions and no priority, so the formats of the two differ.
    json_t *filters = json_pack(
        "[{s:s, s:s, s:i, s:[o, o]}, {s:s, s:s, s:[o, o, o]}]", "type", "INCLUSION", "logical_operator", "OR",
        "priority", 2, "conditions", leaf("filePath", "IN", json_pack("[s, s]", "/data/sub", "/srv/*/logs")),
        leaf("fileType", "EQUALS", json_pack("[s]", "*.txt")), "type", "EXCLUSION", "logical_operator", "OR",
        "conditions", leaf("fileType", "IN", json_pack("[s, s]", "*.tmp", "*.swp")), compound, name);
    seed("filterjson", "global-filters", libcpp::JSONNode(filters, true).ToString(true));
    // The value is an expression and not a date, and the extra object says so. Without it the text
    // would be taken for a date in a wrong form.
    json_t *time = json_pack("{s:s, s:s, s:[s], s:{s:s}}", "fieldName", "fileModificationTime", "operator",
                             "GREATER_THAN_OR_EQUAL_TO", "values", "texpr(CURRENT_DATE-P1M2DT3H)",
                             "fieldData", "type", "TIME_EXPRESSION");
    seed("filterjson", "time-expression", libcpp::JSONNode(time, true).ToString(false));
    json_t *include =
        json_pack("{s:[{s:s, s:s, s:s, s:s}, {s:s, s:s, s:s, s:s}]}", "elements", "path", "/data/sub", "type",
                  "directory", "action", "add", "excludeFolder", "true", "path", "/other/f.c", "type", "file",
                  "action", "add", "excludeFolder", "false");
    seed("filterjson", "include-list", libcpp::JSONNode(include, true).ToString(false));
}

// The agent layer's JSON texts, written by its builder: a document shaped
// like a work order (members, a target object, assets with tag arrays, an
// array of arrays), compact and indented, and a bare scalar.
void jsonseeds()
{
    namespace jb = libcpp::JSONBuild;
    // The path of the second asset has one more level, and every asset carries an array of its
    // own.
    std::list<libcpp::KeyedJSON> assets;
    for (const char *path : {"/srv/a", "/srv/b/c"}) {
        json_t *tags = json_pack("[ss]", "x", "y/z");
        json_t *asset = nullptr;
        jb::BuildRoot(asset, {jb::Node("path", std::string(path)), jb::Node("tags", tags)});
        assets.emplace_back("", asset);
        // Both references are released here, the tags as well, since the object made from them
        // keeps what it needs.
        json_decref(tags);
        json_decref(asset);
    }
    jb::BuildNode list = jb::ArrayNode("assets");
    jb::AddChildren(list, assets);
    jb::BuildNode target = jb::Node("target");
    target.children = {jb::Node("host", std::string("appliance1")), jb::Node("port", 7L)};
    // An array of two arrays with different lengths. It is still used in the call below and is
    // therefore released after the document was built.
    json_t *sizes = json_pack("[[i,i],[i]]", 1, 2, 3);
    json_t *root = nullptr;
    jb::BuildRoot(root, {jb::Node("name", std::string("job \"1\"")), jb::Node("level", 3L), jb::Node("ratio", 0.5),
                         jb::Node("full", true), jb::Node("extra", jb::NewJSONBoolean(false)), target, list,
                         jb::Node("sizes", sizes)});
    libcpp::JSONNode doc(root, true);
    // The document keeps what it needs of this array, and our own reference goes before the texts
    // are made.
    json_decref(sizes);
    seed("jsontext", "workorder-compact", doc.ToString(false));
    seed("jsontext", "workorder-pretty", doc.ToString(true));
    seed("jsontext", "scalar", "-12.5e3");
}

// The agent bus configuration object with keys in their stored form, as
// the key generator writes them, and cancel messages of the agent service.
void agentbusseeds()
{
    namespace jb = libcpp::JSONBuild;
    char pub[256], sec[256];
    // The pair is new in every run, so the first seed of this target changes each time, unlike
    // most others here. Without keys there is nothing to store, and the program ends.
    try {
        agentbus_generate_keypair(pub, sec);
    } catch (const errfailure &x) {
        fprintf(stderr, "fuzzseeds: no key pair: %s\n", x.what());
        exit(1);
    }
    jb::BuildNode bus = jb::Node("agentBus");
    // The public key also stands in as the server's key. Numbers and the truth value are texts, as
    // in the form the bus reads.
    bus.children = {jb::Node("publicKey", std::string(pub)),     jb::Node("privateKey", std::string(sec)),
                    jb::Node("serverKey", std::string(pub)),     jb::Node("ipAddress", std::string("127.0.0.1")),
                    jb::Node("msgFrequency", std::string("4")),  jb::Node("writePort", std::string("5560")),
                    jb::Node("readPort", std::string("5561")),   jb::Node("writePortV2", std::string("5562")),
                    jb::Node("threadSafeSocket", std::string("FALSE"))};
    json_t *root = nullptr;
    jb::BuildRoot(root, bus);
    seed("agentbus_config", "full", libcpp::JSONNode(root, true).ToString(false));
    seed("agentbus_config", "no-bus", "{\"other\":{}}");
    jb::BuildNode plain = jb::Node("agentBus");
    plain.children = {jb::Node("ipAddress", std::string("::1")), jb::Node("writePort", std::string("5560")),
                      jb::Node("readPort", std::string("5561"))};
    json_t *plainroot = nullptr;
    jb::BuildRoot(plainroot, plain);
    seed("agentbus_config", "no-keys", libcpp::JSONNode(plainroot, true).ToString(false));

    // Hand-over files as a parent writes them, under the key of the target.
    char tmpl[] = "/tmp/fuzzseeds-handover.XXXXXX";
    // The files that pass a secret on are written into a folder of their own, whose path is part
    // of every call.
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    struct {
        const char *name, *secret;
    } secrets[] = {{"password", "appliance pass word"}, {"empty", ""}, {"long", nullptr}};
    // Longer than the other secrets by far, but it has to fit into the buffer together with its
    // NUL, since the copy below does not check that.
    std::string longsecret(6000, 'p');
    for (const auto &s : secrets) {
        std::vector<char> buf(SECRET_HANDOVER_BUFFER, 0);
        std::string text = s.secret != nullptr ? s.secret : longsecret;
        memcpy(buf.data(), text.c_str(), text.size() + 1);
        // The fourth argument gives the direction: 1 writes the secret from the buffer to the
        // file, 0 further down reads it back into one.
        if (secret_handover_file("fuzz hand-over key", buf.data(), "seed", 1, tmpl) != 1) {
            fprintf(stderr, "fuzzseeds: no hand-over file\n");
            exit(1);
        }
        std::string path = std::string(tmpl) + "/seed";
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        unlink(path.c_str());
        // Each sealing takes a fresh nonce: a seed that still opens to its
        // secret is kept, so that the corpus changes only with the format.
        std::ifstream kept(::root + "/corpus/secret_handover/" + s.name, std::ios::binary);
        std::stringstream old;
        old << kept.rdbuf();
        if (!old.str().empty()) {
            {
                std::ofstream(path, std::ios::binary) << old.str();
            }
            // The file was just created with the default mode of the process. It is restricted to
            // its owner before the reading, as a file that carries a secret is expected to be.
            chmod(path.c_str(), 0600);
            // A buffer of its own that starts out as zeros, so that the comparison cannot succeed
            // with what is left from the writing.
            std::vector<char> back(SECRET_HANDOVER_BUFFER, 0);
            if (secret_handover_file("fuzz hand-over key", back.data(), "seed", 0, tmpl) == 1 &&
                text == back.data())
                bytes.str(old.str());
        }
        const std::string sealed = bytes.str();
        seed("secret_handover", s.name, sealed);
        // The same file changed in its tag, cut by a byte, and made a byte longer.
        std::string changed = sealed;
        // The file is text in hexadecimal digits, so the last character is replaced by another
        // digit. It stays readable and differs in the tag. The cut takes two digits, which is one
        // byte, and the longer one has two more.
        changed.back() = changed.back() == '0' ? '1' : '0';
        put("regressions", "secret_handover", std::string(s.name) + "-tag-changed", changed);
        put("regressions", "secret_handover", std::string(s.name) + "-cut",
            sealed.substr(0, sealed.size() - 2));
        put("regressions", "secret_handover", std::string(s.name) + "-longer", sealed + "00");
    }
    rmdir(tmpl);

    // Builds the nested message from the inside out: the ids of a session, the session, the list
    // of sessions and the container. Each level is released after the next has taken it in.
    auto cancel = [](std::list<std::pair<std::string, std::list<std::string>>> sessions) {
        std::list<libcpp::KeyedJSON> elems;
        for (const auto &s : sessions) {
            std::list<libcpp::KeyedJSON> ids;
            for (const auto &t : s.second)
                ids.emplace_back("", t);
            jb::BuildNode tasks = jb::ArrayNode("taskIds");
            jb::AddChildren(tasks, ids);
            json_t *elem = nullptr;
            jb::BuildRoot(elem, {jb::Node("sessionId", s.first), tasks});
            elems.emplace_back("", elem);
            json_decref(elem);
        }
        jb::BuildNode list = jb::ArrayNode("cancelMsg");
        jb::AddChildren(list, elems);
        json_t *container = nullptr;
        jb::BuildRoot(container, list);
        json_t *top = nullptr;
        jb::BuildRoot(top, jb::Node("cancelMsgContainer", container));
        json_decref(container);
        return libcpp::JSONNode(top, true).ToString(false);
    };
    seed("agentbus_cancel", "tasks", cancel({{"S1", {"T1", "T2"}}}));
    // The session "B" comes twice, once without tasks and once with one, and is not in order. The
    // reader has to decide what the two mean together.
    seed("agentbus_cancel", "sessions", cancel({{"B", {}}, {"A", {"x"}}, {"B", {"y"}}}));
    seed("agentbus_cancel", "number-id", "{\"cancelMsgContainer\":{\"cancelMsg\":[{\"sessionId\":5}]}}");
    // kelsave's command lines as the controller starts it: the arguments, each ended by a NUL.
    auto line = [](std::initializer_list<const char *> args) {
        // One more than the length of the argument is copied, which takes its NUL along. An empty
        // argument is thus still there, as a NUL alone.
        std::string s;
        for (const char *a : args) s.append(a, strlen(a) + 1);
        return s;
    };
    seed("kelsave_options", "data-target",
         line({"-a", "DFA_SI_ZQ_HOST=zq1", "-a", "DFA_SI_ZQ_USER=backup", "-a", "DFA_SI_DEVICE_PATH=su1", "-I",
               "/tmp/order.json", "-a", "JOB_ID=j1", "/data"}));
    seed("kelsave_options", "technology",
         line({"-a", "DFA_SI_TECHNOLOGY=bbb", "-a", "DFA_SI_CONTAINER_SIZE=0", "-l", "incr", "-M", "4", "-L", "-L",
               "-c", "client", "/"}));
    // Values that the program should turn down: a word where yes or no is expected, an attribute
    // without an equals sign, and an option that does not exist.
    seed("kelsave_options", "refused", line({"-a", "DFA_SI_RETAIN_METAREC=maybe", "-a", "noequals", "-j", "/"}));
    // kelrecover's command lines: a file-based recovery, a mount, refusals.
    seed("recover_command_line", "file-based",
         line({"-a", "-S", "1798570798", "-d", "/restore", "-i", "N", "-M", "4", "-h", "JOB_ID=j1", "/data/a"}));
    seed("recover_command_line", "mount", line({"-k", "mount", "-c", "host7", "-S", "1798570798"}));
    // A zero where a count is needed, an unknown option, a time in words, and an option at the end
    // that lacks its value.
    seed("recover_command_line", "refused", line({"-M", "0", "-Z", "-t", "yesterday noon", "-S"}));
}

// Identifiers as the XDR writer puts them on the wire, the holder of a server
// lock as the XML writer makes it, option texts as the option set records
// and dumps them, and agent-bus requests and messages of the bus's own form.
void optionandbusseeds()
{
    kpui_t ids[2];
    kpui_create_old(&ids[0], 6, 4711, 0x1fc02, 0x6b248f41);
    kpui_create_old(&ids[1], 17, 0x23456789, 0x1, 0x6b248f41);
    char wire[64];
    XDR x;
    // Both ids go into one stream, one after the other. The first seed takes the first 20 bytes,
    // one id; the second has both and three bytes that are not enough for another.
    __krzm_xdrmem_create(&x, wire, sizeof wire, XDR_ENCODE);
    for (kpui_t &id : ids)
        xdr_kpui_t(&x, &id);
    std::string both(wire, xdr_getpos(&x));
    seed("xdr_kpui", "one", both.substr(0, 20));
    seed("xdr_kpui", "two-and-a-short-rest", both + "abc");

    xml_messagep holder(new xml_message("holder"));
    holder->setattr("session-id", "s9");
    holder->setattr("client-addr", "10.0.0.5");
    holder->setattr("client-id", "client & co");
    seed("persistentlock_holder", "holder", holder->simage("\n", true).c_str());
    seed("persistentlock_holder", "not-xml", "held by someone");

    // Asking for help also ends the process by default, so that is switched off here too, along
    // with all output.
    struct quiet : utar_flags_info {
        quiet()
        {
            exitonerror = false;
            exitafterhelp = false;
        }
        void printerror(const ustring &) override {}
        void printmsg(const ustring &) override {}
    };
    // The first argument is the name of the program. It is used for the parser, which skips it,
    // and left out of the joined line below, where the loop starts at 1.
    std::vector<std::string> args = {"quillet",
                                     "--create",
                                     "--threshold=4096",
                                     "-v",
                                     "--hostname=client.example",
                                     "--exclude=*.tmp",
                                     "/data/one",
                                     "--existing-file-overwrite-option=newest"};
    // The line starts with a zero byte as selector. The arguments are separated by NUL bytes, and
    // there is none after the last.
    std::string line(1, '\0');
    for (size_t i = 1; i < args.size(); i++)
        line += args[i] + (i + 1 < args.size() ? std::string(1, '\0') : std::string());
    seed("optionstrings", "command-line", line);
    quiet *set = new quiet();
    // The pointers refer to the strings in args, which must not be changed while they are in use.
    // A null pointer ends the array, as for main.
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    set->parsecommandline((int)args.size(), argv.data(), ustring());
    // What the option set recorded of its own command line goes in as a further input, with a
    // blank as separator. The next seed has commas and a quoted part with a blank.
    seed("optionstrings", "record", byte(1) + byte(' ') + set->cmdline.c_str());
    seed("optionstrings", "comma-string", byte(1) + byte(',') + "--threshold=50000,\"--hostname=a b\",-v");
    fileref dumped;
    set->dumpflags(dumped);
    // The first byte tells where the lines are read from, 0 for a file and 1 for a file object.
    // The same dump is stored for both, so the two ways can be compared.
    seed("flagfile", "dumped", byte(0) + str(dumped));
    seed("flagfile", "dumped-fileref", byte(1) + str(dumped));
    delete set;
    seed("flagfile", "comments-and-bom",
         byte(0) + "\xEF\xBB\xBF# options\n--threshold=4096\n-v\n\n/data/two\n");

    // The key the target is configured with (bytes 1 to 32), then another.
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = (uint8_t)(i + 1);
    // A request is a run of frames, kept apart by NUL bytes. The last frame may hold such bytes of
    // its own, as a raw key has no separators behind it.
    std::string z(1, '\0');
    seed("agentbus_zap", "curve",
         "1.0" + z + "1" + z + "global" + z + "127.0.0.1" + z + "" + z + "CURVE" + z +
             std::string((const char *)key, sizeof key));
    // One byte is changed and nothing else, so the second request has the right form and the wrong
    // key.
    key[0] ^= 0xFF;
    seed("agentbus_zap", "other-key",
         "1.0" + z + "2" + z + "global" + z + "10.0.0.9" + z + "" + z + "CURVE" + z +
             std::string((const char *)key, sizeof key));
    seed("agentbus_zap", "plain-extra",
         "1.0" + z + "7" + z + "" + z + "::1" + z + "id" + z + "PLAIN" + z + "user" + z + "password");
    seed("agentbus_frames", "progress", "Progress" + z + "{\"s\":1}");
    // The message is split in two, so that there is one frame more than expected.
    seed("agentbus_frames", "three-frames", "Cancel" + z + "{\"cancelMsgContainer\":" + z + "{}}");
}

// ---- what a restore reads of an element: security, links, the backup list ----

// A message as the server sends it: the wire header and the data part.
std::string wiremessage(message &m)
{
    // Like replybytes, but without a selector, and for either kind of header: the flag of the
    // message decides how many bytes of it are copied.
    m.seterror(MSG_ERR_NONE);
    m.setflags(message::FLAG_R, true);
    const msgheader &h = m.ensure_body()->hdr;
    size_t n = (h.flags & message::FLAG_X) ? msg::LONGHEADER : msg::SHORTHEADER;
    ustring d;
    m.data().getdata(d);
    return std::string((const char *)&h, n) + std::string(d.c_str(), (size_t)d.length());
}

void restoreinputseeds()
{
    // Security objects captured from real entries by the backup's own capture.
    const char *tmp = getenv("TMPDIR");
    // The array behind the string is changed by mkdtemp, so dir points into templ, which has to
    // stay unchanged after that.
    std::string templ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/fuzzseeds.XXXXXX";
    char *dir = &templ[0];
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    std::string file = std::string(dir) + "/file", sub = std::string(dir) + "/sub";
    // The file stays empty. What is captured is its attributes and its access list, not its
    // content.
    FILE *f = fopen(file.c_str(), "w");
    if (f != nullptr) fclose(f);
    makedir(sub);
    // An attribute with a value and one with an empty value. The results are not looked at: on a
    // file system without such attributes the seeds have less in them.
    setxattr(file.c_str(), "user.comment", "kept", 4, 0);
    setxattr(file.c_str(), "user.empty", "", 0, 0);
    acl_t access = acl_from_text("u::rw-,u:1000:r--,g::r--,g:100:rw-,m::rw-,o::---");
    acl_set_file(file.c_str(), ACL_TYPE_ACCESS, access);
    // The same access list is set for both, and the folder also gets a default one, which only
    // folders can have. The two lists were allocated by the library and go back through acl_free.
    acl_set_file(sub.c_str(), ACL_TYPE_ACCESS, access);
    acl_t deflt = acl_from_text("u::rwx,u:1000:r-x,g::r-x,m::r-x,o::---");
    acl_set_file(sub.c_str(), ACL_TYPE_DEFAULT, deflt);
    acl_free(access);
    acl_free(deflt);
    // One object for each way of capturing: a file, a folder, and a folder where only the access
    // lists are wanted. The entries must still exist at this point.
    linuxsecurity onfile, ondir, aclonly;
    onfile.init(ustring(file.c_str()), false, fileref());
    ondir.init(ustring(sub.c_str()), true, fileref());
    aclonly.init_with_acls(ustring(sub.c_str()), true);
    std::string fobj = str(onfile.object()), dobj = str(ondir.object());
    seed("security_restore", "file", byte(0) + fobj);
    seed("security_restore", "folder", byte(2) + dobj);
    seed("security_restore", "acls-only", byte(2) + str(aclonly.object()));
    // Three bytes less, so the last entry is announced in full and ends too early.
    seed("security_restore", "truncated", byte(0) + fobj.substr(0, fobj.size() - 3));
    fileref made;
    made.create_filelist(0, true);
    seclist list(made);
    // Entries are added by hand with the marks of their kinds. The second is said to be an access
    // list but holds five letters.
    list.add(LINUX_SEC_MAGIC_XATTR, ustring("user.a"), "1", 1);
    list.add(LINUX_SEC_MAGIC_ACL, ustring("acl_access"), "short", 5);
    seed("security_restore", "bad-acl", byte(0) + str(made));
    DIRELEM e = element("secured", false, 31);
    e.setpath(upath("/data/secured"));
    stamp(e);
    // The record carries the security object of the real file, so the path through an element is
    // covered as well as the one with the object alone.
    e.setsecurity(onfile.object());
    fileref rec;
    e.dolayout(rec, false, 65000);
    seed("security_restore", "record", byte(1) + str(rec));
    // The contents go before the folder, since rmdir takes only empty ones.
    unlink(file.c_str());
    rmdir(sub.c_str());
    rmdir(dir);

    // Elements that were links, each as its packed record, in the three modes.
    struct link {
        const char *name;
        uint32_t type;
        const char *target;
        int mode;
    } links[] = {
        {"file-inside", ReparsePoints::REPARSE_USER_SYMLINK_FILE, "../data/inside.txt", 0},
        {"file-outside", ReparsePoints::REPARSE_USER_SYMLINK_FILE, "../../outside/secret", 0},
        {"file-absolute", ReparsePoints::REPARSE_USER_SYMLINK_FILE, "/etc/passwd", 0},
        {"dir-relative", ReparsePoints::REPARSE_USER_SYMLINK_DIR, "deep/er", 0},
        {"dir-climbing", ReparsePoints::REPARSE_USER_DIR_JUNCTION, "../../outside/made", 0},
        {"mount", ReparsePoints::REPARSE_USER_MOUNT_POINT, "mnt", 1},
        {"as-files", ReparsePoints::REPARSE_USER_SYMLINK_FILE, "other", 2},
        {"not-a-link", ReparsePoints::REPARSE_DEDUP, "x", 0},
    };
    // The targets reach the cases a restore has to tell apart: inside the restored tree, climbing
    // out of it, absolute, and kinds that are no links. Whether the element is a folder is asked
    // of the type, so the two cannot disagree.
    for (const link &l : links) {
        DIRELEM r = element(l.name, ReparsePoints::IsDirectoryType(l.type), 40);
        r.setpath(upath(ustring((std::string("/restore/links/") + l.name).c_str())));
        stamp(r);
        r.sethash(hashof(7));
        r.set_unixattrs(0120777, 0, 0);
        r.set_islink();
        r.set_extflag5(true);
        ReparsePoints::SaveReparsePointDataToDirelem(r, upath(ustring(l.target)), l.type, 0);
        fileref packed;
        r.dolayout(packed, false, 65000);
        seed("reparse_restore", l.name, byte(l.mode) + str(packed));
    }

    // Backup lists as the server answers them: one reply, and a list split
    // over two replies of a walk newest first.
    auto record = [](uint32_t n, const char *label, uint32_t flags, uint8_t type) {
        // A record with a time that grows with its number, so number and age go together. The type
        // is optional: with 0 the flags say that it is not valid.
        roothashlistrec r;
        r.flags = flags;
        r.labelnum = n;
        r.created = 132000000000000000ULL + n * 864000000000ULL;
        r.roothash = hashof((unsigned char)n);
        r.label = rhlLabel(label, nullptr, 0, 0);
        if (type != 0) {
            r.flags |= roothashlistrec::F_TYPEVALID;
            r.backupword = roothashlistrec::W_NEWFORMAT;
            r.backuptype = type;
        }
        return r;
    };
    // One reply with its length in two bytes in front. The range starts at the given number, and
    // this start is how a reader learns whether older records are still to be asked for.
    auto reply = [](const roothashlist &l, uint64_t start) {
        MSGX_RANGE_T r{};
        r.start.setnumber(start);
        r.stop.setmax();
        msgx m = msgxauthList::listReply(r, l);
        std::string w = wiremessage(m);
        return byte((int)(w.size() >> 8)) + byte((int)(w.size() & 0xFF)) + w;
    };
    const uint32_t used = roothashlistrec::F_USED;
    roothashlist all(5);
    // The labels "nightly" and "Nightly" differ in case, the fourth record is not marked as used
    // although it is newer, and the last has a type. Together they make "the newest with this
    // label" depend on every one of these rules.
    all.add(record(1, "nightly", used, 0));
    all.add(record(2, "weekly", used, 0));
    all.add(record(3, "Nightly", used, 0));
    all.add(record(4, "nightly", 0, 0));
    all.add(record(5, "meta", used, 8));
    std::string z = byte(0);
    // Two bytes of options, a label and an id, both ended by a NUL and often empty, then the
    // replies. The third seed asks by number through the second byte, the fourth by the id text.
    seed("backuplist_pick", "newest", byte(0) + byte(0) + z + z + reply(all, 0));
    seed("backuplist_pick", "by-date-label", byte(1) + byte(0) + "NIGHTLY" + z + z + reply(all, 0));
    seed("backuplist_pick", "number", byte(0) + byte(2) + z + z + reply(all, 0));
    seed("backuplist_pick", "saveset-id", byte(0) + byte(0) + z + "3" + z + reply(all, 0));
    seed("backuplist_pick", "replicate", byte(2) + byte(0) + z + z + reply(all, 0));
    seed("backuplist_pick", "partials", byte(8 | 4) + byte(0) + z + z + reply(all, 0));
    // The walk goes from new to old. The first reply has the records 3 and 2 and starts at the
    // time of record 2, so one older is missing and comes in the second, which starts at 0.
    roothashlist newer(2), older(2);
    newer.add(record(3, "a", used, 0));
    newer.add(record(2, "b", used, 0));
    older.add(record(1, "c", used, 0));
    seed("backuplist_pick", "two-replies",
         byte(0) + byte(0) + z + z + reply(newer, 132000000000000000ULL + 2 * 864000000000ULL) +
             reply(older, 0));
    seed("backuplist_pick", "no-reply", byte(0) + byte(0) + z + z);
}

// Records as our record-marking stream writes them, plain and encrypted with
// the target's test cipher: attribute lists, value lists, a large run sent
// directly with a delayed end of record, texts, and a control frame.
void recordmarkingseeds()
{
    // Two states of encryption, four kinds of content and two ways of reading give sixteen seeds.
    for (unsigned enc : {0u, (unsigned)recwire::ENCRYPT}) {
        for (unsigned kind = 0; kind < 4; kind++) {
            recwire::wire w;
            XDR x;
            recwire::open(&x, &w, false);
            recwire::cipher c;
            xdrrec_crypt p = recwire::params(&c);
            // Encryption is turned on before the first record, so no part of the stream is plain.
            // The cipher has to live as long as the stream.
            if (enc)
                xdr_control(&x, XDRREC_CTL_CRYPT_ON, &p);
            for (int record = 0; record < 3; record++) {
                if (kind == 0) {
                    // The list is built from runs of a name and its values, and each run ends with
                    // a null. One more null ends the whole.
                    attrlist a = attrlist_build("name", "client1", nullptr, "level", "full", "9", nullptr,
                                                "empty", nullptr, nullptr);
                    int32_t present = 1; // the optional form, written without a cast routine
                    __krzm_xdr_int32_t(&x, &present);
                    xdr_attrlist(&x, a);
                    attrlist_free(a);
                } else if (kind == 1) {
                    vallist v = vallist_build("alpha", "", "a longer value of the list", nullptr);
                    int32_t present = 1;
                    __krzm_xdr_int32_t(&x, &present);
                    xdr_vallist(&x, v);
                    vallist_free(v);
                } else if (kind == 2) {
                    // The second record has 10000 bytes and the others 37, so one is too large to
                    // be collected in a small buffer first. The letter differs from record to
                    // record.
                    std::string run(record == 1 ? 10000 : 37, (char)('a' + record));
                    char *b = run.data();
                    unsigned int len = (unsigned int)run.size();
                    __krzm_xdr_bytes(&x, &b, &len, XDR_MAX_COUNTED);
                } else {
                    char *s = const_cast<char *>(record == 2 ? "" : "a text of the record");
                    __krzm_xdr_wrapstring(&x, &s);
                }
                // The last record asks for immediate sending. The others may stay in the buffer
                // and go out later, which is the delayed end the readers have to cope with.
                __krzm_xdrrec_endofrecord(&x, record == 2);
                if (record == 0 && enc) {
                    // A frame outside of the records, sent between the first and the second. It is
                    // described by pieces, and an empty piece ends the list.
                    char fb[] = "frame";
                    xdrrec_bufdesc frame[] = {{fb, 5}, {nullptr, 0}};
                    xdr_control(&x, XDRREC_CTL_PUT_FRAME, frame);
                }
            }
            xdr_destroy(&x);
            std::string name = std::string(enc ? "encrypted-" : "plain-") +
                               (kind == 0 ? "attrlists" : kind == 1 ? "vallists" : kind == 2 ? "bytes" : "texts");
            // The low bits hold the options and the bits from KIND_SHIFT on the kind. The bytes
            // that follow must have been written with the same ones.
            seed("xdrrec", name, std::string(1, (char)(enc | kind << recwire::KIND_SHIFT)) + w.bytes);
            unsigned flags = enc | recwire::VECTOR | recwire::FRAGMAX | kind << recwire::KIND_SHIFT;
            seed("xdrrec", name + "-vector-limit", std::string(1, (char)flags) + w.bytes);
        }
    }
    // Twelve bytes announcing about 2 GiB: an encrypted fragment and a control frame.
    put("regressions", "xdrrec", "encrypted-2gib", std::string("\x09\xff\xff\xff\xff" "12345678", 13));
    // After the selector come the word of the fragment, the word 0x80000000, which is 2 GiB, and
    // four bytes. That is all there is of the announced content.
    put("regressions", "xdrrec", "frame-2gib", std::string("\x09\x40\0\0\0\x80\0\0\0" "1234", 13));
}

// Call and reply messages and the authentication and session-channel records
// as our writers send them; the first byte names the record (0x80: no window).
void authseeds()
{
    // Small helpers for the structures below. The first takes the const from a literal, since the
    // fields are plain pointers although encoding does not write to them. The second adds the
    // length without the NUL.
    auto S = [](const char *t) { return const_cast<char *>(t); };
    auto B = [](const char *t) { return auth_bytes{(unsigned int)strlen(t), const_cast<char *>(t)}; };
    // Every record is stored twice with the same bytes, under its number and with 0x80 added, so
    // both kinds of stream are covered by each line below.
    auto out = [](int kind, const std::string &name, const std::string &wire) {
        seed("xdr_auth", name, byte(kind) + wire);
        seed("xdr_auth", name + "-nowindow", byte(kind | 0x80) + wire);
    };
    std::string cred(120, 'c'), verf(7, 'v');
    // The message refers to the two strings without owning them. 120 bytes need no padding and 7
    // need one, so both cases of an opaque field occur. The credential is used once more below by
    // itself.
    rpc_msg call{};
    call.rm_xid = 0x1234;
    call.rm_direction = CALL;
    call.rm_call = {RPC_MSG_VERSION,
                    390436,
                    1,
                    2,
                    {AUTH_UNIX, cred.data(), (unsigned int)cred.size()},
                    {AUTH_KRZM, verf.data(), (unsigned int)verf.size()}};
    out(0, "call", encode([&](XDR *x) { return __krzm_xdr_callmsg(x, &call); }));
    int result = 42;
    // The accept state decides what follows: a result, a range of versions, or nothing. For the
    // system error the range is set too, but the encoder does not get to it.
    for (int st : {SUCCESS, PROG_MISMATCH, SYSTEM_ERR}) {
        rpc_msg r{};
        r.rm_xid = 0x1234;
        r.rm_direction = REPLY;
        r.rm_reply.rp_stat = MSG_ACCEPTED;
        r.acpted_rply.ar_verf = {AUTH_SHORT, verf.data(), (unsigned int)verf.size()};
        r.acpted_rply.ar_stat = (accept_stat)st;
        if (st == SUCCESS)
            r.acpted_rply.ar_results = {&result, [](XDR *x, void *p) -> bool_t { return __krzm_xdr_int(x, (int *)p); }};
        else
            r.acpted_rply.ar_vers = {2, 4};
        out(1, "reply-accepted-" + std::to_string(st),
            encode([&](XDR *x) { return __krzm_xdr_replymsg(x, &r); }));
    }
    for (int st : {RPC_MISMATCH, AUTH_ERROR}) {
        rpc_msg r{};
        r.rm_direction = REPLY;
        r.rm_reply.rp_stat = MSG_DENIED;
        r.rjcted_rply.rj_stat = (reject_stat)st;
        if (st == AUTH_ERROR)
            r.rjcted_rply.rj_why = AUTH_REJECTEDCRED;
        else
            r.rjcted_rply.rj_vers = {2, 2};
        out(1, "reply-denied-" + std::to_string(st),
            encode([&](XDR *x) { return __krzm_xdr_replymsg(x, &r); }));
    }
    out(2, "opaque-auth",
        encode([&](XDR *x) { return __krzm_xdr_opaque_auth(x, &call.rm_call.cb_cred); }));

    attrlist attrs = attrlist_build("client", "alpha", nullptr, "empty", nullptr, nullptr);
    // Groups, attributes and identities are used in many of the records below, so they live to the
    // end of the function. The list of attributes is the only one that has to be freed.
    gsskrzmv1_group groups[2] = {{S("staff"), S("x")}, {S("wheel"), S("")}};
    gsskrzmv1_identity user{S("ann"), S("a"),       S("b"), S("client.example"),
                            S("nis"), S("example"), 2,      groups,
                            7,        attrs,        nullptr};
    gsskrzmv1_daemon_identity daemon{S("bxrexecd"), S("server.example"), S("d"), AUTHDPROG, AUTHDVERS};
    errinfo err{};
    err.code = 22007;
    err.text = S("no session key");
    // Each type has its own member of the union, and only that one is filled. Type 1 has none, so
    // it is the bare type word.
    for (int type = 1; type <= 6; type++) {
        gsskrzmv1_cred c{};
        c.type = type;
        if (type == 2) c.u.user_ask = {user, daemon};
        if (type == 3) c.u.daemon_ask = {S("secret"), daemon};
        if (type == 4) c.u.user_key = {77, 1, B("proof"), B("challenge")};
        if (type == 5) c.u.daemon_key = {78, 3, B("p"), B("")};
        if (type == 6) c.u.user_pipe = {S("ann"), 4, daemon, attrs};
        out(3, "cred-" + std::to_string(type), encode([&](XDR *x) { return xdr_gsskrzmv1_cred(x, &c); }));
    }
    gsskrzmv1_internal_name uname{GSSKRZMV1_NAME_USER, {}};
    uname.u.user = user;
    gsskrzmv1_internal_name dname{GSSKRZMV1_NAME_DAEMON, {}};
    dname.u.daemon = daemon;
    out(4, "name-user", encode([&](XDR *x) { return xdr_gsskrzmv1_internal_name(x, &uname); }));
    out(4, "name-daemon", encode([&](XDR *x) { return xdr_gsskrzmv1_internal_name(x, &dname); }));
    // The three states of a token: an error, a file with its nonce, and a pipe.
    for (int type = 0; type <= 2; type++) {
        gsskrzmv1_token_need_ssndata t{};
        t.type = type;
        if (type == 0) t.u.error = &err;
        if (type == 1) t.u.file = {S("/var/run/ssn"), B("nonce")};
        if (type == 2) t.u.pipe = S("/var/run/pipe");
        out(5, "token-" + std::to_string(type),
            encode([&](XDR *x) { return xdr_gsskrzmv1_token_need_ssndata(x, &t); }));
    }
    gsskrzmv1_session_data sd{2, &uname, 77, B("0123456789abcdef"), B("x"), B("")};
    out(6, "session-data", encode([&](XDR *x) { return xdr_gsskrzmv1_session_data(x, &sd); }));
    gsskrzmv1_export_context ec{1, &uname, &dname, 78, 1, B("key")};
    out(7, "export-context", encode([&](XDR *x) { return xdr_gsskrzmv1_export_context(x, &ec); }));
    application_token at{};
    at.type = 2;
    at.u.bytes = {B("token"), 1};
    out(8, "application-token", encode([&](XDR *x) { return xdr_application_token(x, &at); }));
    rpc_gss_cred_t gc{1, 0, 17, 2, B("handle")};
    out(9, "gss-cred", encode([&](XDR *x) { return xdr_rpc_gss_cred_t(x, &gc); }));
    rpc_gss_init_arg ia{B("token"), 4, 9, 1, 0, S("ann@client")};
    out(10, "gss-init-arg", encode([&](XDR *x) { return xdr_rpc_gss_init_arg(x, &ia); }));
    // The same arguments without a mechanism, so the form that leaves the later fields out is
    // covered.
    ia.mech_type = 0;
    out(10, "gss-init-arg-plain", encode([&](XDR *x) { return xdr_rpc_gss_init_arg(x, &ia); }));
    rpc_gss_init_res ir{B("handle"), 1, 0, 128, B("out")};
    out(11, "gss-init-res", encode([&](XDR *x) { return xdr_rpc_gss_init_res(x, &ir); }));
    authgsskrzm_get_userinfo_res ui{};
    ui.status = 1;
    ui.u.session = sd;
    out(12, "userinfo", encode([&](XDR *x) { return xdr_authgsskrzm_get_userinfo_res(x, &ui); }));
    ssnchnl_start_req req{1, 2, 3, attrs};
    ssnchnl_start_req_p rp = &req;
    out(13, "start-req", encode([&](XDR *x) { return xdr_ssnchnl_start_req_p(x, &rp); }));
    // The two states 0 and 2 carry attributes, 1 carries three numbers and 3 an error.
    for (int st = 0; st <= 3; st++) {
        ssnchnl_start_reply r{};
        r.status = st;
        if (st == 1)
            r.u.numbers = {4, 5, 6};
        else if (st == 3)
            r.u.error = &err;
        else
            r.u.attributes = attrs;
        out(14, "start-reply-" + std::to_string(st),
            encode([&](XDR *x) { return xdr_ssnchnl_start_reply(x, &r); }));
    }
    ssnchnl_message_header h{SSNCHNL_PROTOCOL_MSG | 3, SSNCHNL_REPLY, 11, 12};
    out(15, "header", encode([&](XDR *x) { return xdr_ssnchnl_message_header(x, &h); }));
    ssnchnl_stdio_msg m = B("a line of output\n");
    out(16, "stdio", encode([&](XDR *x) { return xdr_ssnchnl_stdio_msg(x, &m); }));
    uint32_t ids[3] = {1, 2, 3};
    authssn_id_exchange_req idr{S("ann"), 3, ids};
    out(17, "id-req", encode([&](XDR *x) { return xdr_authssn_id_exchange_req(x, &idr); }));
    authssn_id_exchange_reply idp{};
    idp.status = 1;
    idp.u.ok = {1, S("ann"), 5};
    out(18, "id-reply", encode([&](XDR *x) { return xdr_authssn_id_exchange_reply(x, &idp); }));
    authssn_cert_exchange_req cr{1, S("a"), S("bb"), S("ccc")};
    out(19, "cert-req", encode([&](XDR *x) { return xdr_authssn_cert_exchange_req(x, &cr); }));
    authssn_cert_exchange_reply cp{};
    // The state stays 0 from the initialiser, and with it the reply is an error.
    cp.u.error = &err;
    out(20, "cert-reply", encode([&](XDR *x) { return xdr_authssn_cert_exchange_reply(x, &cp); }));
    authssn_userid_exchange_req ur{&user, 1, 2, 3, B("b1"), B(""), B("b3")};
    out(21, "userid-req", encode([&](XDR *x) { return xdr_authssn_userid_exchange_req(x, &ur); }));
    authssn_userid_exchange_reply up{};
    up.status = 1;
    up.u.ok = {attrs, 9, B("x"), B("yy"), B("zzz")};
    out(22, "userid-reply", encode([&](XDR *x) { return xdr_authssn_userid_exchange_reply(x, &up); }));
    authssn_status_update_req su{0, &err};
    out(23, "status-update", encode([&](XDR *x) { return xdr_authssn_status_update_req(x, &su); }));
    authssn_user_rights_req rr{&user, 4, 5};
    out(24, "rights-req", encode([&](XDR *x) { return xdr_authssn_user_rights_req(x, &rr); }));
    authssn_user_rights_reply rrp{1, nullptr, attrs};
    out(25, "rights-reply", encode([&](XDR *x) { return xdr_authssn_user_rights_reply(x, &rrp); }));
    des_block d;
    memcpy(d.c, "8 bytes!", 8);
    out(26, "des-block", encode([&](XDR *x) { return __krzm_xdr_des_block(x, &d); }));
    out(27, "identity", encode([&](XDR *x) { return xdr_gsskrzmv1_identity(x, &user); }));
    // The records above hold this list by reference, so it goes after the last of them.
    attrlist_free(attrs);

    // A credential that announces 32745 bytes, and a reply state of 2.
    put("regressions", "xdr_auth", "call-cred-32745",
        byte(0) +
            std::string("\0\0\0\1\0\0\0\0\0\0\0\2\0\0\0\3\0\0\0\4\0\0\0\5\0\0\0\1\0\0\x7f\xe9", 32) +
            std::string(32748, 'c'));
    // The third word is the state of the reply, and 2 is neither accepted nor denied.
    put("regressions", "xdr_auth", "reply-state-2",
        byte(1) + std::string("\0\0\0\1\0\0\0\1\0\0\0\2", 12));
}

// PEM texts of the OpenSSL wrapper's own writers, and the DER inside them.
void comsslseeds()
{
    // Without a working OpenSSL there is nothing to make. The function returns and leaves the
    // seeds of an earlier run as they are, instead of ending the program.
    errinfo *e = comssl_init();
    if (e != nullptr) {
        err_free(e);
        return;
    }
    // Takes the lines between the first line and the end mark, joins them and decodes them. The
    // end mark must exist, as the length is computed from its place.
    auto der_of = [](const std::string &pem) {
        std::string body;
        size_t start = pem.find('\n') + 1, end = pem.find("-----END");
        for (char c : pem.substr(start, end - start))
            if (c != '\n') body += c;
        std::string der(body.size(), '\0');
        // The decoder counts whole groups of three and turns padding into zero bytes. "TQ==" gives
        // three bytes where only one is meant, so the loop below takes one away for each equals
        // sign.
        int n = EVP_DecodeBlock((unsigned char *)&der[0], (const unsigned char *)body.data(), (int)body.size());
        der.resize(n > 0 ? (size_t)n : 0);
        while (body.size() >= 1 && body.back() == '=') { // padding bytes EVP_DecodeBlock keeps
            body.pop_back();
            if (!der.empty()) der.pop_back();
        }
        return der;
    };
    char *key_pem = nullptr, *cert_pem = nullptr, *req_key = nullptr, *req_pem = nullptr;
    // Keys of 1024 bits are quick to make and keep the seeds short. They are new in every run, so
    // these seeds change each time.
    if (comssl_gen_selfsigned("CN=seed-ca", &key_pem, &cert_pem, 1024, COMSSL_ALG_SHA256) != nullptr ||
        comssl_gen_csr("seed-client", COMSSL_ALG_SHA1, &req_key, &req_pem, 1024, 0) != nullptr)
        return;
    comssl_evp *ca_key = nullptr;
    comssl_cert *ca = nullptr, *signed_cert = nullptr;
    comssl_pem_to_key(key_pem, &ca_key);
    comssl_pem_to_cert(cert_pem, &ca);
    std::string signed_pem;
    // The request is signed with the key and certificate of the first step, which gives a real
    // chain of two. If it fails, the text stays empty and its seed is just the selector byte.
    if (ca_key != nullptr && ca != nullptr && comssl_sign_csr(req_pem, ca_key, ca, COMSSL_ALG_SHA512, &signed_cert) == nullptr) {
        char *p = nullptr;
        comssl_cert_to_pem(signed_cert, &p);
        signed_pem = take(p);
    }
    std::string cert = cert_pem, key = key_pem, req = req_pem;
    // Selectors 0 to 3 are for PEM texts: certificate, key, request and chain. 4 to 6 are the
    // first three again in binary form.
    seed("comssl_pem", "selfsigned", byte(0) + cert);
    seed("comssl_pem", "casigned", byte(0) + signed_pem);
    seed("comssl_pem", "key", byte(1) + key);
    seed("comssl_pem", "request", byte(2) + req);
    seed("comssl_pem", "chain", byte(3) + signed_pem + cert);
    seed("comssl_pem", "selfsigned-der", byte(4) + der_of(cert));
    seed("comssl_pem", "key-der", byte(5) + der_of(key));
    seed("comssl_pem", "request-der", byte(6) + der_of(req));
    comssl_cert_free(signed_cert);
    comssl_cert_free(ca);
    comssl_evp_free(ca_key);
    free(key_pem);
    free(cert_pem);
    free(req_key);
    free(req_pem);
}

// NFS version 3 and MOUNT version 3 replies, made by the client's own XDR routines.
static void nfsseeds()
{
    char h1[] = "handle-one", h2[] = "handle-two";
    fattr3 a;
    memset(&a, 0, sizeof a);
    a.type = NF3REG;
    a.mode = 0644;
    a.size = 10;
    // The later entry is declared first, since the first one points to it. The numbers serve as
    // file number and as the cookie to continue from.
    entry3 e2 = {2, (char *)"second", 2, nullptr}, e1 = {1, (char *)"first", 1, &e2};
    READDIR3res rd;
    memset(&rd, 0, sizeof rd);
    rd.dir_attributes.attributes_follow = 1;
    rd.dir_attributes.attributes = a;
    rd.entries = &e1;
    rd.eof = 1;
    seed("nfs3_replies", "readdir-two", byte(0) + encode([&](XDR *x) { return xdr_READDIR3res(x, &rd); }));
    READDIR3res bad;
    // Everything is zero apart from the state, so the reply consists of the error and the
    // attributes that are absent.
    memset(&bad, 0, sizeof bad);
    bad.status = 70;
    seed("nfs3_replies", "readdir-stale", byte(0) + encode([&](XDR *x) { return xdr_READDIR3res(x, &bad); }));
    entryplus3 p2, p1;
    memset(&p1, 0, sizeof p1);
    memset(&p2, 0, sizeof p2);
    p1.fileid = 1;
    p1.name = (char *)"withattrs";
    // One entry has attributes and a handle, the other has neither. The two markers say what
    // follows, so a reader must not expect the same length for both.
    p1.name_attributes.attributes_follow = 1;
    p1.name_attributes.attributes = a;
    p1.name_handle.handle_follows = 1;
    // The size of the array includes the NUL of the literal, which is not part of the handle.
    p1.name_handle.handle = {sizeof h1 - 1, h1};
    p1.nextentry = &p2;
    p2.fileid = 2;
    p2.name = (char *)"bare";
    READDIRPLUS3res rp;
    memset(&rp, 0, sizeof rp);
    rp.entries = &p1;
    seed("nfs3_replies", "readdirplus-two", byte(1) + encode([&](XDR *x) { return xdr_READDIRPLUS3res(x, &rp); }));
    int32_t flavours[] = {1, 0, 390003};
    mountres3 m;
    memset(&m, 0, sizeof m);
    m.fhandle = {sizeof h2 - 1, h2};
    m.auth_flavors_len = 3;
    m.auth_flavors_val = flavours;
    seed("nfs3_replies", "mnt-flavours", byte(2) + encode([&](XDR *x) { return xdr_mountres3(x, &m); }));
    mountres3 denied;
    memset(&denied, 0, sizeof denied);
    denied.fhs_status = 13;
    seed("nfs3_replies", "mnt-denied", byte(2) + encode([&](XDR *x) { return xdr_mountres3(x, &denied); }));
    // Lists again from the end to the front. One of the exports has groups and the other a null
    // list.
    groupnode g2 = {(char *)"host2", nullptr}, g1 = {(char *)"*", &g2};
    exportnode x2 = {(char *)"/vol/b", nullptr, nullptr}, x1 = {(char *)"/vol/a", &g1, &x2};
    exports ex = &x1;
    seed("nfs3_replies", "export-two", byte(3) + encode([&](XDR *x) { return xdr_exports(x, &ex); }));
    char data[] = "0123456789";
    READ3res r;
    // Count, data length and the ten characters agree here. A reader that trusts one of them for
    // the other needs this as its normal case.
    memset(&r, 0, sizeof r);
    r.count = 10;
    r.eof = 1;
    r.data_len = 10;
    r.data_val = data;
    seed("nfs3_replies", "read-ten", byte(4) + encode([&](XDR *x) { return xdr_READ3res(x, &r); }));
    LOOKUP3res l;
    memset(&l, 0, sizeof l);
    l.object = {sizeof h1 - 1, h1};
    l.obj_attributes.attributes_follow = 1;
    l.obj_attributes.attributes = a;
    seed("nfs3_replies", "lookup", byte(5) + encode([&](XDR *x) { return xdr_LOOKUP3res(x, &l); }));
    FSINFO3res fi;
    memset(&fi, 0, sizeof fi);
    fi.rtmax = fi.wtmax = 1048576;
    fi.rtpref = fi.wtpref = 65536;
    fi.dtpref = 8192;
    seed("nfs3_replies", "fsinfo", byte(6) + encode([&](XDR *x) { return xdr_FSINFO3res(x, &fi); }));
    WRITE3res w;
    memset(&w, 0, sizeof w);
    w.count = 10;
    w.committed = FILE_SYNC;
    memcpy(w.verf, "verifier", 8);
    seed("nfs3_replies", "write", byte(7) + encode([&](XDR *x) { return xdr_WRITE3res(x, &w); }));
}

// ---- calls and credentials a server reads ----

// A two-byte length, then the bytes.
static std::string framed(const std::string &b)
{
    // Keeps several calls apart in one input. The length has 16 bits, so a call must be shorter
    // than 65536 bytes.
    return byte((int)(b.size() >> 8)) + byte((int)(b.size() & 0xff)) + b;
}

// A call record of our writer: header, credential of flavour with body, a null verifier, then args.
static std::string call_record(uint32_t prog, uint32_t vers, uint32_t proc, int flavour, const std::string &body,
                               const std::string &args = "")
{
    // The credential points into body, so the encoding has to happen before this function returns.
    // The verifier is of the null flavour and has no content. Arguments are added as they are,
    // since they come encoded.
    struct rpc_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.rm_xid = 7;
    msg.rm_direction = CALL;
    msg.rm_call.cb_rpcvers = 2;
    msg.rm_call.cb_prog = prog;
    msg.rm_call.cb_vers = vers;
    msg.rm_call.cb_proc = proc;
    msg.rm_call.cb_cred.oa_flavor = flavour;
    msg.rm_call.cb_cred.oa_base = (char *)body.data();
    msg.rm_call.cb_cred.oa_length = (unsigned int)body.size();
    msg.rm_call.cb_verf.oa_flavor = AUTH_NONE;
    // The arguments follow the header without a mark. A service finds their start by reading the
    // header to its end.
    return encode([&](XDR *x) { return __krzm_xdr_callmsg(x, &msg); }) + args;
}

static std::string krzm_body(authkrzm_cred c)
{
    return encode([&](XDR *x) { return xdr_authkrzm_cred(x, &c); });
}

void svcseeds()
{
    unsigned int gids[3] = {10, 20, 30};
    struct authunix_parms p = {1700000000, (char *)"client.example", 1000, 50, 3, gids};
    std::string unix_body = encode([&](XDR *x) { return __krzm_xdr_authunix_parms(x, &p); });
    authkrzm_cred full;
    memset(&full, 0, sizeof full);
    full.type = AUTHKRZM_FULL;
    // Sixteen bytes, the length 6, "server" and two bytes of padding, 28 in all. The full
    // credential is what a later reference points back to.
    std::string opaque(16, 'Z');
    opaque += std::string("\0\0\0\6server\0\0", 12);
    full.u.full.len = (unsigned int)opaque.size();
    full.u.full.val = (char *)opaque.data();
    // The reference names the cache entry with number 0, as the structure was cleared.
    authkrzm_cred ref;
    memset(&ref, 0, sizeof ref);
    ref.type = AUTHKRZM_CACHE_REF;
    authkrzm_cred nonce;
    memset(&nonce, 0, sizeof nonce);
    nonce.type = AUTHKRZM_NONCE_REQ;
    authkrzm_cred login;
    memset(&login, 0, sizeof login);
    login.type = AUTHKRZM_LOGIN;
    login.u.login.user = (char *)"alice";
    login.u.login.digest = (char *)"0123456789abcdef0123456789abcdef01234567";
    login.u.login.domain = (char *)"dom";
    const uint32_t prog = 0x20050001;
    // The arguments of the echo procedure, which the target's service answers with the same bytes.
    std::string echo_args = encode([](XDR *x) {
        char *b = (char *)"echo";
        unsigned int n = 4;
        return __krzm_xdr_bytes(x, &b, &n, 4096);
    });

    seed("svc_calls", "none-null-echo",
         byte(0) + framed(call_record(prog, 2, 0, AUTH_NONE, "")) +
             framed(call_record(prog, 3, 1, AUTH_NONE, "", echo_args)));
    seed("svc_calls", "unix", byte(0) + framed(call_record(prog, 2, 0, AUTH_UNIX, unix_body)));
    // Two calls on one connection: the first brings the full credential, the second only refers to
    // it. The order matters, as there is nothing to refer to before.
    seed("svc_calls", "krzm-full-then-ref",
         byte(0) + framed(call_record(prog, 2, 1, AUTH_KRZM, krzm_body(full), echo_args)) +
             framed(call_record(prog, 2, 0, AUTH_KRZM, krzm_body(ref))));
    seed("svc_calls", "krzm-nonce-login",
         byte(1) + framed(call_record(prog, 2, 0, AUTH_KRZM, krzm_body(nonce))) +
             framed(call_record(prog, 2, 0, AUTH_KRZM, krzm_body(login))));
    // Three calls that fail for different reasons: a version, a program and a procedure that are
    // not there. Each still has a correct header.
    seed("svc_calls", "version-and-program-unknown",
         byte(0) + framed(call_record(prog, 7, 0, AUTH_NONE, "")) +
             framed(call_record(prog + 1, 1, 0, AUTH_NONE, "")) + framed(call_record(prog, 2, 9, AUTH_NONE, "")));

    // Six bytes of settings before the credentials: the flavour in four bytes, a mask and flags in
    // one each.
    auto head = [](int flavour, int mask, int flags) {
        std::string h = encode([&](XDR *x) {
            int32_t f = flavour;
            return __krzm_xdr_int32_t(x, &f);
        });
        return h + byte(mask) + byte(flags);
    };
    seed("svcauth_cred", "unix", head(AUTH_UNIX, 0, 0) + framed(unix_body));
    seed("svcauth_cred", "unix-too-weak", head(AUTH_UNIX, 16, 0) + framed(unix_body));
    seed("svcauth_cred", "krzm-full-ref",
         head(AUTH_KRZM, 0, 0) + framed(krzm_body(full)) + framed(krzm_body(ref)));
    // A server asks the client to log in, and the client does so with the nonce it got. The last
    // credential then refers to the login by number.
    seed("svcauth_cred", "krzm-nonce-login-ref",
         head(AUTH_KRZM, 12, 1) + framed(krzm_body(nonce)) + framed(krzm_body(login)) +
             framed(std::string("\0\0\0\4\0\0\0\0", 8)));
    seed("svcauth_cred", "krzm-value", head(AUTH_KRZM, 0, 0) + framed(std::string("\0\0\0\2\0\0\x7f\xe8", 8)));
}

// Made in fuzzseeds_savestream.cpp, whose headers clash with the engine's names.
std::vector<std::pair<std::string, std::string>> savestream_seed_inputs();

std::vector<std::pair<std::string, std::string>> clientattr_seed_inputs();
std::vector<std::pair<std::string, std::string>> recoverstream_seed_inputs();
std::vector<std::pair<std::string, std::string>> retrievestream_seed_inputs();
std::vector<std::pair<std::string, std::string>> metasection_seed_inputs(const char *target);
// Made in fuzzseeds_crypt.cpp.
std::vector<std::pair<std::string, std::string>> crypt_seed_inputs(const char *target);
std::vector<std::pair<std::string, std::string>> extasm_seed_inputs(const char *target);
// Made in fuzzseeds_emitter.cpp.
std::vector<std::pair<std::string, std::string>> emitternotes_seed_inputs();
// Made in fuzzseeds_oqctl.cpp.
std::vector<std::pair<std::string, std::string>> oqctlmsg_seed_inputs();
// Made in fuzzseeds_rwl.cpp.
std::vector<std::pair<std::string, std::string>> rwl_seed_inputs();
// Made in fuzzseeds_conndir.cpp.
std::vector<std::pair<std::string, std::string>> conndirdata_seed_inputs();
// Made in fuzzseeds_ndmp.cpp.
std::vector<std::pair<std::string, std::string>> ndmpindex_seed_inputs();
// Made in fuzzseeds_browse.cpp.
std::vector<std::pair<std::string, std::string>> indexbrowse_seed_inputs();
std::vector<std::pair<std::string, std::string>> dircontinuation_seed_inputs();
std::vector<std::pair<std::string, std::string>> appnsbrowse_seed_inputs();

// Win32 stream headers as the backup interface writes them (little-endian), with name and body.
static std::string nt_stream(uint32_t id, const std::string &body, const std::string &name)
{
    // A header of five words, lowest byte first, which makes 20 bytes. The zeros are the
    // attributes and the upper half of the size. Name and body follow directly.
    std::string s;
    for (uint32_t v : {id, 0u, (uint32_t)body.size(), 0u, (uint32_t)name.size()})
        for (int i = 0; i < 4; i++)
            s += (char)(v >> (8 * i));
    return s + name + body;
}

// One section piece of the ntsection target: 32-bit length, handler byte, body.
static std::string nt_piece(char handler, const std::string &body)
{
    // The length counts the handler byte as well, so "pw" gives 00 00 00 03 before it. The length
    // has its highest byte first, unlike the stream headers inside.
    std::string s;
    uint32_t n = (uint32_t)body.size() + 1;
    for (int i = 3; i >= 0; i--)
        s += (char)(n >> (8 * i));
    return s + handler + body;
}

static void ntsectionseeds()
{
    // The first stream takes 20 + 40 = 60 bytes and the second 20 + 2 + 9 = 31. The cuts at 30 and
    // 50 in the second seed both lie within the body of the first stream, and the last piece goes
    // over the border between the two.
    std::string two = nt_stream(3, std::string(40, 's'), "") + nt_stream(4, "alternate", ":x");
    seed("ntsection", "security_alternate", std::string(1, '\1') + nt_piece(0, two));
    seed("ntsection", "spanning",
         std::string(1, '\1') + nt_piece(0, two.substr(0, 30)) + nt_piece(0, two.substr(30, 20)) +
             nt_piece(0, two.substr(50)));
    seed("ntsection", "plain_data", std::string(1, '\0') + nt_piece(0, "data of another platform"));
    seed("ntsection", "protected", std::string(1, '\0') + nt_piece(0, "before") + nt_piece(1, "pw"));
    // An empty piece after one with content, for the same handler.
    seed("ntsection", "xattr_folder",
         std::string(1, '\0') + nt_piece(2, std::string(64, 'n')) + nt_piece(2, ""));
    seed("ntsection", "resource_fork", std::string(1, '\2') + nt_piece(3, "fork"));
    // what an external module writes: its three estimate lines
    seed("extasm_output", "estimate",
         std::string(1, '\0') + "3 records (0x0000000000000003)\n120 header bytes (0x0000000000000078) \n"
                                 "70000 data bytes (0x0000000000011170) \n");
}

void savestreamseeds()
{
    // Called from here, as these inputs belong to the same group of readers.
    ntsectionseeds();
    for (const auto &s : savestream_seed_inputs())
        seed("savestream", s.first, s.second);
    for (const auto &s : clientattr_seed_inputs())
        seed("clientattr", s.first, s.second);
    for (const auto &s : recoverstream_seed_inputs()) {
        seed("recoverstream", s.first, s.second);
        // the same streams as an external module's save output, plain and through the filter
        if (!s.second.empty()) {
            // The first byte of the stored input belongs to another target, so it is replaced by
            // the one needed here. That is why empty inputs are skipped: there would be no byte to
            // drop.
            seed("extasm_output", "save_" + s.first, std::string(1, '\1') + s.second.substr(1));
            seed("extasm_output", "filtered_" + s.first, std::string(1, '\3') + s.second.substr(1));
            // an unstubbed stream is a data-handle stream whose one index entry is its start
            seed("objstr_rebuild", s.first, std::string("\0\0\0\x10", 4) + std::string(16, '\0') + s.second.substr(1));
        }
    }
    for (const auto &s : retrievestream_seed_inputs())
        seed("retrievestream", s.first, s.second);
    // The maker is told the target's name and returns its inputs, so the three lists come from one
    // function. The name is also the folder the seeds go to.
    for (const char *t : {"aclsection", "xattrsection", "rawrecover"})
        for (const auto &s : metasection_seed_inputs(t))
            seed(t, s.first, s.second);
    for (const char *t : {"aessection", "compresssection", "compresschunk"})
        for (const auto &s : crypt_seed_inputs(t))
            seed(t, s.first, s.second);
    for (const char *t : {"asminherit", "mbsitem"})
        for (const auto &s : extasm_seed_inputs(t))
            seed(t, s.first, s.second);
    // Two targets read the same form, so each input is stored for both.
    for (const auto &s : emitternotes_seed_inputs()) {
        seed("emitternotes", s.first, s.second);
        seed("mbsdirector", s.first, s.second);
    }
    for (const auto &s : oqctlmsg_seed_inputs())
        seed("oqctlmsg", s.first, s.second);
    for (const auto &s : conndirdata_seed_inputs())
        seed("conndirdata", s.first, s.second);
    for (const auto &s : ndmpindex_seed_inputs())
        seed("ndmpindex", s.first, s.second);
    // save-list files: paths with "-t" times on their own line and after the option
    seed("savelistfile", "times",
         std::string(1, '\1') + "/home/a\n-t\n1/2/2020\n/home/b\n-t 1/3/2020\n/srv/x\n");
    // An option joined to its value, an empty line, and a path below one that was listed before.
    seed("savelistfile", "strict", std::string(1, '\3') + "/data\n-tyesterday\n/usr/share\n\n/data/sub\n");
    seed("savelistfile", "plain", std::string(1, '\0') + "-t\n/a b/c\n.\n");
    for (const auto &s : rwl_seed_inputs())
        seed("rwlsection", s.first, s.second);
    for (const auto &s : indexbrowse_seed_inputs())
        seed("indexbrowse", s.first, s.second);
    for (const auto &s : dircontinuation_seed_inputs())
        seed("dircontinuation", s.first, s.second);
    for (const auto &s : appnsbrowse_seed_inputs())
        seed("appnsbrowse", s.first, s.second);
    // directive texts: a prototype source and a folder's own file
    seed("asmdirectives", "prototypes",
         std::string(1, '\3') + "ignore\n<</p/a>>\nskip : *.o 'a b:c'\n+compressasm -gzip : *\n"
                                 "<<*/home/*>>\nforget\nnull : core\n<</p/a/./>>\nallow\n");
    seed("asmdirectives", "folder",
         std::string(1, '\0') + "# own lines\nskip : *.o \\\n  *.tmp\n+holey : *.img\n__trace__\n"
                                 "uasm : keep.o\n__trace__\n<<sub>>\natimeasm : *\nbad\\:name : x\n");
}

// Hand-over records of a request's AUTH_KRZM state, as the serving side writes them.
void handoverseeds()
{
    // Sets up just enough of a transport and a request for the encoder: the verifier, the flavour
    // and the credential. It writes into the verifier area first the type and then the cache
    // number, highest byte first, which are the eight bytes given as its length.
    auto record = [](int flavour, uint32_t verftype, svcauth_krzm_cooked *c) {
        SVCXPRT x;
        memset(&x, 0, sizeof x);
        x.xp_verf.oa_flavor = flavour == AUTH_KRZM ? AUTH_KRZM : AUTH_NONE;
        x.xp_verf.oa_base = x.xp_verf_area;
        x.xp_verf.oa_length = flavour == AUTH_KRZM ? 8 : 0;
        // A request without such a credential passes null, and the number is then 0.
        uint32_t id = c != nullptr ? (uint32_t)c->cache_id : 0;
        unsigned char *v = (unsigned char *)x.xp_verf_area;
        for (int i = 0; i < 4; i++) {
            v[i] = (unsigned char)(verftype >> (24 - 8 * i));
            v[4 + i] = (unsigned char)(id >> (24 - 8 * i));
        }
        struct svc_req rq;
        memset(&rq, 0, sizeof rq);
        rq.rq_cred.oa_flavor = flavour;
        rq.rq_clntcred = c;
        rq.rq_xprt = &x;
        return encode([&](XDR *xd) { return xdr_svc_encode_clntcred(xd, &rq); });
    };
    svcauth_krzm_cooked full;
    memset(&full, 0, sizeof full);
    // Sixteen bytes, a length of 13 written as a carriage return in the literal, and the 13
    // letters of the name. The size has the NUL of the literal taken off again.
    char opaque[] = "0123456789abcdef\0\0\0\rbackup-server";
    full.cred.type = AUTHKRZM_FULL;
    full.cred.u.full.val = opaque;
    full.cred.u.full.len = sizeof opaque - 1;
    full.cache_id = 4001;
    seed("svc_handover", "krzm-full", record(AUTH_KRZM, AUTHKRZM_CACHE_REF, &full));
    svcauth_krzm_cooked login;
    memset(&login, 0, sizeof login);
    login.cred.type = AUTHKRZM_LOGIN;
    login.cred.u.login.user = (char *)"alice";
    login.cred.u.login.digest = (char *)"3f786850e387550fdab836ed7e6dc881de23001b";
    login.cred.u.login.domain = (char *)"dom";
    login.host = (char *)"client.example";
    login.cache_id = 4002;
    // The nonce has a fixed place in the structure and its length beside it, so no NUL is needed.
    login.nonce_len = 8;
    memcpy(login.nonce, "n0nce!!!", 8);
    seed("svc_handover", "krzm-login", record(AUTH_KRZM, AUTHKRZM_LOGIN_REF, &login));
    svcauth_krzm_cooked value;
    memset(&value, 0, sizeof value);
    value.cred.type = AUTHKRZM_VALUE;
    value.cred.u.value = 77;
    value.cache_id = 4003;
    seed("svc_handover", "krzm-value", record(AUTH_KRZM, AUTHKRZM_VALUE, &value));
    seed("svc_handover", "unix", record(AUTH_UNIX, 0, nullptr));

    // RPCSEC_GSS: a transferable context travels exported, another one as an empty context
    auto gss_record = [](uint32_t flags) {
        static char empty[] = "";
        // The peer is filled in by hand, with one empty text shared by all fields that have
        // nothing to say. A null there would not encode.
        gsskrzmv1_internal_name peer;
        memset(&peer, 0, sizeof peer);
        peer.type = GSSKRZMV1_NAME_USER;
        peer.u.user.user = (char *)"alice";
        peer.u.user.host = (char *)"client.example";
        peer.u.user.extra_a = peer.u.user.extra_b = peer.u.user.domain_type = peer.u.user.domain = empty;
        char key[32];
        for (unsigned i = 0; i < sizeof key; i++)
            key[i] = (char)(i * 5 + 3);
        // There is no direct way to make a context with chosen values, so an exported one is
        // built, encoded and then imported. The key is computed from its index and is the same in
        // every run.
        gsskrzmv1_export_context ex;
        memset(&ex, 0, sizeof ex);
        ex.qop = GSSKRZMV1_QOP_HMAC_AES;
        ex.peer_name = &peer;
        ex.keyid = 0x0a0b0c0dull;
        ex.key.len = sizeof key;
        ex.key.val = key;
        std::string exported = encode([&](XDR *xd) { return xdr_gsskrzmv1_export_context(xd, &ex); });
        gsskrzmv1_buffer in = {exported.size(), (void *)exported.data()};
        gsskrzmv1_ctx *ctx = nullptr;
        err_free(gsskrzmv1_import_sec_context(&in, &ctx));
        SVCXPRT x;
        memset(&x, 0, sizeof x);
        x.xp_verf.oa_flavor = AUTH_NONE;
        x.xp_verf.oa_base = x.xp_verf_area;
        std::string out;
        svcauth_gss_fields f;
        // The steps depend on one another from left to right: a context, a place for the state on
        // the transport, the values, and access to the fields. If any fails, the context is
        // deleted and the result stays empty.
        if (ctx == nullptr || !svcauth_gss_attach_new(&x) ||
            gss_client_set_values(&x, ctx, 0x7fffffff, nullptr, flags) != nullptr ||
            !svcauth_gss_fields_of(&x, &f)) {
            gsskrzmv1_delete_sec_context(&ctx);
        } else {
            *f.mech = RPCSEC_GSS_MECH_GSSKRZMV1;
            *f.client_id = 5005;
            // Heap copies, because these fields are freed together with the state of the
            // transport. Literals would not survive that.
            f.parms->user = strdup("alice");
            f.parms->domain = strdup("dom");
            f.parms->client_host = strdup("client.example");
            *f.apptoken = (unsigned char *)strdup("app-token");
            *f.apptoken_len = 9;
            struct svc_req rq;
            memset(&rq, 0, sizeof rq);
            rq.rq_cred.oa_flavor = RPCSEC_GSS;
            rq.rq_clntcred = (char *)f.parms;
            rq.rq_xprt = &x;
            out = encode([&](XDR *xd) { return xdr_svc_encode_clntcred(xd, &rq); });
        }
        // The state is released after the encoding, which reads it through the transport and the
        // request. If it was never attached, there is no such function.
        if (x.xp_auth_destroy != nullptr) x.xp_auth_destroy(x.xp_auth_private);
        return out;
    };
    // The two differ in a single flag. With it the whole context goes along, without it an empty
    // one takes its place.
    seed("svc_handover", "gss-transferable", gss_record(GSSKRZMV1_F_TRANS | GSSKRZMV1_F_MUTUAL));
    seed("svc_handover", "gss-empty", gss_record(GSSKRZMV1_F_MUTUAL));
}

/* A call with an RPCSEC_GSS credential; ctx (may be null) signs it as the client does. */
static std::string gss_call(uint32_t xid, uint32_t prog, uint32_t proc, uint32_t gproc, gsskrzmv1_ctx *ctx,
                            const std::string &args)
{
    // The version, the step and the service are set here, and the sequence number stays 0 from the
    // clearing.
    rpc_gss_cred_t gc;
    memset(&gc, 0, sizeof gc);
    gc.gc_v = 1;
    gc.gc_proc = gproc;
    gc.gc_svc = 1;
    static char handle[4] = {0, 0, 0, 1};
    // A call that sets up a context has no handle yet. All others carry the same one, the number 1
    // in four bytes, which is what the server gives to its first context.
    if (gproc != 1) {
        gc.gc_ctx.len = 4;
        gc.gc_ctx.val = handle;
    }
    std::string body = encode([&](XDR *x) { return xdr_rpc_gss_cred_t(x, &gc); });
    struct rpc_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.rm_xid = xid;
    msg.rm_direction = CALL;
    msg.rm_call.cb_rpcvers = 2;
    msg.rm_call.cb_prog = prog;
    msg.rm_call.cb_vers = 2;
    msg.rm_call.cb_proc = proc;
    msg.rm_call.cb_cred.oa_flavor = RPCSEC_GSS;
    msg.rm_call.cb_cred.oa_base = (char *)body.data();
    msg.rm_call.cb_cred.oa_length = (unsigned int)body.size();
    msg.rm_call.cb_verf.oa_flavor = RPCSEC_GSS;
    gsskrzmv1_buffer mic = {0, nullptr};
    if (ctx != nullptr) {
        // What is signed is not what is sent: the fixed header of the call, the procedure and the
        // credential, but not the verifier, as that holds the signature itself.
        std::string signed_part = encode([&](XDR *x) {
            struct rpc_msg h = msg;
            uint32_t p = proc;
            char hdr[RPC_CALLHDR_SIZE];
            XDR hx;
            __krzm_xdrmem_create(&hx, hdr, sizeof hdr, XDR_ENCODE);
            bool_t ok = __krzm_xdr_callhdr(&hx, &h);
            xdr_destroy(&hx);
            return ok && xdr_putbytes(x, hdr, sizeof hdr) && __krzm_xdr_uint32_t(x, &p) &&
                   __krzm_xdr_opaque_auth(x, &msg.rm_call.cb_cred);
        });
        gsskrzmv1_buffer m = {signed_part.size(), (void *)signed_part.data()};
        // The id of the call is used as the sequence number for the signature. On failure the
        // verifier stays empty and the call goes out unsigned.
        if (gsskrzmv1_get_mic(ctx, xid, &m, &mic) == nullptr) {
            msg.rm_call.cb_verf.oa_base = (char *)mic.value;
            msg.rm_call.cb_verf.oa_length = (unsigned int)mic.length;
        }
    }
    // The verifier points into the signature, so the buffer is released after the call was
    // encoded.
    std::string out = encode([&](XDR *x) { return __krzm_xdr_callmsg(x, &msg); }) + args;
    gsskrzmv1_release_buffer(&mic);
    return out;
}

static std::string init_arg(const std::string &token, int mech, bool apptoken, bool encrypt)
{
    // The token is referred to and not copied, and the text is empty but not null, as a string
    // field needs an address.
    rpc_gss_init_arg a;
    memset(&a, 0, sizeof a);
    a.token.len = (unsigned int)token.size();
    a.token.val = (char *)token.data();
    a.mech_type = mech;
    a.apptoken = apptoken;
    a.encrypt = encrypt;
    a.text = (char *)"";
    return encode([&](XDR *x) { return xdr_rpc_gss_init_arg(x, &a); });
}

void gssserverseeds()
{
    const uint32_t prog = 0x20050001;
    // Two contexts under the fixed key that differ in their quality of protection. The first signs
    // for the insecure credential, the second for the key credential.
    gsskrzmv1_ctx *c1 = kpfuzz::fixed_ctx(1), *c2 = kpfuzz::fixed_ctx(2);
    gsskrzmv1_cred insecure;
    memset(&insecure, 0, sizeof insecure);
    insecure.type = GSSKRZMV1_CRED_INSECURE;
    std::string ins = encode([&](XDR *x) { return xdr_gsskrzmv1_cred(x, &insecure); });
    // a user key with its proof (the MIC of the key id) and a challenge
    unsigned char id[8];
    // The number of the key in eight bytes, highest first. This is what the proof below is
    // computed over, so a server that knows the key can check it without the key being sent.
    for (int i = 0; i < 8; i++)
        id[i] = (unsigned char)(c2->keyid >> (56 - 8 * i));
    gsskrzmv1_buffer idm = {8, id}, proof = {0, nullptr};
    gsskrzmv1_get_mic(c2, 0, &idm, &proof);
    std::string challenge(128, 'c');
    gsskrzmv1_cred uk;
    // The credential points to the proof and the challenge. Both have to stay in place until it is
    // encoded, and the proof is needed once more at the end of the function.
    memset(&uk, 0, sizeof uk);
    uk.type = GSSKRZMV1_CRED_USER_KEY;
    uk.u.user_key.keyid = c2->keyid;
    uk.u.user_key.mutual = 1;
    uk.u.user_key.proof.len = (unsigned int)proof.length;
    uk.u.user_key.proof.val = (char *)proof.value;
    uk.u.user_key.challenge.len = (unsigned int)challenge.size();
    uk.u.user_key.challenge.val = (char *)challenge.data();
    std::string ukt = encode([&](XDR *x) { return xdr_gsskrzmv1_cred(x, &uk); });
    std::string app = "\0\0\0\1\0\0\0\x2a";
    gsskrzmv1_buffer in = {app.size(), (void *)app.data()}, wrapped = {0, nullptr};
    gsskrzmv1_wrap(c2, &in, &wrapped);
    std::string wrapped_s((const char *)wrapped.value, wrapped.length);

    // A first byte of 1 accompanies the seed in which the insecure credential is followed by data,
    // and 0 the one named as refused. The call that sets up the context is the same in both.
    seed("svcauth_gss", "insecure-then-data",
         byte(1) + framed(gss_call(1, prog, 0, 1, nullptr, init_arg(ins, 4, false, false))) +
             framed(gss_call(2, prog, 0, 0, c1, "")));
    seed("svcauth_gss", "insecure-refused",
         byte(0) + framed(gss_call(1, prog, 0, 1, nullptr, init_arg(ins, 4, false, false))));
    // Set up, then a call, then one that ends the context. The ids rise from 9 to 10 and serve as
    // sequence numbers, so they must not go back.
    seed("svcauth_gss", "userkey-mutual-then-data",
         byte(0) + framed(gss_call(1, prog, 0, 1, nullptr, init_arg(ukt, 4, false, false))) +
             framed(gss_call(9, prog, 0, 0, c2, "")) + framed(gss_call(10, prog, 0, 3, c2, "")));
    seed("svcauth_gss", "userkey-apptoken-encrypt",
         byte(0) + framed(gss_call(1, prog, 0, 1, nullptr, init_arg(ukt, 4, true, true))) +
             framed(gss_call(2, prog, 0, 4, nullptr, init_arg(wrapped_s, 4, false, false))));
    seed("svcauth_gss", "mech-3",
         byte(0) + framed(gss_call(1, prog, 0, 1, nullptr, init_arg(ukt, 3, false, false))));
    // The same kind of credential twice on one connection, so a context is set up while another
    // exists.
    seed("svcauth_gss", "two-inits",
         byte(1) + framed(gss_call(1, prog, 0, 1, nullptr, init_arg(ins, 4, false, false))) +
             framed(gss_call(2, prog, 0, 1, nullptr, init_arg(ins, 4, false, false))));

    seed("gsskrzmv1_accept", "insecure", byte(1) + byte(0) + ins);
    seed("gsskrzmv1_accept", "userkey", byte(2) + byte(0) + ukt);
    gsskrzmv1_cred ask;
    memset(&ask, 0, sizeof ask);
    ask.type = GSSKRZMV1_CRED_DAEMON_ASK;
    ask.u.daemon_ask.secret = (char *)"s";
    ask.u.daemon_ask.daemon.name2 = ask.u.daemon_ask.daemon.name3 = (char *)"";
    ask.u.daemon_ask.daemon.host = (char *)"h";
    std::string askt = encode([&](XDR *x) { return xdr_gsskrzmv1_cred(x, &ask); });
    // The first token is filled up to a multiple of eight, because the byte before it gives its
    // length in units of eight. A token of 44 bytes gets four more and the number 6. The outer
    // remainder keeps a token that already fits from getting eight.
    std::string pad((8 - askt.size() % 8) % 8, '\0');
    // the second token is the proof the continuation hook checks
    seed("gsskrzmv1_accept", "daemon-ask-then-proof",
         byte(4) + byte((int)((askt.size() + 7) / 8)) + askt + pad +
             std::string((const char *)proof.value, proof.length));
    // The proof was used for the last seed above, so the buffers and contexts are released only
    // now.
    gsskrzmv1_release_buffer(&proof);
    gsskrzmv1_release_buffer(&wrapped);
    gsskrzmv1_delete_sec_context(&c1);
    gsskrzmv1_delete_sec_context(&c2);
}

// The NAS parameters of a work order and walker paths (fuzz/naslibparams.cpp).
static void nasseeds()
{
    const char *t = "naslibparams";
    // Writes the parameters as a compact JSON object. The library allocates the text, which is
    // copied and freed, and the object is released after it.
    auto order = [](const char *use, const char *proto, const char *pass) {
        json_t *j = json_pack("{s:s,s:s,s:s,s:s,s:s,s:s}", "UseNasfsApi", use, "naslibServer", "filer1",
                              "naslibProto", proto, "naslibPasswd", pass, "naslibExppath", "/vol/a",
                              "naslibMntpath", "/mnt/share");
        char *text = json_dumps(j, JSON_COMPACT);
        std::string s = text;
        free(text);
        json_decref(j);
        return s;
    };
    std::string z(1, 0);
    seed(t, "nfsv3", "/mnt/share" + z + "/mnt/share/x/y" + z + order("true", "nasfs_nfsv3", ""));
    seed(t, "cifs", "/mnt/share/" + z + "/mnt/share" + z + order("TRUE", "nasfs_cifs", "c2VjcmV0"));
    // The path begins with the same letters as the mount point but is not below it. A comparison
    // of text alone would accept it.
    seed(t, "outside", "/mnt/share" + z + "/mnt/shared/x" + z + order("yes", "nfs", ""));
    seed(t, "dotdot", "/" + z + "/a/../b" + z + order("true", "nasfs_systemmount", ""));
    // A truth value and a number stand where texts are expected.
    seed(t, "wrongtype", "/mnt" + z + "/mnt" + z + "{\"UseNasfsApi\":true,\"naslibProto\":7}");
}

// XDR attribute values as an NFS version 4 server sends them for the
// reader's request, and SMB2 FileIdBothDirectoryInformation batches.
static void nasbackendseeds()
{
    // Adds a word to the end, highest byte first. Used in pairs it makes the 64-bit fields, the
    // upper half being 0.
    auto be32 = [](std::string &s, uint32_t v) {
        for (int i = 3; i >= 0; i--)
            s.push_back((char)(v >> (8 * i)));
    };
    // Length, text, and zero bytes up to a multiple of four. The padding looks at the length of
    // the whole string, which works because everything before it was aligned.
    auto xstr = [&](std::string &s, const std::string &t) {
        be32(s, (uint32_t)t.size());
        s += t;
        while (s.size() % 4 != 0)
            s.push_back(0);
    };
    // The order is that of the attribute numbers in the request, since the reply has no names for
    // them. A device number is given for type 4 alone and is 0 for the others.
    auto attrs = [&](uint32_t type, const std::string &owner, const std::string &group) {
        std::string s;
        be32(s, type);
        be32(s, 0), be32(s, 12345); // size
        be32(s, 0), be32(s, 77);    // fileid
        be32(s, 0644);              // mode
        be32(s, 1);                 // numlinks
        xstr(s, owner);
        xstr(s, group);
        be32(s, type == 4 ? 1 : 0), be32(s, type == 4 ? 3 : 0); // rawdev
        be32(s, 0), be32(s, 4097); // space used
        for (int t = 0; t < 3; t++)
            be32(s, 0), be32(s, 1000 + t), be32(s, 5); // access, metadata, modify
        return s;
    };
    const char *t4 = "nfsv4_attrs";
    std::string own(1, 0);
    seed(t4, "file-digits", own + attrs(1, "1000", "1000"));
    seed(t4, "dir-names", own + attrs(2, "root", "nosuchuser@example.invalid"));
    seed(t4, "link-empty-owner", own + attrs(5, "", ""));
    seed(t4, "chr-device", own + attrs(4, "0", "0"));
    // Six bytes less, so the last time has lost its last word and half of the one before.
    std::string full = attrs(1, "1000", "1000");
    seed(t4, "short-attributes", own + full.substr(0, full.size() - 6));
    // Another layout: the first byte is 1, then comes the number of mask words, the mask and the
    // values for it. Bit 4 is the size, here 42 in eight bytes.
    std::string sizeonly(1, 1);
    sizeonly.push_back(1);
    be32(sizeonly, 1u << 4);
    be32(sizeonly, 0), be32(sizeonly, 42);
    seed(t4, "mask-size-only", sizeonly);
    put("regressions", t4, "short-attributes", own + full.substr(0, full.size() - 6));

    // Sets a word at a fixed place, lowest byte first, while be32 above adds to the end.
    auto le32 = [](std::string &e, size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            e[at + i] = (char)(v >> (8 * i));
    };
    // One entry: 104 bytes of fixed fields, then the name with two bytes for each character. "a"
    // needs 106 and is filled up to 112. The distance to the next entry is this filled length, and
    // 0 marks the last.
    auto entry = [&](const std::string &name, uint32_t attr, uint8_t shortlen, bool last) {
        std::string e(104, '\0');
        le32(e, 8, 0xd53e8000), le32(e, 12, 0x019db1de); // 1970-01-01 as a Windows file time
        for (size_t at : {16, 24, 32})
            le32(e, at, 0xd53e8000), le32(e, at + 4, 0x019db1de);
        // Sizes and attributes at their places. The length of the name is counted in bytes, so it
        // is twice the number of characters.
        le32(e, 40, 5);
        le32(e, 48, 513);
        le32(e, 56, attr);
        le32(e, 60, (uint32_t)name.size() * 2);
        e[68] = (char)shortlen;
        le32(e, 96, 99);
        for (char c : name)
            e.push_back(c), e.push_back(0);
        while (e.size() % 8 != 0)
            e.push_back(0);
        // The distance is written at the end, when the padding is known.
        le32(e, 0, last ? 0 : (uint32_t)e.size());
        return e;
    };
    const char *ts = "smb_batch";
    seed(ts, "three",
         entry(".", 0x10, 0, false) + entry("..", 0x10, 0, false) + entry("file.txt", 0x20, 0, true));
    // The short name has room for 24 bytes in this format, and the third entry claims 25. Two
    // valid entries stand before it and one after it.
    std::string third25 = entry("a", 0x20, 0, false) + entry("b", 0x10, 0, false) +
                          entry("c", 0x20, 25, false) + entry("d", 0x20, 0, true);
    seed(ts, "third-shortname-25", third25);
    put("regressions", ts, "third-shortname-25", third25);
    seed(ts, "reparse-dir", entry("junction", 0x410, 0, true));
    std::string badoff = entry("a", 0x20, 0, false);
    // The entry has 112 bytes and points 4096 ahead, far behind the end of the data.
    le32(badoff, 0, 4096);
    seed(ts, "offset-past-end", badoff);
    seed(ts, "empty-name", entry("", 0x20, 0, false) + entry("x/y", 0x20, 0, true));
}

// The cached client's XDR form: a full client, an empty one; damaged forms as fault inputs.
static void clientcacheseeds()
{
    const char *tc = "client_cache";
    // One object is filled step by step, and a seed is taken at each stage: empty, with its texts,
    // and with aliases and id.
    cc_t *cc = cc_t_init();
    std::string empty = encode([&](XDR *x) { return xdr_client_cache(x, cc); });
    seed(tc, "empty", empty);
    // Heap copies, since the object frees its texts when it is cleaned.
    cc->cc_client = strdup("HostA");
    cc->cc_index_path = strdup("/nsr/index/hosta");
    cc->cc_path_is_full = 1;
    cc->cc_ostype = strdup("Linux");
    std::string no_aliases = encode([&](XDR *x) { return xdr_client_cache(x, cc); });
    seed(tc, "no-aliases", no_aliases);
    attrlist_add(&cc->cc_aliases, "aliases", "hosta");
    attrlist_add(&cc->cc_aliases, "aliases", "hosta.example");
    for (int i = 0; i < 20; i++)
        cc->cc_client_id.bytes[i] = (uint8_t)(0x40 + i);
    std::string full = encode([&](XDR *x) { return xdr_client_cache(x, cc); });
    seed(tc, "full", full);
    cc_t_clean(cc);
    // The length of the cut is counted from the end, so it depends on what the object writes last.
    put("regressions", tc, "cut-in-aliases", full.substr(0, full.size() - 24));
    put("regressions", tc, "name-length-huge", std::string("\xff\xff\xff\xf0", 4) + full.substr(4));
    std::string flag = no_aliases;
    // The name takes 4 + 5 + 3 = 12 bytes and the path 4 + 16 = 20, so the flag's word starts at
    // 32. Its lowest byte is the last of the four, at 35. Another name or path above would move
    // it.
    flag[32 + 3] = 7; // the absolute flag's word: any non-zero is true
    put("regressions", tc, "flag-seven", flag);
    // The text has four characters, the first of them a NUL, so its length and its end as a C
    // string do not agree. The rest of the empty form follows without its first word.
    put("regressions", tc, "name-nul-first", std::string("\0\0\0\4\0abc", 8) + empty.substr(4));
}

void userlistseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));
void dedupcmdseeds(void (*put)(const char *, const char *, const std::string &, const std::string &));

// Takes the output folder as its only argument and runs the writers one after another. Those that
// end in put as argument are made elsewhere and get the function to store with. A wrong call gives
// 2 and a failed writer 1, so a script can tell them apart.
int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: fuzzseeds <folder>\n");
        return 2;
    }
    // The memory manager is set up first, because the file objects used by nearly every writer
    // need it.
    memman::init(0, nullptr);
    // The folder has to be known and made before the first writer runs. Only the last part of the
    // path is created, so its parent must exist.
    root = argv[1];
    makedir(root);
    qmsfseeds();
    savestreamseeds();
    fbbdemorestoreseeds();
    recoverywalkseeds();
    fbbdemoseeds();
    checkedseeds();
    recordseeds();
    paxseeds();
    listseeds();
    xdrseeds();
    clntreplyseeds();
    gssseeds();
    authflavourseeds();
    krzmpmapseeds();
    textseeds();
    messageseeds();
    protocolseeds();
    localeseeds();
    sockseeds();
    hostseeds();
    regexaddressseeds();
    liblocalseeds();
    workorderseeds();
    engineseeds();
    optionseeds();
    packseeds();
    textreaderseeds();
    backuptableseeds();
    xmlreaderseeds();
    credentialseeds();
    restoreseeds();
    bitvectorseeds();
    smallvalueseeds();
    catalogueseeds();
    bmrseeds();
    transformseeds();
    accountseeds();
    archivestreamseeds();
    traceseeds();
    dumpstreamseeds();
    itemlistseeds();
    fwdbseeds();
    changelistseeds();
    crawlrowseeds();
    lookupseeds();
    throttlingseeds();
    agentsettingsseeds();
    qvbtextseeds();
    qvbparmseeds();
    erroralertseeds();
    workorderreaderseeds();
    filterjsonseeds();
    jsonseeds();
    agentbusseeds();
    optionandbusseeds();
    restoreinputseeds();
    recordmarkingseeds();
    authseeds();
    comsslseeds();
    nfsseeds();
    svcseeds();
    mediaseeds(put);
    dispseeds(put);
    storageseeds(put);
    sharedmapseeds(put);
    savepointseeds(put);
    resdbseeds(put);
    bxrsvrseeds(put);
    rmseeds(put);
    gssidseeds(put);
    guidseeds(put);
    bbcaptureseeds(put);
    jobseeds(put);
    csvjobseeds(put);
    bxrreaderseeds(put);
    keycofferseeds(put);
    vhdxseeds(put);
    clusterseeds(put);
    kcstableseeds(put);
    controllerseeds(put);
    recoverseeds(put);
    recoverexclseeds(put);
    directedseeds(put);
    bbrestoreseeds(put);
    iscsiseeds(put);
    snapseeds(put);
    snaplogseeds(put);
    responseseeds(put);
    handoverseeds();
    gssserverseeds();
    nasseeds();
    nasbackendseeds();
    clientcacheseeds();
    repliesseeds(put);
    zqrestseeds(put);
    keladminseeds(put);
    userlistseeds(put);
    dedupcmdseeds(put);
    return 0;
}
