#!/usr/bin/env python3
"""A usbmuxd on a Unix socket with one iPhone behind it, whose lockdown service (port 62078)
answers QueryType and GetValue; pairing and sessions are refused, as by a phone that has not
trusted this computer.

Standard output, one JSON object per line: {"event": "listening"} once ready, then
{"event": "usbmux", "message": ...} and {"event": "lockdown", "request": ..., "key": ...}.
Standard input, one JSON object per line:
  {"name": "..."}     the phone is renamed
  {"unplug": true}    the phone leaves the device list
End of input ends it.
"""

import argparse
import json
import os
import plistlib
import socket
import struct
import sys
import threading

LOCKDOWN_PORT = 62078
lock = threading.Lock()
state = {"name": "", "plugged": True}


def emit(event):
    with lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


def read_exactly(conn, size):
    data = b""
    while len(data) < size:
        piece = conn.recv(size - len(data))
        if not piece:
            return None
        data += piece
    return data


def usbmux_reply(conn, tag, payload):
    data = plistlib.dumps(payload, fmt=plistlib.FMT_XML)
    conn.sendall(struct.pack("<IIII", 16 + len(data), 1, 8, tag) + data)


def lockdown_reply(conn, payload):
    data = plistlib.dumps(payload, fmt=plistlib.FMT_XML)
    conn.sendall(struct.pack(">I", len(data)) + data)


def serve_lockdown(conn, values):
    while True:
        header = read_exactly(conn, 4)
        if header is None:
            return
        body = read_exactly(conn, struct.unpack(">I", header)[0])
        if body is None:
            return
        request = plistlib.loads(body)
        kind = request.get("Request")
        key = request.get("Key")
        emit({"event": "lockdown", "request": kind, "key": key})
        if kind == "QueryType":
            lockdown_reply(conn, {"Request": kind, "Type": "com.apple.mobile.lockdown"})
        elif kind == "GetValue" and key is None:
            with lock:
                everything = dict(values, DeviceName=state["name"])
            lockdown_reply(conn, {"Request": kind, "Value": everything})
        elif kind == "GetValue":
            with lock:
                value = state["name"] if key == "DeviceName" else values.get(key)
            if value is None:
                lockdown_reply(conn, {"Request": kind, "Key": key, "Error": "MissingValue"})
            else:
                lockdown_reply(conn, {"Request": kind, "Key": key, "Value": value})
        elif kind == "Goodbye":
            lockdown_reply(conn, {"Request": kind, "Result": "Success"})
            return
        elif kind == "Pair":
            lockdown_reply(conn, {"Request": kind, "Error": "PairingDialogResponsePending"})
        else:
            lockdown_reply(conn, {"Request": kind, "Error": "InvalidHostID"})


def serve(conn, udid, values):
    try:
        while True:
            header = read_exactly(conn, 16)
            if header is None:
                return
            length, _version, _message, tag = struct.unpack("<IIII", header)
            payload = read_exactly(conn, length - 16)
            if payload is None:
                return
            request = plistlib.loads(payload)
            kind = request.get("MessageType")
            emit({"event": "usbmux", "message": kind})
            with lock:
                plugged = state["plugged"]
            if kind == "ListDevices":
                devices = []
                if plugged:
                    devices.append({"DeviceID": 3, "MessageType": "Attached",
                                    "Properties": {"ConnectionType": "USB", "DeviceID": 3,
                                                   "LocationID": 0, "ProductID": 0x12A8,
                                                   "SerialNumber": udid}})
                usbmux_reply(conn, tag, {"DeviceList": devices})
            elif kind == "Connect":
                port = socket.ntohs(request.get("PortNumber", 0))
                if not plugged or request.get("DeviceID") != 3:
                    usbmux_reply(conn, tag, {"MessageType": "Result", "Number": 2})
                elif port != LOCKDOWN_PORT:
                    usbmux_reply(conn, tag, {"MessageType": "Result", "Number": 3})
                else:
                    usbmux_reply(conn, tag, {"MessageType": "Result", "Number": 0})
                    serve_lockdown(conn, values)
                    return
            else:
                # No pair record, no system identifier: a computer the phone does not know.
                usbmux_reply(conn, tag, {"MessageType": "Result", "Number": 2})
    except OSError:
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--udid", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--product-type", default="iPhone16,1")
    parser.add_argument("--product-version", default="17.4.1")
    arguments = parser.parse_args()
    state["name"] = arguments.name
    values = {"ProductType": arguments.product_type,
              "ProductVersion": arguments.product_version,
              "UniqueDeviceID": arguments.udid}
    if os.path.exists(arguments.socket):
        os.unlink(arguments.socket)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(arguments.socket)
    server.listen(16)

    def accept():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=serve, args=(conn, arguments.udid, values),
                             daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    emit({"event": "listening"})
    for line in sys.stdin:
        try:
            command = json.loads(line)
        except ValueError:
            continue
        with lock:
            if "name" in command:
                state["name"] = command["name"]
            if command.get("unplug"):
                state["plugged"] = False
        emit({"event": "done"})
    os.unlink(arguments.socket)
    os._exit(0)


if __name__ == "__main__":
    main()
