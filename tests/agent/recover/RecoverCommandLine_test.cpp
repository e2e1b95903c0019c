// kelrecover's command line as a table of command lines: what each option
// stores and where, every refusal with its message, the first rejected
// option ending the loop, the -k modes and input files, the operands left
// behind; the help text row by row; the over-the-wire encryption setting of
// the agent settings file reaching the recover attributes.
#include "agent/recover/RecoverCommandLine.h"
#include "agent/recover/RunIdentity.h"
#include "agentbase/agentbus/secret_handover.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_base64.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kpinit.h"
#include "tests/support/fdcapture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/helptext.h"
#include "tests/support/installroot.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <ctype.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Forward lookups without the network: the test's other host is nowhere.
int noRemoteNames(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res)
{
    if (node != nullptr && strcmp(node, "elsewhere.invalid") == 0) return EAI_NONAME;
    return getaddrinfo(node, service, hints, res);
}

struct Parsed {
    recover_option_state state;
    int rc = 0;
    std::string said;
};

struct RecoverCommandLine : ::testing::Test {
    kptest::tempdir dir;
    std::string file = dir.file("paths");

    void SetUp() override
    {
        kptest::name_v6_loopback(noRemoteNames);
        std::ofstream(file) << "/data/a\n";
        reset();
    }
    void TearDown() override
    {
        reset_recover_client_settings();
        set_recover_attrs(nullptr);
        kp_set_progname("kelrecover");
    }
    void reset()
    {
        reset_recover_client_settings();
        set_recover_attrs(nullptr);
        asm_t *t = get_asm_t_varp();
        t->reply = 'n';
        t->norecover = 0;
        Vflag = 0;
        Debug = 0;
    }
    Parsed parse(std::vector<std::string> args, const char *name = "kelrecover")
    {
        kp_set_progname(name);
        args.insert(args.begin(), name);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        Parsed p;
        kptest::fdcapture out(1, dir.file("out"));
        kptest::fdcapture err(2, dir.file("err"));
        p.rc = parse_recover_command_line((int)args.size(), argv.data(), p.state);
        p.said = out.finish() + err.finish();
        return p;
    }
};

std::string recoverAttr(const char *name)
{
    const char *v = get_recover_attr(name);
    return v != nullptr ? v : "<none>";
}

TEST_F(RecoverCommandLine, each_option_stores_its_value_and_refusals_say_why)
{
    char host[64] = "";
    kp_gethostname(host, sizeof host);
    std::string longPath(13000, 'p');
    using S = recover_option_state;
    auto &c = recover_client_settings();
    struct Case {
        std::vector<std::string> args;
        const char *name; // program name; null: kelrecover
        bool usage;
        const char *said; // a text that must be printed; "" none
        std::function<void(const S &)> check;
    } cases[] = {
        {{"-a", "/p1", "/p2"},
         nullptr,
         false,
         "",
         [](const S &s) {
             EXPECT_FALSE(s.browse_mode);
             EXPECT_EQ(s.first_operand, 2);
         }},
        {{"-A", "note"}, nullptr, true, "", nullptr},
        {{"-A", "note"},
         "kelretrieve",
         false,
         "",
         [](const S &s) {
             EXPECT_EQ(s.annotations, std::vector<std::string>{"note"});
             EXPECT_TRUE(s.selection_given);
         }},
        {{"-b", "p1,p2"},
         nullptr,
         false,
         "",
         [](const S &) {
             attr *a = attrlist_find(get_recover_attrs(), "required pools");
             ASSERT_NE(a, nullptr);
             ASSERT_NE(a->values, nullptr);
             EXPECT_STREQ(a->values->text, "p1");
             ASSERT_NE(a->values->next, nullptr);
             EXPECT_STREQ(a->values->next->text, "p2");
         }},
        {{"-c", "host1"}, nullptr, false, "", [](const S &s) { EXPECT_EQ(s.client, "host1"); }},
        {{"-c", "host1"}, "kelretrieve", true, "", nullptr},
        {{"-C"}, nullptr, false, "", [](const S &s) { EXPECT_TRUE(s.decrypt_password); }},
        {{"-d", "/restore/here"},
         nullptr,
         false,
         "",
         [](const S &s) {
             EXPECT_TRUE(s.destination_given);
             EXPECT_EQ(s.destination_raw, "/restore/here");
             EXPECT_EQ(s.destination, "/restore/here");
         }},
        {{"-D", "0"}, nullptr, false, "", [](const S &) { EXPECT_EQ(Debug, 0); }},
        {{"-E", "a=1,2;b=3"}, nullptr, false, "a: 1, 2;", nullptr},
        {{"-E", "a=1"}, "recover", true, "", nullptr},
        {{"-f"}, nullptr, false, "", [](const S &) { EXPECT_EQ(get_asm_t_varp()->reply, 'Y'); }},
        {{"-h", "KEY1 = v 1", "-h", "BXR_DFA_SI_ZQ_PASSWORD=pw", "-h", "BXR_DFA_SI_ZQ_PASSWORDX=y"},
         nullptr,
         false,
         "",
         [](const S &) {
             EXPECT_EQ(recoverAttr("KEY1"), "v 1");
             EXPECT_EQ(recoverAttr("BXR_DFA_SI_ZQ_PASSWORD"), "<none>");
             EXPECT_EQ(recoverAttr("BXR_DFA_SI_ZQ_PASSWORDX"), "y");
         }},
        {{"-h", "nopair", "-g"},
         nullptr,
         false,
         "Ignoring 'nopair' on -h option",
         [](const S &s) { EXPECT_FALSE(s.keepHierarchy); }},
        {{"-i", "O"},
         nullptr,
         false,
         "",
         [](const S &s) {
             EXPECT_EQ(s.answer, 'O');
             EXPECT_EQ(get_asm_t_varp()->reply, 'O');
         }},
        {{"-i", "r"}, nullptr, false, "", [](const S &s) { EXPECT_EQ(s.answer, 'r'); }},
        {{"-i", "NY", "-g"},
         nullptr,
         true,
         "",
         [](const S &s) {
             EXPECT_EQ(s.answer, 'E');
             EXPECT_TRUE(s.keepHierarchy) << "the loop ends at the rejected option";
         }},
        {{"-i", "x"}, nullptr, true, "", nullptr},
        {{"-I", "/some/list"}, nullptr, false, "", [](const S &s) { EXPECT_EQ(s.input_path, "/some/list"); }},
        {{"-I", longPath, "-g"},
         nullptr,
         false,
         "is too long in file 'recover'.",
         [](const S &s) {
             EXPECT_EQ(s.exit_status, 255);
             EXPECT_TRUE(s.keepHierarchy) << "the run ends at once";
         }},
        {{"-I", "/l"}, "kelretrieve", true, "", nullptr},
        {{"-j", "/r1.json", "-j", "/r2.json"},
         nullptr,
         false,
         "",
         [](const S &s) { EXPECT_EQ(s.request_path, "/r2.json"); }},
        {{"-J", "node7"}, nullptr, false, "", [&](const S &) { EXPECT_EQ(c.storage_node, "node7"); }},
        {{"-l", "pool1"},
         nullptr,
         false,
         "",
         [&](const S &) {
             EXPECT_TRUE(c.staging_pool);
             EXPECT_EQ(c.staging_pool_name, "pool1");
         }},
        {{"-m", "/mnt"}, nullptr, false, "", [&](const S &) { EXPECT_EQ(c.mount_point, "/mnt"); }},
        {{"-M", "0"},
         nullptr,
         false,
         "Setting the maximum stream count to 0 from the -M option.",
         [](const S &s) { EXPECT_EQ(s.max_streams, 1); }},
        {{"-M", "-3"},
         nullptr,
         false,
         "Setting the maximum stream count to -3 from the -M option.",
         [](const S &s) { EXPECT_EQ(s.max_streams, 1); }},
        {{"-M", "4"}, nullptr, false, "", [](const S &s) { EXPECT_EQ(s.max_streams, 4); }},
        {{"-n", "-n"}, nullptr, false, "", [](const S &) { EXPECT_EQ(get_asm_t_varp()->norecover, 2); }},
        {{"-R", host}, nullptr, false, "", [&](const S &) { EXPECT_FALSE(c.directed); }},
        {{"-R", "elsewhere.invalid"},
         nullptr,
         false,
         "",
         [&](const S &) {
             EXPECT_TRUE(c.directed);
             EXPECT_EQ(c.directed_target, "elsewhere.invalid");
         }},
        {{"-R", "h"}, "kelretrieve", true, "", nullptr},
        {{"-p", "phrase1"},
         nullptr,
         false,
         "",
         [](const S &s) { EXPECT_EQ(s.pass_phrases, std::vector<std::string>{"phrase1"}); }},
        {{"-P", "anything"}, nullptr, false, "", nullptr},
        {{"-r", "/dev/vol1"},
         nullptr,
         false,
         "",
         [&](const S &s) {
             EXPECT_EQ(s.target_volume, "/dev/vol1");
             EXPECT_TRUE(c.image_target);
         }},
        {{"-r", ""}, nullptr, true, "", nullptr},
        {{"-r", " x"}, nullptr, true, "", nullptr},
        {{"-s", "srv"}, nullptr, false, "", [](const S &s) { EXPECT_EQ(s.server, "srv"); }},
        {{"-S", "1234567", "-S", std::string(70, '9') + "/2"},
         nullptr,
         false,
         "",
         [&](const S &s) {
             EXPECT_EQ(s.backup_id_count, 2);
             EXPECT_EQ(s.backup_ids.size(), 2u);
             EXPECT_EQ(s.last_backup_id, std::string(63, '9'));
             EXPECT_TRUE(s.selection_given);
             EXPECT_TRUE(c.save_set_ids_given);
         }},
        {{"-t", "01/02/25 10:00:00"},
         nullptr,
         false,
         "",
         [&](const S &s) {
             EXPECT_TRUE(s.browse_time_given);
             EXPECT_GT(c.browse_time, 0);
         }},
        {{"-t", "not a time at all"},
         nullptr,
         false,
         "ignoring bad time value of `not a time at all",
         [&](const S &) { EXPECT_EQ(c.browse_time, 0); }},
        {{"-t", "2025-01-02"}, "kelretrieve", true, "", nullptr},
        {{"-T", "-F", "-u", "-v", "-v"},
         nullptr,
         false,
         "",
         [&](const S &s) {
             EXPECT_TRUE(s.time_operands);
             EXPECT_TRUE(c.full_name);
             EXPECT_TRUE(c.stop_on_error);
             EXPECT_EQ(Vflag, 2);
         }},
        {{"-v", "-q"}, nullptr, false, "", [](const S &) { EXPECT_EQ(Vflag, 0); }},
        {{"-x", "backup"},
         nullptr,
         false,
         "",
         [&](const S &s) {
             EXPECT_EQ(c.index_type, 1);
             EXPECT_TRUE(s.namespace_given);
         }},
        {{"-x", "no-such-namespace"},
         nullptr,
         false,
         "ignoring unrecognized index namespace: no-such-namespace",
         [&](const S &s) {
             EXPECT_EQ(c.index_type, 1);
             EXPECT_TRUE(s.namespace_given);
         }},
        {{"-x", "backup"}, "kelretrieve", true, "", nullptr},
        {{"-X", "INTERNAL_X = yes"},
         nullptr,
         false,
         "",
         [&](const S &) {
             const char *v = attrlist_getvalue(c.extra_attributes, "INTERNAL_X");
             ASSERT_NE(v, nullptr);
             EXPECT_STREQ(v, "yes");
         }},
        {{"-X", "nopair"},
         nullptr,
         true,
         "Unable to extract key and value from command line argument '-X nopair'. Expecting '-X key=value' "
         "format.",
         nullptr},
        {{"-e", "/ex1", "-e", "/ex2"},
         nullptr,
         false,
         "",
         [&](const S &) {
             EXPECT_TRUE(c.exclude_list);
             EXPECT_EQ(c.exclude_files, (std::vector<std::string>{"/ex1", "/ex2"}));
         }},
        {{"-e", "/ex1"}, "kelretrieve", true, "", nullptr},
        {{"-B", "x"}, nullptr, false, "deprecated", nullptr},
        {{"-g"}, nullptr, false, "", [](const S &s) { EXPECT_FALSE(s.keepHierarchy); }},
        {{"-Z"}, nullptr, true, "", nullptr},
        {{"-c"}, nullptr, true, "", nullptr},
    };
    for (auto &k : cases) {
        reset();
        std::string tag = k.args[0] + (k.args.size() > 1 ? " " + k.args[1].substr(0, 20) : "") +
                          (k.name != nullptr ? std::string(" as ") + k.name : "");
        Parsed p = parse(k.args, k.name != nullptr ? k.name : "kelrecover");
        EXPECT_EQ(p.state.usage_error, k.usage) << tag << ": " << p.said;
        EXPECT_EQ(p.rc, k.usage || p.state.exit_status == 255 ? -1 : 0) << tag;
        EXPECT_NE(p.said.find(k.said), std::string::npos) << tag << ": " << p.said;
        if (k.check) k.check(p.state);
        if (::testing::Test::HasFailure()) ADD_FAILURE() << "in case " << tag;
        if (::testing::Test::HasFailure()) break;
    }
}

TEST_F(RecoverCommandLine, the_k_modes_select_mount_unmount_or_an_input_file)
{
    auto &c = recover_client_settings();
    struct {
        std::string arg;
        bool usage;
        int mode;
        bool ui;
        std::string input;
        bool fromFile;
    } cases[] = {
        {"mount", false, 0, false, "", false},      {"Mount-ui", false, 0, true, "", false},
        {"UNMOUNT", false, 1, false, "", false},    {"unmount-UI", false, 1, true, "", false},
        {"STDIN", false, 3, false, "STDIN", false}, {"-", false, 3, false, "-", true},
        {file, false, 3, false, file, true},        {dir.file("absent"), true, 3, false, "", false},
    };
    for (auto &k : cases) {
        reset();
        Parsed p = parse({"-k", k.arg});
        EXPECT_EQ(p.state.usage_error, k.usage) << k.arg;
        EXPECT_EQ(c.mount_mode, k.mode) << k.arg;
        EXPECT_EQ(p.state.ui_mode, k.ui) << k.arg;
        EXPECT_EQ(p.state.input_path, k.input) << k.arg;
        EXPECT_EQ(p.state.input_from_file, k.fromFile) << k.arg;
        if (k.usage) {
            EXPECT_NE(p.said.find("An invalid option has been specified with -k option. Valid options are -k "
                                  "mount/unmount"),
                      std::string::npos)
                << p.said;
            EXPECT_STREQ(p.state.alert.errorCode, "ARF0022");
            bool named = false;
            for (uint64_t i = 0; i < p.state.alert.count; i++)
                named |= std::string(p.state.alert.arguments[i].argumentName) == "paraName" &&
                         std::string(p.state.alert.arguments[i].argumentValue) == k.arg;
            EXPECT_TRUE(named) << "paraName names the text";
        } else {
            EXPECT_STREQ(p.state.alert.errorCode, "") << k.arg;
        }
    }
}

TEST_F(RecoverCommandLine, the_help_text_lists_its_rows_in_order)
{
    kp_set_progname("kelrecover");
    kptest::fdcapture out(1, dir.file("out"));
    kptest::fdcapture err(2, dir.file("err"));
    print_help();
    std::string said = out.finish() + err.finish();
    const char *rows[] = {
        "Usage: kelrecover [OPTION]... STRING\n",
        "STRING can be a file path string, key=value string, or a flag string.\n\n",
        "-c  <client> \t\t\t\t\tSpecifies the client index name",
        "-d  <destination> \t\t\t\tSpecifies the destination directory",
        "-h  [<key>=<value>]\n",
        "\tDFA_SI_ZQ_HOST=hostname \t\tData target hostname is mandatory.\n",
        "\tDFA_SI_ZQ_USER=username \t\tData target username is mandatory.\n",
        "\tDFA_SI_DEVICE_PATH=device_path \t\tA device path is mandatory.\n",
        "\tDFA_SI_ZQ_KEYCOFFER_PATH=keycoffer_path \tIf credentials were not added",
        "\tQUORALINK_COMPRESSED_RESTORE=TRUE|FALSE \tSpecifies whether to compress",
        "-i  [nNoOrRyY]\n",
        "\tN or n \t\t\t\t\tSpecifies to discard",
        "\tO or o \t\t\t\t\tSpecifies to overwrite, but",
        "\tR or r \t\t\t\t\tSpecifies to rename",
        "\tY or y \t\t\t\t\tSpecifies to overwrite and replace",
        "-I  <filename> \t\t\t\t\tSpecifies the file from which",
        "-r  <volume>   \t\t\t\t\tSpecifies the mounted local volume",
        "-S  <backup>  \t\t\t\t\tSpecifies the backup ID",
        "-g            \t\t\t\t\tSpecifies to discard upward folder hierarchy",
    };
    size_t at = 0;
    for (const char *row : rows) {
        size_t found = said.find(row, at);
        ASSERT_NE(found, std::string::npos) << "row missing or out of order: " << row << "\n" << said;
        at = found + 1;
    }
}


TEST_F(RecoverCommandLine, the_help_has_the_rows_of_its_own_options_alone_without_a_time_stamp)
{
    kp_set_progname("kelrecover");
    kptest::fdcapture out(1, dir.file("help.out"));
    kptest::fdcapture err(2, dir.file("help.err"));
    print_help();
    std::string help = out.finish();
    EXPECT_EQ(err.finish(), "") << "help goes to standard output";
    EXPECT_FALSE(kptest::has_time_stamp(help)) << help;
    // What -r takes is a volume, as the recovery writes it: no folder.
    size_t r = help.find("\n-r ");
    ASSERT_NE(r, std::string::npos);
    std::string row = help.substr(r + 1, help.find('\n', r + 1) - r - 1);
    EXPECT_NE(row.find("volume"), std::string::npos) << row;
    EXPECT_EQ(row.find("directory"), std::string::npos) << row;

    // The rows are those of the recovery the help describes; the letters the
    // parser keeps for the recover client's other roads have none (a
    // file-based recovery refuses them).
    const std::string listed = "cdhiIrSg";
    for (const char *p = RECOVER_OPTION_STRING; *p != '\0'; p++) {
        if (*p == ':') continue;
        SCOPED_TRACE(std::string("-") + *p);
        EXPECT_EQ(kptest::has_help_row(help, *p), listed.find(*p) != std::string::npos) << help;
    }
}

TEST_F(RecoverCommandLine, wire_encryption_of_the_agent_settings_reaches_the_attributes)
{
    if (!kptest::in_fresh_process()) return;
    kptest::installroot root;
    if (!root.ok()) GTEST_SKIP() << "no private /opt here: " << root.why();
    std::string folder = root.folder("quenapps/agentsvc/AddOns");
    struct {
        const char *settings;
        std::vector<std::string> args;
        const char *strength; // "<none>": not set
    } cases[] = {
        {R"({"settings":{"quoralinkEncryptionSettings":{"encryptionOverTheWire":true,"encryptionLevel":"HIGH"}}})",
         {},
         "HIGH"},
        {R"({"settings":{"quoralinkEncryptionSettings":{"encryptionOverTheWire":false,"encryptionLevel":"HIGH"}}})",
         {},
         "<none>"},
        {R"({"settings":{"quoralinkEncryptionSettings":{"encryptionOverTheWire":true,"encryptionLevel":"HIGH"}}})",
         {"-j", "/r.json"},
         "<none>"},
    };
    for (auto &k : cases) {
        reset();
        std::ofstream(folder + "/global_config.json") << k.settings;
        Parsed p = parse(k.args);
        EXPECT_EQ(recoverAttr("ENCRYPTION_STRENGTH"), k.strength) << k.settings;
        bool on = std::string(k.strength) != "<none>";
        EXPECT_EQ(recoverAttr("ENCRYPT_USING_DEFAULT_VALUES"), on ? "FALSE" : "<none>");
        EXPECT_EQ(p.said.find("Encryption over wire is enabled with encryption strength: 'HIGH'.") !=
                      std::string::npos,
                  on)
            << p.said;
    }
}

} // namespace

namespace
{

TEST_F(RecoverCommandLine, a_handed_over_password_becomes_the_readable_attribute)
{
    if (!kptest::in_fresh_process()) return;
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    mkdir((dir.path() + "/tmp").c_str(), 0700);
    setenv("BXR_MAST", "1", 1);
    unsetenv(SECRET_HANDOVER_KEY_ENV);
    run_identity().jobId = "job-7";
    std::string name = std::to_string(hashstr("job-7", 0));
    struct {
        const char *what;
        bool written;
        std::vector<std::string> args;
        const char *password;
    } cases[] = {
        {"the file the parent wrote", true, {"-C"}, "pw1"},
        {"no -C: the file is left", true, {}, "<none>"},
        {"no file", false, {"-C"}, "<none>"},
    };
    for (auto &k : cases) {
        reset();
        unlink((dir.path() + "/tmp/" + name).c_str());
        if (k.written) {
            char *encoded = nullptr;
            base64_enc("pw1", &encoded, 3, 0);
            char buf[SECRET_HANDOVER_BUFFER] = {0};
            snprintf(buf, sizeof buf, "%s", encoded);
            free(encoded);
            ASSERT_EQ(secret_handover_tmpfile("job-7", buf, name.c_str(), 1), 1) << k.what;
        }
        Parsed p = parse(k.args);
        EXPECT_EQ(recoverAttr("BXR_DFA_SI_ZQ_PASSWORD"), k.password) << k.what;
        bool decrypted = !k.args.empty();
        EXPECT_EQ(p.said.find("Critical error: Failed during decryption") != std::string::npos,
                  decrypted && !k.written)
            << k.what << ": " << p.said;
        // A password read is read once: the file is gone.
        EXPECT_EQ(access((dir.path() + "/tmp/" + name).c_str(), F_OK) == 0, k.written && !decrypted)
            << k.what;
    }
    unsetenv("BXR_MAST");
}

TEST_F(RecoverCommandLine, the_help_keeps_the_rows_of_i_and_names_the_answer_that_applies_without_it)
{
    kp_set_progname("kelrecover");
    kptest::fdcapture out(1, dir.file("help.out"));
    print_help();
    std::string help = out.finish();
    const std::string rows =
        "-i  [nNoOrRyY]\n"
        "\tN or n \t\t\t\t\tSpecifies to discard (do not overwrite) identical files during recovery.\n"
        "\tO or o \t\t\t\t\tSpecifies to overwrite, but if the file is locked, not overwrite at reboot.\n"
        "\tR or r \t\t\t\t\tSpecifies to rename if the recovered file is identical.\n"
        "\tY or y \t\t\t\t\tSpecifies to overwrite and replace at reboot if file is locked.\n"
        "\tWithout -i, N applies: an entry already at the destination is kept and the recovered one is written "
        "beside it under a new name.\n";
    EXPECT_NE(help.find(rows), std::string::npos) << help;
}

} // namespace
