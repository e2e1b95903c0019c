# rpcgen -M -l's stubs in the form the callers use: rpcgen writes
#   enum clnt_stat NAME(ARG *argp, RES *clnt_res, CLIENT *clnt)
# and this makes it RES *NAME(ARG *argp, CLIENT *clnt, RES *clnt_res), which
# clears the result, calls, and on failure frees what was decoded and returns
# null (xdr_rpcgen_call, rpc/lib/clnt_rpcgen.h); a void argument is left out,
# a void result makes it bool_t NAME(ARG *argp, CLIENT *clnt), 1 on success.
/^enum clnt_stat $/{
N
s/^enum clnt_stat \n([a-z0-9_]+)\(void \*argp, void \*clnt_res, CLIENT \*clnt\)$/bool_t\n\1(CLIENT *clnt)/
t
s/^enum clnt_stat \n([a-z0-9_]+)\(void \*argp, ([A-Za-z0-9_]+) \*clnt_res, CLIENT \*clnt\)$/\2 *\n\1(CLIENT *clnt, \2 *clnt_res)/
t
s/^enum clnt_stat \n([a-z0-9_]+)\(([A-Za-z0-9_]+) \*argp, void \*clnt_res, CLIENT \*clnt\)$/bool_t\n\1(\2 *argp, CLIENT *clnt)/
t
s/^enum clnt_stat \n([a-z0-9_]+)\(([A-Za-z0-9_]+) \*argp, ([A-Za-z0-9_]+) \*clnt_res, CLIENT \*clnt\)$/\3 *\n\1(\2 *argp, CLIENT *clnt, \3 *clnt_res)/
t
}
s|^#include <memory.h>.*$|#include "rpc/lib/clnt_rpcgen.h"|
s/clnt_call ?\(clnt, /xdr_rpcgen_call(clnt, /
s/\(xdrproc_t\) xdr_void, \(caddr_t\) (argp|clnt_res|NULL)/__krzm_xdr_void, nullptr/
s/\(caddr_t\) //g
