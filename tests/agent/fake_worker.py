#!/usr/bin/env python3
# Stands in for the worker when the supervisor starts it: records each start,
# then sends the keepalive frames FAKE_MODE asks for.
import os, signal, socket, struct, sys, time

home = os.environ["MORVIA_NPM_HOME"]
mode = os.environ.get("FAKE_MODE", "ok")

def note(line):
    with open(os.path.join(home, "starts"), "a") as f:
        f.write(line + "\n")

def on_abort(signum, frame):
    note("abort %d" % os.getpid())
    sys.exit(1)

signal.signal(signal.SIGABRT, on_abort)
note("start %d %s" % (os.getpid(), " ".join(sys.argv[1:])))
if "FAKE_HELD_FD" in os.environ:
    try:
        os.fstat(int(os.environ["FAKE_HELD_FD"]))
        note("held fd open")
    except OSError:
        note("held fd closed")

def text(b):
    return bytes([len(b)]) + b if len(b) <= 253 else b"\xff" + struct.pack(">H", len(b)) + b

def body(health, pad=None):
    entries = [(b"Health", health)] + ([(b"Pad", b"x" * pad)] if pad is not None else [])
    out = bytes([1, len(entries)])
    for k, v in entries:
        out += text(k) + b"\x32" + text(v)
    return out

def frame(b):
    return struct.pack(">hi", 23451, len(b)) + b

frames = {
    "ok": frame(body(b"OK")),
    "problem": frame(body(b"PROBLEM")),
    "lower": frame(body(b"ok")),
    "big2048": frame(body(b"OK", 2027)),
    "big2049": frame(body(b"OK", 2028)),
}
if mode == "exit":
    # One good frame, then the worker ends by itself, as a crash would.
    note("at %.3f" % time.monotonic())
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect("/var/run/morvia_vozi.sock")
    s.sendall(frames["ok"])
    time.sleep(0.2)
    note("end %.3f" % time.monotonic())
    sys.exit(3)
if mode == "none":
    while True:
        time.sleep(1)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect("/var/run/morvia_vozi.sock")
while True:
    if mode != "silent":
        try:
            s.sendall(frames[mode])
        except OSError:
            pass
    time.sleep(0.2)
