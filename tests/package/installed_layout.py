#!/usr/bin/python3
"""Checks a built Debian package the way a user meets it, without installing it.

Usage: installed_layout.py zaderoviva_<version>_amd64.deb

The package is unpacked (dpkg-deb -x) into a temporary root. Its files are where a desktop looks
for them; its `zaderoviva` answers --version and --help without a display; then, on an X server
of its own (xvfb-run) with a D-Bus session of its own (dbus-run-session), that `zaderoviva` is
started from an unrelated folder with the package's virtual phone plugged in, and the
accessibility tree must show the phone mirrored with control active, through the package's own
control-bridge (/proc/<pid>/exe of the application's child), never one under the current folder.

Every process started here is ended and the temporary folder removed, whatever happens.
"""
import json
import os
import signal
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ACCESSIBILITY_TREE = os.path.join(HERE, "..", "system", "accessibility_tree.py")
SCREEN = (1280, 1024)
PHOTOS_COLOUR = (0xF5, 0xA6, 0x23)  # the virtual phone's Photos icon (devices/virtual-iphone)
LONG = 60.0
# Every process this run starts carries it in its environment, so that none is left behind.
MARKER = "ZV_INSTALLED_LAYOUT_RUN"

APP_ID = "fr.zaderoviva.ZaderoviVA"
EXPECTED_FILES = [
    "usr/bin/zaderoviva",
    "usr/bin/zaderoviva-virtual-iphone",
    "usr/lib/zaderoviva/ControlBridge/control-bridge",
    f"usr/share/applications/{APP_ID}.desktop",
    f"usr/share/metainfo/{APP_ID}.metainfo.xml",
    f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
    "usr/share/man/man1/zaderoviva.1.gz",
    "usr/share/man/man1/zaderoviva-virtual-iphone.1.gz",
    "usr/share/doc/zaderoviva/copyright",
    "usr/share/doc/zaderoviva/changelog.gz",
]
ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512]


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def log(message):
    print(f"installed_layout: {message}", flush=True)


def wait_for(predicate, what, timeout=LONG):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(0.5)


class Run:
    def __init__(self, deb):
        self.deb = os.path.abspath(deb)
        self.marker = uuid.uuid4().hex
        self.temp = tempfile.mkdtemp(prefix="zaderoviva-layout-")
        self.root = os.path.join(self.temp, "root")
        self.processes = []  # (name, Popen), ended in reverse order

    # The files --------------------------------------------------------------------------------

    def unpack(self):
        subprocess.run(["dpkg-deb", "-x", self.deb, self.root], check=True)
        for path in EXPECTED_FILES:
            check(os.path.isfile(self.path(path)), f"/{path} is missing from the package")
        for path in EXPECTED_FILES[:3]:
            check(os.access(self.path(path), os.X_OK), f"/{path} is not executable")
        for size in ICON_SIZES:
            png = self.path(f"usr/share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png")
            check(os.path.isfile(png), f"no {size} px icon")
            with open(png, "rb") as file:
                header = file.read(24)
            check(header[:8] == b"\x89PNG\r\n\x1a\n", f"{png} is not a PNG")
            check(struct.unpack(">II", header[16:24]) == (size, size),
                  f"the {size} px icon measures {struct.unpack('>II', header[16:24])}")
        # The packaged application never looks for a control-bridge under the current folder.
        with open(self.path("usr/bin/zaderoviva"), "rb") as file:
            check(b"control-dist" not in file.read(),
                  "the packaged zaderoviva still has the development control-bridge lookup")

    def path(self, relative):
        return os.path.join(self.root, relative)

    # Answers without a display ------------------------------------------------------------------

    def answers_without_display(self):
        version = subprocess.run(["dpkg-deb", "-f", self.deb, "Version"], check=True,
                                 capture_output=True, text=True).stdout.strip()
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        environment[MARKER] = self.marker

        def run(program, argument):
            result = subprocess.run([self.path(program), argument], env=environment, cwd=self.temp,
                                    capture_output=True, text=True, timeout=30)
            check(result.returncode == 0,
                  f"{program} {argument} ended with {result.returncode}: {result.stderr}")
            return result.stdout

        printed = run("usr/bin/zaderoviva", "--version")
        check(printed == f"ZaderoviVA {version}\n",
              f"zaderoviva --version printed {printed!r}, the package is {version}")
        printed = run("usr/bin/zaderoviva", "--help")
        check(printed.startswith("Utilisation : zaderoviva [options]") and "--version" in printed,
              f"zaderoviva --help printed {printed!r}")
        mistake = subprocess.run([self.path("usr/bin/zaderoviva"), "--bogus"], env=environment,
                                 cwd=self.temp, capture_output=True, text=True, timeout=30)
        check(mistake.returncode == 2 and "option inconnue : « --bogus »" in mistake.stderr,
              f"zaderoviva --bogus ended with {mistake.returncode}: {mistake.stderr!r}")
        printed = run("usr/bin/zaderoviva-virtual-iphone", "--help")
        check(printed.split("\n")[0].endswith("zaderoviva-virtual-iphone [options]")
              and "iPhone virtuel" in printed and "--locked" in printed
              and "Affiche cette aide" in printed,
              f"zaderoviva-virtual-iphone --help printed {printed!r}")

    # The maintainer scripts ----------------------------------------------------------------------

    def maintainer_scripts(self):
        """postinst and postrm reload udev's rules when udev runs, never fail the installation.

        Each case runs in a mount namespace of its own where /run and /usr/lib/udev/rules.d are
        empty folders, with or without /run/udev and the package's rule, and a udevadm that
        records its arguments and fails on the command named by UDEVADM_FAILS."""
        control = os.path.join(self.temp, "control")
        subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True)
        for name in ("postinst", "postrm"):
            check(os.stat(os.path.join(control, name)).st_mode & 0o777 == 0o755,
                  f"{name} is not 0755")
        tools = os.path.join(self.temp, "tools")
        os.makedirs(tools)
        calls = os.path.join(self.temp, "udevadm-calls")
        with open(os.path.join(tools, "udevadm"), "w") as file:
            file.write(f'#!/bin/sh\necho "$*" >> "{calls}"\n'
                       '[ "$1" != "$UDEVADM_FAILS" ]\n')
        os.chmod(os.path.join(tools, "udevadm"), 0o755)
        setup = ("set -e; mount -t tmpfs none /usr/lib/udev/rules.d; mount -t tmpfs none /run; "
                 "if [ \"$RULE\" = 1 ]; then : > /usr/lib/udev/rules.d/70-zaderoviva-iphone.rules; fi; "
                 "if [ \"$UDEV\" = 1 ]; then mkdir /run/udev; fi; "
                 "exec \"$@\"")
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                               capture_output=True)
        if probe.returncode != 0 or not os.path.isdir("/usr/lib/udev/rules.d"):
            log("maintainer scripts: no mount namespace here, not checked")
            return
        reload = ["control --reload-rules",
                  "trigger --subsystem-match=usb --attr-match=idVendor=05ac"]
        # A failing udevadm never fails the installation or the removal.
        for script, argument, rule, udev, fails, expected in [
            ("postinst", "configure", 1, 1, "", reload),
            ("postinst", "configure", 1, 1, "control", reload[:1]),
            ("postinst", "configure", 1, 1, "trigger", reload),
            ("postinst", "configure", 0, 1, "", []),  # no rule installed
            ("postinst", "configure", 1, 0, "", []),  # no udev running
            ("postrm", "remove", 0, 1, "", reload),
            ("postrm", "purge", 0, 1, "trigger", reload),
            ("postrm", "remove", 0, 0, "", []),
            ("postrm", "upgrade", 0, 1, "", []),
        ]:
            if os.path.exists(calls):
                os.unlink(calls)
            environment = {"PATH": f"{tools}:/usr/sbin:/usr/bin:/sbin:/bin", "RULE": str(rule),
                           "UDEV": str(udev), "UDEVADM_FAILS": fails}
            result = subprocess.run(
                ["unshare", "-m", "--propagation", "private", "sh", "-c", setup, "sh",
                 "sh", os.path.join(control, script), argument],
                env=environment, capture_output=True, text=True, timeout=30)
            case = f"{script} {argument} (rule {rule}, udev {udev}, udevadm failing: {fails!r})"
            check(result.returncode == 0, f"{case} ended with {result.returncode}: {result.stderr}")
            made = open(calls).read().splitlines() if os.path.exists(calls) else []
            check(made == expected, f"{case} called udevadm with {made}, expected {expected}")

    # The application at work --------------------------------------------------------------------

    def prepare_session(self):
        for folder in ("home/Downloads", "home/.config", "runtime", "work"):
            os.makedirs(os.path.join(self.temp, folder))
        os.chmod(os.path.join(self.temp, "runtime"), 0o700)
        # A control-bridge under the current folder, where development builds look: the
        # packaged application must not run it.
        self.work = os.path.join(self.temp, "work")
        decoy = os.path.join(self.work, ".build/control-dist/control-bridge/control-bridge")
        os.makedirs(os.path.dirname(decoy))
        with open(decoy, "w") as file:
            file.write("#!/bin/sh\nexec sleep 600\n")
        os.chmod(decoy, 0o755)

        self.environment = dict(os.environ)
        for name in ("XDG_DOWNLOAD_DIR", "WAYLAND_DISPLAY", "SESSION_MANAGER"):
            self.environment.pop(name, None)
        self.environment.update({
            "HOME": os.path.join(self.temp, "home"),
            "XDG_CONFIG_HOME": os.path.join(self.temp, "home/.config"),
            "XDG_RUNTIME_DIR": os.path.join(self.temp, "runtime"),
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "LC_ALL": "C.UTF-8",
            # The screenshot sound goes nowhere rather than to JACK (directly or through
            # OpenAL), whose client library leaves its database in /dev/shm on a machine
            # without a sound card; as for the CTest tests (cmake/ZvTesting.cmake).
            "GST_PLUGIN_FEATURE_RANK": "jackaudiosink:NONE,openalsink:NONE",
            MARKER: self.marker,
        })

    def start(self, name, arguments, cwd=None):
        log(f"starting {name}")
        process = subprocess.Popen(arguments, env=self.environment, cwd=cwd or self.work,
                                   stdin=subprocess.DEVNULL)
        self.processes.append((name, process))
        return process

    def accessible_nodes(self):
        # Waiting on a program that has ended would only end in a time-out.
        for name, process in getattr(self, "running", []):
            check(process.poll() is None, f"{name} ended with {process.returncode}")
        try:
            result = subprocess.run(["/usr/bin/python3", ACCESSIBILITY_TREE, "ZaderoviVA"],
                                    env=self.environment, capture_output=True, text=True,
                                    timeout=20)
            return json.loads(result.stdout or "[]")
        except (subprocess.TimeoutExpired, json.JSONDecodeError):
            return []

    def showing(self, name):
        for node in self.accessible_nodes():
            if node["showing"] and node["name"] == name:
                return node
        return None

    def tool(self, *arguments):
        return subprocess.run(list(arguments), env=self.environment, capture_output=True,
                              timeout=20).stdout

    def close_tutorial(self):
        window = wait_for(lambda: self.tool("xdotool", "search", "--name", "^Bienvenue").split(),
                          "the tutorial's window")[0]
        wait_for(lambda: self.showing("Afficher mon iPhone") or
                 self.showing("Connectez votre iPhone"), "the tutorial's button")
        button = self.showing("Afficher mon iPhone")
        if button:
            x, y, width, height = button["extents"]
            self.tool("xdotool", "mousemove", str(x + width // 2), str(y + height // 2),
                      "click", "1")
        else:
            self.tool("xdotool", "key", "--window", window.decode(), "Return")
        wait_for(lambda: self.showing("Connectez votre iPhone"), "the search for a phone")

    def mirrored_with_control(self):
        for node in self.accessible_nodes():
            if (node["showing"] and node["role"] == "label" and "iPhone virtuel" in node["name"]
                    and node["name"].endswith(" · Contrôle actif")):
                return node["name"]
        return None

    def phone_on_screen(self):
        """Pixels of the phone's Photos icon inside the application's window."""
        frame = next((node for node in self.accessible_nodes()
                      if node["role"] == "frame" and node["name"] == "ZaderoviVA"), None)
        if not frame:
            return 0
        pixels = self.tool("import", "-window", "root", "-depth", "8", "rgb:-")
        width, height = SCREEN
        if len(pixels) != width * height * 3:
            return 0
        x0, y0, w, h = frame["extents"]
        count = 0
        for y in range(max(0, y0), min(height, y0 + h)):
            row = pixels[(y * width + max(0, x0)) * 3:(y * width + min(width, x0 + w)) * 3]
            for i in range(0, len(row), 3):
                if all(abs(row[i + c] - PHOTOS_COLOUR[c]) <= 3 for c in range(3)):
                    count += 1
        return count if count > 200 else 0

    def children(self, pid):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as file:
                    stat = file.read()
            except OSError:
                continue
            # The command name is in parentheses and may hold spaces: fields follow the last ")".
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry))
        return found

    def executable(self, pid):
        try:
            return os.readlink(f"/proc/{pid}/exe")
        except OSError:
            return None

    def mirror_the_virtual_phone(self):
        bus = "/usr/libexec/at-spi-bus-launcher"
        self.start("the accessibility bus", [bus, "--launch-immediately"])
        time.sleep(1)
        application = self.start("zaderoviva", [self.path("usr/bin/zaderoviva")])
        self.running = [("zaderoviva", application)]
        self.close_tutorial()

        phone = self.start("zaderoviva-virtual-iphone",
                           [self.path("usr/bin/zaderoviva-virtual-iphone")])
        self.running.append(("zaderoviva-virtual-iphone", phone))
        state = wait_for(self.mirrored_with_control, "the phone mirrored with control active")
        log(f"the window says « {state} »")
        wait_for(self.phone_on_screen, "the phone's screen in the window")
        log("the phone's screen is in the window")

        bridge = os.path.realpath(self.path("usr/lib/zaderoviva/ControlBridge/control-bridge"))
        running = {pid: self.executable(pid) for pid in self.children(application.pid)}
        log(f"the application's children: {running}")
        check(bridge in running.values(),
              f"no child of the application runs {bridge}: {running}")
        for pid, path in running.items():
            check(path is None or not path.startswith(self.work),
                  f"child {pid} runs {path}, from the current folder")
        bridge_pid = next(pid for pid, path in running.items() if path == bridge)

        # Closing the application ends its control-bridge; unplugging the phone removes its folder.
        self.running = []
        application.terminate()
        check(application.wait(timeout=20) is not None, "the application did not end")
        wait_for(lambda: self.executable(bridge_pid) != bridge, "the control-bridge's end", 20)
        phone.terminate()
        phone.wait(timeout=20)
        phones = os.path.join(self.temp, "runtime/zaderoviva/phones")
        check(not os.path.isdir(phones) or not os.listdir(phones),
              f"the virtual phone left {os.listdir(phones)}")

    # The end, whatever happened ------------------------------------------------------------------

    def marked_processes(self):
        needle = f"{MARKER}={self.marker}".encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as file:
                    if needle in file.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                continue
        return found

    def clean_up(self):
        for name, process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    log(f"{name} did not end on SIGTERM: killing it")
                    process.kill()
                    process.wait()
        # Whatever they started in turn: the accessibility bus's daemons end with their bus, a
        # program of the package must have ended with its parent.
        leftovers = []
        for _ in range(20):
            leftovers = self.marked_processes()
            if not leftovers:
                break
            time.sleep(0.25)
        ours = [f"{pid} {self.executable(pid)}" for pid in leftovers
                if (self.executable(pid) or "").startswith(self.temp)]
        if leftovers:
            log(f"ending what is left: {[f'{pid} {self.executable(pid)}' for pid in leftovers]}")
        for sent in (signal.SIGTERM, signal.SIGKILL):
            for pid in leftovers:
                try:
                    os.kill(pid, sent)
                except ProcessLookupError:
                    pass
            for _ in range(20):
                leftovers = [pid for pid in leftovers if os.path.exists(f"/proc/{pid}")]
                if not leftovers:
                    break
                time.sleep(0.1)
        # Shared memory of the phone's frames (shmsink), should a phone have been killed.
        # Their names are "shmpipe.%5d.%5d" of the writer's process id and a number.
        started = {process.pid for _, process in self.processes}
        for entry in os.listdir("/dev/shm"):
            fields = entry.split(".")
            if (len(fields) == 3 and fields[0] == "shmpipe" and fields[1].strip().isdigit()
                    and int(fields[1]) in started):
                os.unlink(os.path.join("/dev/shm", entry))
        shutil.rmtree(self.temp, ignore_errors=True)
        return ours


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    if os.environ.get("ZV_INSTALLED_LAYOUT_SESSION") != "1":
        # An X server and a D-Bus session of our own, away from any desktop we run in.
        os.environ["ZV_INSTALLED_LAYOUT_SESSION"] = "1"
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s",
                               f"-screen 0 {SCREEN[0]}x{SCREEN[1]}x24 -nolisten tcp",
                               "dbus-run-session", "--",
                               sys.executable, os.path.abspath(__file__), sys.argv[1]])

    # Termination by a signal still goes through the clean-up below.
    def stop(signum, _frame):
        raise Failure(f"stopped by signal {signum}")
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, stop)

    run = Run(sys.argv[1])
    status = 0
    try:
        run.unpack()
        log("the files are in place")
        run.answers_without_display()
        log("--version, --help and mistakes are answered without a display")
        run.maintainer_scripts()
        log("the maintainer scripts reload udev's rules when they should")
        run.prepare_session()
        run.mirror_the_virtual_phone()
        log("the installed application mirrored and drove the installed virtual phone")
    except (Failure, subprocess.SubprocessError, OSError) as error:
        log(f"FAILED: {error}")
        status = 1
    finally:
        leftovers = run.clean_up()
        if leftovers:
            log(f"FAILED: programs of the package outlived the run and were killed: {leftovers}")
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
