# The prototypes rpcgen -N -M -h writes for stubs that take their fields one
# by one, in the form rpcgen_clnt_fields.sed gives their definitions (applied
# before rpcgen_clnt_h.sed); the argument structs rpcgen declares for them are
# dropped, the stubs fill the procedures' own argument records.
/^struct [a-z0-9_]+_argument \{$/,/^typedef struct [a-z0-9_]+_argument [a-z0-9_]+_argument;$/d
/_argument/d
s/^extern  enum clnt_stat ([a-z0-9_]+)\(void \*, CLIENT \*\);$/extern bool_t \1(CLIENT *);/
t
s/^extern  enum clnt_stat ([a-z0-9_]+)\(([A-Za-z0-9_]+) \*, CLIENT \*\);$/extern \2 *\1(CLIENT *, \2 *);/
t
s/^extern  enum clnt_stat ([a-z0-9_]+)\((.*), void \*, CLIENT \*\);$/extern bool_t \1(\2, CLIENT *);/
t
s/^extern  enum clnt_stat ([a-z0-9_]+)\((.*), ([A-Za-z0-9_]+) \*, CLIENT \*\);$/extern \3 *\1(\2, CLIENT *, \3 *);/
