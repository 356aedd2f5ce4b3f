#!/usr/bin/env python3
"""Crash-state checker of the updater: what a power cut after any file-system
call of a real `vandrel-update` run can leave on disk, and whether the next
run recovers from it.

Each scenario publishes an old and a new release with `vandrel-publish`,
serves them with its own nginx, brings a destination to the old release,
then records the run that brings it to the new one under `strace -f -yy`
(write data included). File contents are self-describing: every 16 bytes of
a published file read "FFFFFFVOOOOOOOO\\n" (file id, version, record index),
so each write into a temporary file says which file, version and offset it
carries; the updater's own small files (manifest, journal, records) are
taken literally from the trace.

Persistence model (ext4 data=ordered style, with its XFS / data=writeback
variant):
  - Metadata (create, link, unlink, rename, RENAME_EXCHANGE, RENAME_NOREPLACE,
    mkdir, rmdir) persists as an in-order prefix of the operations since the
    last barrier. Barriers: fsync, fdatasync (of any descriptor: ext4 commits
    its one journal, so every earlier metadata operation), syncfs, sync.
  - File data and sizes persist for good at fsync/fdatasync of that file and
    at syncfs/sync. Unsynced data persists in one of four variants, the same
    for every file of a state: "all" (every write), "none" (no write, sizes
    as before), "inplace" (only overwrites of blocks allocated before, i.e.
    below the smallest size the file had since its last sync), "sizes" (sizes
    grow but the new bytes read as zeros, as XFS or ext4 data=writeback can
    leave).
  - A crash after call k may leave any metadata prefix j between the last
    barrier and k together with the data variant of k's moment.
  - Size changes (truncate, ftruncate, O_TRUNC, fallocate) are metadata in
    the log's order: a prefix that stops before one leaves the size (and the
    cut bytes) as they were.
Limits: data variants apply to all files alike (no mix of files that did
and did not reach the disk, no torn single write); sync_file_range is not a
barrier; fsync of a directory is taken as the same journal commit;
only files under the destination are modelled; directory renames are not
modelled (the updater makes none); the manifest is read by its line format
here, not by the updater's own loader. When a range of prefixes is long,
prefixes are sampled (always the empty and the full one, six in the bounded
form, 24 in the long one); in the bounded form crash points too are sampled
(at most 400 per scenario: every barrier with its neighbours, the rest
evenly spread; the output says so), and a few distinct states are
recovered (two of those that passed and hold partial records, two others
that passed, two of those flagged); the long form
takes every crash point and recovers every distinct state. Real file
systems may reorder less than the model: it may report states that one
cannot produce, never fewer than it can.

Scenarios (bounded): 600 files of 4 KiB all replaced, plus one new (more
than the 512 files of one batch), connections 4; 24 files of 1.2-3.4 MiB all
replaced (more than the 32 MiB of one batch), connections 4, signed;
40 files of 64 KiB at setting 0 with 300 ms between files (a save of the
manifest mid-way); a run killed with kept partial files (over 4
connections, from a rate-limited server), then the resuming run traced, at
connections 4 and at setting 0; 12 files of 1-1.6 MiB changed and one new,
published with compressed objects and patches, rebuilt over 4 connections,
and a run killed while it rebuilds them (1 connection, objects and patches
sent at 32 KiB/s, first bytes kept from 2 KiB on), then the next run traced
(it resumes the kept route). The long form adds the other combinations of connections 0/4 and
with/without a key, and the rebuilt files with a key.

Rules checked in every distinct state (each violation names the rule, the
crash point, the call, the variant and the file):
  name-version   a name of the releases holds its whole old or whole new
                 version, or is absent where it was absent (a name new in
                 this release may hold anything no record vouches for);
  manifest-load  the manifest (and journal) load by the manifest line format;
  record-bytes   every manifest record the journal does not name matches
                 its file's bytes (size and SHA-256);
  partial-bytes  every `.partial` record names bytes that begin its listed
                 file, up to the length it vouches for (the file's size,
                 or the record's own length field when it has one);
  kept-file      the kept list, serial and signed list are whole old or new;
  leftover       a successful traced run leaves no `download.tmp*`, journal,
                 `.partial` or `.partial.tmp`;
  recovery       a sampled state, recovered by a real run against the new
                 release, ends exactly at it: every name byte for byte,
                 a manifest of exactly the listed records, no journal, no
                 leftover `download.tmp*`, `.partial`, `.partial.tmp`.

Usage: crashcheck.py --build DIR [--mode bounded|long] [--scenario NAME]...
                     [--recoveries N] [--keep-failed DIR] [--max-reports N]
Output: each violation (its rule, crash point: call index and call, the
metadata prefix, the variant, the file and what it holds), the count per rule
and variant, and per scenario the calls, crash points, distinct states,
checks and recoveries.
Exit status 0 when no rule was violated, 1 otherwise, 2 on a set-up error.
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT_PATH = "downloads/ferrow_v3"
# Routes keep their first bytes for a later run from this size on.
ROUTE_RESUME_MIN = 2048
MANIFEST = "update_manifest.lst"
KEPT_SUFFIXES = (".last-list", ".serial", ".signed")
VARIANTS = ("all", "none", "inplace", "sizes")

# ---------------------------------------------------------------- contents

REC = 16


def make_content(fid, ver, size):
    """The bytes of file fid, version ver: 16-byte records naming themselves."""
    nrec = (size + REC - 1) // REC
    data = "".join("%06d%d%08d\n" % (fid, ver, i) for i in range(nrec)).encode()
    return data[:size]


REC_RE = re.compile(rb"(\d{6})(\d)(\d{8})\n")


def decode_label(data):
    """(fid, ver, offset) of the first byte of data when it is a run of file
    records, else None."""
    nl = data.find(b"\n", 0, REC)
    if nl < 0:
        return None
    start = nl + 1
    m = REC_RE.match(data, start)
    if not m:
        return None
    fid, ver, idx = int(m.group(1)), int(m.group(2)), int(m.group(3))
    return fid, ver, idx * REC - start


# ---------------------------------------------------------------- extents
# A file's bytes: sorted, disjoint [start, end, src] extents; bytes between
# extents up to the size read as zeros. src: ("L", fid, ver, off) a piece of
# a published file, ("B", bytes, off) literal bytes, ("Z",) zeros.


def shift(src, n):
    if src[0] == "L":
        return ("L", src[1], src[2], src[3] + n)
    if src[0] == "B":
        return ("B", src[1], src[2] + n)
    return src


def joinable(a, b):
    """b's source continues a's."""
    sa, sb = a[2], b[2]
    if sa[0] != sb[0]:
        return False
    if sa[0] == "L":
        return sa[1] == sb[1] and sa[2] == sb[2] and sa[3] + (a[1] - a[0]) == sb[3]
    return sa[0] == "Z"


def overlay(ext, a, b, src):
    if a >= b:
        return ext
    out = []
    for s, e, x in ext:
        if e <= a or s >= b:
            out.append((s, e, x))
            continue
        if s < a:
            out.append((s, a, x))
        if e > b:
            out.append((b, e, shift(x, b - s)))
    out.append((a, b, src))
    out.sort(key=lambda t: t[0])
    merged = []
    for t in out:
        if merged and merged[-1][1] == t[0] and joinable(merged[-1], t):
            merged[-1] = (merged[-1][0], t[1], merged[-1][2])
        else:
            merged.append(t)
    return merged


def truncate(ext, n):
    out = []
    for s, e, x in ext:
        if s >= n:
            continue
        out.append((s, min(e, n), x))
    return out


def identity(ext, size):
    """Canonical, hashable description of a file's bytes."""
    out = []
    pos = 0
    for s, e, x in ext:
        if s >= size:
            break
        e = min(e, size)
        if s > pos:
            out.append((pos, s, ("Z",)))
        if x[0] == "B":
            out.append((s, e, ("B", hashlib.sha1(x[1][x[2]:x[2] + e - s]).hexdigest())))
        else:
            out.append((s, e, x))
        pos = e
    if pos < size:
        out.append((pos, size, ("Z",)))
    norm = []
    for t in out:
        if norm and norm[-1][1] == t[0] and joinable(norm[-1], t):
            norm[-1] = (norm[-1][0], t[1], norm[-1][2])
        else:
            norm.append(t)
    return (size, tuple(norm))


def whole(fid, ver, size):
    return (size, ((0, size, ("L", fid, ver, 0)),) if size else ())


# ---------------------------------------------------------------- file system


class Inode:
    count = 0

    def __init__(self, kind):
        Inode.count += 1
        self.id = Inode.count
        self.kind = kind          # "f" or "d"
        self.ext, self.size = [], 0            # what the program sees
        self.dext, self.dsize = [], 0          # durable
        self.ops = []                          # since durable: ("t", n) / ("w", a, b, src)
        self.version = 0
        self.clean = None                      # (version, identity) while synced

    def write(self, a, b, src):
        self.ext = overlay(self.ext, a, b, src)
        self.size = max(self.size, b)
        self.ops.append(("w", a, b, src))
        self.version += 1

    def truncate(self, n, seq):
        self.ext = truncate(self.ext, n)
        self.size = n
        self.ops.append(("t", n, seq))
        self.version += 1

    def truncates_upto(self, limit):
        """How many of the unsynced size changes a metadata prefix ending at
        sequence number limit keeps; -1 when it keeps them all."""
        seqs = [op[2] for op in self.ops if op[0] == "t"]
        kept = sum(1 for q in seqs if q <= limit)
        return -1 if kept == len(seqs) else kept

    def sync(self):
        if self.ops:
            self.dext, self.dsize, self.ops = self.ext, self.size, []
            self.version += 1

    def image(self, variant, truncates=-1):
        """(extents, size) that a crash leaves under variant, when only the
        first `truncates` unsynced size changes persisted (-1: all)."""
        if (variant == "all" and truncates < 0) or not self.ops:
            return self.ext, self.size
        ext, size, alloc = self.dext, self.dsize, self.dsize
        for op in self.ops:
            if op[0] == "t":
                if truncates >= 0:
                    if truncates == 0:
                        continue
                    truncates -= 1
                ext, size, alloc = truncate(ext, op[1]), op[1], min(alloc, op[1])
                continue
            _, a, b, src = op
            if variant == "all":
                ext = overlay(ext, a, b, src)
                size = max(size, b)
            elif variant == "inplace" and a < alloc:
                ext = overlay(ext, a, min(b, alloc), src)
            elif variant == "sizes" and b > alloc:
                lo = max(a, alloc)
                ext = overlay(ext, lo, b, ("Z",))
                size = max(size, b)
        return ext, size


class Model:
    """The traced file system below the destination: names, inodes, the
    metadata log since the last barrier and the crash points."""

    def __init__(self):
        self.names = {}        # relative path -> Inode (directories too)
        self.fds = {}          # fd -> open description {"ino", "pos", "append"}
        self.log = []          # metadata operations since the last barrier
        self.base = dict(self.names)   # names at the last barrier
        self.seq = 0           # metadata operations so far
        self.base_seq = 0      # ... at the last barrier

    def barrier(self):
        self.log = []
        self.base = dict(self.names)
        self.base_seq = self.seq

    def meta(self, op):
        apply_meta(self.names, op)
        self.log.append(op)
        self.seq += 1

    def resize(self, ino, n):
        """A size change: metadata in the log's order, data of the inode."""
        self.meta(("size", ino.id))
        ino.truncate(n, self.seq)


def apply_meta(names, op):
    kind = op[0]
    if kind == "link":           # ("link", path, inode)
        names[op[1]] = op[2]
    elif kind == "unlink":
        names.pop(op[1], None)
    elif kind == "rename":       # ("rename", src, dst)
        if op[1] in names:
            names[op[2]] = names.pop(op[1])
    elif kind == "exchange":
        a, b = names.get(op[1]), names.get(op[2])
        if a is not None and b is not None:
            names[op[1]], names[op[2]] = b, a


# ---------------------------------------------------------------- strace

STRACE_CALLS = ("open,openat,creat,write,pwrite64,writev,pwritev,pwritev2,ftruncate,"
                "truncate,fallocate,rename,renameat,renameat2,unlink,unlinkat,mkdir,"
                "mkdirat,rmdir,link,linkat,symlink,symlinkat,close,dup,dup2,dup3,fcntl,"
                "fsync,fdatasync,syncfs,sync,sync_file_range,lseek,copy_file_range,"
                "sendfile")

LINE_RE = re.compile(r"^(\d+) +(.*)$")


def split_args(text):
    """Top-level comma-separated arguments of a call (strings, <...>, [...],
    {...} kept whole)."""
    args, cur, depth, i, n = [], [], 0, 0, len(text)
    while i < n:
        c = text[i]
        if c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            cur.append(text[i:j + 1])
            i = j + 1
            if text.startswith("...", i):
                cur.append("...")
                i += 3
            continue
        if c == "<":
            # A descriptor's path: up to the ">" that ends the argument
            # (socket names hold "->").
            j = i + 1
            while j < n and not (text[j] == ">" and (j + 1 == n or text[j + 1] in ",)] ")):
                j += 1
            cur.append(text[i:j + 1])
            i = j + 1
            continue
        if c in "[{(":
            depth += 1
        elif c in "]})":
            depth -= 1
        if c == "," and depth == 0:
            args.append("".join(cur).strip())
            cur = []
        else:
            cur.append(c)
        i += 1
    if cur or args:
        args.append("".join(cur).strip())
    return args


ESC = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, "a": 7, "b": 8, "\\": 92, '"': 34}


def unquote(s):
    if s.endswith("..."):
        raise ValueError("strace cut a string; raise -s")
    s = s[1:-1]
    out = bytearray()
    i, n = 0, len(s)
    while i < n:
        c = s[i]
        if c != "\\":
            j = s.find("\\", i)
            j = n if j < 0 else j
            out += s[i:j].encode("latin-1")
            i = j
            continue
        d = s[i + 1]
        if d == "x":
            out.append(int(s[i + 2:i + 4], 16))
            i += 4
        elif d in "01234567":
            j = i + 1
            while j < n and j < i + 4 and s[j] in "01234567":
                j += 1
            out.append(int(s[i + 1:j], 8))
            i = j
        else:
            out.append(ESC[d])
            i += 2
    return bytes(out)


def fd_of(arg):
    m = re.match(r"^(-?\d+|AT_FDCWD)(?:<(.*)>)?", arg, re.S)
    if not m:
        return None, None
    fd = -100 if m.group(1) == "AT_FDCWD" else int(m.group(1))
    return fd, m.group(2)


def read_trace(path):
    """Completed calls in order: (call, args text, return text)."""
    pending = {}
    with open(path, encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\n")
            m = LINE_RE.match(line)
            if not m:
                continue
            pid, rest = m.group(1), m.group(2)
            if rest.endswith("<unfinished ...>"):
                pending[pid] = rest[: -len("<unfinished ...>")].rstrip()
                continue
            r = re.match(r"^<\.\.\. (\w+) resumed>(.*)$", rest)
            if r:
                rest = pending.pop(pid, "") + r.group(2)
            if rest.startswith("+++") or rest.startswith("---"):
                continue
            c = re.match(r"^(\w+)\((.*)\) += (.*)$", rest, re.S)
            if not c:
                continue
            yield c.group(1), c.group(2), c.group(3)


class Tracer:
    """Replays a trace into a Model, calling on_call after every call that
    touched the destination."""

    def __init__(self, model, dest):
        self.m = model
        self.dest = os.path.realpath(dest)
        self.lastlabel = {}    # inode id -> (fid, ver, srcoff at the end of its last write)

    def rel(self, dirarg, patharg):
        _, base = fd_of(dirarg) if dirarg else (None, None)
        p = unquote(patharg).decode("latin-1")
        if not p.startswith("/"):
            if base is None:
                return None
            p = os.path.join(base, p)
        p = os.path.normpath(p)
        if p == self.dest:
            return ""
        if not p.startswith(self.dest + "/"):
            return None
        return p[len(self.dest) + 1:]

    def data_src(self, ino, data, offset):
        lab = decode_label(data)
        if lab is None and ino.id in self.lastlabel and len(data) < 2 * REC:
            fid, ver, end, at = self.lastlabel[ino.id]
            if at == offset:
                lab = (fid, ver, end)
        if lab is not None and data == CONTENTS.get((lab[0], lab[1]), b"")[lab[2]:lab[2] + len(data)]:
            self.lastlabel[ino.id] = (lab[0], lab[1], lab[2] + len(data), offset + len(data))
            return ("L", lab[0], lab[1], lab[2])
        return ("B", data, 0)

    def do_write(self, fd, data, offset=None):
        od = self.m.fds.get(fd)
        if od is None or not data:
            return False
        ino = od["ino"]
        if offset is None:
            offset = ino.size if od["append"] else od["pos"]
            od["pos"] = offset + len(data)
        ino.write(offset, offset + len(data), self.data_src(ino, data, offset))
        return True

    def step(self, call, argtext, ret):
        """Applies one call; returns True when it changed the modelled state."""
        m = self.m
        if ret.startswith("-1") or ret.startswith("?"):
            return False
        args = split_args(argtext)
        rv, _ = fd_of(ret.split(" ")[0])
        if call in ("open", "openat", "creat"):
            if call == "openat":
                rel, flags = self.rel(args[0], args[1]), args[2]
            elif call == "open":
                rel, flags = self.rel(None, args[0]), args[1]
            else:
                rel, flags = self.rel(None, args[0]), "O_CREAT|O_WRONLY|O_TRUNC"
            if rel is None:
                return False
            changed = False
            ino = m.names.get(rel)
            if ino is None:
                ino = Inode("d" if "O_DIRECTORY" in flags else "f")
                m.meta(("link", rel, ino))
                changed = True
            if "O_TRUNC" in flags and ino.size:
                m.resize(ino, 0)
                changed = True
            m.fds[rv] = {"ino": ino, "pos": 0, "append": "O_APPEND" in flags}
            return changed
        if call == "close":
            fd, _ = fd_of(args[0])
            m.fds.pop(fd, None)
            return False
        if call in ("dup", "dup2", "dup3") or (call == "fcntl" and "F_DUPFD" in args[1]):
            fd, _ = fd_of(args[0])
            if fd in m.fds:
                m.fds[rv] = m.fds[fd]
            return False
        if call == "lseek":
            fd, _ = fd_of(args[0])
            if fd in m.fds:
                m.fds[fd]["pos"] = int(ret.split(" ")[0])
            return False
        if call == "write":
            fd, _ = fd_of(args[0])
            n = int(ret.split(" ")[0])
            return self.do_write(fd, unquote(args[1])[:n])
        if call == "pwrite64":
            fd, _ = fd_of(args[0])
            n = int(ret.split(" ")[0])
            return self.do_write(fd, unquote(args[1])[:n], int(args[3]))
        if call in ("writev", "pwritev", "pwritev2"):
            fd, _ = fd_of(args[0])
            n = int(ret.split(" ")[0])
            data = b"".join(unquote(s) for s in re.findall(r'iov_base=("(?:[^"\\]|\\.)*")', args[1]))[:n]
            return self.do_write(fd, data, int(args[3]) if call != "writev" else None)
        if call == "ftruncate":
            fd, _ = fd_of(args[0])
            if fd not in m.fds:
                return False
            m.resize(m.fds[fd]["ino"], int(args[1]))
            return True
        if call == "truncate":
            rel = self.rel(None, args[0])
            if rel is None or rel not in m.names:
                return False
            m.resize(m.names[rel], int(args[1]))
            return True
        if call == "fallocate":
            fd, _ = fd_of(args[0])
            if fd not in m.fds or "KEEP_SIZE" in args[1]:
                return False
            ino = m.fds[fd]["ino"]
            end = int(args[2]) + int(args[3])
            if end > ino.size:
                m.resize(ino, end)
                return True
            return False
        if call in ("rename", "renameat", "renameat2"):
            if call == "rename":
                a, b, flags = self.rel(None, args[0]), self.rel(None, args[1]), ""
            else:
                a, b = self.rel(args[0], args[1]), self.rel(args[2], args[3])
                flags = args[4] if len(args) > 4 else ""
            if a is None and b is None:
                return False
            if a is None or b is None:
                raise RuntimeError("rename across the destination's edge: %s(%s)" % (call, argtext))
            if m.names.get(a) is not None and m.names[a].kind == "d":
                raise RuntimeError("directory rename not modelled: %s" % argtext)
            if "RENAME_EXCHANGE" in flags:
                m.meta(("exchange", a, b))
            else:
                m.meta(("rename", a, b))
            return True
        if call in ("unlink", "unlinkat", "rmdir"):
            rel = self.rel(args[0], args[1]) if call == "unlinkat" else self.rel(None, args[0])
            if rel is None:
                return False
            m.meta(("unlink", rel))
            return True
        if call in ("link", "linkat"):
            if call == "link":
                a, b = self.rel(None, args[0]), self.rel(None, args[1])
            else:
                a, b = self.rel(args[0], args[1]), self.rel(args[2], args[3])
            if b is None or a not in m.names:
                return False
            m.meta(("link", b, m.names[a]))
            return True
        if call in ("mkdir", "mkdirat", "symlink", "symlinkat"):
            # mkdir[at]([dirfd,] path); symlink[at](target, [dirfd,] path)
            first = 0 if call.startswith("mkdir") else 1
            rel = self.rel(args[first], args[first + 1]) if call.endswith("at") else self.rel(None, args[first])
            if rel is None:
                return False
            m.meta(("link", rel, Inode("d" if call.startswith("mkdir") else "l")))
            return True
        if call in ("fsync", "fdatasync"):
            fd, _ = fd_of(args[0])
            if fd in m.fds:
                m.fds[fd]["ino"].sync()
            m.barrier()
            return True
        if call in ("syncfs", "sync"):
            for ino in set(m.names.values()):
                ino.sync()
            for od in m.fds.values():
                od["ino"].sync()
            m.barrier()
            return True
        if call in ("copy_file_range", "sendfile"):
            fd, _ = fd_of(args[0] if call == "sendfile" else args[2])
            if fd in m.fds:
                raise RuntimeError("%s into the destination is not modelled" % call)
        return False


CONTENTS = {}   # (fid, ver) -> bytes of every published version
NAMES = {}      # fid -> its name in the releases


# ---------------------------------------------------------------- releases


def sha256_of(fid, ver):
    return hashlib.sha256(CONTENTS[(fid, ver)]).hexdigest()


# ---------------------------------------------------------------- manifest reading


def parse_manifest(data):
    """Records of a manifest by the manifest line format, or None when a
    line is malformed (the loader then fails)."""
    recs = []
    for raw in data.split(b"\n"):
        line = raw.decode("latin-1")
        s = line.lstrip(" \t")
        if not s or s.startswith("#"):
            continue
        m = re.match(r"^([^ \t]+)[ \t]+([^ \t]+)[ \t]+(.*)$", s)
        if not m or len(m.group(1)) < 10 or not re.match(r"^[0-9a-f]{10}", m.group(1)):
            return None
        if not re.match(r"^[+-]?\d", m.group(2)) or not m.group(3):
            return None
        recs.append((m.group(1), int(re.match(r"^[+-]?\d+", m.group(2)).group(0)), m.group(3)))
    return recs


def parse_partials(data):
    """(leaf, listed size, hash, vouched length or None, name) per record:
    partial file, listed size, listed hash, version, name, and, in the
    newer form, the count of bytes the record vouches for."""
    out = []
    for line in data.decode("latin-1").split("\n"):
        f = line.split("\t")
        if len(f) < 5:
            continue
        vouched = int(f[5]) if len(f) > 5 and re.match(r"^\d+$", f[5]) else None
        out.append((f[0], int(f[1]) if re.match(r"^-?\d+$", f[1]) else -1, f[2], vouched, f[4]))
    return out


# ---------------------------------------------------------------- scenario run


class Setup(Exception):
    pass


def run(cmd, env=None, check=True, **kw):
    p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    if check and p.returncode != 0:
        raise Setup("%s failed (%d): %s" % (" ".join(cmd), p.returncode, p.stdout.decode()[-2000:]))
    return p


def stop_with_parent():
    """In a child before exec: SIGTERM when the checker dies, so that a
    checker killed by a time-out leaves no server running."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Nginx:
    def __init__(self, work, root, address, slow_address):
        self.dir = os.path.join(work, "nginx")
        os.makedirs(self.dir)
        d = self.dir
        conf = (
            "daemon off;\nmaster_process on;\nworker_processes 1;\nuser root;\n"
            "pid %s/nginx.pid;\nerror_log %s/error.log info;\nevents { worker_connections 256; }\n"
            "http {\n  access_log off;\n  client_body_temp_path %s/body;\n  proxy_temp_path %s/proxy;\n"
            "  fastcgi_temp_path %s/fastcgi;\n  uwsgi_temp_path %s/uwsgi;\n  scgi_temp_path %s/scgi;\n"
            "  default_type application/octet-stream;\n  sendfile on;\n  keepalive_timeout 5;\n"
            "  server { listen %s:80; server_name _; root %s; location / { } }\n"
            "  server { listen %s:80; server_name _; root %s; limit_rate 1m; location / { }\n"
            "    location ~ ^/%s/\\.vandrel/(objects|patches)/ { limit_rate 32k; sendfile_max_chunk 2k; } }\n}\n"
        ) % (d, d, d, d, d, d, d, address, root, slow_address, root, ROOT_PATH)
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=stop_with_parent)
        import socket
        for _ in range(200):
            try:
                socket.create_connection((address, 80), 0.2).close()
                socket.create_connection((slow_address, 80), 0.2).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        self.stop()
        raise Setup("nginx did not start on %s and %s" % (address, slow_address))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Scenario:
    def __init__(self, name, old, new, connections=0, key=False, delay=0, kill_first=False,
                 kill_connections=4, routes=False, between=()):
        self.name, self.old, self.new = name, old, new
        # Releases published between old and new (with routes: a client on
        # old is then past the kept versions and takes two patches).
        self.between = list(between)
        # Published with compressed objects and patches (which connections
        # of 1 or more take), else raw files only.
        self.routes = routes
        self.connections, self.key, self.delay = connections, key, delay
        # A first run (over kill_connections) killed once it keeps partial
        # files; the traced run is the one after it.
        self.kill_first, self.kill_connections = kill_first, kill_connections


def tree(groups, ver, fid_base=0):
    """Release files: groups of (prefix, count, size)."""
    files, fid = {}, fid_base
    for prefix, count, size in groups:
        for i in range(count):
            fid += 1
            files["%s_%04d.dat" % (prefix, i)] = (fid, ver, size)
    return files


def scenarios(mode):
    small_old = tree([("m1/f", 300, 4096), ("m2/f", 300, 4096)], 1)
    small_new = {k: (fid, 2, size) for k, (fid, _, size) in small_old.items()}
    small_new["m3/f_new.dat"] = (9001, 2, 5000)
    # 24 files of 1.2 to 3.4 MiB: more than one 32 MiB batch, so temporary
    # files are used again after their first batch.
    big_old = {"pak/p_%02d.pak" % i: (100 + i, 1, 1258291 + (i % 5) * 589824 + 77 * i) for i in range(24)}
    big_new = {k: (fid, 2, size + (fid % 3) * 4096) for k, (fid, _, size) in big_old.items()}
    mid_old = tree([("d/f", 40, 64 * 1024)], 1)
    mid_new = {k: (fid, 2, size) for k, (fid, _, size) in mid_old.items()}
    # Rebuilt from patches and objects: 12 files of 1-1.6 MiB changed, one
    # new (their objects and patches: 10-30 KB, kept from 2 KiB on).
    routes_old = {"r/f_%02d.dat" % i: (200 + i, 1, 1048576 + i * 50000) for i in range(12)}
    routes_new = {k: (fid, 2, size) for k, (fid, _, size) in routes_old.items()}
    routes_new["r/f_new.dat"] = (299, 2, 1200000)
    # Five releases later (K = 3): each changed file comes by two patches,
    # into release 5 (kept, an intermediate in a slot) and from it to 6.
    routes_between = [{k: (fid, ver, size) for k, (fid, _, size) in routes_old.items()} for ver in (2, 3, 4, 5)]
    routes_far = {k: (fid, 6, size) for k, (fid, _, size) in routes_old.items()}
    out = [
        Scenario("small-c4", small_old, small_new, connections=4),
        Scenario("big-c4-key", big_old, big_new, connections=4, key=True),
        Scenario("save-midway-c0", mid_old, mid_new, connections=0, delay=300),
        Scenario("resume-c4", big_old, big_new, connections=4, kill_first=True),
        Scenario("resume-c0", big_old, big_new, connections=0, kill_first=True),
        Scenario("routes-c4", routes_old, routes_new, connections=4, routes=True),
        Scenario("routes-killed-c1", routes_old, routes_new, connections=1, kill_first=True,
                 kill_connections=1, routes=True),
        Scenario("routes-chain-c4", routes_old, routes_far, connections=4, routes=True,
                 between=routes_between),
    ]
    if mode == "long":
        out += [
            Scenario("small-c0", small_old, small_new, connections=0),
            Scenario("small-c4-key", small_old, small_new, connections=4, key=True),
            Scenario("small-c0-key", small_old, small_new, connections=0, key=True),
            Scenario("big-c0", big_old, big_new, connections=0),
            Scenario("big-c4", big_old, big_new, connections=4),
            Scenario("big-c0-key", big_old, big_new, connections=0, key=True),
            Scenario("save-midway-c4", mid_old, mid_new, connections=4, delay=300),
            Scenario("resume-c4-key", big_old, big_new, connections=4, key=True, kill_first=True),
            Scenario("routes-c1-key", routes_old, routes_new, connections=1, key=True, routes=True),
        ]
    return out


class Checker:
    def __init__(self, args):
        self.args = args
        self.build = os.path.realpath(args.build)
        self.update = os.path.join(self.build, "vandrel-update")
        self.publish = os.path.join(self.build, "vandrel-publish")
        self.violations = 0
        self.failed = 0

    # -- helpers
    def publish_release(self, served, release, keyfile, serial, routes=False):
        top = os.path.join(served, ROOT_PATH)
        # With routes the tree stays (the publisher keeps the earlier
        # versions it patches from beside it); the releases name the same
        # files, and more.
        if os.path.exists(top) and not routes:
            shutil.rmtree(top)
        os.makedirs(top, exist_ok=True)
        for name, (fid, ver, size) in release.items():
            p = os.path.join(top, name)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(CONTENTS[(fid, ver)])
        # Objects and patches at a fast level (their size does not matter
        # here), or the raw files only.
        cmd = [self.publish, "--level", "3"] if routes else [self.publish, "--no-objects"]
        if keyfile:
            cmd += ["--sign", keyfile, "--serial", str(serial)]
        run(cmd + [top])

    def served_file(self, name):
        """The bytes of an object or patch of the served release, or None."""
        if name not in self.served_cache:
            try:
                with open(os.path.join(self.served, ROOT_PATH, name), "rb") as f:
                    self.served_cache[name] = f.read()
            except OSError:
                self.served_cache[name] = None
        return self.served_cache[name]

    def update_cmd(self, sc, dest, address):
        cmd = [self.update, "--host", address, "--dest", dest,
               "--connections", str(sc.connections)]
        if sc.delay:
            cmd += ["--delay", str(sc.delay)]
        if sc.routes:
            cmd += ["--verbose", "--resume-min", str(ROUTE_RESUME_MIN)]  # which route rebuilt each file
        return cmd

    def snapshot(self, dest):
        """Relative path -> bytes (None for directories) of dest."""
        out = {}
        for top, dirs, files in os.walk(dest):
            for d in dirs:
                out[os.path.relpath(os.path.join(top, d), dest)] = None
            for fn in files:
                p = os.path.join(top, fn)
                with open(p, "rb") as f:
                    out[os.path.relpath(p, dest)] = f.read()
        return out

    # -- one scenario
    def run_scenario(self, sc, work, nginx_addr, slow_addr):
        self.stats = {"calls": 0, "points": 0, "states": 0, "checks": 0, "recoveries": 0,
                      "violations": 0, "sampled": "", "by_rule": {}}
        t0 = time.time()
        CONTENTS.clear()
        NAMES.clear()
        for rel in [sc.old, sc.new] + sc.between:
            for name, (fid, ver, size) in rel.items():
                NAMES[fid] = name
                if (fid, ver) not in CONTENTS:
                    CONTENTS[(fid, ver)] = make_content(fid, ver, size)
        served = os.path.join(work, "served")
        self.served, self.served_cache = served, {}
        dest = os.path.join(work, "dest")
        os.makedirs(served)
        env = dict(os.environ)
        env.pop("VANDREL_UPDATE_CONNECTIONS", None)
        keyfile = None
        if sc.key:
            keydir = os.path.join(work, "key")
            os.makedirs(keydir)
            run([self.publish, "--generate-key", os.path.join(keydir, "vandrel")])
            keyfile = os.path.join(keydir, "vandrel.key")
            with open(os.path.join(keydir, "vandrel.pub")) as f:
                env["VANDREL_UPDATE_PUBKEY"] = f.read().strip()
        else:
            env["VANDREL_UPDATE_PUBKEY"] = ""
        self.env = env
        nginx = Nginx(work, served, nginx_addr, slow_addr)
        try:
            self.publish_release(served, sc.old, keyfile, 1000, sc.routes)
            run([self.update, "--host", nginx_addr, "--dest", dest, "--connections", str(sc.connections)],
                env=env)
            for n, release in enumerate(sc.between):
                self.publish_release(served, release, keyfile, 1001 + n, sc.routes)
            self.publish_release(served, sc.new, keyfile, 2000, sc.routes)
            if sc.kill_first:
                self.killed_run(sc, dest, slow_addr)
            before = self.snapshot(dest)
            trace = os.path.join(work, "trace.txt")
            p = run(["strace", "-f", "-yy", "-qq", "-s", "100000000", "-o", trace,
                     "-e", "trace=" + STRACE_CALLS] + self.update_cmd(sc, dest, nginx_addr),
                    env=env, check=False)
            if p.returncode != 0:
                self.report(sc, "traced-run", "-", "-", "-",
                            "the traced run exited %d: %s" % (p.returncode, p.stdout.decode()[-400:]))
            after = self.snapshot(dest)
            if sc.routes:
                said = p.stdout.decode("latin-1")
                print("%s: the traced run rebuilt %d files from patches, %d from two patches, %d from objects "
                      "(%d resumed), took %d raw" % (
                          sc.name, said.count("' from a patch,"), said.count("' from two patches,"),
                          said.count("' from its compressed object,"),
                          said.count("Resuming at byte"),
                          said.count("Starting download of file") - said.count("Rebuilt file")))
            if p.returncode == 0:
                for leftover in leftovers(after):
                    self.report(sc, "leftover", "end", "after the traced run", "-",
                                "'%s' is left after a successful run" % leftover)
            stats = self.check_trace(sc, work, dest, trace, before, after, nginx_addr)
        finally:
            nginx.stop()
        stats["seconds"] = time.time() - t0
        for (rule, variant), count in sorted(stats["by_rule"].items()):
            print("  %s: %d violations of [%s] under variant %s" % (sc.name, count, rule, variant))
        print("%s: %d calls (%d manifest saves), %d crash points checked%s, %d distinct states, %d checks, "
              "%d recoveries, %d violations, %.0f s (states %.0f s)" % (
                  sc.name, stats["calls"], stats["saves"], stats["points"], stats["sampled"], stats["states"],
                  stats["checks"], stats["recoveries"], stats["violations"], stats["seconds"], stats["check_seconds"]))
        sys.stdout.flush()

    def killed_run(self, sc, dest, slow_addr):
        """A first run against the slow server, killed once it keeps partial
        records (the files the next run resumes), or with routes once a
        file is being rebuilt into a slot."""
        cmd = [self.update, "--host", slow_addr, "--dest", dest, "--connections", str(sc.kill_connections)]
        if sc.routes:
            cmd += ["--resume-min", str(ROUTE_RESUME_MIN)]
        proc = subprocess.Popen(cmd, env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        partial = os.path.join(dest, MANIFEST + ".partial")
        deadline = time.time() + 30
        while time.time() < deadline and proc.poll() is None:
            try:
                with open(partial, "rb") as f:
                    text = f.read()
                # Routes: the kept first bytes of an object or patch.
                if (b"\t.vandrel/objects/" in text or b"\t.vandrel/patches/" in text) if sc.routes else text.count(b"\n") >= 2:
                    break
            except OSError:
                pass
            time.sleep(0.02 if sc.routes else 0.05)
        time.sleep(0.1 if sc.routes else 1.5)
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
        proc.wait()

    def report(self, sc, rule, point, call, variant, text):
        """Prints the first violation of each rule and variant, and up to
        --max-reports more; counts them all."""
        self.violations += 1
        self.stats["violations"] += 1
        key = (rule, variant)
        by_rule = self.stats["by_rule"]
        by_rule[key] = by_rule.get(key, 0) + 1
        if by_rule[key] == 1 or self.stats["violations"] <= self.args.max_reports:
            print("VIOLATION %s [%s] crash point %s (%s), variant %s: %s" % (
                sc.name, rule, point, call, variant, text))

    # -- the states
    def check_trace(self, sc, work, dest, trace, before, after, addr):
        stats = self.stats
        model = Model()
        # The destination before the run.
        for rel in sorted(before):
            data = before[rel]
            ino = Inode("d" if data is None else "f")
            if data:
                lab = decode_label(data)
                whole_piece = lab is not None and lab[2] == 0 and \
                    CONTENTS.get((lab[0], lab[1]), b"")[:len(data)] == data
                ino.write(0, len(data), ("L", lab[0], lab[1], 0) if whole_piece else ("B", data, 0))
            ino.sync()
            model.names[rel] = ino
        model.barrier()
        tracer = Tracer(model, dest)
        calls = list(read_trace(trace))
        # Which calls change the state: replay once to find them.
        self.expect_old = {n: whole(f, v, s) for n, (f, v, s) in sc.old.items()}
        self.expect_new = {n: whole(f, v, s) for n, (f, v, s) in sc.new.items()}
        self.hashes = {}
        for rel in (sc.old, sc.new):
            for n, (f, v, s) in rel.items():
                self.hashes[sha256_of(f, v)] = (n, f, v, s)
        self.kept_ok = {}
        for suffix in KEPT_SUFFIXES:
            name = MANIFEST + suffix
            ok = set()
            for snap in (before, after):
                if name in snap and snap[name] is not None:
                    ok.add(hashlib.sha1(snap[name]).hexdigest())
            self.kept_ok[name] = (ok, name not in before)
        self.literal_cache = {}
        self.manifest_cache = {}
        self.release_names = sorted(set(sc.old) | set(sc.new))
        seen = set()
        # Reservoirs of states: clean, flagged, clean with kept partial records.
        samples = [[[], 0], [[], 0], [[], 0]]
        rng = self.rng = random.Random(21)
        self.work, self.addr = work, addr
        # Points: every changing call; in bounded mode a sample.
        stats["calls"] = len(calls)
        stats["saves"] = sum(1 for c, a, r in calls if c.startswith("rename") and
                             ('/%s.tmp"' % MANIFEST) in a and r.startswith("0"))
        # The calls that may change the destination (a cheap filter; the
        # replay below skips those that turn out not to).
        limit = self.args.points
        idx = [i for i, (c, a, r) in enumerate(calls)
               if c not in ("close", "lseek", "fcntl", "dup", "dup2", "dup3") and not r.startswith("-1")
               and (tracer.dest in a)]
        chosen = set(idx)
        if limit and len(idx) > limit:
            # Keep every barrier with its neighbours, and an even spread of
            # the rest (renames and writes alike).
            keep = set()
            for n, i in enumerate(idx):
                if calls[i][0] in ("fsync", "fdatasync", "syncfs", "sync"):
                    for d in (-1, 0, 1):
                        if 0 <= n + d < len(idx):
                            keep.add(idx[n + d])
            if len(keep) > limit // 2:
                keep = set(rng.sample(sorted(keep), limit // 2))
            rest = [i for i in idx if i not in keep]
            room = limit - len(keep)
            chosen = keep | set(rest[int(k * len(rest) / room)] for k in range(room))
            stats["sampled"] = " (of %d; barriers and their neighbours, and an even spread)" % len(idx)
        t_check = time.time()
        self.check_state(sc, model, model.names, model.seq, "start", "before the run", "all", seen, samples)
        stats["points"] = 1
        for i, (call, a, r) in enumerate(calls):
            if not tracer.step(call, a, r):
                continue
            if i not in chosen:
                continue
            stats["points"] += 1
            label = "%s(%s)" % (call, shorten(a))
            # Metadata prefixes since the last barrier.
            log = model.log
            n = len(log)
            if n <= self.args.prefixes:
                picks = set(range(n + 1))
            else:
                picks = {0, n} | set(int(k * n / (self.args.prefixes - 1)) for k in range(self.args.prefixes - 1))
                picks |= set(rng.sample(range(n + 1), min(4, n + 1)))
            names = dict(model.base)
            for j in range(n + 1):
                if j > 0:
                    apply_meta(names, log[j - 1])
                if j not in picks:
                    continue
                where = "#%d" % i + ("" if j == n else " with %d of %d metadata ops since the last barrier" % (j, n))
                # With every named file synced, the variants leave one state.
                dirty = any(ino.ops for ino in names.values())
                for v in (VARIANTS if dirty else VARIANTS[:1]):
                    self.check_state(sc, model, names, model.base_seq + j, where, label, v, seen, samples)
        stats["states"] = len(seen)
        stats["check_seconds"] = time.time() - t_check
        # Bounded: recoveries of a sample of the distinct states.
        todo = []
        if self.args.mode != "long" or self.args.recoveries is not None:
            clean, flagged, partial = samples[0][0], samples[1][0], samples[2][0]
            n = 3 if self.args.recoveries is None else self.args.recoveries
            todo = rng.sample(flagged, min(len(flagged), 2)) + \
                rng.sample(partial, min(len(partial), (n + 1) // 2)) + \
                rng.sample(clean, min(len(clean), n // 2 + 1))
        for s in todo:
            self.recover(sc, work, s, addr)
        return stats

    def literal(self, ino, variant, limit):
        if not ino.ops:
            # Synced: the same under every variant and prefix.
            c = ino.clean
            if c is None or c[0] != ino.version:
                c = ino.clean = (ino.version, (identity(ino.ext, ino.size), ino.ext, ino.size))
            return c[1]
        kept = ino.truncates_upto(limit)
        key = (ino.id, ino.version, variant, kept)
        hit = self.literal_cache.get(key)
        if hit is None:
            ext, size = ino.image(variant, kept)
            hit = (identity(ext, size), ext, size)
            if len(self.literal_cache) > 200000:
                self.literal_cache.clear()
            self.literal_cache[key] = hit
        return hit

    def check_state(self, sc, model, names, limit, where, label, variant, seen, samples):
        state = {}
        for path, ino in names.items():
            if ino.kind == "f":
                state[path] = self.literal(ino, variant, limit)
            else:
                state[path] = ((ino.kind,), None, None)
        key = hash(frozenset((p, v[0]) for p, v in state.items()))
        if key in seen:
            return
        seen.add(key)
        self.stats["checks"] += 1
        bad = []

        def fail(rule, text):
            bad.append(rule)
            self.report(sc, rule, where, label, variant, text)

        # name-version
        manifest = state.get(MANIFEST)
        pending = state.get(MANIFEST + ".pending")
        mkey = (manifest[0] if manifest else None, pending[0] if pending else None)
        parsed = self.manifest_cache.get(mkey)
        if parsed is None:
            mtext = materialise(*manifest[1:]) if manifest and manifest[1] is not None else None
            ptext = materialise(*pending[1:]) if pending and pending[1] is not None else None
            recs = parse_manifest(mtext) if mtext is not None else []
            unknown = set(ptext.decode("latin-1").split("\n")) if ptext else set()
            vouched = {}
            for h, size, name in recs or []:
                if name not in unknown:
                    vouched[name] = (h, size)
            parsed = self.manifest_cache[mkey] = (recs is None, mtext, vouched)
        if parsed[0]:
            fail("manifest-load", "'%s' does not load (%d bytes: %r...)" % (MANIFEST, len(parsed[1]), parsed[1][:80]))
        vouched = parsed[2]
        for name in self.release_names:
            got = state.get(name)
            ident = got[0] if got else None
            if name in sc.old:
                if ident != self.expect_old[name] and ident != self.expect_new.get(name):
                    fail("name-version", "'%s' holds %s" % (name, describe(ident)))
            elif ident is not None and ident != self.expect_new[name] and name in vouched:
                pass  # reported by record-bytes below
        for name, (h, size) in vouched.items():
            got = state.get(name)
            ident = got[0] if got else None
            if ident is None:
                continue  # the loader drops records of missing files
            want = self.hashes.get(h)
            if want is None or want[3] != size or ident != whole(want[1], want[2], want[3]):
                fail("record-bytes", "record of '%s' (%s..., %d bytes) but the file holds %s" % (
                    name, h[:12], size, describe(ident)))
        part = state.get(MANIFEST + ".partial")
        if part and part[1] is not None:
            for leaf, size, h, length, name in parse_partials(materialise(*part[1:])):
                got = state.get(leaf)
                if not got or got[1] is None:
                    continue
                if name.startswith(".vandrel/objects/") or name.startswith(".vandrel/patches/"):
                    # The first bytes of a compressed object or patch: those
                    # of the served file of that size and SHA-256.
                    served = self.served_file(name)
                    data = materialise(*got[1:])
                    n = len(data) if length is None else length
                    if served is None or len(served) != size or hashlib.sha256(served).hexdigest() != h \
                            or n > len(data) or data[:n] != served[:n]:
                        fail("partial-bytes", "'%s' record names '%s' for '%s', whose first %d bytes are not "
                             "the served file's" % (MANIFEST + ".partial", leaf, name, n))
                    continue
                want = self.hashes.get(h)
                ident = got[0]
                n = ident[0] if length is None else length
                ok = want is not None and n <= min(want[3], ident[0]) and \
                    prefix_of(ident, n, want[1], want[2])
                if not ok:
                    fail("partial-bytes", "'%s' record names '%s' for '%s' (%s...), whose first %d bytes are %s" % (
                        MANIFEST + ".partial", leaf, name, h[:12], n, describe(ident, n)))
        for name, (ok, absent_ok) in self.kept_ok.items():
            got = state.get(name)
            if got is None:
                if not absent_ok and ok:
                    pass  # a kept file may be removed on purpose (a refused copy)
                continue
            data = materialise(*got[1:])
            if hashlib.sha1(data).hexdigest() not in ok:
                fail("kept-file", "'%s' holds %d bytes that are neither its old nor its new content" % (name, len(data)))
        sample = (where, label, variant, state, bool(bad))
        if self.args.mode == "long" and self.args.recoveries is None:
            self.recover(sc, self.work, sample, self.addr)
            return
        # Bounded: a reservoir of flagged and of clean states to recover.
        pool = samples[1] if bad else samples[2] if MANIFEST + ".partial" in state else samples[0]
        pool[1] += 1
        if len(pool[0]) < 50:
            pool[0].append(sample)
        else:
            r = self.rng.randrange(pool[1])
            if r < 50:
                pool[0][r] = sample

    @staticmethod
    def materialise_state(state, d):
        """Writes a state's names and bytes below directory d."""
        os.makedirs(d, exist_ok=True)
        for path in sorted(state, key=lambda p: p.count("/")):
            ident, ext, size = state[path]
            full = os.path.join(d, path)
            if ext is None:
                if ident == ("d",):
                    os.makedirs(full, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(materialise(ext, size))

    def recover(self, sc, work, sample, addr):
        where, label, variant, state, flagged = sample
        self.stats["recoveries"] += 1
        d = os.path.join(work, "recover")
        if os.path.exists(d):
            shutil.rmtree(d)
        self.materialise_state(state, d)
        cmd = [self.update, "--host", addr, "--dest", d, "--connections", str(sc.connections)]
        p = run(cmd, env=self.env, check=False, timeout=300)
        problems = []
        if p.returncode != 0:
            problems.append("exit status %d (%s)" % (p.returncode, p.stdout.decode().strip()[-300:]))
        for name, (fid, ver, size) in sc.new.items():
            try:
                with open(os.path.join(d, name), "rb") as f:
                    if f.read() != CONTENTS[(fid, ver)]:
                        problems.append("'%s' differs from the new release" % name)
            except OSError:
                problems.append("'%s' is missing" % name)
        try:
            with open(os.path.join(d, MANIFEST), "rb") as f:
                recs = parse_manifest(f.read())
        except OSError:
            recs = None
        want = sorted((sha256_of(fid, ver), size, name) for name, (fid, ver, size) in sc.new.items())
        if recs is None or sorted(recs) != want:
            problems.append("the manifest is not exactly the new release's records")
        problems += ["'%s' is left" % f for f in leftovers(self.snapshot(d))]
        for text in problems[:4]:
            self.report(sc, "recovery", where, label, variant, text)
        if problems and self.args.keep_failed:
            # The state again, as it was before the recovery, for a look.
            self.failed += 1
            keep = os.path.join(self.args.keep_failed, "%s-%d" % (sc.name, self.failed))
            self.materialise_state(state, keep)
            with open(keep + ".txt", "w") as f:
                f.write("crash point %s (%s), variant %s\n%s\n%s\n" % (
                    where, label, variant, " ".join(cmd), "\n".join(problems)))
            print("  state kept in %s" % keep)
        shutil.rmtree(d)


def leftovers(snapshot):
    """Files a finished run must not leave: the journal, the partial
    records and their temporary file, the temporary download files."""
    return sorted(f for f in snapshot
                  if f in (MANIFEST + ".pending", MANIFEST + ".partial", MANIFEST + ".partial.tmp")
                  or f.startswith("download.tmp"))


def prefix_of(ident, n, fid, ver):
    """The first n bytes of ident are the first n of (fid, ver)."""
    if n == 0:
        return True
    for s, e, x in ident[1]:
        if s >= n:
            break
        if x[0] != "L" or x[1] != fid or x[2] != ver or x[3] != s:
            return False
    covered = sum(min(e, n) - s for s, e, x in ident[1] if s < n)
    return covered == n


def describe(ident, limit=None):
    if ident is None:
        return "nothing (absent)"
    size, parts = ident
    words = []
    for s, e, x in parts:
        if limit is not None and s >= limit:
            break
        if x[0] == "L":
            what = "'%s' %s from byte %d" % (NAMES.get(x[1], x[1]), "old" if x[2] == 1 else "new", x[3])
        elif x[0] == "Z":
            what = "zeros"
        else:
            what = "other bytes"
        words.append("[%d,%d) %s" % (s, e, what))
        if len(words) >= 4:
            words.append("...")
            break
    return "%d bytes: %s" % (size, "; ".join(words) or "empty")


def materialise(ext, size):
    out = bytearray(size)
    for s, e, x in ext:
        if s >= size:
            break
        e = min(e, size)
        if x[0] == "L":
            out[s:e] = CONTENTS[(x[1], x[2])][x[3]:x[3] + e - s]
        elif x[0] == "B":
            out[s:e] = x[1][x[2]:x[2] + e - s]
    return bytes(out)


def shorten(a):
    a = re.sub(r'"((?:[^"\\]|\\.){0,40})(?:[^"\\]|\\.)*"', lambda m: '"%s..."' % m.group(1) if len(m.group(0)) > 44 else m.group(0), a)
    return a[:160]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True, help="build directory holding vandrel-update and vandrel-publish")
    ap.add_argument("--mode", choices=("bounded", "long"), default="bounded")
    ap.add_argument("--scenario", action="append", help="run only these scenarios")
    ap.add_argument("--address", default="127.0.0.220", help="nginx address (port 80)")
    ap.add_argument("--slow-address", default="127.0.0.221", help="rate-limited nginx address")
    ap.add_argument("--max-reports", type=int, default=6, help="violations shown per scenario")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--recoveries", type=int, metavar="N",
                    help="recover N passing states (and two flagged) per scenario; "
                         "default 3, and every state in the long form")
    ap.add_argument("--keep-failed", metavar="DIR", help="write every state whose recovery failed below DIR")
    args = ap.parse_args()
    if args.mode == "bounded":
        args.points, args.prefixes = 400, 6
    else:
        args.points, args.prefixes = 0, 24
    for tool in ("strace", "nginx"):
        if not shutil.which(tool):
            print("crashcheck: %s is needed" % tool)
            return 2
    # A SIGTERM (ctest's time-out, a user) still stops nginx and removes
    # the work directory.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
    checker = Checker(args)
    work = tempfile.mkdtemp(prefix="vandrel-crash-")
    t0 = time.time()
    try:
        for sc in scenarios(args.mode):
            if args.scenario and sc.name not in args.scenario:
                continue
            sdir = os.path.join(work, sc.name)
            os.makedirs(sdir)
            try:
                checker.run_scenario(sc, sdir, args.address, args.slow_address)
            except Setup as e:
                print("crashcheck: %s: %s" % (sc.name, e))
                return 2
            if not args.keep:
                shutil.rmtree(sdir, ignore_errors=True)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    print("crashcheck (%s): %d violations in %.0f s" % (args.mode, checker.violations, time.time() - t0))
    return 1 if checker.violations else 0


if __name__ == "__main__":
    sys.exit(main())
