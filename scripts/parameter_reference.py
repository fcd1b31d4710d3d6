#!/usr/bin/env python3
"""Writes the node's parameter reference in docs/node.md from its parameter table.

    scripts/parameter_reference.py          # rewrite the reference between its markers
    scripts/parameter_reference.py --check  # exit 1, naming the first difference, if it is stale

The table is localization_pkg/parameters.json; the node declares its parameters from it and the
launch file takes its arguments from it, so the three cannot drift apart.
"""

import argparse
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join(ROOT, 'localization_pkg', 'parameters.json')
DOC = os.path.join(ROOT, 'docs', 'node.md')
BEGIN = ('<!-- The parameter reference is written from localization_pkg/parameters.json by '
         'scripts/parameter_reference.py: edit the table, not these lines. -->')
END = '<!-- End of the parameter reference. -->'


def default_text(row):
    if 'default_note' in row:
        return row['default_note']
    value = row['default']
    if row['type'] == 'bool':
        return '`true`' if value else '`false`'
    if row['type'] in ('string_array', 'double_array'):
        return '`[]`' if not value else '`' + json.dumps(value) + '`'
    if row['type'] == 'string':
        return '`' + value + '`' if value else 'empty'
    return f'`{value:g}`'


def reference(rows):
    lines = [BEGIN,
             '| Parameter | Type | Default | Unit | Read only | Meaning |',
             '|---|---|---|---|---|---|']
    for row in rows:
        meaning = row['description']
        if row.get('details'):
            meaning += '; ' + row['details']
        if row.get('declared_by'):
            meaning += f' (declared by {row["declared_by"]})'
        lines.append(f'| `{row["name"]}` | {row["type"].replace("_", " ")} | {default_text(row)} '
                     f'| {row["unit"]} | {"yes" if row["read_only"] else "no"} | {meaning} |')
    lines.append(END)
    return '\n'.join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--check', action='store_true',
                        help='only compare, and exit 1 if the reference is stale')
    args = parser.parse_args()
    with open(TABLE, encoding='utf-8') as f:
        rows = json.load(f)['parameters']
    with open(DOC, encoding='utf-8') as f:
        doc = f.read()
    if doc.count(BEGIN) != 1 or doc.count(END) != 1:
        sys.exit(f'{DOC}: expected one pair of the parameter reference\'s markers')
    start = doc.index(BEGIN)
    end = doc.index(END) + len(END)
    written = reference(rows)
    if args.check:
        if doc[start:end] != written:
            old = doc[start:end].splitlines()
            new = written.splitlines()
            line = next((i for i, (a, b) in enumerate(zip(old, new)) if a != b),
                        min(len(old), len(new)))
            sys.exit(f'{DOC}: the parameter reference differs from {TABLE} at its line {line + 1}; '
                     f'run {os.path.relpath(__file__, ROOT)} to rewrite it')
        return
    with open(DOC, 'w', encoding='utf-8') as f:
        f.write(doc[:start] + written + doc[end:])


if __name__ == '__main__':
    main()
