// Run scripts: clause parsing, the script folders, the forbidden shell
// characters, the child with its time limit, and the verdict.
#include "quillet/options/subscript.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/platerror.h"
#include "quillet/options/client_config_flags.h"
#include "quillet/options/uapp.h"

#include <stdlib.h>
#include <sys/stat.h>

namespace
{

ustring errtext(long err)
{
    return platerror(0, err).describe();
}

bool isregular(const ustring &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A clause boolean: empty, yes, true, 1 / no, false, 0; false when unparsable.
bool parsebool(const ustring &raw, bool &out)
{
    ustring v = raw.strip(2, ' ');
    if (v.empty() || v.equalnocase("yes") || v.equalnocase("true") || v == "1") {
        out = true;
        return true;
    }
    if (v.equalnocase("no") || v.equalnocase("false") || v == "0") {
        out = false;
        return true;
    }
    uapp::outputprint(2, "<7002>Cannot parse subscript boolean clause value '%s'", raw.c_str());
    return false;
}

void dropreader(oqspawnpipe *&p)
{
    delete p;
    p = nullptr;
}

} // namespace

subscript_settings::subscript_settings()
    : desc("no-script-text-description"), exit_on_error_given(false), exit_on_error(false),
      skip_on_error(false), stringlist_args(false), use_cscript(false), use_cscript_raw(false),
      timeout_seconds(3600), create_stdout_pipe(true), create_stderr_pipe(true)
{
}

subscript::subscript(client_config_flags *context)
    : context(context), status(-1), process(nullptr), stdinpipe(nullptr), stdoutpipe(nullptr),
      stderrpipe(nullptr)
{
}

subscript::~subscript()
{
    dropreader(stdinpipe);
    dropreader(stdoutpipe);
    dropreader(stderrpipe);
    delete process;
}

subscript *subscript::make(client_config_flags *context, const stringlist &cmd, const stringlist &clauses)
{
    subscript *s = new subscript(context);
    s->parseclauses(clauses);
    if (cmd.size() == 1 && !s->settings.stringlist_args) {
        stringlist words = cmd[0].tokenizequoted(' ', true);
        if (!words.empty()) s->command = arglist(words);
    } else {
        s->command = arglist(cmd);
    }
    return s;
}

bool subscript::parseclauses(const stringlist &clauses)
{
    bool allknown = true;
    for (unsigned i = 0; i < clauses.size(); i++) {
        ustring directive, value;
        clauses[i].splitatchar(directive, value, false, '=');
        directive = directive.replacechar('_', '-');
        bool b = false;
        if (directive.equalnocase("desc")) {
            if (!value.empty()) settings.desc = value;
        } else if (directive.equalnocase("env")) {
            int eq = value.findchar(0, '=');
            if (eq > 0) environment.set(value.substr(0, (unsigned)eq), ustring(value.c_str() + eq + 1));
        } else if (directive.equalnocase("exit-on-error")) {
            if (parsebool(value, b)) {
                settings.exit_on_error_given = true;
                settings.exit_on_error = b;
            }
        } else if (directive.equalnocase("skip-on-error")) {
            if (parsebool(value, b)) settings.skip_on_error = b;
        } else if (directive.equalnocase("stringlist-args") || directive.equalnocase("list")) {
            if (parsebool(value, b)) settings.stringlist_args = b;
        } else if (directive.equalnocase("use-cscript")) {
            if (parsebool(value, b)) settings.use_cscript = b;
        } else if (directive.equalnocase("use-cscript-raw")) {
            if (parsebool(value, b)) settings.use_cscript_raw = b;
        } else if (directive.equalnocase("create-stdout-pipe")) {
            if (parsebool(value, b)) settings.create_stdout_pipe = b;
        } else if (directive.equalnocase("create-stderr-pipe")) {
            if (parsebool(value, b)) settings.create_stderr_pipe = b;
        } else if (directive.equalnocase("timeout-seconds")) {
            if (!value.empty()) settings.timeout_seconds = value.toint(10);
        } else {
            uapp::outputprint(2, "<7003>Unknown subscript clause directive '%s', ignored", directive.c_str());
            allknown = false;
        }
    }
    return allknown;
}

void subscript::setenv(const ustring &name, const ustring &value)
{
    if (!name.empty()) environment.set(name, value);
}

int subscript::run()
{
    if (command.size() == 0 || command[0].empty()) return 0;
    const ustring &name = command[0];
    ustring sysdir = context ? context->sysdir : ustring();
    debug::print("%s(\"%s\", \"%s\", \"%s\")", KP_FUNC, name.c_str(), settings.desc.c_str(), sysdir.c_str());
    if (name.containschar('/')) {
        uapp::outputprint(1, "<6030>Cannot execute %s script: Name cannot include a directory path (\"%s\")",
                          settings.desc.c_str(), name.c_str());
        return settings.exit_on_error ? 2 : 0;
    }
    status = 0;
    ustring first = ustring::pathjoin(ustring::pathjoin(sysdir, "scripts"), name);
    ustring program = first;
    if (!isregular(first)) {
        ustring second = ustring::pathjoin(ustring::pathjoin(sysdir.dirname().unixpath(), "scripts"), name);
        if (!isregular(second)) {
            uapp::outputprint(1, "<7923>Cannot execute '%s' script: File not in either path:%s or path:%s",
                              name.c_str(), first.c_str(), second.c_str());
            status = 1;
        }
        program = second;
    }
    if (status == 0) {
        arglist line;
        line.add(program);
        for (unsigned i = 1; i < command.size(); i++)
            line.add(command[i]);
        ustring image = line.image(' ', false);
        for (const char *c = "|&;<>"; *c; c++) {
            if (!image.containschar(*c)) continue;
            uapp::outputprint(1, "Illegal script invocation syntax: found %c: characters %s are not allowed.",
                              *c, "|&;<>");
            // Refused is not run: with exit-on-error that is a failure like any other.
            if (!settings.exit_on_error) return 0;
            status = 1;
            return 2;
        }
        setenv("ORUVEL_SCRIPT_DESCRIPTION", settings.desc);
        setenv("ORUVEL_VARDIR", context ? context->vardir : ustring());
        setenv("ORUVEL_BINDIR", context ? context->bindir : ustring());
        setenv("ORUVEL_SYSDIR", sysdir);
        status = spawn_and_process(line, environment);
    }
    if (settings.exit_on_error) return status != 0 ? 2 : 0;
    return settings.skip_on_error && status != 0 ? 1 : 0;
}

int64_t subscript::spawn_and_process(const arglist &cmd, const strassoc &env)
{
    int rc = spawn(upath(cmd[0]), cmd, env, env.count() > 0);
    if (rc != 0) {
        debug::print("%s spawn failed with '%s'", KP_FUNC, errtext(rc).c_str());
        return rc;
    }
    int32_t waiterror = 0;
    int32_t r =
        wait(waiterror, (uint64_t)(settings.timeout_seconds > 0 ? settings.timeout_seconds : 0) * 1000);
    int64_t result;
    if (waiterror == -2 || waiterror == wait_stageleft) {
        debug::print(waiterror == -2 ? "subscript::spawn_and_process wait timeout"
                                     : "subscript::spawn_and_process run stopped during wait");
        result = -1;
        if (process != nullptr) {
            debug::print("%s killing script subprocess", KP_FUNC);
            process->kill(true);
            debug::print("%s kill issued", KP_FUNC);
            int e = 0;
            process->wait(&e, 0); // reaped, not left as a zombie
            // Something the script started may still hold its pipes.
            if (stdoutpipe) stdoutpipe->stop();
            if (stderrpipe) stderrpipe->stop();
            if (waiterror == -2) result = exit_scripttimeout;
        }
    } else if (waiterror != 0) {
        debug::print("%s wait failed with '%s'", KP_FUNC, errtext(waiterror).c_str());
        result = -1;
    } else {
        result = r;
    }
    for (oqspawnpipe *p : {stdinpipe, stdoutpipe, stderrpipe})
        if (p) p->join();
    ustring dropped;
    if (stderrpipe && stderrpipe->collected.size() > 0) stderrpipe->collected.getdata(dropped);
    if (stdoutpipe && stdoutpipe->collected.size() > 0) stdoutpipe->collected.getdata(dropped);
    return result;
}

int subscript::spawn(const upath &program, const arglist &cmd, const strassoc &env, bool useenv)
{
    if (process != nullptr) {
        debug::print("%s() processp object already allocated!", KP_FUNC);
        return -1;
    }
    if (cmd.size() == 0) {
        debug::print("%s() empty arglist!", KP_FUNC);
        return -1;
    }
    ustring path = program.image('/');
    if (path.empty()) {
        debug::print("%s() empty exepathname!", KP_FUNC);
        return -1;
    }
    debug::print("%s() exepathname:%s args:%s", KP_FUNC, path.c_str(), cmd.image(' ', false).c_str());
    uint64_t flags = (settings.create_stdout_pipe ? (uint64_t)oqspawn::pipe_stdout : 0) |
                     (settings.create_stderr_pipe ? (uint64_t)oqspawn::pipe_stderr : 0);
    process = new oqspawn(program, cmd, upath(), nullptr, flags);
    spawnfds fds = {{-1, -1, -1}};
    int rc = process->spawn(useenv ? &env : nullptr, useenv ? 1 : 0, &fds, 0, false);
    if (rc != 0) {
        uapp::outputprint(2, "<6028>Failed to run '%s' %s", path.c_str(), errtext(rc).c_str());
        return rc;
    }
    oqspawnpipe **slots[3] = {&stdinpipe, &stdoutpipe, &stderrpipe};
    static const char *const names[3] = {"stdin", "stdout", "stderr"};
    for (int s = 0; s < 3; s++) {
        if (fds.fd[s] == -1) continue;
        dropreader(*slots[s]);
        *slots[s] = new oqspawnpipe(fds.fd[s], names[s], s != 0, false);
    }
    return 0;
}

void subscript::default_exit_on_error(bool value)
{
    if (!settings.exit_on_error_given) settings.exit_on_error = value;
}

int32_t subscript::wait(int32_t &waiterror, uint64_t limit)
{
    debug::print("%s calling wait", KP_FUNC);
    waiterror = 0;
    int32_t r = process ? (int32_t)process->wait(&waiterror, (unsigned long)limit) : -1;
    // -1 with no error and a child still held only comes from a run that left
    // its running stage: the script runs on, and the caller must know it.
    if (r == -1 && waiterror == 0 && process && process->pid != -1 && limit != 0) waiterror = wait_stageleft;
    debug::print("%s back from wait error_num:%d wait_error:%d", KP_FUNC, r, waiterror);
    return r;
}

void subscript::exitprogram(const ustring &program, const ustring &desc, int64_t status)
{
    uapp::outputprint(1, "<7001>Exiting %s with %s script failure %ld", program.c_str(), desc.c_str(),
                      (long)status);
    exit((int)status);
}

int subscript::runwith(client_config_flags *context, const strassoc *vars, const stringlist &cmd,
                       const stringlist &clauses, int exitdefault, const ustring &program, bool exitontwo)
{
    if (cmd.empty()) return 0;
    subscript *s = make(context, cmd, clauses);
    if (exitdefault >= 0) s->default_exit_on_error(exitdefault != 0);
    if (vars != nullptr)
        for (const ustring &k : vars->keys())
            if (!k.empty()) s->environment.set(k, vars->get(k));
    int result = s->run();
    ustring desc = s->settings.desc;
    int64_t status = s->status;
    delete s;
    if (result == 2 && exitontwo) exitprogram(program, desc, status);
    return result;
}

int subscript::runscript(client_config_flags *context, const strassoc *vars, const stringlist &cmd,
                         const stringlist &clauses, const ustring &program, bool stay)
{
    return runwith(context, vars, cmd, clauses, -1, program, !stay);
}

int subscript::runscriptdefault(client_config_flags *context, const strassoc *vars, const stringlist &cmd,
                                const stringlist &clauses, bool exitdefault, const ustring &program)
{
    return runwith(context, vars, cmd, clauses, exitdefault ? 1 : 0, program, true);
}

void subscript::commandverdict(int status, bool exitonfailure, const ustring &label)
{
    if (status == 0 || !exitonfailure) return;
    uapp::outputprint(1, "<5918>Execution of %s exited with failure %d", label.c_str(), status);
    uapp::outputprint(1, "<5919>Exiting quillet");
    exit(status);
}

int subscript::runcommand(const arglist &cmd, const strassoc *env, bool exitonfailure, const ustring &label)
{
    debug::print("Running %s '%s'", label.c_str(), cmd.image(' ', true).c_str());
    bool useenv = env != nullptr && env->count() > 0;
    fileref out, err;
    int status =
        oqspawn::run_and_wait(upath(cmd[0]), cmd, out, err, useenv ? env : nullptr, useenv ? 1 : 0, nullptr);
    commandverdict(status, exitonfailure, label);
    return status;
}

int subscript::runcommandnopipes(const arglist &cmd, const strassoc *env, bool exitonfailure, int timeoutsecs,
                                 const ustring &label)
{
    debug::print("Running %s '%s'", label.c_str(), cmd.image(' ', true).c_str());
    bool useenv = env != nullptr && env->count() > 0;
    int status = (int)oqspawn::run_and_wait_nopipes(upath(cmd[0]), cmd, timeoutsecs, useenv ? env : nullptr,
                                                    useenv ? 1 : 0);
    commandverdict(status, exitonfailure, label);
    return status;
}
