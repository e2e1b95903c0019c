# rpcgen -N -M -l's stubs, which take their argument fields one by one, in
# the form the callers use (applied before rpcgen_clnt.sed): rpcgen writes
#   enum clnt_stat NAME(T1 arg1, T2 arg2, RES *clnt_res,  CLIENT *clnt)
# and this makes it RES *NAME(T1 arg1, T2 arg2, CLIENT *clnt, RES *clnt_res)
# (bool_t NAME(..., CLIENT *clnt) for a void result, no fields for a void
# argument). The fields of a stub of several go into the procedure's argument
# record, in order: clntbxrfx_start_6_6 fills BXRFX_START_6_args (the name
# without clnt and its version, in capitals, then _args) and sends it through
# that record's routine.
/^enum clnt_stat $/{
N
s/^enum clnt_stat \n([a-z0-9_]+)\(void \*clnt_res, CLIENT \*clnt\)$/bool_t\n\1(CLIENT *clnt)/
t
s/^enum clnt_stat \n([a-z0-9_]+)\(([A-Za-z0-9_]+) \*clnt_res, CLIENT \*clnt\)$/\2 *\n\1(CLIENT *clnt, \2 *clnt_res)/
t
s/^enum clnt_stat \n([a-z0-9_]+)\((.*), void \*clnt_res,  CLIENT \*clnt\)$/bool_t\n\1(\2, CLIENT *clnt)/
t
s/^enum clnt_stat \n([a-z0-9_]+)\((.*), ([A-Za-z0-9_]+) \*clnt_res,  CLIENT \*clnt\)$/\3 *\n\1(\2, CLIENT *clnt, \3 *clnt_res)/
t
}
s/^\tclnt([a-z0-9_]+)_[0-9]+_argument arg;$/\t\U\1\E_args arg = {/
s/^\targ\.arg[0-9]+ = (arg[0-9]+);$/\t\t\1,/
s/^\treturn \(clnt_call \(clnt, ([A-Za-z0-9_]+), \(xdrproc_t\) xdr_clnt([a-z0-9_]+)_[0-9]+_argument,/\t};\n\treturn (clnt_call (clnt, \1, (xdrproc_t) xdr_\U\2\E_args,/
