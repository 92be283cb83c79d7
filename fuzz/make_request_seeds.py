#!/usr/bin/env python3
"""Writes the seeds of the request writer's fuzz target into
fuzz/corpus/request/, in the byte layout its reader takes (fuzz/request.cpp):
version, method, reservation id (4 bytes), pagg id (8), the owner's three
texts, then per parameter its architecture, width, depth, nppn, node list,
memory and label parameters.  A text is a length byte and its bytes."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "request")
RESERVE, CONFIRM, RELEASE = 0, 2, 3
XT = 2


def text(b):
    return bytes([len(b)]) + b


def small(n):
    return bytes([n + 2])  # small signed values: n in -2..125


def param(width=1, depth=1, nppn=0, nodes=b"", nodes_given=False, memory=(), labels=()):
    out = bytes([XT]) + small(width) + small(depth) + small(nppn)
    out += text(nodes) + bytes([1 if nodes_given else 0])
    out += bytes([len(memory)])
    for mtype, size in memory:
        out += bytes([mtype]) + struct.pack(">I", size)
    out += bytes([len(labels)])
    for name, ltype, disp in labels:
        out += text(name) + bytes([ltype, disp])
    return out


def request(version, method, user=b"alice", batch=b"", account=b"", params=(), rsvn=42,
            pagg=4242):
    out = bytes([version, method]) + struct.pack(">IQ", rsvn, pagg)
    out += text(user) + text(batch) + text(account)
    if method == RESERVE:
        out += bytes([len(params) - 1]) + b"".join(params)
    return out


SEEDS = {
    "plain_reserve": request(3, RESERVE, params=[param(32, 1, 16)]),
    "every_field": request(3, RESERVE, b"alice", b"job.1", b"acct", [
        param(4, 2, 2, b"12-15,20", True, [(1, 1024), (2, 0)],
              [(b"gpu", 1, 1), (b"MOAB_LABEL_THAT_IS_LONGER_THAN_", 2, 2)]),
        param(1, 1, 0, b"nid000[01-05]", True)]),
    "escapes": request(2, RESERVE, b'a&b<c>"d', b"tab\there\nnew\rline", b"'x'",
                       [param(1, nodes=b"1-2 & <3>", nodes_given=True)]),
    "utf8_names": request(1, RESERVE, "José".encode(), "作业".encode(), "Ünïcode".encode(),
                          [param(1, labels=[("ラベル".encode(), 1, 2)])]),
    "not_utf8": request(3, RESERVE, b"jos\xe9", params=[param(1)]),
    "control_character": request(3, RESERVE, b"alice", params=[
        param(1, labels=[(b"bell\x07", 1, 1)])]),
    "noncharacter": request(3, RESERVE, b"alice", b"\xef\xbf\xbe", params=[param(1)]),
    "surrogate_in_nodes": request(3, RESERVE, params=[
        param(1, nodes=b"1-3\xed\xa0\x80", nodes_given=True)]),
    "owner_too_long": request(3, RESERVE, b"u" * 33, params=[param(1)]),
    "bad_parameters": request(3, RESERVE, params=[param(0), param(1, 0), param(1, 1, -1)]),
    "confirm_v10_job_name": request(0, CONFIRM, b"alice", b"job\x01name"),
    "confirm_v31": request(3, CONFIRM, rsvn=4294967295, pagg=2**64 - 1),
    "release": request(2, RELEASE),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
