#!/usr/bin/env python3
"""talkery.exe under Wine with its standard streams on a pseudo-terminal, so that Wine gives it a
console: keys are typed into the terminal and what the terminal shows is read back, against a real
talkery-server on port 8080. Each case runs in a network namespace of its own (root), with a Wine
server of its own (run_under_wine).

    console_under_wine.py --exe talkery.exe --bin BUILD_DIR --wine-prefix PREFIX [CASE...]

BUILD_DIR is the Linux build that holds talkery-server, talkery-dump and talkery (the Linux client
posts what a console cannot type). Prints one line per case and exits 1 if any failed.
"""

import argparse
import json
import os
import pty
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SEPARATOR = "-" * 40
PROMPT = "Enter message: "


class Failure(Exception):
    pass


def strip_terminal(text):
    """The text of what a terminal shows, without the console's cursor and colour sequences. Wine's
    console writes the blanks at the end of a line as a cursor move."""
    text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1), text)
    text = re.sub(r"\x1b\[[0-9;?]*[ -/]*[@-~]", "", text)
    text = re.sub(r"\x1b\][^\x07\x1b]*(\x07|\x1b\\)", "", text)
    text = re.sub(r"\x1b[()][0-9A-Za-z]", "", text)
    return text.replace("\r", "")


class Console:
    """talkery.exe on a pseudo-terminal."""

    def __init__(self, args):
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", TERM="xterm")
        pid, fd = pty.fork()
        if pid == 0:
            # The terminal's suspend key would stop Wine instead of sending Ctrl+Z.
            attributes = termios.tcgetattr(0)
            attributes[6][termios.VSUSP] = b"\0"
            termios.tcsetattr(0, termios.TCSANOW, attributes)
            os.execve(os.path.join(HERE, "run_under_wine"),
                      ["run_under_wine", args.wine_prefix, args.exe], env)
        self.pid = pid
        self.fd = fd
        self.raw = b""
        self.status = None

    def pump(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            data = b""
        if not data:
            return False
        self.raw += data
        return True

    def shown(self):
        return strip_terminal(self.raw.decode("utf-8", "replace"))

    def wait_for(self, text, times=1, timeout=30):
        deadline = time.monotonic() + timeout
        while self.shown().count(text) < times:
            left = deadline - time.monotonic()
            if left <= 0 or (not self.pump(min(left, 0.2)) and self.ended()):
                raise Failure("the console never showed %r; it showed:\n%s\n%r" % (text, self.shown(), self.raw))

    def type(self, keys, pause=0.7):
        # Wine's console makes the terminal raw only once a read has started: keys typed earlier
        # would be cooked by the terminal.
        time.sleep(pause)
        data = keys.encode("utf-8")
        while data:
            written = os.write(self.fd, data[:512])
            data = data[written:]
            self.pump(0)

    def ended(self):
        if self.status is None:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done == self.pid:
                self.status = status
        return self.status is not None

    def wait_exit(self, timeout=30, status=0):
        deadline = time.monotonic() + timeout
        while not self.ended():
            if time.monotonic() > deadline:
                self.kill()
                raise Failure("talkery.exe did not end; the console showed:\n" + self.shown())
            self.pump(0.1)
        while self.pump(0.1):
            pass
        if status is not None and (not os.WIFEXITED(self.status) or
                                   os.WEXITSTATUS(self.status) != status):
            raise Failure("wait status %r; the console showed:\n%s" % (self.status, self.shown()))

    def hang_up(self):
        """Closes the terminal, as closing its window does."""
        os.close(self.fd)
        self.fd = os.open("/dev/null", os.O_RDONLY)

    def kill(self):
        if not self.ended():
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)

    def close(self):
        self.kill()
        os.close(self.fd)


class Server:
    """talkery-server on port 8080 with a history file, and what it holds."""

    def __init__(self, args, directory):
        self.args = args
        self.history = os.path.join(directory, "history")
        self.log_path = os.path.join(directory, "server.log")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [os.path.join(args.bin, "server", "talkery-server"), "--port", "8080",
                 "--history", self.history], stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", 8080), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise Failure("talkery-server did not start")
                time.sleep(0.05)

    def messages(self):
        """The history as (sender, content) byte strings, decoded from the file by talkery-dump."""
        dump = subprocess.run([os.path.join(self.args.bin, "tools", "dump", "talkery-dump"),
                               "--json", self.history], capture_output=True, check=True)
        found = []
        for line in dump.stdout.decode("utf-8", "surrogateescape").splitlines():
            record = json.loads(line)
            if record.get("type") == "Message":
                data = record["data"]
                found.append((data.get("Sender", "").encode("utf-8", "surrogateescape"),
                              data.get("Content", "").encode("utf-8", "surrogateescape")))
        return found

    def post(self, name, lines):
        """Posts raw bytes with the Linux client, as another user would."""
        subprocess.run([os.path.join(self.args.bin, "client", "talkery")],
                       input=name + b"\n" + b"".join(line + b"\n" for line in lines),
                       stdout=subprocess.DEVNULL, check=True, timeout=30)

    def log(self):
        with open(self.log_path, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)


def expect(condition, what, console):
    if not condition:
        raise Failure(what + "; the console showed:\n" + console.shown())


# The cases. Each gets a server with an empty history and a console; it raises Failure.

def case_non_ascii_text(server, console):
    name = "Zo\u00eb \u65e5\u672c"
    message = "h\u00e9llo w\u00f6rld \U0001F600 ok"
    console.wait_for("Enter your name: ")
    console.type(name + "\r")
    console.wait_for(PROMPT)
    console.type(message + "\r")
    console.wait_for(PROMPT, times=2)
    console.type("exit\r")
    console.wait_exit()
    expect(server.messages() == [(name.encode(), message.encode())],
           "the server holds %r" % server.messages(), console)
    shown = console.shown()
    expect("Welcome, %s!" % name in shown, "no welcome line naming " + name, console)
    # Wine's terminal console draws each UTF-16 unit of a character outside the Basic Multilingual
    # Plane as U+FFFD: its own echo of the typed line shows the same as the program's listing.
    drawn = "".join("\ufffd\ufffd" if ord(c) > 0xFFFF else c for c in message)
    expect(PROMPT + drawn + "\n" in shown, "the console's echo is not as expected", console)
    expect("[1] %s: %s\n" % (name, drawn) in shown, "the listing does not show the message",
           console)


def case_ctrl_z_after_text(server, console):
    console.wait_for("Enter your name: ")
    console.type("Ann\r")
    console.wait_for(PROMPT)
    console.type("bye\x1a\r")
    console.wait_exit()
    expect(server.messages() == [(b"Ann", b"bye")], "the server holds %r" % server.messages(),
           console)
    expect(console.shown().rstrip().endswith(PROMPT.rstrip()), "output after the last prompt",
           console)


def case_ctrl_z_alone(server, console):
    console.wait_for("Enter your name: ")
    console.type("Ann\r")
    console.wait_for(PROMPT)
    console.type("\x1a\r")
    console.wait_exit()
    expect(server.messages() == [], "the server holds %r" % server.messages(), console)
    # After the prompt only the console's own echo of the key.
    expect(console.shown().rstrip().endswith(PROMPT + "^Z"), "output after the prompt", console)


def case_ctrl_c_at_the_prompt(server, console):
    console.wait_for("Enter your name: ")
    console.type("Ann\r")
    console.wait_for(PROMPT)
    console.type("\x03")
    console.wait_for("Shutting down...")
    console.type("after\r")
    console.wait_exit()
    expect(server.messages() == [(b"Ann", b"after")], "the server holds %r" % server.messages(),
           console)
    shown = console.shown()
    expect(shown.count(PROMPT) == 2 and shown.rstrip().endswith(PROMPT.rstrip()),
           "the run did not end at the prompt after the line", console)


def case_other_users_bytes(server, console):
    server.post(b"Mal\x1b]0;pwned\x07", [b"bad \xff\xc3 end \x1b[2J\x9b"])
    console.wait_for("Enter your name: ")
    console.type("Ann\r")
    console.wait_for(PROMPT)
    console.type("exit\r")
    console.wait_exit()
    shown = console.shown()
    expect("[1] Mal\\x1b]0;pwned\\x07: bad \ufffd\ufffd end \\x1b[2J\\x9b" in shown,
           "the listing is not the inert text", console)


def case_long_lines(server, console):
    # Longer than one console read (4096 characters), then the longest line a console can give:
    # Enter ends it with CR LF, and a line with its CR LF fits in 65536 bytes.
    lines = ["x" * 9000, "y" * 65534]
    console.wait_for("Enter your name: ")
    console.type("Ann\r")
    for n, line in enumerate(lines, start=1):
        console.wait_for(PROMPT, times=n)
        console.type(line + "\r")
    console.wait_for(PROMPT, times=len(lines) + 1, timeout=120)
    console.type("exit\r")
    console.wait_exit()
    expect(server.messages() == [(b"Ann", line.encode()) for line in lines],
           "the server holds messages of %r bytes" % [len(m[1]) for m in server.messages()],
           console)


def case_line_too_long(server, console):
    console.wait_for("Enter your name: ")
    console.type("Ann\r")
    console.wait_for(PROMPT)
    console.type("z" * 65535 + "\r")
    console.wait_exit(timeout=120)
    expect(console.shown().endswith("Error reading input: input: token too long\n"),
           "the run did not end with the reader's error", console)
    expect(server.messages() == [], "the server holds %r" % server.messages(), console)


def case_ctrl_c_at_the_name_prompt(server, console):
    # Before the greeting the program takes no notification: the system's default handling ends
    # the process, which prints nothing (Windows gives the exit code STATUS_CONTROL_C_EXIT; Wine
    # here gives 0, so the code is not looked at).
    console.wait_for("Enter your name: ")
    console.type("\x03")
    console.wait_exit(status=None)
    shown = console.shown()
    expect("Shutting down" not in shown and "Error reading name" not in shown,
           "a line from the program", console)
    expect(server.messages() == [], "the server holds %r" % server.messages(), console)


def case_console_closed(server, console):
    console.wait_for("Enter your name: ")
    console.type("Ann\r")
    console.wait_for(PROMPT)
    time.sleep(0.7)
    console.hang_up()
    console.wait_exit()
    # The client closed its connection itself: it ran its close.
    deadline = time.monotonic() + 5
    while "connection closed: closed by the client" not in server.log():
        if time.monotonic() > deadline:
            raise Failure("the server's log:\n" + server.log())
        time.sleep(0.1)


CASES = {
    "non_ascii_text": case_non_ascii_text,
    "ctrl_z_after_text": case_ctrl_z_after_text,
    "ctrl_z_alone": case_ctrl_z_alone,
    "ctrl_c_at_the_prompt": case_ctrl_c_at_the_prompt,
    "other_users_bytes": case_other_users_bytes,
    "long_lines": case_long_lines,
    "line_too_long": case_line_too_long,
    "ctrl_c_at_the_name_prompt": case_ctrl_c_at_the_name_prompt,
    "console_closed": case_console_closed,
}


def run_case(args, name):
    """In this process's own network namespace."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory() as directory:
        server = Server(args, directory)
        console = Console(args)
        try:
            CASES[name](server, console)
        finally:
            console.close()
            server.stop()
        if args.show:
            sys.stdout.write(console.shown())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--wine-prefix", required=True)
    parser.add_argument("--in-namespace", action="store_true")
    parser.add_argument("--show", action="store_true")
    parser.add_argument("cases", nargs="*")
    args = parser.parse_args()
    names = args.cases or list(CASES)
    if args.in_namespace:
        try:
            run_case(args, names[0])
        except Failure as failure:
            print(failure)
            return 1
        return 0
    failed = 0
    for name in names:
        started = time.monotonic()
        result = subprocess.run(
            ["unshare", "-n", sys.executable, os.path.abspath(__file__), "--in-namespace",
             "--exe", args.exe, "--bin", args.bin, "--wine-prefix", args.wine_prefix]
            + (["--show"] if args.show else []) + [name],
            capture_output=True)
        ok = result.returncode == 0
        failed += not ok
        print("%s %s (%.1f s)" % ("ok  " if ok else "FAIL", name, time.monotonic() - started))
        if not ok or args.show:
            sys.stdout.write(result.stdout.decode("utf-8", "replace"))
            sys.stdout.write(result.stderr.decode("utf-8", "replace"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
