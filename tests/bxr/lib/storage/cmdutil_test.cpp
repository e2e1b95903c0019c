// Command-line utilities: temporary file templates under the temporary
// folder, key and value splitting, the masking of password values (every
// occurrence, values to the end of the line, quoted and escaped values and
// tab-separated ones masked whole, keys that masking another value
// must not hide, lines that must not be traced), argument vectors, and
// counted bytes decoded in place or copied.
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/storage/cmdutil.h"
#include "liblocal/kp_alloc.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

TEST(CmdUtil, TemporaryFileTemplate)
{
    std::string tmp = find_bxrtmpdir();
    char *t = gen_filename("host:1/a", "bxroruvel");
    EXPECT_EQ(std::string(t), tmp + "/bxroruvel.host_1_a.XXXXXX");
    free(t);
    t = gen_filename("abcdefghijklmnopqrstuvwxyz", "p\\q");
    EXPECT_EQ(std::string(t), tmp + "/p_q.abcdefghijklmnopqrstu.XXXXXX");
    free(t);
}

TEST(CmdUtil, KeyAndValueSplit)
{
    std::string k1022(1022, 'k'), k1023(1023, 'k');
    struct {
        std::string text;
        char sep;
        int ok;
        const char *key, *value;
    } rows[] = {
        {"key  ,  value ", ',', 1, "key", "value "},
        {",value", ',', 0, "", ""},
        {"key,", ',', 0, "", ""},
        {"key,   ", ',', 0, "", ""},
        {"no separator", ',', 0, "", ""},
        {"a=b=c", '=', 1, "a", "b=c"},
        {k1022 + "=v", '=', 1, k1022.c_str(), "v"},
        {k1023 + "=v", '=', 0, "", ""},
        {"k=" + k1023, '=', 0, "", ""},
    };
    for (const auto &r : rows) {
        char key[1023], value[1023];
        int ok = seperate_value_by_key(r.text.c_str(), key, value, r.sep);
        EXPECT_EQ(ok, r.ok) << r.text.substr(0, 30);
        if (ok == 1 && r.ok == 1) {
            EXPECT_STREQ(key, r.key);
            EXPECT_STREQ(value, r.value);
        }
    }
}

TEST(CmdUtil, PasswordValuesAreMasked)
{
    // fn: 0 replace_arg("-p "), 1 replace_arg_ex("--password", '='), 2 every password key.
    struct {
        int fn;
        const char *line;
        int ok;
        const char *masked;
    } rows[] = {
        {0, "cmd -p secret -v", 1, "cmd -p xxxxxx -v"},
        {0, "cmd -p secret", 1, "cmd -p xxxxxx"}, // to the end of the line
        {0, "cmd -p one -u u -p two -v", 1, "cmd -p xxx -u u -p xxx -v"},
        {0, "cmd -p  spaced -v", 1, "cmd -p  xxxxxx -v"},
        {0, "cmd -p \"a b\" -v", 1, "cmd -p \"xxx\" -v"},
        {0, "cmd -p \"open", 1, "cmd -p \"xxxx"},
        {0, "cmd -v", 1, "cmd -v"},
        {1, "sh -c \"cmd --password=secret\"", 1, "sh -c \"cmd --password=xxxxxx\""},
        {1, "cmd --password=a --password b", 1, "cmd --password=x --password x"},
        {1, "cmd --password", 0, "cmd --password"},
        {2, "X_PASSWORD=s1 cmd -p s2 --password=s3 db_password=s4", 1,
         "X_PASSWORD=xx cmd -p xx --password=xx db_password=xx"},
        {2, "cmd -p ab--password s3", 1, "cmd -p xxxxxxxxxxxx xx"}, // a masked value hides no key
        {2, "cmd --passwordless", 0, "cmd --passwordless"},
        // Every form a shell reads as one value is masked whole.
        {2, "cmd -p 'my secret' -v", 1, "cmd -p 'xxxxxxxxx' -v"},
        {2, "cmd --password=ab\"cd -v", 1, "cmd --password=xx\"xxxxx"}, // the open quote runs to the end
        {2, "cmd --password=ab\"c d\" -v", 1, "cmd --password=xx\"xxx\" -v"},
        {2, "cmd -p\tsecret -v", 1, "cmd -p\txxxxxx -v"},
        {2, "cmd --password\t secret -v", 1, "cmd --password\t xxxxxx -v"},
        {2, "cmd -p \"a\\\"b\" -v", 1, "cmd -p \"xxxx\" -v"},
        {2, "cmd -p a\\ b -v", 1, "cmd -p xxxx -v"},
        // the rule of every logged command line: -p joined, any secret or credential key
        {2, "cmd -print -p s", 1, "cmd -pxxxx -p x"},
        {2, "bxrsave -a MY_SECRET=s1 -a X_CREDENTIAL=s2 -pVALUE -v", 1,
         "bxrsave -a MY_SECRET=xx -a X_CREDENTIAL=xx -pxxxxx -v"},
        {2, "cmd --api-secret s1 -a 'MY_SECRET=a b' -v", 1, "cmd --api-secret xx -a 'MY_SECRET=xxx' -v"},
        {0, "cmd -p\tsecret", 1, "cmd -p\txxxxxx"},
    };
    for (const auto &r : rows) {
        std::string line = r.line;
        int ok = r.fn == 0   ? replace_arg(&line[0], "-p ")
                 : r.fn == 1 ? replace_arg_ex(&line[0], "--password", '=')
                             : mask_cmdline_passwords(&line[0]);
        EXPECT_EQ(ok, r.ok) << r.line;
        EXPECT_EQ(line, r.masked) << r.line;
    }
}

TEST(CmdUtil, ArgumentVectorIsFreed)
{
    char **argv = (char **)xcalloc(3, sizeof(char *));
    argv[0] = xstrdup("cmd");
    argv[1] = xstrdup("-v");
    free_common_argv(&argv);
    EXPECT_EQ(argv, nullptr);
    free_common_argv(&argv);
    free_common_argv(nullptr);
}

int32_t *no_inline(XDR *, int)
{
    return nullptr;
}

TEST(CmdUtil, CountedBytesInPlaceOrCopied)
{
    char wire[16] = {0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o', 0, 0, 0};
    struct {
        unsigned int cap;
        bool lend;
        int result; // 0 null, 1 in the stream, 2 in the buffer
        unsigned int len;
    } rows[] = {
        {8, true, 1, 5},
        {8, false, 2, 5},
        {5, true, 1, 5},
        {4, true, 0, 0}, // above the capacity: nothing read
    };
    for (const auto &r : rows) {
        XDR x;
        __krzm_xdrmem_create(&x, wire, 12, XDR_DECODE);
        xdr_ops ops = *x.x_ops;
        if (!r.lend) ops.x_inline = no_inline;
        x.x_ops = &ops;
        char buf[8] = {};
        unsigned int len = r.cap;
        unsigned long copied = Xdr_bytes_inplace_copied;
        char *p = xdr_bytes_inplace(&x, buf, &len);
        EXPECT_EQ(len, r.len) << r.cap;
        EXPECT_EQ(p == nullptr ? 0 : p == buf ? 2 : 1, r.result) << r.cap;
        if (p != nullptr) {
            EXPECT_EQ(std::string(p, len), "hello");
        }
        if (r.result == 1) {
            EXPECT_EQ(p, wire + 4);
        }
        EXPECT_EQ(Xdr_bytes_inplace_copied - copied, r.result == 2 ? 1u : 0u);
        if (r.result == 0) {
            EXPECT_EQ(xdr_getpos(&x), 4u);
        }
    }
    XDR x;
    __krzm_xdrmem_create(&x, wire, 12, XDR_ENCODE);
    unsigned int len = 8;
    char buf[8];
    EXPECT_EQ(xdr_bytes_inplace(&x, buf, &len), nullptr);
}

} // namespace
