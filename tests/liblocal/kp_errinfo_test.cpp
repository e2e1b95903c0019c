// Error objects: the ring, codes and tables, copies, the saved and accrued
// errors, RPC texts and the errbuf text form.
#include "liblocal/kp_errinfo.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "liblocal/kp_error.h"
#include "liblocal/kpinit.h"
#include "tests/support/freshprocess.h"

namespace {

// Takes ownership of a heap string and returns its contents. Null becomes a visible text, so that
// a comparison fails with a readable message instead of crashing.
std::string take(char *heap)
{
    std::string out = heap ? heap : "<null>";
    free(heap);
    return out;
}

TEST(Errinfo, CreateStampsAndRenders)
{
    if (!kptest::in_fresh_process()) return; // the message state takes the program name once
    // The errinfo carries the last path component in lower case: the directory is dropped and
    // KelSave becomes kelsave.
    kp_set_progname("/usr/bin/KelSave");
    msg_set_activityID(17);
    // After the format come pairs of a kind and a text, one pair for each %s in order.
    errinfo *e = msg_create(1234, 23005, "cannot open %s: %s\n", STX_KIND_PATH, "/x", STX_KIND_ERRTEXT,
                            "No such file");
    ASSERT_NE(e, nullptr);
    // A code is type times 10000 plus severity times 1000 plus number: 23005 is type 2, severity
    // 3, number 5.
    EXPECT_EQ(e->code, 23005);
    EXPECT_STREQ(e->text, "cannot open /x: No such file\n");
    EXPECT_EQ(e->stx.msgnum, 1234);
    EXPECT_EQ(e->pid, (int32_t)getpid());
    EXPECT_EQ(e->activity_id, 17);
    EXPECT_STREQ(e->program, "kelsave");
    EXPECT_NE(e->host[0], '\0');
    // The thread identifier is cut to 32 bits, so a comparison must cut pthread_self the same way.
    EXPECT_EQ(e->thread, (uint32_t)(uintptr_t)pthread_self());
    EXPECT_GT(e->time, 0);
    EXPECT_EQ(msg_create(1, 2, nullptr), nullptr);
}

TEST(Errinfo, SeverityZeroIsCompletedFromTheTable)
{
    // 20005 has severity digit 0, so the table entry for type 2, number 5 supplies 3. The last
    // case already has a 4 and keeps it.
    EXPECT_EQ(msg_create(0, 20005, "x")->code, 23005);
    EXPECT_EQ(msg_create(0, 10016, "x")->code, 15016);
    EXPECT_EQ(msg_create(0, 24005, "x")->code, 24005);
}

TEST(Errinfo, RingReusesSlotsAfterThirtyTwoAndDupSurvives)
{
    errinfo *first = msg_create(1, 23000, "first %s", STX_KIND_TEXT, "error");
    // The copy takes the next slot of the same ring, so it counts towards the turn below.
    errinfo *dup = err_dup(first);
    EXPECT_NE(dup, first);
    // The first error, its copy and 30 fillers use up the 32 slots. The message after them lands
    // on the first slot again, while the copy's slot is not yet due.
    for (int i = 0; i < 30; i++) msg_create(2, 0, "filler");
    EXPECT_STREQ(first->text, "first error");
    errinfo *next = msg_create(3, 0, "third");
    EXPECT_EQ(next, first);
    EXPECT_STREQ(first->text, "third");
    EXPECT_STREQ(dup->text, "first error");
    EXPECT_EQ(dup->stx.msgnum, 1);
}

TEST(Errinfo, FreeMarksTheSlotFree)
{
    errinfo *e = msg_create(5, 0, "%s", STX_KIND_TEXT, "t");
    EXPECT_EQ(err_free(e), 0);
    // Reading through e is still valid after err_free: the slot belongs to the ring, and only what
    // it held has been released.
    EXPECT_EQ(e->text, nullptr);
    EXPECT_EQ(e->program, nullptr);
    EXPECT_EQ(e->stx.form, nullptr);
    EXPECT_EQ(e->stx.msgnum, STX_MSGNUM_FREE);
    err_free(nullptr);
}

// Takes every slot of the calling thread's errinfo ring once more.
void turn_errinfo_ring()
{
    // The ring size comes from the calling thread's own state. After two full turns any errinfo
    // pointer taken from this ring earlier shows filler text.
    for (int i = 0; i < 2 * get_liblocal_t_varp()->err_ring_count; i++) msg_create(2, 0, "filler");
}

TEST(Errinfo, SlotIsFreedByWhatItHoldsAndOutsideTextsNeverCarryTheFreeMark)
{
    // Each errinfo below holds a message that once came numbered -5, the ring's free-slot mark;
    // turning the ring must free all of them (the leak checker sees any that it drops).
    errinfo *marked = msg_create(1, 0, "held %s", STX_KIND_TEXT, "arg");
    // Makes a slot that still holds text look free. Reuse has to go by the contents, because
    // trusting the number would drop the text without freeing it.
    marked->stx.msgnum = STX_MSGNUM_FREE;
    // Three ways in for a number of -5: the serialised form, the number before a colon and a
    // direct argument. All must store 0 instead. The serialised form reads as number, format
    // length, format, argument count, then kind, length and text of the argument.
    errinfo *from_outside[] = {
        msg_create_from_stbuf(0, "-5 4 x %s 1 0 1 v"),
        msg_create_from_mlit(0, "-5:x v"),
        msg_create(STX_MSGNUM_FREE, 0, "x %s", STX_KIND_TEXT, "v"),
    };
    for (errinfo *e : from_outside) {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, 0);
        EXPECT_STREQ(e->text, "x v");
    }
    // Lives on the stack, outside the ring, so no later message will free its contents and
    // msg_free has to be called on it.
    errinfo parsed = {};
    ASSERT_EQ(msg_errbuf_to_errinfo("x v 1 2 3 4 h 1 p -5 4 x %s 1 0 1 v", &parsed, 3), &parsed);
    EXPECT_EQ(parsed.stx.msgnum, 0);
    msg_free(&parsed);
    turn_errinfo_ring();
    EXPECT_STREQ(marked->text, "filler");
}

TEST(Errinfo, ErrinfoArgumentOfTheSlotBeingReusedIsCapturedFirst)
{
    errinfo *old = msg_create(9, 0, "old %s", STX_KIND_TEXT, "one");
    // With the old message these 31 fillers fill all 32 slots.
    for (int i = 0; i < 31; i++) msg_create(2, 0, "filler");
    // The next slot is old's own: its message must be read before the slot is emptied.
    errinfo *e = msg_create(10, 0, "wrapped: %s", STX_KIND_ERRINFO, old);
    EXPECT_EQ(e, old);
    EXPECT_STREQ(e->text, "wrapped: old one");
}

TEST(ErrCodes, SetsevAndSetallUseTheirOwnErrnoMaps)
{
    struct {
        int type, sev, number, code;
    } cases[] = {
        {1, 0, 16, 15016}, {1, 0, 0, 11000}, {1, 0, 4, 13004},  {1, 4, 16, 14016}, {3, 0, 33, 32033},
        {3, 0, 40, 30040}, {3, 0, 1, 35001}, {2, 0, 29, 24029}, {13, 0, 1, 131001}, {40, 0, 7, 400007},
        {7, 2, 3, 72003},  {16, 0, 5, 163005},
    };
    // A severity that is given wins over the table: type 1 with number 16 gives 15016 by the table
    // and 14016 when 4 is passed. Where no table entry exists the digit stays 0, as in 400007.
    for (auto &c : cases) EXPECT_EQ(err_setsev(c.type, c.sev, c.number), c.code) << c.type << " " << c.number;

    // The same input gave 15016 from err_setsev above. The two functions take the severity of type
    // 1 from different maps, so the two results must not be made equal.
    olderrinfo *legacy = err_setall(1, 0, 16, nullptr);
    EXPECT_EQ(legacy->code, 13016);
    EXPECT_STREQ(legacy->text, kp_strerror(16));
    legacy = err_setall(3, 0, 12, nullptr);
    EXPECT_EQ(legacy->code, 35012);
    // The older form leaves the message number in front of the text and also stores it in
    // legacy_msgnum.
    EXPECT_STREQ(legacy->text, "319:Resource does not exist");
    EXPECT_EQ(get_liblocal_t_varp()->legacy_msgnum, 319);
    legacy = err_setall(3, 2, 99, "given");
    EXPECT_EQ(legacy->code, 32099);
    EXPECT_STREQ(legacy->text, "given");
    // A text given by the caller has no message number, so the 319 of the previous call must be
    // cleared.
    EXPECT_EQ(get_liblocal_t_varp()->legacy_msgnum, 0);
    legacy = err_setall(4, 0, 1, nullptr);
    EXPECT_STREQ(legacy->text, "Unknown error");
    // Setting the thread's own text again must not read freed memory.
    legacy = err_setall(3, 0, 1, legacy->text);
    EXPECT_STREQ(legacy->text, "Unknown error");
}

TEST(ErrCodes, TableSeveritiesOfRpcRapGssAndAuthc)
{
    // One digit per number, 0 first, as the tables of the error types give them.
    struct {
        // The position in the string is the error number and the digit is its severity. In the
        // first row position 5 holds a 3, so type 2, number 5 becomes 20000 + 3000 + 5 = 23005.
        int type;
        std::string severities;
    } tables[] = {
        {ERR_TYPE_RPC, "155443444555454455455555355554"},
        {ERR_TYPE_SSNCHNL, "155443444555454455455555355554"},
        {ERR_TYPE_RAP, "1" + std::string(32, '5') + "2"},
        {ERR_TYPE_GSS, "1" + std::string(10, '5') + "33" + std::string(6, '5')},
        {ERR_TYPE_AUTHC, "1545555553"},
    };
    for (const auto &t : tables) {
        int count = (int)t.severities.size();
        for (int n = 0; n < count; n++) {
            int sev = t.severities[n] - '0';
            EXPECT_EQ(err_setsev(t.type, 0, n), t.type * 10000 + sev * 1000 + n) << t.type << " " << n;
            EXPECT_EQ(err_setall(t.type, 0, n, nullptr)->code, t.type * 10000 + sev * 1000 + n) << t.type << " " << n;
            EXPECT_EQ(ERR_CODE_SEVERITY(err_set(t.type, n)->code), sev) << t.type << " " << n;
        }
        // Past the table the severity stays as given (0: none).
        EXPECT_EQ(err_setsev(t.type, 0, count), t.type * 10000 + count) << t.type;
    }
}

TEST(ErrCodes, SetBuildsLocalisedTableText)
{
    errinfo *e = err_set(2, 5);
    EXPECT_EQ(e->code, 23005);
    // err_set strips the number in front of the table text, which rpc_errstr keeps as "345:Timed
    // out".
    EXPECT_STREQ(e->text, "Timed out");
    EXPECT_EQ(e->stx.args[0]->kind, STX_KIND_LITERAL);

    e = err_set(1, 2);
    EXPECT_EQ(e->code, 15002);
    EXPECT_STREQ(e->text, kp_strerror(2));
    // System error texts are stored with a different argument kind from the table text above,
    // which is a literal.
    EXPECT_EQ(e->stx.args[0]->kind, STX_KIND_ERRTEXT);

    e = err_setstr(5, 23005, "plain");
    // The type in the code is replaced by the first argument while severity and number stay: 23005
    // with type 5 becomes 53005.
    EXPECT_EQ(e->code, 53005);
    EXPECT_STREQ(e->text, "plain");
    EXPECT_EQ(e->stx.args[0]->kind, STX_KIND_ERRTEXT);
}

TEST(ErrCodes, TypeAndSeverityNames)
{
    EXPECT_STREQ(err_typedesc(1), "SYSTEM");
    EXPECT_STREQ(err_typedesc(2), "RPC");
    EXPECT_STREQ(err_typedesc(25), "MSGBUS");
    EXPECT_STREQ(err_typedesc(34), "Veltrane Data Manager");
    // Types without a name of their own, negative ones included, fall back to one general name
    // instead of null.
    EXPECT_STREQ(err_typedesc(7), "Veltrane Data Manager");
    EXPECT_STREQ(err_typedesc(-1), "Veltrane Data Manager");
    const char *const sev[] = {"info", "notice", "warning", "error", "severe", "critical"};
    for (int i = 0; i < 6; i++) EXPECT_STREQ(err_sevdesc(i), sev[i]);
    // Outside 0 to 5 the name falls back to "info", so callers can print the result unchecked.
    EXPECT_STREQ(err_sevdesc(6), "info");
    EXPECT_STREQ(err_sevdesc(-1), "info");
}

TEST(ErrCodes, RegisteredTypeAndUnsetall)
{
    static const char *const texts[] = {"307:", "900:Custom failure"};
    static const int sevs[] = {1, 4};
    // The second argument is the highest error number, not the number of entries: both arrays have
    // two entries, for 0 and 1.
    err_settype(30, 1, "CUSTOM", texts, sevs);
    err_settype(35, 1, "IGNORED", texts, sevs);
    EXPECT_STREQ(err_typedesc(30), "CUSTOM");
    // The registered severities are used like the built-in ones: the entry for number 1 is 4,
    // which gives 304001.
    EXPECT_EQ(err_setsev(30, 0, 1), 304001);
    EXPECT_STREQ(err_set(30, 1)->text, "Custom failure");
    // Removes the registered type and leaves the built-in ones, as the two lines below check.
    err_unsetall();
    EXPECT_STREQ(err_typedesc(30), "Veltrane Data Manager");
    EXPECT_STREQ(err_typedesc(2), "RPC");
}

TEST(ErrCodes, RpcStatusTexts)
{
    EXPECT_STREQ(rpc_errstr(0), "340:Success");
    EXPECT_STREQ(rpc_errstr(5), "345:Timed out");
    EXPECT_STREQ(rpc_errstr(29), "80309:Can't store request");
    // 29 is the last number with a text; values past it or below zero get a text made from the
    // number.
    EXPECT_STREQ(rpc_errstr(30), "Unknown error code: 30");
    EXPECT_STREQ(rpc_errstr(-1), "Unknown error code: -1");
}

TEST(ErrCodes, RpcFailureHints)
{
    if (!kptest::in_fresh_process()) return; // the message state takes the program name once
    kp_set_progname("kelcon");
    testing::internal::CaptureStderr();
    print_rpc_failure_info(110, "nas1");
    print_rpc_failure_info(111, "nas2");
    // This code has no hint and prints nothing, so three calls give two lines.
    print_rpc_failure_info(2, "nas3");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "172086:kelcon: Check whether the firewall is blocking the client ports on the host 'nas1'.\n"
              "172085:kelcon: Check whether the client services are running on the host 'nas2'.\n");
}

TEST(ErrinfoCopy, CreateFromOtherForms)
{
    // The number before the colon becomes the message number and the rest the text. Without a
    // colon there is nothing to split, and the result is null.
    errinfo *e = msg_create_from_mlit(23000, "345:Timed out");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 345);
    EXPECT_STREQ(e->text, "Timed out");
    EXPECT_EQ(msg_create_from_mlit(0, "no colon"), nullptr);

    // Reads as message number 12, a format of 4 characters, one argument of kind 12 and its 2
    // characters, "h1".
    e = msg_create_from_stbuf(25000, "12 4 x %s 1 12 2 h1");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 25000);
    EXPECT_STREQ(e->text, "x h1");
    // The announced 400 characters run past the end of the input, so the whole text is refused.
    EXPECT_EQ(msg_create_from_stbuf(0, "12 400 x"), nullptr);

    // The old text is stored as an argument and not as the format, otherwise its percent sign
    // would be taken for a conversion.
    e = msg_create_from_olderrinfo(23001, "100% old");
    EXPECT_STREQ(e->text, "100% old");
    EXPECT_EQ(e->stx.args[0]->kind, STX_KIND_TEXT);

    structext *s = msg_structext_create(8, "from %s", STX_KIND_TEXT, "stx");
    e = msg_create_from_structext(21000, s);
    EXPECT_STREQ(e->text, "from stx");
    // The form is a copy, so the errinfo and the source structext can be released independently.
    EXPECT_NE(e->stx.form, s->form);
    EXPECT_EQ(msg_create_from_structext(0, nullptr), nullptr);
}

TEST(ErrinfoCopy, Dup2ConvAndMove)
{
    errinfo *e = msg_create(44, 23002, "%s", STX_KIND_TEXT, "copy me");
    errinfo copy;
    // Filled with garbage so that a field left unset by err_dup2 shows. It also means that
    // err_dup2 must not free what the destination seems to hold.
    memset(&copy, 0xab, sizeof copy);
    err_dup2(e, &copy);
    EXPECT_EQ(copy.code, e->code);
    EXPECT_STREQ(copy.text, "copy me");
    EXPECT_NE(copy.text, e->text);
    EXPECT_STREQ(copy.host, e->host);
    EXPECT_STREQ(copy.program, e->program);
    EXPECT_EQ(copy.stx.msgnum, 44);
    // err_dup2 overwrites its destination without freeing it, so the copy has to be released
    // before it is used again.
    msg_free(&copy);
    err_dup2(nullptr, &copy);
    EXPECT_EQ(copy.text, nullptr);
    EXPECT_EQ(copy.code, 0);

    olderrinfo old;
    err_conv2(e, &old);
    EXPECT_EQ(old.code, 23002);
    EXPECT_STREQ(old.text, "copy me");
    errinfo *moved = err_move_to_varp(&old);
    // The text changed owner: the old structure no longer points to it, and so it cannot be freed
    // twice.
    EXPECT_EQ(old.text, nullptr);
    EXPECT_EQ(moved->code, 23002);
    EXPECT_STREQ(moved->text, "copy me");
    err_conv2(nullptr, &old);
    EXPECT_EQ(old.code, 0);
    EXPECT_EQ(old.text, nullptr);
}

TEST(ErrinfoCopy, SaveAndRestore)
{
    errinfo *saved = err_save(msg_create(1, 23000, "kept %s", STX_KIND_TEXT, "error"));
    // The saved error sits in the thread's state beside the ring, which is why the 40 messages
    // below, more than the ring's 32 slots, do not touch it.
    EXPECT_EQ(saved, &get_liblocal_t_varp()->saved_err);
    for (int i = 0; i < 40; i++) msg_create(2, 0, "churn");
    EXPECT_STREQ(saved->text, "kept error");
    // Saving the saved error onto itself must leave it alone; emptying the destination first would
    // destroy the source.
    EXPECT_EQ(err_save(saved), saved);
    EXPECT_STREQ(saved->text, "kept error");

    errinfo *back = err_restore(saved);
    EXPECT_STREQ(back->text, "kept error");
    EXPECT_EQ(back->stx.msgnum, 1);
    // Restoring moves the message back into a ring error and leaves the saved one empty.
    EXPECT_EQ(saved->text, nullptr);
    EXPECT_EQ(err_restore(nullptr), nullptr);

    err_save(msg_create(3, 0, "second"));
    err_save(msg_create(4, 0, "third"));
    EXPECT_STREQ(saved->text, "third");
}

TEST(ErrinfoAccrue, ChainIsNewestFirstAndClears)
{
    // Texts are collected on this thread only once blow_err has been called, so this one is
    // dropped and the next line finds nothing.
    err_accrue("ignored before blow_err");
    EXPECT_EQ(blow_err(1), nullptr);
    err_accrue("a");
    err_accrue("b");
    err_accrue(nullptr);
    // An argument of 0 reads the chain and keeps it, 1 reads and clears it. That is why the same
    // text comes back once more below and the call after that returns null.
    errinfo *e = blow_err(0);
    ASSERT_NE(e, nullptr);
    // Each new text goes in front and wraps the older chain in brackets. The null text added
    // nothing.
    EXPECT_STREQ(e->text, "b->(a)");
    e = blow_err(1);
    EXPECT_EQ(e->code, ERR_ACCRUED_CODE);
    EXPECT_STREQ(e->text, "b->(a)");
    EXPECT_EQ(blow_err(1), nullptr);
}

TEST(ErrinfoAccrue, OverlongChainDropsNewTexts)
{
    // Starts the collecting and throws away what an earlier test may have left.
    blow_err(1);
    std::string big(10000, 'x');
    err_accrue(big.c_str());
    err_accrue(big.c_str());
    err_accrue("small");
    errinfo *e = blow_err(1);
    // The second long text would take the chain past 20000 characters and is dropped whole, not
    // cut. The short one still fits, at 10009 characters in all, so one refusal does not close the
    // chain.
    EXPECT_EQ(std::string(e->text), "small->(" + big + ")");
}

TEST(ErrinfoActivity, CounterWrapsAfter63999)
{
    // Holds only while nothing has advanced the counter yet, so no earlier code may call
    // msg_get_act_id before this test.
    EXPECT_EQ(msg_get_act_id(), 2);
    int last = 2;
    while (last != 63999) last = msg_get_act_id();
    // The counter goes back to 1 and skips 0.
    EXPECT_EQ(msg_get_act_id(), 1);
    EXPECT_EQ(msg_get_act_id(), 2);
    errinfo *e = msg_create(0, 0, "x");
    msg_set_act_id(e, 99);
    EXPECT_EQ(e->activity_id, 99);
}

TEST(Errbuf, RoundTripCarriesEveryField)
{
    if (!kptest::in_fresh_process()) return; // the message state takes the program name once
    kp_set_progname("/opt/kel save");
    errinfo *e = msg_create(3001, 23007, "cannot read %s (%d)", STX_KIND_PATH, "/data/f g", STX_KIND_INT, "5");
    // A fixed time and thread make the serialised fields below predictable.
    e->time = 1700000000;
    e->thread = 0xfffffff0u;
    size_t tlen = 0;
    std::string buf = take(msg_errinfo_to_errbuf(e, &tlen));
    // The text may contain spaces and has no mark at its end, so its length travels separately and
    // the reader needs it to find the first field.
    EXPECT_EQ(tlen, strlen(e->text));
    EXPECT_EQ(buf.substr(0, tlen), e->text);
    // The thread number is written as a signed 32-bit value: 0xfffffff0 becomes -16 and has to
    // come back unsigned.
    std::string fields = " 1700000000 -16 " + std::to_string(getpid()) + " ";
    EXPECT_EQ(buf.substr(tlen, fields.size()), fields);

    errinfo back = {};
    // The text form does not carry the code. The preset value shows that reading leaves the
    // caller's code alone.
    back.code = 777;
    ASSERT_EQ(msg_errbuf_to_errinfo(buf.c_str(), &back, tlen), &back);
    EXPECT_EQ(back.code, 777);
    EXPECT_STREQ(back.text, e->text);
    EXPECT_EQ(back.time, 1700000000);
    EXPECT_EQ(back.thread, 0xfffffff0u);
    EXPECT_EQ(back.pid, e->pid);
    EXPECT_EQ(back.activity_id, e->activity_id);
    EXPECT_STREQ(back.host, e->host);
    // The space in the name survives because the name is written with its length in front.
    EXPECT_STREQ(back.program, "kel save");
    // Rendering again from the parts proves that the format and its arguments arrived, not just
    // the finished text.
    EXPECT_STREQ(render_structext(nullptr, &back.stx), e->text);
    msg_free(&back);
}

TEST(Errbuf, TextOnlyAndEmptyErrors)
{
    errinfo plain = {};
    plain.code = 23000;
    // The text is a literal, so this errinfo must not be passed to msg_free.
    plain.text = (char *)"just text";
    size_t tlen = 0;
    // With no structured message present, the output is the bare text without any fields.
    EXPECT_EQ(take(msg_errinfo_to_errbuf(&plain, &tlen)), "just text");
    EXPECT_EQ(tlen, 9u);
    plain.code = 0;
    plain.text = (char *)"";
    EXPECT_EQ(msg_errinfo_to_errbuf(&plain, &tlen), nullptr);
    plain.text = nullptr;
    EXPECT_EQ(msg_errinfo_to_errbuf(&plain, &tlen), nullptr);
    EXPECT_EQ(msg_errinfo_to_errbuf(nullptr, &tlen), nullptr);
}

TEST(Errbuf, MalformedTextsLeaveTheDestinationUntouched)
{
    // One more character, as in the row for a host that is too long, makes 64, and that is
    // refused.
    const std::string host(63, 'h');
    // After the text come time, thread, pid, activity number, host, the length of the program
    // name, the name, and the serialised message. The last column is the text length given to the
    // reader.
    struct {
        const char *why;
        std::string text;
        size_t len;
    } cases[] = {
        {"good", "msg 1 2 3 4 host 4 prog 0 3 msg", 3},
        {"length past the end", "msg", 3},
        {"length far past the end", "msg 1 2 3 4 host 4 prog 0 3 msg", 1000},
        {"time not a number", "msg x 2 3 4 host 4 prog 0 3 msg", 3},
        {"time too long", "msg " + std::string(33, '1') + " 2 3 4 host 4 prog 0 3 msg", 3},
        {"pid overflows", "msg 1 2 99999999999 4 host 4 prog 0 3 msg", 3},
        {"host too long", "msg 1 2 3 4 " + host + "h 4 prog 0 3 msg", 3},
        {"program past the end", "msg 1 2 3 4 host 400 prog 0 3 msg", 3},
        {"program length wrong", "msg 1 2 3 4 host 3 prog 0 3 msg", 3},
        {"negative program length", "msg 1 2 3 4 host -4 prog 0 3 msg", 3},
        {"no stbuf", "msg 1 2 3 4 host 4 prog", 3},
        {"bad stbuf", "msg 1 2 3 4 host 4 prog 0 30 msg", 3},
        {"fields missing", "msg 1 2 3", 3},
    };
    for (auto &c : cases) {
        errinfo dst = {};
        // A recognisable value, so that a refused text which still wrote to the destination is
        // noticed.
        dst.code = 5;
        errinfo *r = msg_errbuf_to_errinfo(c.text.c_str(), &dst, c.len);
        if (strcmp(c.why, "good") == 0) {
            ASSERT_EQ(r, &dst);
            EXPECT_STREQ(dst.text, "msg");
            EXPECT_STREQ(dst.host, "host");
            EXPECT_STREQ(dst.program, "prog");
            msg_free(&dst);
            continue;
        }
        // A refused text may leave nothing behind, not even the fields read correctly before the
        // fault; otherwise the caller would hold memory it does not know about.
        EXPECT_EQ(r, nullptr) << c.why;
        EXPECT_EQ(dst.code, 5) << c.why;
        EXPECT_EQ(dst.text, nullptr) << c.why;
        EXPECT_EQ(dst.program, nullptr) << c.why;
        EXPECT_EQ(dst.stx.form, nullptr) << c.why;
    }
    errinfo dst = {};
    // The double spaces enclose an empty host and an empty program name of length 0. The host
    // comes back as an empty string, the program as null.
    std::string empty_host = "m 1 2 3 4  0  0 1 m";
    ASSERT_EQ(msg_errbuf_to_errinfo(empty_host.c_str(), &dst, 1), &dst);
    EXPECT_STREQ(dst.host, "");
    EXPECT_EQ(dst.program, nullptr);
    msg_free(&dst);
}

TEST(ErrinfoThreads, EachThreadHasItsOwnRing)
{
    errinfo *mine = msg_create(1, 0, "main thread");
    pthread_t t;
    auto body = [](void *) -> void * {
        // 40 messages are more than one ring holds, so in a shared ring they would have
        // overwritten the main thread's message.
        for (int i = 0; i < 40; i++) msg_create(2, 0, "other thread");
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, nullptr, body, nullptr), 0);
    pthread_join(t, nullptr);
    EXPECT_STREQ(mine->text, "main thread");
}

} // namespace
