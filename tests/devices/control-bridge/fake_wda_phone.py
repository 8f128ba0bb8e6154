#!/usr/bin/env python3
"""A real iPhone as control-bridge sees it, without one: a WebDriverAgent HTTP server on
127.0.0.1 and, with --usbmuxd PATH, a usbmuxd on that Unix socket that lists the phone (--udid)
and relays a Connect to its port 8100 to that server.

Standard output, one JSON object per line: {"event": "listening", "port": N} once ready, then
{"event": "request", "method", "path", "body", "ms", "peer"} for every HTTP request as it
arrives (peer: the client's port, one per connection) and
{"event": "usbmux", "message", ...} for every usbmuxd request.

Standard input, one JSON object per line, changes how it behaves from then on:
  {"hang": "/actions"}        requests whose path ends so are never answered
  {"huge": "/wda/keys"}       ... are answered with a 2 MiB body
  {"truncate": "/homescreen"} ... are answered with half a response, then the connection closes
  {"interim": "/wda/keys"}    ... get two interim responses (100, 103) before the answer
  {"endless_trailers": "/x"}  ... get a chunked answer whose trailers never end
  {"stray": "/homescreen"}    ... get a second, unasked response with the answer, in one write
  {"session_id": "a b"}       sessions opened from now on get this id
  {"refuse_hid": [79]}        HID events with these usages are refused
  {"forget_session": true}    the current session is forgotten (as when WDA restarts)
  {"locked": true}            the phone says it is locked
  {"wda_down": true}          nothing listens on the phone's port 8100
  {"unplug": true}            the phone leaves usbmuxd's list and its connections are cut
"""

import argparse
import http.server
import json
import os
import plistlib
import socket
import socketserver
import struct
import sys
import threading
import time

lock = threading.RLock()  # reply() asks matches() while some handlers hold it
state = {
    "hang": set(), "huge": set(), "truncate": set(), "refuse_hid": set(),
    "interim": set(), "endless_trailers": set(), "stray": set(), "session_id": None,
    "session": None, "sessions": 0, "locked": False, "plugged": True,
    "wda_down": False,
}
relays = []
forever = threading.Event()


def emit(event):
    with lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


def matches(path, kind):
    with lock:
        return any(path.endswith(suffix) for suffix in state[kind])


class Wda(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes: without this, Nagle's algorithm holds the
        # body until the bridge's delayed acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def reply(self, status, value, extra=None):
        body = {"value": value}
        body.update(extra or {})
        data = json.dumps(body).encode()
        if matches(self.path, "interim"):
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n"
                             b"HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n")
        head = ("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                % (status, self.responses.get(status, ("",))[0], len(data))).encode()
        stray = b""
        if matches(self.path, "stray"):
            stray = b"HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"value\":null}"
        self.wfile.write(head + data + stray)

    def error(self, status, error, message):
        self.reply(status, {"error": error, "message": message})

    def do_GET(self):
        self.handle_request(None)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        try:
            body = json.loads(raw.decode("utf-8")) if raw else None
        except ValueError:
            body = "<not json>"
        self.handle_request(body)

    def handle_request(self, body):
        path = self.path
        emit({"event": "request", "method": self.command, "path": path, "body": body,
              "ms": round(time.monotonic() * 1000, 3), "peer": self.client_address[1]})
        if matches(path, "hang"):
            forever.wait()
            return
        if matches(path, "huge"):
            self.send_response(200)
            self.send_header("Content-Length", str(2 * 1024 * 1024))
            self.end_headers()
            chunk = b"x" * 65536
            try:
                for _ in range(32):
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
            return
        if matches(path, "endless_trailers"):
            self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                             b"2\r\n{}\r\n0\r\n")
            trailers = b"X-Padding: " + b"a" * 1000 + b"\r\n"
            try:
                while True:
                    self.wfile.write(trailers * 64)
            except OSError:
                pass
            self.close_connection = True
            return
        if matches(path, "truncate"):
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"va")
            self.wfile.flush()
            self.close_connection = True
            return
        parts = path.split("/")
        if self.command == "POST" and path == "/session":
            with lock:
                state["sessions"] += 1
                state["session"] = state["session_id"] or "session-%d" % state["sessions"]
                sid = state["session"]
            return self.reply(200, {"sessionId": sid, "capabilities": {}}, {"sessionId": sid})
        if path == "/status":
            return self.reply(200, {"ready": True})
        if path == "/wda/locked":
            with lock:
                return self.reply(200, state["locked"])
        if self.command == "POST" and path == "/wda/homescreen":
            return self.reply(200, None)
        if len(parts) >= 4 and parts[1] == "session":
            with lock:
                current = state["session"]
            if parts[2] != current:
                return self.error(404, "invalid session id", "Session does not exist")
            rest = "/" + "/".join(parts[3:])
            if self.command == "GET" and rest == "/window/size":
                return self.reply(200, {"width": 390, "height": 844})
            if self.command == "POST" and rest == "/appium/settings":
                return self.reply(200, body.get("settings") if isinstance(body, dict) else None)
            if self.command == "POST" and rest == "/actions":
                ok = isinstance(body, dict) and isinstance(body.get("actions"), list)
                return self.reply(200, None) if ok else self.error(400, "invalid argument", "actions")
            if self.command == "POST" and rest == "/wda/keys":
                value = body.get("value") if isinstance(body, dict) else None
                if not isinstance(value, list) or not all(isinstance(c, str) for c in value):
                    return self.error(400, "invalid argument", "value must be a list of strings")
                return self.reply(200, None)
            if self.command == "POST" and rest == "/wda/performIoHidEvent":
                usage = body.get("usage") if isinstance(body, dict) else None
                with lock:
                    refused = usage in state["refuse_hid"]
                if refused or body.get("page") != 7:
                    return self.error(500, "unknown error",
                                      "L’événement HID %s n’est pas pris en charge" % usage)
                return self.reply(200, None)
        return self.error(404, "unknown command", "Unhandled endpoint: " + path)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def usbmux_send(conn, tag, payload):
    data = plistlib.dumps(payload, fmt=plistlib.FMT_XML)
    conn.sendall(struct.pack("<IIII", 16 + len(data), 1, 8, tag) + data)


def read_exactly(conn, size):
    data = b""
    while len(data) < size:
        piece = conn.recv(size - len(data))
        if not piece:
            return None
        data += piece
    return data


def pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    for s in (source, target):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve_usbmux(conn, udid, wda_port):
    while True:
        header = read_exactly(conn, 16)
        if header is None:
            conn.close()
            return
        length, _version, _message, tag = struct.unpack("<IIII", header)
        payload = read_exactly(conn, length - 16)
        if payload is None:
            conn.close()
            return
        request = plistlib.loads(payload)
        kind = request.get("MessageType")
        with lock:
            plugged = state["plugged"]
        if kind == "ListDevices":
            emit({"event": "usbmux", "message": kind})
            devices = []
            if plugged:
                properties = {"ConnectionType": "USB", "DeviceID": 7, "LocationID": 0,
                              "ProductID": 0x12A8, "SerialNumber": udid}
                devices.append({"DeviceID": 7, "MessageType": "Attached",
                                "Properties": properties})
            usbmux_send(conn, tag, {"DeviceList": devices})
        elif kind == "Connect":
            port = socket.ntohs(request.get("PortNumber", 0))
            emit({"event": "usbmux", "message": kind, "port": port})
            if not plugged or request.get("DeviceID") != 7:
                usbmux_send(conn, tag, {"MessageType": "Result", "Number": 2})
            elif port != 8100 or state["wda_down"]:
                usbmux_send(conn, tag, {"MessageType": "Result", "Number": 3})
            else:
                usbmux_send(conn, tag, {"MessageType": "Result", "Number": 0})
                upstream = socket.create_connection(("127.0.0.1", wda_port))
                upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                with lock:
                    relays.extend([conn, upstream])
                threading.Thread(target=pump, args=(upstream, conn), daemon=True).start()
                pump(conn, upstream)
                return
        else:
            emit({"event": "usbmux", "message": kind})
            usbmux_send(conn, tag, {"MessageType": "Result", "Number": 1})


def listen_usbmux(path, udid, wda_port):
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(16)

    def accept():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=serve_usbmux, args=(conn, udid, wda_port), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--usbmuxd")
    parser.add_argument("--udid", default="00008110-000A1B2C3D4E5F60")
    arguments = parser.parse_args()
    server = Server(("127.0.0.1", 0), Wda)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    if arguments.usbmuxd:
        listen_usbmux(arguments.usbmuxd, arguments.udid, server.server_address[1])
    emit({"event": "listening", "port": server.server_address[1]})
    for line in sys.stdin:
        try:
            command = json.loads(line)
        except ValueError:
            continue
        with lock:
            for kind in ("hang", "huge", "truncate", "interim", "endless_trailers", "stray"):
                if kind in command:
                    state[kind].add(command[kind])
            if "refuse_hid" in command:
                state["refuse_hid"].update(command["refuse_hid"])
            if command.get("forget_session"):
                state["session"] = "forgotten"
            if "session_id" in command:
                state["session_id"] = command["session_id"]
            if "wda_down" in command:
                state["wda_down"] = bool(command["wda_down"])
            if "locked" in command:
                state["locked"] = bool(command["locked"])
            if command.get("unplug"):
                state["plugged"] = False
                for s in relays:
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                relays.clear()
        emit({"event": "done", "command": command})
    # End of input: the test is over.
    os._exit(0)


if __name__ == "__main__":
    main()
