#!/usr/bin/env python3
"""Every line the library can log stands in the library guide's catalogue,
and the catalogue quotes no line the library cannot log.

Usage: check_log_catalogue.py SOURCE_ROOT

The lines are the format strings of src/: those of logError, of the guarded
allocations (allocate) and the reasons a policy gives (why.refuse, why.append).
The guide quotes each as "`"FORMAT"`", exactly as the code spells it.
"""

import glob
import os
import re
import sys

STRING = r'"((?:[^"\\]|\\.)*)"'
PATTERNS = (
    re.compile(r'logError\(\s*' + STRING),
    re.compile(r'allocate\([^;]*?' + STRING + r'\)'),
    re.compile(r'why_?\.(?:refuse|append)\(\s*' + STRING),
)


def formats_in(root):
    found = set()
    for path in glob.glob(os.path.join(root, 'src', '**', '*.[ch]*'), recursive=True):
        with open(path, encoding='utf-8') as f:
            text = f.read()
        for pattern in PATTERNS:
            found.update(m.group(1) for m in pattern.finditer(text))
    found.discard('%s')  # a line passed through whole, made elsewhere
    return found


def main():
    root = sys.argv[1]
    with open(os.path.join(root, 'docs', 'library.md'), encoding='utf-8') as f:
        guide = f.read()
    formats = formats_in(root)
    missing = sorted(x for x in formats if '"%s"' % x not in guide)
    unknown = sorted(q for q in set(re.findall(r'`"(tessel, [^`]*?)"`', guide)) if q not in formats)
    for x in missing:
        print('the library logs "%s", which docs/library.md does not list' % x)
    for x in unknown:
        print('docs/library.md lists "%s", which the library never logs' % x)
    if not formats:
        print('no log line found under %s/src' % root)
    return 1 if missing or unknown or not formats else 0


if __name__ == '__main__':
    sys.exit(main())
