#!/usr/bin/env python3
# Lays out an installed tree of N empty files in folders of 1000 below SITE/bin,
# and OUT/tnfiles.lst, the manifest naming each of them with the size and time
# they have (2024-03-05 14:30:10 local time): a comparison selects none of them.
# Empty files: the stat is the work, and a million files then need no data blocks.
#
#   bench/compare_tree.py SITE OUT N
import os
import sys
import time

site, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.makedirs(out, exist_ok=True)
t = time.mktime((2024, 3, 5, 14, 30, 10, 0, 0, -1))
lt = time.localtime(t)
stamp = ((lt.tm_year - 1980) << 25) | (lt.tm_mon << 21) | (lt.tm_mday << 16) | (lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec // 2)
with open(os.path.join(out, "tnfiles.lst"), "w", newline="") as lst:
    for d in range((n + 999) // 1000):
        folder = os.path.join(site, "bin", "d%04d" % d)
        os.makedirs(folder, exist_ok=True)
        for i in range(d * 1000, min(n, d * 1000 + 1000)):
            name = "f%07d.dat" % i
            path = os.path.join(folder, name)
            os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))
            os.utime(path, (t, t))
            lst.write("%s;%%DEST_ROOT%%\\bin\\d%04d\\;%d;0;N;N;Y;N;N;Y;;;0;N\r\n" % (name, d, stamp))
