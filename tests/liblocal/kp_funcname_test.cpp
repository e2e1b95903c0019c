// KP_FUNC names the function it is written in as "ns::Class::fn", the same
// for free functions, members, templates, operators and within lambdas, on
// every compiler the project builds with; the trimming is checked on the
// signature texts of both.
#include "liblocal/kp_funcname.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

// The array reference lets N be deduced, because text<N> needs the size at compile time; N counts
// the whole array, including the terminator and any zero padding. The returned std::string holds
// its own copy, so it does not depend on the trimmed temporary.
template <size_t N> std::string trimmed(const char (&signature)[N])
{
    return kp_funcname::trim(kp_funcname::text<N>(signature)).s;
}

std::string free_function()
{
    return KP_FUNC;
}

} // namespace

namespace kpfn
{

std::string plain()
{
    return KP_FUNC;
}

// Members that can return a string hand back KP_FUNC directly; the constructor and the operators
// with a bool result store it in a field for the test to read afterwards.
struct widget {
    std::string member() const { return KP_FUNC; }
    static std::string shared() { return KP_FUNC; }
    std::string ctor_name;
    std::string lambda() const
    {
        // KP_FUNC expands in the closure's own call operator here, yet the expected name is that
        // of the enclosing member, kpfn::widget::lambda.
        auto inner = [] { return std::string(KP_FUNC); };
        return inner();
    }
    widget() : ctor_name(KP_FUNC) {}
    // The comma operator stores the name first and then yields the result, so the operator keeps
    // its bool return type.
    bool operator<(const widget &) const { return last = KP_FUNC, false; }
    bool operator>(const widget &) const { return last = KP_FUNC, false; }
    std::string operator()(int) const { return KP_FUNC; }
    explicit operator bool() const { return last = KP_FUNC, true; }
    // Mutable because the operators that write it are const; each call overwrites it, so a test
    // must read it before using the next operator.
    mutable std::string last;
};

// Template arguments must vanish from the name at both levels: box<int>::convert with U = double
// is expected as kpfn::box::convert.
template <class T> struct box {
    std::string get(T) const { return KP_FUNC; }
    template <class U> static std::string convert(U) { return KP_FUNC; }
};

namespace inner
{
std::string nested()
{
    return KP_FUNC;
}
} // namespace inner

} // namespace kpfn

TEST(KpFuncnameTest, NamesFreeFunctionsMembersTemplatesAndOperators)
{
    EXPECT_EQ(free_function(), "free_function");
    EXPECT_EQ(kpfn::plain(), "kpfn::plain");
    EXPECT_EQ(kpfn::inner::nested(), "kpfn::inner::nested");
    kpfn::widget w;
    EXPECT_EQ(w.ctor_name, "kpfn::widget::widget");
    EXPECT_EQ(w.member(), "kpfn::widget::member");
    EXPECT_EQ(kpfn::widget::shared(), "kpfn::widget::shared");
    EXPECT_EQ(w.lambda(), "kpfn::widget::lambda");
    (void)(w < w);
    EXPECT_EQ(w.last, "kpfn::widget::operator<");
    (void)(w > w);
    EXPECT_EQ(w.last, "kpfn::widget::operator>");
    EXPECT_EQ(w(1), "kpfn::widget::operator()");
    (void)static_cast<bool>(w);
    EXPECT_EQ(w.last, "kpfn::widget::operator bool");
    EXPECT_EQ(kpfn::box<int>().get(1), "kpfn::box::get");
    EXPECT_EQ(kpfn::box<int>::convert(2.0), "kpfn::box::convert");
}

TEST(KpFuncnameTest, IsOneStaticTextPerFunction)
{
    const char *a = nullptr;
    const char *b = nullptr;
    // One expansion is evaluated twice, filling a on the first pass and b on the second; equal
    // pointers show that the text is not built anew per evaluation.
    for (int i = 0; i < 2; ++i)
        (i == 0 ? a : b) = KP_FUNC;
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a, "KpFuncnameTest_IsOneStaticTextPerFunction_Test::TestBody");
}

// The signature texts of GCC and of Clang for the same functions.
TEST(KpFuncnameTest, TrimsEachCompilersSignatureText)
{
    // Each row pairs a raw signature with what must remain. In the first lambda row for Clang, the
    // return type auto, the argument <int>, the parameter list, the closure part and the trailing
    // [T = int] all go, leaving X::f. A lambda with no enclosing function keeps its own text.
    struct {
        const char *signature;
        const char *name;
    } cases[] = {
        {"int main()", "main"},
        {"void {anonymous}::g()", "g"},
        {"void (anonymous namespace)::g()", "g"},
        {"void (anonymous namespace)::holder::run(int)", "holder::run"},
        {"ns::Y::Y()", "ns::Y::Y"},
        {"ns::Y::~Y()", "ns::Y::~Y"},
        {"void X<T>::f(T) [with T = int]", "X::f"},
        {"void X<int>::f(T) [T = int]", "X::f"},
        {"std::map<int, std::basic_string<char> > ns::table::find(int) const", "ns::table::find"},
        {"X<int>::f(int)::<lambda()>", "X::f"},
        {"auto X<int>::f(int)::(anonymous class)::operator()() const [T = int]", "X::f"},
        {"auto ns::f()::(lambda at a.cpp:3:14)::operator()() const", "ns::f"},
        {"bool X<T>::operator<(const X<T>&) const [with T = int]", "X::operator<"},
        {"bool X<int>::operator<(const X<T> &) const [T = int]", "X::operator<"},
        {"bool ns::Y::operator>(const ns::Y&) const", "ns::Y::operator>"},
        {"ns::Y& ns::Y::operator<<(int)", "ns::Y::operator<<"},
        {"ns::Y* ns::Y::operator->()", "ns::Y::operator->"},
        {"void ns::Y::operator()(int)", "ns::Y::operator()"},
        {"ns::Y::operator bool() const", "ns::Y::operator bool"},
        {"bool ns::Y::operator bool() const", "ns::Y::operator bool"},
        {"static void* ns::Y::operator new(size_t)", "ns::Y::operator new"},
        {"static void ns::Y::operator delete [](void*)", "ns::Y::operator delete []"},
        {"const char* ns::Y::name() const &", "ns::Y::name"},
        {"unsigned int f(unsigned int)", "f"},
        {"<lambda()>", "<lambda()>"},
    };
    for (const auto &c : cases) {
        std::string s = c.signature;
        // The table holds plain pointers, which carry no size for trimmed to deduce, hence the
        // fixed array. std::string::copy adds no terminator; the zeroed buffer and the limit of
        // 255 characters guarantee one.
        char buf[256] = {};
        s.copy(buf, sizeof buf - 1);
        EXPECT_EQ(trimmed(buf), c.name) << c.signature;
    }
}
