// Message packing: one packer per command of the vqd server protocol. A packer
// either writes the command's values into a message (direction PACK) or reads
// them back out (any other direction), so one field list serves the sender and
// the receiver. Requests and replies have their own packers.
//
// msgpack_base::packbase holds the message and a command number (used by the
// generic packers, which serve several commands of one shape) and offers one
// transfer per value type and per data-part form; msgpack_c holds the command
// packers.
//
// Unpacking treats the message as outside bytes: a request of another command
// or a fixed-size data part of the wrong size throws server_exception 3
// (MSG_ERR_INVALID_PARAMETERS); a list whose size does not match its count
// sets error 19 (MSG_ERR_CORRUPT_DATA) in the message and leaves the caller's
// list empty. Sizes are computed in 64 bits before anything is copied.
//
// Thread safety: a packer works on one message from one thread.
#pragma once

#include "quillet/base/ipaddr.h"
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"
#include "quillet/base/lowhash.h"
#include "quillet/protocol/message.h"
#include "quillet/protocol/persistentdata.h"
#include "quillet/protocol/serverids.h"

#include <stdint.h>
#include <string>
#include <type_traits>
#include <vector>

// The 13 values a code word stands for on the server (words 1 to 13); any
// other word gives the default.
enum tservercode : int8_t {
    SC_DEFAULT = 0,
    SC_1 = 1,
    SC_2,
    SC_3,
    SC_4,
    SC_5,
    SC_6,
    SC_7,
    SC_8,
    SC_9,
    SC_10,
    SC_11,
    SC_12,
    SC_13
};

// A two-valued server setting: travels as 1 for the first value, 0 for the other.
enum ttwovalued : uint8_t { TV_FIRST = 0, TV_SECOND = 1 };

// The server's 12-byte time record: a 32-bit part and a 64-bit part.
struct tservertime {
    uint32_t part32; // travels in args[6]
    uint64_t part64; // travels in args[0]-args[1]
};

// One record of the GET_HASH_INFO reply list (46 bytes on the wire).
#pragma pack(push, 1)
struct thashinfo {
    // Empty: null hash, offset -1, no hint, size 0, kind 0.
    thashinfo();
    thashinfo(const hashcode &h, int64_t off);
    thashinfo(const hashcode &h, int64_t off, tnodeid hint, uint32_t size, uint8_t type);
    // "[hash=%s offset=%s hint=%s size=%u type=%s]".
    ustring text() const;

    unsigned char hash[20]; // the hashcode's bytes
    int64_t offset;         // where the data lies; -1 unknown
    uint32_t hint;          // node id that holds it (tnodeid)
    uint32_t size;          // bytes
    uint8_t type;           // hash kind byte
    uint64_t value;         // carried
    uint8_t flag;           // carried
};
// One entry of the HASHLIST_IS_PRESENT reply list: a hash and its answer byte.
struct thashpresence {
    unsigned char hash[20];
    uint8_t present;
};
#pragma pack(pop)
static_assert(sizeof(thashinfo) == 46, "hash information record is 46 bytes");
static_assert(sizeof(thashpresence) == 21, "hash presence record is 21 bytes");

namespace msgpack_base
{

// Argument places of the header (Part of the message layout).
enum place : int {
    ARG0 = 0,
    ARG1,
    ARG2,
    ARG3,
    ARG4,
    ARG5,
    ARG6,    // args[0..6]
    AUX = 7, // the aux word
    KIND = 8 // the kind byte
};

enum : int { PACK = 0, UNPACK = 1 };

// Record sizes the generic packers move whole.
enum : uint32_t {
    PERSISTENTINFO_SIZE = 71, // persistent object information
    CONNECTION_SIZE = 30,     // connection record
    CONNECTION4_SIZE = 18,    // its IPv4 form
    NODEMAP_SIZE = 26,        // node index map entry
    NODEMAP4_SIZE = 14        // its IPv4 form
};

class packbase
{
  public:
    // A packer on m; command is the number the generic packers use.
    explicit packbase(message &m, uint16_t command = 0) : msg(m), cmd(command) {}

    // First step of a request packer. Packing clears flag R, sets the number
    // and drops the data part; unpacking throws server_exception 3 when the
    // number differs ("msgpack_base::packbase::command unpacking wrong
    // command cmd=%d msg=%s").
    void command(int dir, uint16_t number);
    // First step of a reply packer: packing drops the data part; unpacking
    // does nothing (callers check message::isok first).
    void reply(int dir, uint16_t number);

    // ---- header places ----
    // One number in a word, the aux word or the kind byte: unpacking keeps the
    // low bits a narrower type holds, sign-extends a signed one (the low 32
    // bits of an int64_t go) and reads any non-zero content as true.
    template <class T> void numberarg(int dir, int where, T &v)
    {
        if (dir == PACK) {
            putword(where, (uint32_t)v);
            return;
        }
        uint32_t w = getword(where);
        if constexpr (std::is_same_v<T, bool>)
            v = w != 0;
        else if constexpr (std::is_signed_v<T>)
            v = (T)(int32_t)w;
        else
            v = (T)w;
    }
    void wordarg(int dir, int where, uint32_t &v) { numberarg(dir, where, v); }
    void intarg(int dir, int where, int32_t &v) { numberarg(dir, where, v); }
    void shortarg(int dir, int where, uint16_t &v) { numberarg(dir, where, v); }
    void octetarg(int dir, int where, uint8_t &v) { numberarg(dir, where, v); }
    void longarg(int dir, int where, int64_t &v) { numberarg(dir, where, v); }
    void boolarg(int dir, int where, bool &v) { numberarg(dir, where, v); }
    // The low 8 bits through the kind byte.
    void bytearg(int dir, uint32_t &v) { numberarg(dir, KIND, v); }
    // A hash kind through the kind byte; unpacking keeps the low four bits.
    void hashkindarg(int dir, uint8_t &kind);
    // 64-bit values in two consecutive words, low word first.
    void widearg(int dir, int first, uint64_t &v);
    void doublearg(int dir, int first, double &v);
    // 64-bit value in the long header's stripeid field.
    void stripeidarg(int dir, uint64_t &v);
    // The 20 bytes through args[0] to args[4].
    void hasharg(int dir, hashcode &h);
    // Packs the code as a signed byte; unpacks words 1 to 13, else the default.
    void codearg(int dir, int where, tservercode &v);
    // 1 for TV_FIRST, else 0; unpacking gives TV_FIRST only for 1.
    void twovaluedarg(int dir, int where, ttwovalued &v);
    // The IPv4 address word and the port in two words.
    void ipv4arg(int dir, int addrplace, int portplace, ipv4address &a);
    // 16 address bytes in args[0] to args[3], the port in args[4].
    void ipv6arg(int dir, ipaddress &a);
    // part32 in args[6], part64 in args[0]-args[1].
    void timearg(int dir, tservertime &t);

    // ---- data part ----
    void textdata(int dir, ustring &text);
    // The data part is the object (shared) both ways.
    void objectdata(int dir, fileref &object);
    // Exactly n bytes from / into rec; unpacking another size throws 3.
    void recorddata(int dir, void *rec, uint32_t n);
    // Exactly 16 bytes; unpacking another size throws 3.
    void twodoublesdata(int dir, double &a, double &b);
    // An IP address record in its 18-byte buffer form; a bad size throws 3.
    void addressdata(int dir, ipaddress &a);
    // One datum, or one key then one value; a short or overlong part throws 3.
    void keydata(int dir, tpersistentkey &k);
    void valuedata(int dir, tpersistentvalue &v);
    void pairdata(int dir, tpersistentpair &p);
    // A 32-bit count, then the items. Unpacking drops the caller's items
    // first; a part that does not hold exactly count items sets error 19.
    void keylistdata(int dir, std::vector<tpersistentkey> &list);
    void valuelistdata(int dir, std::vector<tpersistentvalue> &list);
    void pairlistdata(int dir, std::vector<tpersistentpair> &list);
    // A 32-bit count, then count records of n bytes each (raw bytes, one
    // string per record). The part must be exactly 4 + count * n bytes.
    void listdata(int dir, uint32_t n, std::vector<std::string> &records);
    // The same over fixed records.
    void hashlistdata(int dir, std::vector<hashcode> &list);
    void presencelistdata(int dir, std::vector<thashpresence> &list);
    void hashinfolistdata(int dir, std::vector<thashinfo> &list);

    message &msg; // the message being packed
    uint16_t cmd; // the command of the generic packers

  private:
    // The content of a header place (ARG0..ARG6, AUX, KIND) and its setter.
    uint32_t getword(int where) const;
    void putword(int where, uint32_t v);
    // The data part's bytes; empty when there is none.
    std::vector<unsigned char> databytes() const;
    // Error 19 in the message; the log line names what was refused.
    void corrupt(const char *what, uint64_t have, uint64_t want);
    // One datum as the whole part; what names it in log lines.
    void datumdata(int dir, tpersistentdata &d, const char *what);
    // The part's bytes and count when it holds exactly count records of n
    // bytes; else error 19 and false.
    bool listpart(uint32_t n, std::vector<unsigned char> &b, uint32_t &count);
    template <class T> void fixedlist(int dir, std::vector<T> &list);
    template <class T> void datumlist(int dir, std::vector<T> &list);
};

} // namespace msgpack_base

namespace msgpack_c
{
using msgpack_base::packbase;

void hash_is_present(packbase &p, int dir, hashcode &h);
void hash_is_present_reply(packbase &p, int dir);
void add_hash_data(packbase &p, int dir, hashcode &h, uint8_t &kind, fileref &data);
void add_hash_data_reply(packbase &p, int dir, uint32_t &word5);
void get_hash_data(packbase &p, int dir, hashcode &h, uint32_t &aux, int64_t &long5);
void get_hash_data_reply(packbase &p, int dir, uint8_t &kind, fileref &data, uint32_t &word5);
void gethfscreatetime(packbase &p, int dir);
void gethfscreatetime_reply(packbase &p, int dir, tservertime &t);
void stats_data(packbase &p, int dir, ustring &text, bool &kindflag, bool &flag5);
void stats_data_reply(packbase &p, int dir);
void lookup_path(packbase &p, int dir, ustring &path, hashcode &h);
void lookup_path_reply(packbase &p, int dir, fileref &data);
void index_datacenter_map(packbase &p, int dir, tservercode &code5);
void index_datacenter_map_reply(packbase &p, int dir, uint16_t &short5, uint32_t &word6, fileref &data);
void setsessionprogressinfo(packbase &p, int dir, ustring &text);
void setsessionprogressinfo_reply(packbase &p, int dir);
void createpersistentatomic(packbase &p, int dir);
void createpersistentatomic(packbase &p, int dir, hashcode &h);
void createpersistentatomic_reply(packbase &p, int dir, hashcode &h);
void readpersistentatomic(packbase &p, int dir, hashcode &h, uint64_t &wide5, int32_t &auxint);
void readpersistentatomic_reply(packbase &p, int dir, fileref &data);
void writepersistentatomic(packbase &p, int dir, hashcode &h, fileref &data, uint64_t &wide5);
void writepersistentatomic_reply(packbase &p, int dir);
void appendpersistentatomic(packbase &p, int dir, hashcode &h, fileref &data);
void appendpersistentatomic_reply(packbase &p, int dir, uint64_t &wide5);
void truncatepersistentatomic(packbase &p, int dir, hashcode &h, uint64_t &wide5);
void truncatepersistentatomic_reply(packbase &p, int dir);
void createpersistentmap(packbase &p, int dir);
void createpersistentmap(packbase &p, int dir, hashcode &h);
void createpersistentmap_reply(packbase &p, int dir, hashcode &h);
void lookuppersistentmap(packbase &p, int dir, hashcode &h, tpersistentkey &key);
void lookuppersistentmap_reply(packbase &p, int dir, tpersistentvalue &value);
void insertpersistentmap(packbase &p, int dir, hashcode &h, uint16_t &short5, tpersistentpair &pair);
void insertpersistentmap_reply(packbase &p, int dir, tpersistentvalue &value);
void erasepersistentmap(packbase &p, int dir, hashcode &h, tpersistentkey &key);
void erasepersistentmap_reply(packbase &p, int dir);
void clearpersistentmap(packbase &p, int dir, hashcode &h);
void clearpersistentmap_reply(packbase &p, int dir);
void fillpersistentmap(packbase &p, int dir, hashcode &h, std::vector<tpersistentpair> &pairs);
void fillpersistentmap_reply(packbase &p, int dir);
void readpersistentmap(packbase &p, int dir, hashcode &h, int32_t &int6, int32_t &int5,
                       std::vector<tpersistentkey> &keys);
void readpersistentmap_reply(packbase &p, int dir, int32_t &int6, std::vector<tpersistentpair> &pairs);
void getpersistentroot(packbase &p, int dir);
void getpersistentroot_reply(packbase &p, int dir, hashcode &h);
void getpersistentinfo(packbase &p, int dir, hashcode &h);
void getpersistentinfo_reply(packbase &p, int dir, unsigned char (&info)[71]);
void notifypersistentchange(packbase &p, int dir, hashcode &h, uint16_t &short6);
void notifypersistentchange_reply(packbase &p, int dir, unsigned char (&info)[71]);
void setsessioninfo2(packbase &p, int dir, bool &kindflag, ustring &text);
void setsessioninfo2_reply(packbase &p, int dir);
// The ticket travels in the clear in the data part: the socket layer sends
// TICKETLOGIN and SECURETICKETLOGIN only over TLS.
void ticketlogin(packbase &p, int dir, hashcode &h, ustring &ticket);
void ticketlogin_reply(packbase &p, int dir);
void vqdping(packbase &p, int dir, fileref &data, uint32_t &word6);
void vqdping_reply(packbase &p, int dir, double &d01, bool &kindflag, uint32_t &word6, uint32_t &word5,
                   fileref &data);
// A log line for the server's system log: the entry stores itself into the
// data part (store(fileref &)) and loads itself from it (load(const fileref &),
// which throws server_exception on a text it refuses).
template <class entry> void syslog(packbase &p, int dir, entry &e)
{
    p.command(dir, MSGNO_SYSLOG);
    if (dir == msgpack_base::PACK) {
        fileref f;
        e.store(f);
        p.msg.setdata(f);
    } else {
        e.load(p.msg.data());
    }
}
void syslog_reply(packbase &p, int dir);
void clientonly_computehash(packbase &p, int dir, uint8_t &kind, fileref &data, uint32_t &word6, uint32_t &w0,
                            uint32_t &w1, uint32_t &w2, uint64_t &wide4);
void clientonly_computehash_reply(packbase &p, int dir, hashcode &h, uint8_t &kind, fileref &data);
// GETSERVERCONNECTION for an IPv4 address, GETSERVERCONNECTION6 otherwise;
// unpacking follows the message's number.
void getserverconnection(packbase &p, int dir, ipaddress &a);
void getserverconnection_reply(packbase &p, int dir, ipv4address &first, ipv4address &second);
void getserverconnection6(packbase &p, int dir, ipaddress &a);
void getserverconnection6_reply(packbase &p, int dir, ipaddress &first, ipaddress &second);
void gethashdatahints(packbase &p, int dir, hashcode &h);
void gethashdatahints_reply(packbase &p, int dir, int32_t &int6, uint16_t &short5, fileref &data);
void clientonly_addhollickdata(packbase &p, int dir, int32_t &int6, int32_t &int0, uint32_t &word5,
                               fileref &data);
void clientonly_addhollickdata_reply(packbase &p, int dir);
void clientonly_getndmphistlist(packbase &p, int dir, ustring &text, uint32_t &word5, uint64_t &wide0,
                                uint64_t &wide2, uint64_t &stripe);
void clientonly_getndmphistlist_reply(packbase &p, int dir, ustring &text, uint64_t &wide0, bool &kindflag,
                                      int32_t &int2, uint64_t &wide3);
void add_comp_data(packbase &p, int dir, hashcode &h, int32_t &int6, int32_t &int5, fileref &data);
void add_comp_data_reply(packbase &p, int dir);
void clientonly_ndmphistlistline(packbase &p, int dir, ustring &line);
void clientonly_ndmphistlistline_reply(packbase &p, int dir);
void getcompdata(packbase &p, int dir, uint8_t &kind, fileref &data);
// The empty reply: packing puts 0 into args[6].
void getcompdata_reply(packbase &p, int dir);
// The full reply: kind, then a 32-bit count, the values and the payload; the
// length of the count and values in args[6]. A part shorter than that sets
// error 19 and leaves values and payload empty.
void getcompdata_reply(packbase &p, int dir, uint8_t &kind, std::vector<uint32_t> &values, fileref &payload);
void hashlist_is_present(packbase &p, int dir, hashcode &h, std::vector<hashcode> &hashes);
void hashlist_is_present_reply(packbase &p, int dir, std::vector<thashpresence> &answers);
void clientonly_getndmphistlist2(packbase &p, int dir, int32_t &int5);
void clientonly_getndmphistlist2_reply(packbase &p, int dir, bool &kindflag, uint64_t &wide0);
void get_hash_info(packbase &p, int dir, uint32_t &word6, hashcode &h);
void get_hash_info_reply(packbase &p, int dir, int32_t &int6, uint8_t &kind, std::vector<thashinfo> &infos);
void clientonly_adecomputehash(packbase &p, int dir, uint8_t &kind, fileref &data, uint32_t &word6,
                               uint32_t &w0, uint32_t &w1, uint32_t &w2);
void clientonly_adecomputehash_reply(packbase &p, int dir, hashcode &h, uint8_t &kind, fileref &data);
void clientonly_getndmphistlist64(packbase &p, int dir, uint64_t &wide0);
void clientonly_getndmphistlist64_reply(packbase &p, int dir, bool &kindflag, uint64_t &wide0);
void replacepersistentatomic(packbase &p, int dir, hashcode &h, fileref &data);
void replacepersistentatomic_reply(packbase &p, int dir);
void secureticketlogin(packbase &p, int dir, ustring &ticket);
void secureticketlogin_reply(packbase &p, int dir);
// lock true: take the lock; false: release it.
void requestlock(packbase &p, int dir, bool &lock, hashcode &key);
void requestlock_reply(packbase &p, int dir, ustring &text);
void requestlock_reply(packbase &p, int dir);

// GETVQDINFO and GETVQDINFO6: the request carries a text and an address; the
// packer object's virtual operation packs the reply text.
class getvqdinfo : public packbase
{
  public:
    using packbase::packbase;
    virtual ~getvqdinfo() = default;
    void request(int dir, ustring &text, ipv4address &a);
    void request6(int dir, ustring &text, ipaddress &a);
    // The reply rule for the message's own number, then the text.
    virtual void pack(int dir, ustring &text);
};

// Generic packers, for any command of their shape (p.cmd).
void generic_bool(packbase &p, int dir, bool &kindflag);
void generic_bool_reply(packbase &p, int dir, fileref &data, uint32_t &word6);
void generic_byte_twovalued(packbase &p, int dir, uint32_t &byte, ttwovalued &tv6, int32_t &int5);
void generic_byte_twovalued_reply(packbase &p, int dir);
void generic_code(packbase &p, int dir, tservercode &code5, int32_t &int6);
void generic_code_reply(packbase &p, int dir);
// A connection record: 30 bytes, 18 for OPENCONNECTION.
void generic_connection(packbase &p, int dir, std::string &record);
void generic_connection_reply(packbase &p, int dir);
// The same with REBUILDCONNECTION taking the 18-byte form; the reply carries the record too.
void generic_rebuildconnection(packbase &p, int dir, std::string &record);
void generic_rebuildconnection_reply(packbase &p, int dir, std::string &record);
void generic_hashlist_reply(packbase &p, int dir, std::vector<hashcode> &hashes, uint32_t &word6);
// Connection records: 30 bytes, 18 for REQUESTCONNECTION.
void generic_connectionlist_reply(packbase &p, int dir, std::vector<std::string> &records);
// Node index map entries: 26 bytes, 14 for GETNODEINDEXMAP.
void generic_nodemap_reply(packbase &p, int dir, uint16_t &short5, int32_t &int6,
                           std::vector<std::string> &records);

} // namespace msgpack_c
