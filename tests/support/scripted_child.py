#!/usr/bin/env python3
"""A control-bridge stand-in for the tests, driven by scenario.json in its working directory.

It appends every line it reads on standard input to received.txt (and "# touchAck" for each
acknowledgement it sends), its process id to launches.txt, and copies whatever the test writes
into say.fifo to its standard output, unchanged. At launch it writes the descriptors it was
given to fds.txt ("fd target" lines) and its ZADEROVIVA_ variables to environment.json.

Scenario keys (all optional):
  startup:    steps run once at launch
  onQuit:     steps run on {"command":"quit"} (default: exit)
  ackMoves:   answer every "move" with a touchAck at once
  ignoreTerm: survive the termination signal
  stayAfterInputEnds: keep running once standard input is closed
  neverRead:  after the startup steps, read nothing until the termination signal
Steps: ["write", text], ["writeHex", hex], ["stderr", text], ["stderrHex", hex],
  ["writeRepeated", text, count], ["sleep", seconds], ["drain"], ["closeInput"], ["exit", code]
"""
import fcntl
import json
import os
import select
import signal
import struct
import sys
import termios
import threading
import time

write_lock = threading.Lock()


def write_all(fd, data):
    with write_lock:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]


def unread_bytes(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def run(steps):
    for step in steps:
        kind = step[0]
        if kind == "write":
            write_all(1, step[1].encode())
        elif kind == "writeHex":
            write_all(1, bytes.fromhex(step[1]))
        elif kind == "stderr":
            write_all(2, step[1].encode())
        elif kind == "stderrHex":
            write_all(2, bytes.fromhex(step[1]))
        elif kind == "writeRepeated":
            piece = step[1].encode() * 65536
            left = step[2] * len(step[1].encode())
            while left > 0:
                write_all(1, piece[:left])
                left -= min(left, len(piece))
        elif kind == "sleep":
            time.sleep(step[1])
        elif kind == "drain":
            # Wait until the parent has read everything, so the next write is a chunk of its own.
            while unread_bytes(1) or unread_bytes(2):
                time.sleep(0.005)
        elif kind == "closeInput":
            os.close(0)
        elif kind == "exit":
            os._exit(step[1])


def relay(fifo):
    while True:
        data = os.read(fifo, 65536)
        if data:
            write_all(1, data)


def record(text):
    with open("received.txt", "a", encoding="utf-8") as received:
        received.write(text + "\n")


terminated = threading.Event()


def wait_for_termination_signal():
    signal.sigwait({signal.SIGTERM})
    terminated.set()


def record_launch():
    # Before anything of our own is opened: what is there came from the parent.
    listing = []
    for fd in sorted(int(name) for name in os.listdir("/proc/self/fd")):
        try:
            listing.append(f"{fd} {os.readlink(f'/proc/self/fd/{fd}')}\n")
        except OSError:
            pass  # the listing's own descriptor, closed by now
    with open("fds.txt", "w", encoding="utf-8") as fds:
        fds.writelines(listing)
    with open("environment.json", "w", encoding="utf-8") as environment:
        json.dump({k: v for k, v in os.environ.items() if k.startswith("ZADEROVIVA_")}, environment)


def main():
    record_launch()
    scenario = {}
    if os.path.exists("scenario.json"):
        with open("scenario.json", encoding="utf-8") as file:
            scenario = json.load(file)
    # The termination signal is taken by a thread of its own, so that the lines that were written
    # before it (the "quit") are still read and recorded before the child ends.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    threading.Thread(target=wait_for_termination_signal, daemon=True).start()
    with open("launches.txt", "a") as launches:
        launches.write(f"{os.getpid()}\n")
    if os.path.exists("say.fifo"):
        # Read and write, so that the open neither waits for a writer nor ever sees the end.
        fifo = os.open("say.fifo", os.O_RDWR)
        threading.Thread(target=relay, args=(fifo,), daemon=True).start()

    run(scenario.get("startup", []))
    while scenario.get("neverRead") and not terminated.is_set():
        time.sleep(0.01)
    buffer = b""
    input_open = True
    while True:
        ending = terminated.is_set() and not scenario.get("ignoreTerm")
        data = b""
        if input_open:
            if ending:
                os.set_blocking(0, False)
            try:
                if ending or select.select([0], [], [], 0.01)[0]:
                    data = os.read(0, 65536)
                    input_open = bool(data)
            except BlockingIOError:
                pass
            except OSError:
                input_open = False
        if not data:
            if ending or (not input_open and not scenario.get("stayAfterInputEnds")):
                os._exit(0)
            if not input_open:
                time.sleep(0.01)
            continue
        buffer += data
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            record(line.decode("utf-8", "replace"))
            try:
                command = json.loads(line)
            except ValueError:
                continue
            if command.get("command") == "quit":
                run(scenario.get("onQuit", [["exit", 0]]))
            elif command.get("phase") == "move" and scenario.get("ackMoves"):
                record("# touchAck")
                write_all(1, b'{"event":"touchAck"}\n')


main()
