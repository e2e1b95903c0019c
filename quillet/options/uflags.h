// uflags: an option set. It holds options (baseflag) under their names and
// aliases and applies value texts to them from command lines, flag files, file
// objects, separated strings, XML option elements and XML files; it records
// what was given (givenflags, args, the masked command-line record cmdline) and
// reports option errors. The engine's option tables derive from it: each
// constructor runs its base's and then registers its own options.
//
// Argument grammar: "--name=value" (long form, a unique prefix of a name is
// accepted, an optional "[tool,!tool]" filter before the name and ":N"
// instance suffix after it); "-abc" one-letter switches, a letter taking a
// value takes the next plain argument (or, in one argument, the text after a
// blank); "#..." a comment; anything else a plain argument. A program parses
// the same vector several times: first once per option it needs early, naming
// it as the look-for name so that everything else is skipped silently, last
// with an empty look-for name for the full pass.
//
// Secret options (ishidden) are masked with sixteen asterisks wherever the set
// records or traces a value: the command-line record, the flag-file summary
// and every "flags:" trace line.
//
// Thread safety: an option set is built and parsed by one thread during
// start-up; only its letter queue locks. The bound variables are read
// afterwards without locks.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/outputlog.h"
#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/base/fileref.h"
#include "quillet/options/baseflag.h"

#include <pthread.h>
#include <stdint.h>
#include <string>
#include <vector>

struct _xmlNode;
class xml_messagep;

class uflags
{
  public:
    // Registers the built-in options help (aliases he, hel), helpxml, helpx,
    // usage, memman, uflagsdebug, flagfile and memmantrigger; reads
    // UFLAGS_DEBUG into tracelevel.
    uflags();
    // Releases one option reference per name entry; bound variables are untouched.
    virtual ~uflags();
    uflags(const uflags &) = delete;
    uflags &operator=(const uflags &) = delete;

    // ---- registration ----

    // Enters flag (not null) under its name, taking one reference, then lets it
    // take the environment variable envname (may be empty). A name already
    // there is reported on standard error and then refers to flag.
    virtual void addflag(baseflag *flag, const ustring &envname);
    // Enters flag under alias as an alias entry (taking over an entry of that
    // name silently) and appends ", -a" or ", --alias" to its alias text.
    void addalias(baseflag *flag, const ustring &alias);
    // Removes every entry of name, releasing their references (a caller that
    // still uses the option holds its own handle); true when one was removed.
    bool removeflag(const ustring &name);

    // ---- messages ----

    // Writes text and a line feed to standard output.
    virtual void printmsg(const ustring &text);
    // Reports an option error: "Error: " (or "Warning: " with bit 0x200 of debug
    // slot 10) on standard output, "<5062>" on the output log (standard error
    // without one); counts it and, with exitonerror, ends the process with 152.
    virtual void printerror(const ustring &text);
    // Hooks around the help listing; nothing here.
    virtual void printhelpheader();
    virtual void printhelpfooter();

    // ---- parsing ----

    // Parses argv[1..argc-1] (argv[0] becomes progname) with the look-for name
    // (empty: the full pass), then runs the usage and help listings that were
    // asked for. True.
    virtual bool parsecommandline(int argc, const char *const *argv, const ustring &lookfor);
    // Reads a flag file, one argument per line (nesting at most 10 deep);
    // true when the file was read to its end.
    virtual bool parsefile(const ustring &path);
    // Parses each line of a file object's content; false for an empty handle.
    virtual bool parsefileref(const fileref &file);
    // Parses each piece of text cut at separator (not inside quotes); false for
    // an empty text.
    virtual bool parsestring(const ustring &text, char separator);
    // Parses one argument with the look-for name; collect: plain arguments go
    // to args. True for a comment, for a long form that was applied or that the
    // look-for name skips, for a letter now waiting for its value and for a plain
    // argument that was collected or gave a waiting letter its value; false for
    // an unknown or ambiguous name, a rejecting tool filter, an ignored plain
    // argument and a run of switches.
    virtual bool setflag(const ustring &argument, const ustring &lookfor, bool collect);
    // Parses the XML option elements first, first->next, ... (non-element nodes
    // are skipped; first may be null): attribute "name" (with or without
    // dashes) and optional "value". True.
    virtual bool parsexml(const _xmlNode *first);
    // Parses the children of the root element of an XML file; false when the
    // path is not a plain file or its content is not well-formed XML.
    virtual bool parsexmlfile(const ustring &path);
    // The help listing of the options of the current help level (plain or as
    // XML); ends the process with 152 when exitafterhelp is set.
    virtual void printhelp(bool xml);
    // The one-line-per-75-bytes usage summary; ends the process with 0 when
    // exitafterhelp is set.
    virtual void printusage();

    // ---- descriptions ----

    // A new element rootname with one child "flag" per option in name order
    // (aliases left out, every help level): attributes name, id, type (uitype),
    // value (only when the default text is not empty: the default text with
    // defaults, else the value text), desc (the help text) and order (1, 2, ...).
    xml_messagep describexml(const ustring &rootname, bool defaults) const;
    // A new element rootname with one child "flag" (attributes name, value,
    // pidnum) per option in name order, or per given option when onlygiven.
    // Secret options show their masked value text.
    xml_messagep givenxml(const ustring &rootname, int pidnum, bool onlygiven) const;

    // ---- queries and records ----

    // Exactly one option matches name (as the command line looks it up) and it was given.
    bool wasgiven(const ustring &name) const;
    // Marks the option name finds as given (for an ambiguous prefix, the last
    // one matched); false when nothing matched.
    bool markgiven(const ustring &name);
    // progname and the masked record of the full-pass command line.
    ustring commandline() const;
    // A long name with the suffix ":N" applies only when N equals number.
    void setinstance(int number) { instance = number; }
    // The option text names exactly or as a prefix; count is 0 for none, 1 for
    // one, 2 or more when ambiguous (the result is then the last prefix match).
    baseflag *findflag(const ustring &text, int &count) const;
    // Every option in name order; alias entries too when aliases is set.
    std::vector<baseflag *> flaglist(bool aliases) const;
    // Appends "--name=valuetext" lines of every option with a default text to
    // file (an empty handle first gets a new list file).
    void dumpflags(fileref &file) const;
    // The long-form arguments skipped by their tool filter: all of them for
    // "tool_none", else those whose filter accepts toolname.
    stringlist toolskippedflags(const ustring &toolname) const;
    // target = the environment variable envname when it is set and not empty.
    static void setfromenv(ustring &target, const ustring &envname);

    // Installs the output log's entry points (null: no output log).
    static void setoutputlog(const uflags_outputlog *log);
    // The installed entry points, or null.
    static const uflags_outputlog *outputlog();
    // The tool name of this program (the output log's application name; empty without one).
    static ustring toolname();

    // Sixteen asterisks: what a secret value shows.
    static const char *const hiddenmask;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // ---- the set's state; tables and programs read and set these ----

    bool helprequested;         // option "help"
    bool helpxrequested;        // option "helpx"
    bool helpxmlrequested;      // option "helpxml"
    bool usagerequested;        // option "usage"
    ustring memmanvalue;        // option "memman"
    ustring memmantriggervalue; // option "memmantrigger"
    stringlist givenflags;      // name of every option a value was applied to, repeats included
    stringlist args;            // plain arguments of the command line and the flag sources
    ustring firstarg;           // args[0] after each parse
    ustring cmdline;            // record of the full-pass arguments, secrets masked
    ustring progname;           // argv[0] of the last vector parsed
    ustring usagetext;          // replaces the default usage line when not empty
    int8_t helplevel;           // options up to this level are listed (0: all)
    bool exitonerror;           // an option error ends the process with 152
    bool exitafterhelp;         // help and usage listings end the process
    bool extendedhelp;          // a command-line parse raises helplevel to 29
    bool collapse;              // shown in the argument trace only
    int32_t errors;             // option errors reported
    int32_t instance;           // instance number that ":N" suffixes must match
    stringlist seennames;       // option names met while parsing (flag-file summary)
    ustring flagfilevalue;      // option "flagfile"
    stringlist flagfilestack;   // "[path] " per flag file being read, innermost last
    stringlist toolskipped;     // long-form arguments whose tool filter rejected this program
    int32_t tracelevel;         // option "uflagsdebug"; not 0: "flags:" traces on standard output

    // The queue of one-letter options waiting for their value (the next plain
    // argument), oldest first. It locks on its own.
    class singleflagclass
    {
      public:
        // One waiting letter.
        class singleflagelem : public component
        {
          public:
            explicit singleflagelem(char c) : letter(c) {}
            ~singleflagelem() override;
            static void *operator new(size_t size);
            static void operator delete(void *p, size_t size);
            char letter; // the option's one-letter name
        };

        singleflagclass();
        // Destroys every queued element.
        ~singleflagclass();
        singleflagclass(const singleflagclass &) = delete;
        singleflagclass &operator=(const singleflagclass &) = delete;

        // Appends e (not null, not queued); the queue owns it until popped.
        void push(singleflagelem *e);
        // The oldest element, or null.
        singleflagelem *peek() const;
        // Takes the oldest element out (null when empty); the caller destroys it.
        singleflagelem *pop();
        uint32_t size() const;
        // The waiting letters, oldest first.
        std::string letters() const;

        static void *operator new(size_t size);
        static void operator delete(void *p, size_t size);

      private:
        mutable pthread_mutex_t mutex; // guards the links and the count
        singleflagelem *head;          // oldest
        singleflagelem *tail;          // newest
        uint32_t count;                // queued elements
    };

  protected:
    // Applies value to flag (given mark, parse, givenflags, the record when
    // record is set, a flag file for "flagfile"). letter is 0 for the long form.
    bool applyvalue(baseflag *flag, const ustring &value, bool record, char letter);
    // Writes a "flags:" trace line to standard output while tracelevel is not 0.
    void trace(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
    // firstarg = args[0] when args is not empty.
    void updatefirstarg();
    // What help lines show of an option: "--name", "=VALUENAME" when it has a
    // value name, then its alias text.
    static ustring displayname(const baseflag *flag);
    // The option is listed at the set's help level (0 lists every option).
    bool listable(const baseflag *flag) const;

  private:
    // One entry of the name table.
    struct flagentry {
        ustring name;    // name or alias
        baseflag *flag;  // the option; the entry holds one reference
        bool alias;      // entered by addalias
        flagentry *next; // next entry of the bucket, in byte order of names
        static void *operator new(size_t size);
        static void operator delete(void *p, size_t size);
    };
    static constexpr int nbuckets = 128;

    // Long form, short form and plain argument of setflag.
    bool setlong(const ustring &rest, const ustring &lookfor);
    bool setshort(const ustring &text, const ustring &lookfor);
    bool setplain(const ustring &text, const ustring &lookfor, bool collect);
    // Sets an option by (possibly abbreviated) name or by its one-letter name.
    bool setbyname(const ustring &name, const ustring &value, const ustring &lookfor);
    bool setbyletter(char letter, const ustring &value, const ustring &lookfor);
    // The single entry whose name is exactly the letter; count as findflag.
    baseflag *letterflag(char letter, int &count) const;
    // Inserts or takes over the entry of name; true when an entry was replaced.
    bool insert(const ustring &name, baseflag *flag, bool alias);
    // The tool filter at text[pos] ('['); pos moves past the ']'. An empty
    // toolname means this program's.
    bool toolfilter(const ustring &text, int &pos, const ustring &toolname, bool tracing) const;

    // ---- masking of secrets in traces ----
    // True when some option that name could select (exactly or as a prefix) is secret.
    bool mayselecthidden(const ustring &name) const;
    // The argument with a secret value masked; pending holds the letters waiting
    // for a value (oldest first) and is updated as the parse would update it.
    ustring maskargument(const ustring &argument, std::string &pending) const;

    flagentry **buckets;          // 128 bucket heads: first byte of the name AND 0x7F
    bool casesensitive;           // names compare byte for byte when entered
    singleflagclass *letterqueue; // one-letter options waiting for a value
    bool emptystep;               // a letter's empty value before its queued value: refusals are no errors
};
