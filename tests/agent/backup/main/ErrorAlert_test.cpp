/*
 * Checks the alert record of a run: one code or message, up to thirty-two named arguments, the
 * context that supplies standard values, and the JSON file written from the record. Most tests
 * start from a zeroed ErrorAlert and set a code first, because the code brings the argument names
 * that later calls put values into. The setters keep the first code and the first value, while
 * fill_error_alert_arguments writes over what is there. The context and the install folder belong
 * to the process and not to a record, so a change made in one test is still there in the next
 * unless it is undone. Command line masking, progress statistics and null records have their own
 * tests at the end.
 */
#include "agent/backup/main/ErrorAlert.h"
#include "liblocal/kp_socket.h"
#include "tests/agent/backup/main/alertargs.h"
#include "tests/support/filetext.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace
{

std::vector<std::string> names(const ErrorAlert &a)
{
    std::vector<std::string> out;
    for (auto &p : kptest::alertargs(a))
        out.push_back(p.first);
    return out;
}

// The call passes no buffer size, and a 1500-character argument comes back cut at 1023, so the
// buffer has to hold ERROR_ALERT_TEXT_SIZE bytes.
std::string cmdline(std::vector<const char *> argv)
{
    char buf[ERROR_ALERT_TEXT_SIZE];
    // With no zero byte left in the buffer, the returned string is right only if
    // format_command_line writes its own terminator.
    memset(buf, 'x', sizeof buf);
    const char *none = nullptr;
    // data() of an empty vector may be null, and a null argv makes format_command_line leave the
    // buffer untouched. The address of a null pointer with a count of 0 stands for an empty
    // command line instead, which gives "[]".
    format_command_line(buf, (int)argv.size(), argv.empty() ? &none : argv.data());
    return buf;
}

// Names come in the order readdir gives them, which is not sorted; the one caller expects a single
// entry, so the order does not matter there. A folder that cannot be opened gives an empty list.
std::vector<std::string> entries(const std::string &folder)
{
    std::vector<std::string> out;
    DIR *d = opendir(folder.c_str());
    while (d != nullptr) {
        struct dirent *e = readdir(d);
        if (e == nullptr) break;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    }
    if (d != nullptr) closedir(d);
    return out;
}

} // namespace

// Setting a code also appends the argument names that the table holds for it, with empty values.
// Once a code is present, set_error_alert_code and lookup_error_alert change neither the code nor
// the count, so the first failure reported is the one that is kept. No table is loaded explicitly
// here, so loading it beforehand is not a precondition.
TEST(ErrorAlert, the_first_code_stays_with_its_argument_names)
{
    ErrorAlert a{};
    set_error_alert_code("ABF0004", &a);
    EXPECT_STREQ(a.errorCode, "ABF0004");
    ASSERT_EQ(a.count, 1u);
    EXPECT_STREQ(a.arguments[0].argumentName, "assetName");
    EXPECT_STREQ(a.arguments[0].argumentValue, "");
    set_error_alert_code("ABF0011", &a);
    lookup_error_alert("ABF0008", &a);
    EXPECT_STREQ(a.errorCode, "ABF0004");
    EXPECT_EQ(a.count, 1u);
}

// Message and code are separate fields, each filled once. A text that comes first does not stop a
// code from following, and a text that comes after both is dropped.
TEST(ErrorAlert, a_key_that_is_no_code_becomes_the_message_only_while_there_is_none)
{
    ErrorAlert a{};
    set_error_alert_code("Unable to open the catalogue.", &a);
    set_error_alert_code("ABF0025", &a);
    EXPECT_STREQ(a.errorMessage, "Unable to open the catalogue.");
    EXPECT_STREQ(a.errorCode, "ABF0025");
    EXPECT_EQ(names(a), std::vector<std::string>{"errString"});
    set_error_alert_code("later text", &a);
    EXPECT_STREQ(a.errorMessage, "Unable to open the catalogue.");

    ErrorAlert b{};
    set_error_alert_code("first text", &b);
    ErrorAlert before = b;
    set_error_alert_code("second text", &b);
    // Comparing the whole record also covers the bytes behind the terminators and the unused
    // argument slots, which a comparison of the strings would miss.
    EXPECT_EQ(memcmp(&before, &b, sizeof b), 0);
    // The codes the table leaves out are no codes.
    for (const char *gap : {"ABF0026", "ARF0061", "abf0004"}) {
        ErrorAlert c{};
        set_error_alert_code(gap, &c);
        EXPECT_STREQ(c.errorCode, "") << gap;
        EXPECT_STREQ(c.errorMessage, gap);
    }
}

TEST(ErrorAlert, the_table_gives_each_code_its_argument_names)
{
    // A second load must not add the names again, or the lists below would come out doubled.
    load_backup_alert_table();
    load_backup_alert_table();
    struct row {
        const char *code;
        std::vector<std::string> names;
    } rows[] = {
        {"ABF0001", {"assetName", "hostName", "backupTime", "errString"}},
        {"ABF0014", {"assetName.volum", "hostName"}}, // the name is cut to its field
        {"ABF0015", {"ssetName", "hostName"}},
        {"ABF0024", {"assetName", "assetName", "hostName", "errString"}},
        {"ABF0030", {"errString"}},
        {"ARF0008", {"backupTime", "devicePath", "ZQHostName"}},
        {"ARF0027", {"backupTime", "pathName", "hostName", "assetName", "errString"}},
        {"ARF0034", {}},
        {"ARF0039", {"operationName"}},
        {"ARF0055", {}},
        {"ARF0063", {"objectFailed"}},
        {"ACF0006", {"assetName", "hostName", "zqhostname", "errString"}},
    };
    // ABF0014 shows the cut of a long name: "assetName.volum" is 15 characters, which with the
    // terminator fills the field. ARF0034 and ARF0055 are known codes without arguments, so the
    // code is set and the list stays empty.
    for (const row &r : rows) {
        ErrorAlert a{};
        set_error_alert_code(r.code, &a);
        EXPECT_STREQ(a.errorCode, r.code);
        EXPECT_STREQ(a.errorMessage, "");
        EXPECT_EQ(names(a), r.names) << r.code;
    }
}

// A value goes into the arguments whose name matches and whose value is still empty. "disk full"
// arrives under ERRSTRING and stays when "second failure" follows. ABF0024 lists assetName twice,
// and one call fills both.
TEST(ErrorAlert, an_argument_takes_its_first_value_whatever_the_letter_case_of_its_name)
{
    ErrorAlert a{};
    set_error_alert_code("ABF0024", &a);
    set_error_alert_argument("ERRSTRING", "disk full", &a);
    set_error_alert_argument("errString", "second failure", &a);
    set_error_alert_argument("assetName", "/data", &a); // both arguments of that name
    set_error_alert_argument("cmpName", "SQLITE", &a);  // not an argument of the code
    set_error_alert_argument(nullptr, "x", &a);
    set_error_alert_argument("hostName", nullptr, &a);
    // Neither null nor an empty text counts as a first value, so the argument is still open when
    // "h1" arrives.
    set_error_alert_argument("hostName", "", &a);
    set_error_alert_argument("hostName", "h1", &a);
    std::vector<std::pair<std::string, std::string>> want = {
        {"assetName", "/data"}, {"assetName", "/data"}, {"hostName", "h1"}, {"errString", "disk full"}};
    EXPECT_EQ(kptest::alertargs(a), want);
}

// ABF0001 brings four names but only two slots are free after the thirty: assetName and hostName
// go to slots 30 and 31, and backupTime and errString are dropped without an error.
TEST(ErrorAlert, names_are_appended_after_those_present_up_to_thirty_two)
{
    ErrorAlert a{};
    a.count = 30;
    for (int i = 0; i < 30; i++)
        snprintf(a.arguments[i].argumentName, ERROR_ALERT_NAME_SIZE, "n%d", i);
    set_error_alert_code("ABF0001", &a);
    ASSERT_EQ(a.count, 32u);
    EXPECT_STREQ(a.arguments[30].argumentName, "assetName");
    EXPECT_STREQ(a.arguments[31].argumentName, "hostName");

    // A record that claims more arguments than it holds is read as full.
    ErrorAlert b{};
    // The count is far beyond the array, so trusting it would read and write past the end. Slot 31
    // is still found by name, ABF0004 finds no room for its argument, and the count comes out as
    // 32.
    b.count = 1000;
    strcpy(b.arguments[31].argumentName, "errString");
    set_error_alert_argument("errString", "kept", &b);
    set_error_alert_code("ABF0004", &b);
    EXPECT_STREQ(b.arguments[31].argumentValue, "kept");
    EXPECT_EQ(b.count, 32u);
}

TEST(ErrorAlert, texts_are_cut_to_their_fields_with_the_terminator_kept)
{
    std::string longtext(2000, 'm');
    ErrorAlert a{};
    set_error_alert_code(longtext.c_str(), &a);
    EXPECT_EQ(std::string(a.errorMessage), longtext.substr(0, 1023));

    // A cut never leaves half a character behind.
    std::string accented = std::string(1022, 'a') + "\xc3\xa9" + "tail";
    // The two bytes of the accented letter lie at offsets 1022 and 1023. A plain cut to 1023 bytes
    // would keep the first of them alone, so the text ends one byte earlier, at 1022.
    ErrorAlert b{};
    set_error_alert_code("ABF0025", &b);
    set_error_alert_argument("errString", accented.c_str(), &b);
    EXPECT_EQ(std::string(b.arguments[0].argumentValue), std::string(1022, 'a'));
}

// set_error_alert_context stores the values once, and fill_error_alert_arguments copies them into
// arguments with the standard names. The device path gains a leading slash when it has none, and
// the stored command line is already masked.
TEST(ErrorAlert, the_standard_arguments_come_from_the_context_by_exact_name)
{
    kptest::name_v6_loopback(); // the host name's look-up passes on any machine
    const char *argv[] = {"kelsave", "-a", "DFA_SI_ZQ_HOST=dovrel1", "-a", "DFA_SI_ZQ_PASSWORD=s3cret"};
    set_error_alert_context("dovrel1", "dev/path1", 5, argv);
    const error_alert_context &c = get_error_alert_context();
    char host[64];
    EXPECT_STREQ(c.hostName, kp_getlocalhost(host, sizeof host));
    EXPECT_STREQ(c.ZQHostName, "dovrel1");
    EXPECT_STREQ(c.devicePath, "/dev/path1");
    EXPECT_STREQ(c.cmdString, "[kelsave -a DFA_SI_ZQ_HOST=dovrel1 -a DFA_SI_ZQ_PASSWORD=********]");

    ErrorAlert a{};
    set_error_alert_code("ABF0011", &a);
    // Unlike set_error_alert_argument, the fill does not respect an earlier value: "stale" is
    // replaced by the host name of the context.
    set_error_alert_argument("hostName", "stale", &a);
    fill_error_alert_arguments(&a);
    EXPECT_STREQ(a.arguments[0].argumentValue, "");
    EXPECT_STREQ(a.arguments[1].argumentValue, c.hostName);

    ErrorAlert b{};
    // The names differ only in letter case, and that is enough for the fill to pass the argument
    // by, whereas set_error_alert_argument would have matched it.
    set_error_alert_code("ACF0006", &b); // "zqhostname" is not the standard name
    fill_error_alert_arguments(&b);
    EXPECT_STREQ(b.arguments[2].argumentValue, "");

    ErrorAlert d{};
    set_error_alert_code("ARF0008", &d);
    fill_error_alert_arguments(&d);
    std::vector<std::pair<std::string, std::string>> want = {
        {"backupTime", ""}, {"devicePath", "/dev/path1"}, {"ZQHostName", "dovrel1"}};
    EXPECT_EQ(kptest::alertargs(d), want);

    // A null host becomes an empty text, a path that already starts with a slash gets no second
    // one, and a count of 0 gives "[]" although argv has entries. These values stay in the context
    // after the test.
    set_error_alert_context(nullptr, "/already", 0, argv);
    EXPECT_STREQ(get_error_alert_context().devicePath, "/already");
    EXPECT_STREQ(get_error_alert_context().ZQHostName, "");
    EXPECT_STREQ(get_error_alert_context().cmdString, "[]");
}

// The two functions take their values in different orders: the backup one starts with the asset
// and has the time third, the recover one starts with the time. The expected lists follow the
// order of the argument names in the table.
TEST(ErrorAlert, the_generic_backup_and_recover_alerts_fill_only_an_empty_alert)
{
    ErrorAlert a{};
    set_backup_error_alert("/data", "h1", "2026-12-18 10:00", "disk full", &a);
    std::vector<std::pair<std::string, std::string>> want = {{"assetName", "/data"},
                                                             {"hostName", "h1"},
                                                             {"backupTime", "2026-12-18 10:00"},
                                                             {"errString", "disk full"}};
    EXPECT_STREQ(a.errorCode, "ABF0001");
    EXPECT_EQ(kptest::alertargs(a), want);

    ErrorAlert r{};
    set_recover_error_alert("t0", "/vol", "h2", "gone", &r);
    want = {{"backupTime", "t0"}, {"volumeName", "/vol"}, {"hostName", "h2"}, {"errString", "gone"}};
    EXPECT_STREQ(r.errorCode, "ARF0001");
    EXPECT_EQ(kptest::alertargs(r), want);

    // The first round has only a message and the second only a code; either is enough for both
    // functions to leave the record as it was.
    for (int withcode = 0; withcode < 2; withcode++) {
        ErrorAlert m{};
        set_error_alert_code(withcode ? "ABF0004" : "a message", &m);
        ErrorAlert before = m;
        set_backup_error_alert("/data", "h1", "t", "e", &m);
        set_recover_error_alert("t", "v", "h", "e", &m);
        EXPECT_EQ(memcmp(&before, &m, sizeof m), 0);
    }
}

TEST(ErrorAlert, the_general_error_file_is_pretty_json_with_escaped_slashes)
{
    kptest::tempdir dir;
    ErrorAlert a{};
    set_error_alert_code("ABF0008", &a);
    set_error_alert_argument("assetName", "/home/u", &a);
    set_error_alert_argument("errString", "bad \"quote\"", &a);
    strcpy(a.vendorSpecificErrorMessage, "v/1");
    strcpy(a.remediation, "not written");
    std::string file = dir.file(ERROR_ALERT_FILE_NAME);
    {
        FILE *f = fopen(file.c_str(), "w");
        fputs(std::string(5000, ' ').c_str(), f); // longer than what replaces it
        fclose(f);
    }
    // Two trailing slashes on the folder must still lead to the same file. If the 5000 spaces were
    // overwritten in place, those beyond the new text would remain and the comparison would fail.
    // An argument without a value, here cmpName, is still written, and remediation is not.
    write_error_alert_file(&a, (dir.path() + "//").c_str());
    EXPECT_EQ(kptest::filetext(file), "{\n"
                                      "    \"errorCode\": \"ABF0008\",\n"
                                      "    \"errorMessage\": \"\",\n"
                                      "    \"vendorSpecificErrorMessage\": \"v\\/1\",\n"
                                      "    \"alertArguments\": [\n"
                                      "        {\n"
                                      "            \"argumentName\": \"assetName\",\n"
                                      "            \"argumentValue\": \"\\/home\\/u\"\n"
                                      "        },\n"
                                      "        {\n"
                                      "            \"argumentName\": \"cmpName\",\n"
                                      "            \"argumentValue\": \"\"\n"
                                      "        },\n"
                                      "        {\n"
                                      "            \"argumentName\": \"errString\",\n"
                                      "            \"argumentValue\": \"bad \\\"quote\\\"\"\n"
                                      "        }\n"
                                      "    ]\n"
                                      "}");

    // Without arguments the array closes on its own line as [], with no line break inside.
    ErrorAlert empty{};
    set_error_alert_code("ARF0034", &empty);
    write_error_alert_file(&empty, dir.path().c_str());
    EXPECT_EQ(kptest::filetext(file), "{\n"
                                      "    \"errorCode\": \"ARF0034\",\n"
                                      "    \"errorMessage\": \"\",\n"
                                      "    \"vendorSpecificErrorMessage\": \"\",\n"
                                      "    \"alertArguments\": []\n"
                                      "}");
}

TEST(ErrorAlert, the_general_error_file_replaces_the_old_one_whole_and_leaves_no_other_file)
{
    kptest::tempdir dir;
    std::string file = dir.file(ERROR_ALERT_FILE_NAME);
    {
        FILE *f = fopen(file.c_str(), "w");
        fputs("old", f);
        fclose(f);
    }
    // A reader that opened the old file keeps reading the old file whole.
    FILE *reader = fopen(file.c_str(), "r");
    ASSERT_NE(reader, nullptr);
    ErrorAlert a{};
    set_error_alert_code("ABF0025", &a);
    // The reader has the file open but has read nothing yet, so the "old" it reads afterwards can
    // only come from the earlier file's own data. Truncating and rewriting that file in place
    // would show it the new text or part of it.
    write_error_alert_file(&a, dir.path().c_str());
    char old[8] = {};
    EXPECT_EQ(fread(old, 1, sizeof old - 1, reader), 3u);
    EXPECT_STREQ(old, "old");
    fclose(reader);
    EXPECT_NE(kptest::filetext(file).find("\"ABF0025\""), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // fopen created the old file with mode 0666 less the umask, commonly 0644, so 0600 has to come
    // from the write and is not taken over from the file it replaces.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "it quotes the command line and the paths: the owner's alone";
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{ERROR_ALERT_FILE_NAME});
}

TEST(ErrorAlert, a_value_that_is_not_utf8_is_written_with_question_marks)
{
    kptest::tempdir dir;
    ErrorAlert a{};
    set_error_alert_code("ABF0004", &a);
    // Bytes that do not form valid UTF-8 are replaced one for one: \xe9 gives one question mark,
    // and the three bytes of the surrogate give three. The slash after \xe9 and the final x are
    // kept.
    set_error_alert_argument("assetName", "/caf\xe9/\xed\xa0\x80x", &a); // Latin-1, a surrogate
    write_error_alert_file(&a, dir.path().c_str());
    std::string text = kptest::filetext(dir.file(ERROR_ALERT_FILE_NAME));
    EXPECT_NE(text.find("\"argumentValue\": \"\\/caf?\\/???x\""), std::string::npos) << text;
}

TEST(ErrorAlert, the_general_error_file_lies_in_the_install_folders_tmp)
{
    EXPECT_EQ(error_alert_file_path(), "/opt/quenapps/fileward/tmp/yrmi_general_error.json");
    kptest::tempdir dir;
    ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0755), 0);
    // From here on a write without a folder, or with an empty one, goes to tmp below this folder.
    // The tmp folder was made first because a write does not create missing folders.
    set_error_alert_install_dir(dir.path().c_str());
    EXPECT_EQ(error_alert_file_path(), dir.file("tmp/yrmi_general_error.json"));
    ErrorAlert a{};
    set_error_alert_code("ABF0002", &a);
    write_error_alert_file(&a);
    write_error_alert_file(&a, "");
    EXPECT_NE(kptest::filetext(dir.file("tmp/yrmi_general_error.json")).find("\"ABF0002\""),
              std::string::npos);
    // A folder that is not there: nothing is written, nothing fails.
    write_error_alert_file(&a, dir.file("missing").c_str());
    EXPECT_FALSE(kptest::pathexists(dir.file("missing")));
    // Null brings back the built-in folder. Without it, later writes would aim at a temporary
    // folder that is gone, and a repeated run in the same process would fail on the first check of
    // this test.
    set_error_alert_install_dir(nullptr);
    EXPECT_EQ(error_alert_file_path(), "/opt/quenapps/fileward/tmp/yrmi_general_error.json");
}

// The name decides, not the value: "DFA_SI_ZQ_USER=PASSWORD" stays readable. Everything after the
// first equals sign is replaced by eight asterisks, so neither a later equals sign nor the length
// shows, and an empty value looks like a set one. A name without an equals sign is printed as it
// is. For -p and options such as --password the value is the following word, or for -p the rest of
// the same word.
TEST(ErrorAlert, the_command_line_hides_every_secret_value)
{
    struct row {
        std::vector<const char *> argv;
        const char *want;
    } rows[] = {
        {{"kelsave", "-a", "DFA_SI_ZQ_PASSWORD=topsecret"}, "[kelsave -a DFA_SI_ZQ_PASSWORD=********]"},
        {{"kelsave", "-a", "BXR_DFA_SI_ZQ_PASSWORD=x"}, "[kelsave -a BXR_DFA_SI_ZQ_PASSWORD=********]"},
        {{"-aDFA_SI_ZQ_PASSWORD=p=q"}, "[-aDFA_SI_ZQ_PASSWORD=********]"},
        {{"-a", "dfa_si_zq_password=lower"}, "[-a dfa_si_zq_password=********]"},
        {{"-a", "DFA_SI_ZQ_PASSWORD="}, "[-a DFA_SI_ZQ_PASSWORD=********]"},
        {{"-a", "DFA_SI_ZQ_PASSWORD"}, "[-a DFA_SI_ZQ_PASSWORD]"},
        {{"-a", "DFA_SI_ZQ_USER=admin", "-I", "/w/order.json"}, "[-a DFA_SI_ZQ_USER=admin -I /w/order.json]"},
        {{"-a", "BXR_DFA_SI_ZQ_VDISK_PASSWORD=v"}, "[-a BXR_DFA_SI_ZQ_VDISK_PASSWORD=********]"},
        {{"-a", "BXR_DFA_SI_RWL_PASSWORD=r"}, "[-a BXR_DFA_SI_RWL_PASSWORD=********]"},
        {{"-a", "DFA_SI_CLOUD_PROXYPASSWORD=p"}, "[-a DFA_SI_CLOUD_PROXYPASSWORD=********]"},
        {{"-a", "DFA_SI_CLOUD_CREDENTIAL=key:secret"}, "[-a DFA_SI_CLOUD_CREDENTIAL=********]"},
        {{"-a", "DFA_SI_CLOUD_BUFFER=-----BEGIN"}, "[-a DFA_SI_CLOUD_BUFFER=********]"},
        {{"-a", "DFA_SI_CLOUD_PROXYCERT=-----BEGIN"}, "[-a DFA_SI_CLOUD_PROXYCERT=********]"},
        {{"-a", "DFA_SI_ZQ_CERT=-----BEGIN"}, "[-a DFA_SI_ZQ_CERT=********]"},
        {{"-a", "BXR_DFA_SI_ZQ_CERT_LOC=/etc/zq.pem"}, "[-a BXR_DFA_SI_ZQ_CERT_LOC=/etc/zq.pem]"},
        {{"-a", "DFA_SI_CLOUD_PROXYUSER=u"}, "[-a DFA_SI_CLOUD_PROXYUSER=u]"},
        {{"-a", "DFA_SI_ZQ_USER=PASSWORD"}, "[-a DFA_SI_ZQ_USER=PASSWORD]"},
        {{"-h", "DFA_SI_CLOUD_Secret_KEY=s"}, "[-h DFA_SI_CLOUD_Secret_KEY=********]"},
        {{"-h", "my_credential=c"}, "[-h my_credential=********]"},
        {{"kelrecover", "-p", "pass phrase", "-S", "1"}, "[kelrecover -p ******** -S 1]"},
        {{"kelrecover", "-pjoined", "-d", "/x"}, "[kelrecover -p******** -d /x]"},
        {{"kelrecover", "-p"}, "[kelrecover -p]"},
        {{"tool", "--password", "two words", "-v"}, "[tool --password ******** -v]"},
        {{"tool", "--Client-Secret", "s", "/data"}, "[tool --Client-Secret ******** /data]"},
        {{}, "[]"},
    };
    for (const row &r : rows)
        EXPECT_EQ(cmdline(r.argv), r.want);

    std::string longarg(1500, 'z');
    // "[kelsave " takes 9 characters, so 1014 of the 1500 letters fit before the limit of 1023,
    // and the closing bracket is lost.
    std::string cut = cmdline({"kelsave", longarg.c_str()});
    EXPECT_EQ(cut.size(), 1023u);
    EXPECT_EQ(cut, ("[kelsave " + longarg).substr(0, 1023));

    char buf[8] = "keep";
    const char *argv[] = {"x"};
    // With a null argv nothing is written, not even a terminator. That is also why a buffer of 8
    // bytes is enough here.
    format_command_line(buf, 1, nullptr);
    EXPECT_STREQ(buf, "keep");
    format_command_line(nullptr, 1, argv);
}

TEST(ErrorAlert, progress_statistics_are_set_and_cleared)
{
    ProgressStats s{};
    progress_stats_set_counts(&s, 100, 40, 42);
    progress_stats_set_texts(&s, 7, "1797580800", "1797580807");
    EXPECT_EQ(s.preCompressedBytes, 100u);
    EXPECT_EQ(s.postCompressedBytes, 40u);
    EXPECT_EQ(s.dataTransferred, 42u);
    EXPECT_EQ(s.duration, 7u);
    EXPECT_STREQ(s.startTime, "1797580800");
    EXPECT_STREQ(s.endTime, "1797580807");
    // A second call replaces the texts, unlike the alert setters that keep the first value. A null
    // start time becomes an empty text, and the end time is cut to 1023 characters.
    progress_stats_set_texts(&s, 8, nullptr, std::string(1500, '9').c_str());
    EXPECT_STREQ(s.startTime, "");
    EXPECT_EQ(strlen(s.endTime), 1023u);
    progress_stats_clear(&s);
    ProgressStats zero{};
    EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0);
}

// Callers may pass a null record to these functions without checking it first. The last part turns
// this round: a null key leaves a zeroed record zero in all its bytes.
TEST(ErrorAlert, a_null_record_is_left_alone)
{
    set_error_alert_code("ABF0001", nullptr);
    lookup_error_alert("ABF0001", nullptr);
    set_error_alert_argument("assetName", "x", nullptr);
    fill_error_alert_arguments(nullptr);
    set_backup_error_alert("a", "b", "c", "d", nullptr);
    set_recover_error_alert("a", "b", "c", "d", nullptr);
    write_error_alert_file(nullptr);
    progress_stats_clear(nullptr);
    progress_stats_set_counts(nullptr, 1, 2, 3);
    progress_stats_set_texts(nullptr, 1, "a", "b");
    ErrorAlert a{};
    set_error_alert_code(nullptr, &a);
    ErrorAlert zero{};
    EXPECT_EQ(memcmp(&a, &zero, sizeof a), 0);
}
