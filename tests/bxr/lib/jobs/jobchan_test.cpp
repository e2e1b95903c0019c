// The job channel's records byte for byte: every message the daemon sends
// about a job and every body of its replies, encoded, decoded and encoded
// again, each record then freed.
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/rap/resource.h"
#include "liblocal/kp_attrlist.h"
#include "rpc/lib/xdr_liblocal.h"
#include "tests/support/xdrwire.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// Adding "name" twice gathers v1 and v2 under one attribute instead of making two. The expected
// bytes of the "attrs" row show it: "name" appears once, followed by both values, then "other"
// with x.
attrlist two_attrs()
{
    attrlist a = nullptr;
    attrlist_add(&a, "name", "v1");
    attrlist_add(&a, "name", "v2");
    attrlist_add(&a, "other", "x");
    return a;
}

reslist *two_resources()
{
    // One list entry has attributes and the other has none, so a single reply covers both forms.
    // The sequence numbers 77 and 78 appear on the wire as 4d and 4e and tell the entries apart.
    resid id;
    memset(&id, 0, sizeof id);
    // Numbering the id bytes from 1 upwards makes a dropped, repeated or swapped byte visible in
    // the expected run 01 02 03 up to 20.
    for (unsigned i = 0; i < sizeof id.rid_bytes; i++)
        ((unsigned char *)&id.rid_bytes)[i] = (unsigned char)(i + 1);
    id.rid_seq = 77;
    reslist *l = reslist_new(&id, two_attrs());
    id.rid_seq = 78;
    l->next = reslist_new(&id, nullptr);
    return l;
}

void fill_stdio(job_stdio_msg *m)
{
    m->jobid = 7;
    // The data holds a zero byte in its middle, so the length must be given: strlen would stop at
    // 4, while all 6 bytes must travel. On the wire two zero bytes pad them to a multiple of four.
    m->length = 6;
    m->data = (char *)malloc(6);
    memcpy(m->data, "out\n\0x", 6);
}

void fill_state(job_state_msg *m)
{
    m->jobid = 7;
    m->state = 3;
    m->previous = 2;
    // Four different bytes reveal a wrong byte order; the expected text ends in 11223344, highest
    // byte first.
    m->value = 0x11223344;
}

void fill_exit(job_exit_msg *m)
{
    m->jobid = 7;
    // A negative status checks the sign on the wire: -2 becomes fffffffe.
    m->status = -2;
    m->valid = 1;
}

void fill_attrs(job_attrs_msg *m)
{
    m->jobid = 7;
    m->attrs = two_attrs();
    m->value = 5;
}

void fill_attrs_none(job_attrs_msg *m)
{
    // The list isn't set here, so this relies on the record arriving zeroed. An absent list takes
    // a single zero word between the job id 8 and the value 6.
    m->jobid = 8;
    m->value = 6;
}

void fill_indication(job_indication_rec *m)
{
    m->jobid = 7;
    m->severity = 2;
    // This time doesn't fit in 32 bits, so a shortened field would show; it is expected as the
    // eight bytes 0000018bcfe5687b.
    m->time = 1700000000123ll;
    // The texts are heap copies because the record is freed after its run; a string literal here
    // could not be released. Their lengths, 5 and 11, also make the encoder add padding.
    m->text = strdup("first");
    m->text2 = strdup("second text");
    m->value = 9;
}

template <int Type> void fill_reply(job_reply *r)
{
    // The four common fields open each reply as 29, 2a, 1 and the type. The type then selects the
    // one member of body that is encoded, so the case below must fill exactly that member. Type 0
    // has no case and ends after the type word.
    r->reqid = 41;
    r->value = 42;
    r->success = 1;
    r->type = Type;
    switch (Type) {
    case 1:
        r->body.e = 4;
        break;
    case 2:
        r->body.rec.value = 3;
        r->body.rec.kind = 1;
        r->body.rec.text = strdup("record");
        r->body.rec.kind2 = 2;
        r->body.rec.attrs = two_attrs();
        break;
    case 3:
        r->body.attrs = two_attrs();
        break;
    case 4:
        // calloc leaves the last next pointer null, which ends the list. Each element is written
        // as a 1 and its value, and the end as a 0: 1, 1, 1, fffffffe, 0.
        r->body.list = (job_uint_list *)calloc(1, sizeof(job_uint_list));
        r->body.list->value = 1;
        r->body.list->next = (job_uint_list *)calloc(1, sizeof(job_uint_list));
        r->body.list->next->value = 0xfffffffe;
        break;
    case 5:
        // A negative 64-bit value must keep its sign through all eight bytes: fffffffffffffffb.
        r->body.hyper = -5;
        break;
    case 6:
    case 9:
        // Types 6 and 9 share the member u. Adding the type gives 10006 and 10009, so the two rows
        // can't be mistaken for each other.
        r->body.u = 0x10000 + Type;
        break;
    case 7:
        r->body.res = two_resources();
        break;
    case 8:
        // Only the code and the text reach the wire: the expected bytes stop after 985b (39003)
        // and "failed". The time, thread, pid, activity id, host and program are filled to show
        // that they are left out.
        r->body.err.code = 39003;
        r->body.err.text = strdup("failed");
        r->body.err.time = 1700000000;
        r->body.err.thread = 12;
        r->body.err.pid = 345;
        r->body.err.activity_id = 6;
        strcpy(r->body.err.host, "host1");
        r->body.err.program = strdup("bxrjobd");
        break;
    case 10:
        r->body.ext.res = two_resources();
        r->body.ext.uh = 0x123456789abull;
        r->body.ext.u = 3;
        break;
    }
}

// Type 7 and 10 without their resource lists; type 2 without attributes.
template <int Type> void fill_reply_empty(job_reply *r)
{
    // Type 2 is filled as type 0 so that the body stays untouched and nothing has to be released
    // before the empty form is set; the next line puts the real type back.
    fill_reply<Type == 2 ? 0 : Type>(r);
    r->type = Type;
    if (Type == 7) {
        reslist_free(r->body.res);
        // The pointer must be cleared after the release, both to encode an empty list and because
        // free_reply later frees the same record again.
        r->body.res = nullptr;
    } else if (Type == 10) {
        reslist_free(r->body.ext.res);
        r->body.ext.res = nullptr;
    } else if (Type == 2) {
        // An empty text, not a null one, is encoded here as a zero length. With the unset fields
        // around it, the body is five zero words.
        r->body.rec.text = strdup("");
    }
}

// Gives job_reply_free the signature that run_row takes as its last argument; the stream is
// ignored and the result reports success. The plain message rows pass no such function.
bool_t free_reply(XDR *, job_reply *r)
{
    job_reply_free(r);
    return 1;
}

using ByteRow = xdrwire::filledrow;
using xdrwire::run_row;

// These two variable templates turn a type number into a row function, so the table can name a
// reply by its number alone.
template <int Type>
constexpr auto reply_row = run_row<job_reply, xdr_job_reply, fill_reply<Type>, free_reply>;
template <int Type>
constexpr auto reply_empty_row = run_row<job_reply, xdr_job_reply, fill_reply_empty<Type>, free_reply>;

TEST(JobChannelRecords, EveryRecordTypeKeepsItsBytes)
{
    const ByteRow rows[] = {
        {"stdio", run_row<job_stdio_msg, xdr_job_stdio_msg, fill_stdio>, "00000007000000066f75740a00780000"},
        {"state", run_row<job_state_msg, xdr_job_state_msg, fill_state>, "00000007000000030000000211223344"},
        {"exit", run_row<job_exit_msg, xdr_job_exit_msg, fill_exit>, "00000007fffffffe00000001"},
        {"attrs", run_row<job_attrs_msg, xdr_job_attrs_msg, fill_attrs>,
         "0000000700000001000000046e616d650000000100000002763100000000000100000002763200000000000000000001"
         "000000056f74686572000000000000010000000178000000000000000000000000000005"},
        {"attrs none", run_row<job_attrs_msg, xdr_job_attrs_msg, fill_attrs_none>,
         "000000080000000000000006"},
        {"indication", run_row<job_indication_rec, xdr_job_indication_rec, fill_indication>,
         "00000007000000020000018bcfe5687b0000000566697273740000000000000b7365636f6e6420746578740000000009"},
        {"reply 0", reply_row<0>, "000000290000002a0000000100000000"},
        {"reply 1", reply_row<1>, "000000290000002a000000010000000100000004"},
        {"reply 2", reply_row<2>,
         "000000290000002a00000001000000020000000300000001000000067265636f72640000000000020000000100000004"
         "6e616d650000000100000002763100000000000100000002763200000000000000000001000000056f74686572000000"
         "0000000100000001780000000000000000000000"},
        {"reply 2 empty", reply_empty_row<2>,
         "000000290000002a00000001000000020000000000000000000000000000000000000000"},
        {"reply 3", reply_row<3>,
         "000000290000002a000000010000000300000001000000046e616d650000000100000002763100000000000100000002"
         "763200000000000000000001000000056f746865720000000000000100000001780000000000000000000000"},
        {"reply 4", reply_row<4>, "000000290000002a00000001000000040000000100000001fffffffe00000000"},
        {"reply 5", reply_row<5>, "000000290000002a0000000100000005fffffffffffffffb"},
        {"reply 6", reply_row<6>, "000000290000002a000000010000000600010006"},
        {"reply 7", reply_row<7>,
         "000000290000002a00000001000000070000000100000001000000046e616d6500000001000000027631000000000001"
         "00000002763200000000000000000001000000056f746865720000000000000100000001780000000000000000000000"
         "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f200000004d000000010000000001020304"
         "05060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f200000004e00000000"},
        {"reply 7 empty", reply_empty_row<7>, "000000290000002a000000010000000700000000"},
        {"reply 8", reply_row<8>, "000000290000002a00000001000000080000985b000000066661696c65640000"},
        {"reply 9", reply_row<9>, "000000290000002a000000010000000900010009"},
        {"reply 10", reply_row<10>,
         "000000290000002a000000010000000a0000000100000001000000046e616d6500000001000000027631000000000001"
         "00000002763200000000000000000001000000056f746865720000000000000100000001780000000000000000000000"
         "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f200000004d000000010000000001020304"
         "05060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f200000004e0000000000000123456789ab00000003"},
        {"reply 10 empty", reply_empty_row<10>,
         "000000290000002a000000010000000a0000000000000123456789ab00000003"},
    };
    for (const ByteRow &r : rows) {
        SCOPED_TRACE(r.name);
        std::string again;
        bool ok = false;
        // The run returns the first encoding, while again receives the bytes made from the decoded
        // record. Comparing both with the same text catches a decoder that loses a field even when
        // the encoder is right.
        std::string out = r.run(&again, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(xdrwire::hex(out), r.hex);
        // A decoded error gains its structured form, so only its code and text are compared.
        if (strcmp(r.name, "reply 8") != 0) {
            EXPECT_EQ(xdrwire::hex(again), r.hex);
        }
    }
    // Since the loop skips the second encoding of reply 8, its bytes are decoded here and the
    // fields are checked directly.
    std::string again;
    bool ok = false;
    std::string bytes = reply_row<8>(&again, &ok);
    job_reply d;
    // The record must start zeroed: XDR decoding allocates a string when its pointer is null and
    // would otherwise write through whatever the pointer held.
    memset(&d, 0, sizeof d);
    XDR x;
    // The stream reads straight from the string's buffer, so bytes must stay alive and unchanged
    // until decoding is done.
    __krzm_xdrmem_create(&x, (void *)bytes.data(), (unsigned)bytes.size(), XDR_DECODE);
    ASSERT_TRUE(xdr_job_reply(&x, &d));
    EXPECT_EQ(d.type, 8);
    EXPECT_EQ(d.body.err.code, 39003);
    EXPECT_STREQ(d.body.err.text, "failed");
    job_reply_free(&d);
}

} // namespace
