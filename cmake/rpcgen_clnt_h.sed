# The prototypes rpcgen -M -h writes for the stubs, in the form
# rpcgen_clnt.sed gives their definitions; the server's are dropped.
/^extern .*(struct svc_req \*\)|SVCXPRT \*)/d
s/^extern  enum clnt_stat ([a-z0-9_]+)\(void \*, void \*, CLIENT \*\);$/extern bool_t \1(CLIENT *);/
t
s/^extern  enum clnt_stat ([a-z0-9_]+)\(void \*, ([A-Za-z0-9_]+) \*, CLIENT \*\);$/extern \2 *\1(CLIENT *, \2 *);/
t
s/^extern  enum clnt_stat ([a-z0-9_]+)\(([A-Za-z0-9_]+) \*, void \*, CLIENT \*\);$/extern bool_t \1(\2 *, CLIENT *);/
t
s/^extern  enum clnt_stat ([a-z0-9_]+)\(([A-Za-z0-9_]+) \*, ([A-Za-z0-9_]+) \*, CLIENT \*\);$/extern \3 *\1(\2 *, CLIENT *, \3 *);/
