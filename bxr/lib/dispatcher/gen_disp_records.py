#!/usr/bin/env python3
# Writes bxr/lib/dispatcher/disp_records.{h,cpp}: the dispatcher's record
# types, their field tables and their named XDR routines, from the table
# below (one line a record: kind, name, fields in wire order).
# Kinds: P parameter record (header, next, label, attrs, ...), R reply record
# (header, next, label, err, attrs, ...), H header and next only, N nested
# record without next, F nested list element with next first, L with next last.
# Run: bxr/lib/dispatcher/gen_disp_records.py bxr/lib/dispatcher, then clang-format -i the two files.
import sys

RECS = """
N disp_id hyper:value uint:part2
N disp_status_ints int int int int int
L disp_status_item string enum bool bool bool hyper hyper hyper
N disp_full_status enum:status rec:disp_status_ints:ints list:disp_status_item:items inline:disp_id:id bool:timed_out bool bool hyper hyper hyper err:err attrs:attrs
N disp_service_req enum:type attrs:attrs
N disp_service_ret enum:type string:text err:err attrs:attrs
N disp_err_ret err:err
N disp_text3 string string string
F disp_text_kind_item string string enum string
F disp_text4_kind_item string string string string enum
N disp_detail_rec bool string bool hyper hyper bool string ulong hyper hyper hyper ulong ulong bool ulong ulong ulong
F disp_text_values_item string string vals string string
N disp_summary_rec string double double string ulong rec:disp_detail_rec rec:disp_detail_rec vals list:disp_text_values_item double string
F disp_text_error_item string err
N disp_tagged_text hyper attrs string
F disp_entry_item hyper attrs int string string string int int vals vals string string string string int rec:disp_tagged_text
L disp_series_item enum string int int hyper hyper double double double hyper hyper double double double
N disp_series_rec string string hyper bool list:disp_series_item
P1 disp_op1_params string
R1 disp_op1_ret rec:disp_text3
P2 disp_op2_params string string enum enum
R2 disp_op2_ret
P3 disp_op3_params string
R3 disp_op3_ret
P4 disp_op4_params list:disp_text_kind_item
R4 disp_op4_ret list:disp_text_kind_item
P5 disp_op5_params int
R5 disp_op5_ret int
P8 disp_op8_params string string
R8 disp_op8_ret list:disp_text_kind_item uint
P9 disp_op9_params
R9 disp_op9_ret rec:disp_summary_rec
P14 disp_op14_params string list:disp_text4_kind_item enum
R14 disp_op14_ret string list:disp_text4_kind_item
P16 disp_op16_params updkey updval
R16 disp_op16_ret
P27 disp_op27_params string
R27 disp_op27_ret string list:disp_text4_kind_item
P6 disp_op6_params int string enum attrs attrs list:disp_op2_params list:disp_op3_params list:disp_op14_params
R6 disp_op6_ret int enum string string vals vals vals attrs attrs
P7 disp_op7_params int list:disp_op2_params int
R7 disp_op7_ret int list:disp_op2_params int
P10 disp_op10_params int string attrs attrs list:disp_op9_params
R10 disp_op10_ret int string attrs attrs rec:disp_summary_rec
P11 disp_op11_params int bool string attrs attrs
R11 disp_op11_ret int string attrs attrs
P12 disp_op12_params int string attrs
R12 disp_op12_ret int string list:disp_text_error_item string attrs
P13 disp_op13_params int string string attrs attrs
R13 disp_op13_ret int string attrs attrs
P15 disp_op15_params int string attrs attrs list:disp_op16_params
R15 disp_op15_ret int string updkey attrs attrs
P17 disp_op17_params int string attrs attrs
R17 disp_op17_ret int string hyper attrs attrs
P18 disp_op18_params int hyper attrs attrs int attrs attrs
R18 disp_op18_ret int reslist attrs attrs
P19 disp_op19_params int hyper attrs attrs
R19 disp_op19_ret int attrs attrs
P20 disp_op20_params int ssids attrs attrs
R20 disp_op20_ret int err attrs attrs
P21 disp_op21_params int hyper resource attrs attrs
R21 disp_op21_ret int attrs attrs
P22 disp_op22_params int hyper resource attrs attrs
R22 disp_op22_ret int attrs attrs
P23 disp_op23_params int hyper resource attrs attrs
R23 disp_op23_ret int attrs attrs
P24 disp_op24_params int hyper attrs residlist attrs attrs
R24 disp_op24_ret int reslist attrs attrs
P25 disp_op25_params int uint:jobid string:policy string:action_seq string string:action attrs attrs
R25 disp_op25_ret int string:policy string:action_seq string:action string:group string:pool string hyper:browse hyper:retention attrs attrs
P26 disp_op26_params int hyper resource attrs attrs
R26 disp_op26_ret int resource attrs attrs
P28 disp_op28_params enum string string string string
X28 disp_op28_ret
P29 disp_op29_params int hyper attrs int residlist attrs attrs
R29 disp_op29_ret int residlist attrs attrs
P30 disp_op30_params int hyper attrs attrs attrs
R30 disp_op30_ret int list:disp_entry_item attrs attrs
P31 disp_op31_params int hyper attrs attrs attrs
R31 disp_op31_ret int attrs attrs attrs
P32 disp_op32_params string string string string string string string string string string
R32 disp_op32_ret
R33 disp_op33_ret string int int string attrs string
P36 disp_op36_params string hyper
R36 disp_op36_ret rec:disp_series_rec
P37 disp_op37_params string string string string string string
R37 disp_op37_ret
H38 disp_op38_params string string hyper uint enum
H38 disp_op38_ret string hyper enum err:err
P40 disp_op40_params string string
R40 disp_op40_ret string
P41 disp_op41_params string string string string string string
R41 disp_op41_ret int int uhyper uhyper
P42 disp_op42_params string string string string string string int int uhyper uhyper
R42 disp_op42_ret
"""

CTYPE = {'hyper': 'int64_t', 'uhyper': 'uint64_t', 'int': 'int32_t', 'uint': 'uint32_t', 'ulong': 'unsigned long',
         'enum': 'enum_t', 'bool': 'bool_t', 'double': 'double', 'string': 'char *', 'attrs': 'attrlist',
         'err': 'errinfo *', 'vals': 'vallist', 'updkey': 'enum_t', 'updval': 'enum_t',
         'resource': 'resource *', 'reslist': 'reslist *', 'residlist': 'residlist *', 'ssids': 'ssid_lst *'}
KIND = {'hyper': 'DF_HYPER', 'uhyper': 'DF_UHYPER', 'int': 'DF_INT', 'uint': 'DF_UINT', 'ulong': 'DF_ULONG',
        'enum': 'DF_ENUM', 'bool': 'DF_BOOL', 'double': 'DF_DOUBLE', 'string': 'DF_STRING', 'attrs': 'DF_ATTRS',
        'err': 'DF_ERR', 'vals': 'DF_VALS', 'updkey': 'DF_PROC', 'updval': 'DF_PROC', 'resource': 'DF_EXT',
        'reslist': 'DF_EXT', 'residlist': 'DF_EXT', 'ssids': 'DF_EXT'}
EXT = {'updkey': ('xdr_rap_wyt_update_key', 'enum_t'), 'updval': ('xdr_rap_wyt_update_value', 'enum_t'),
       'resource': ('xdr_resource', 'resource'), 'reslist': ('xdr_reslist', 'reslist'),
       'residlist': ('xdr_residlist', 'residlist'), 'ssids': ('xdr_ssid_lst', 'ssid_lst')}

recs = []
for line in RECS.strip().splitlines():
    parts = line.split()
    kind, name, fields = parts[0], parts[1], parts[2:]
    recs.append((kind, name, fields))

def members(kind, name, fields):
    out = []  # (member name, ctype, field kind, sub, ext)
    k = kind[0]
    if k in 'PRHX':
        out.append(('header', 'uint64_t', 'DF_UHYPER', None, None))
    if k == 'X':
        # opcode 28: the opcode 25 records are its next; wire order header, list, label, err, attrs, attrs
        out.append(('next', 'struct disp_op25_ret *', 'DF_LIST', 'disp_op25_ret', None))
        out.append(('label', 'char *', 'DF_STRING', None, None))
        out.append(('err', 'errinfo *', 'DF_ERR', None, None))
        out.append(('attrs', 'attrlist', 'DF_ATTRS', None, None))
        out.append(('m1', 'attrlist', 'DF_ATTRS', None, None))
        return out
    if k == 'F':
        out.append(('next', 'struct %s *' % name, None, None, None))
    if k in 'PRH':
        out.append(('next', 'struct %s *' % name, None, None, None))
    if k in 'PR':
        out.append(('label', 'char *', 'DF_STRING', None, None))
    if k == 'R':
        out.append(('err', 'errinfo *', 'DF_ERR', None, None))
    if k in 'PR':
        out.append(('attrs', 'attrlist', 'DF_ATTRS', None, None))
    n = 0
    for f in fields:
        n += 1
        bits = f.split(':')
        t = bits[0]
        if t in ('rec', 'list', 'inline'):
            sub = bits[1]
            mname = bits[2] if len(bits) > 2 else 'm%d' % n
            ct = {'rec': 'struct %s *', 'list': 'struct %s *', 'inline': 'struct %s'}[t] % sub
            fk = {'rec': 'DF_REC', 'list': 'DF_LIST', 'inline': 'DF_INLINE'}[t]
            out.append((mname, ct, fk, sub, None))
        else:
            mname = bits[1] if len(bits) > 1 else 'm%d' % n
            out.append((mname, CTYPE[t], KIND[t], None, EXT.get(t)))
    if k == 'L':
        out.append(('next', 'struct %s *' % name, None, None, None))
    return out

h = []
h.append('''/*
** The dispatcher's records (written by bxr/lib/dispatcher/gen_disp_records.py): the
** request envelope's parts, the parameter and reply records of every
** opcode and the records nested in them, each with its field table and its
** XDR routines for one record and for a list. Members the wire leaves
** unnamed are m1, m2, ... by their place after the record's prefix.
*/
#pragma once

#include "bxr/lib/dispatcher/disp_xdr.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/rap/resource.h"

#ifdef __cplusplus
extern "C" {
#endif
''')
for kind, name, fields in recs:
    h.append('typedef struct %s {' % name)
    for m, ct, fk, sub, ext in members(kind, name, fields):
        sep = '' if ct.endswith('*') else ' '
        h.append('    %s%s%s;' % (ct, sep, m))
    h.append('} %s;' % name)
    h.append('extern const disp_desc %s_desc;' % name)
    h.append('bool_t xdr_%s(XDR *xdrs, %s *rec);' % (name, name))
    if kind[0] in 'PRHFLX':
        h.append('bool_t xdr_%s_list(XDR *xdrs, %s *first);' % (name, name))
    h.append('')
h.append('''#ifdef __cplusplus
}
#endif''')

c = []
c.append('''/*
** Field tables and XDR routines of the dispatcher's records (written by
** bxr/lib/dispatcher/gen_disp_records.py from its table; edit the table, not this file).
*/
#include "bxr/lib/dispatcher/disp_records.h"

#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "rpc/lib/xdr_untyped.h"

#include <stddef.h>
''')
for kind, name, fields in recs:
    ms = members(kind, name, fields)
    rows = []
    for m, ct, fk, sub, ext in ms:
        if fk is None:
            continue
        subp = '&%s_desc' % sub if sub else 'nullptr'
        if ext:
            proc, ty = ext
            rows.append('    {%s, offsetof(%s, %s), %s, xdr_untyped<%s, %s>, sizeof(%s)},' % (fk, name, m, subp, ty, proc, ty))
        else:
            rows.append('    {%s, offsetof(%s, %s), %s, nullptr, 0},' % (fk, name, m, subp))
    nexto = 'offsetof(%s, next)' % name if any(m == 'next' for m, *_ in ms) else 'DISP_NO_NEXT'
    if kind[0] == 'X':
        nexto = 'offsetof(%s, next)' % name
    op = kind[1:] if len(kind) > 1 else '0'
    st = {'P': 'DISP_ST_PARAMS', 'R': 'DISP_ST_RET', 'X': 'DISP_ST_RET', 'H': 'DISP_ST_PARAMS' if name.endswith('params') else 'DISP_ST_RET'}.get(kind[0], '0')
    # opcode 28's next holds other records, not more of its own kind
    own = '0' if kind[0] == 'X' else '1'
    c.append('static const disp_field %s_fields[] = {' % name)
    c.extend(rows if rows else ['    {DF_NONE, 0, nullptr, nullptr, 0},'])
    c.append('};')
    c.append('const disp_desc %s_desc = {"%s", sizeof(%s), %s, %s, %d, %s_fields, %s, %s};' %
             (name, name, name, nexto, own, len(rows), name, op, st))
    c.append('bool_t xdr_%s(XDR *xdrs, %s *rec)\n{\n    return disp_xdr_record(xdrs, rec, &%s_desc);\n}' % (name, name, name))
    if kind[0] in 'PRHFLX':
        c.append('bool_t xdr_%s_list(XDR *xdrs, %s *first)\n{\n    return disp_xdr_list(xdrs, first, &%s_desc);\n}' % (name, name, name))
    c.append('')

open(sys.argv[1] + '/disp_records.h', 'w').write('\n'.join(h) + '\n')
open(sys.argv[1] + '/disp_records.cpp', 'w').write('\n'.join(c) + '\n')
