#!/usr/bin/env python3
"""talkery-dump as a program: file and standard input, --json, exit status, usage errors.

Every --json line of every saved stream, and of truncated and corrupted copies of it, must be one
JSON object; a damaged copy must end in exit status 1 with the error on standard error. Besides the
recorded streams, mixed.bin holds a map of lists and a value of a dynamic type whose definition
ends its message.

    dump_cli_test.py TALKERY_DUMP DATA_DIR
"""
import json
import subprocess
import sys
from pathlib import Path

dump, data = sys.argv[1], Path(sys.argv[2])
failures = []


def run(args, stdin=b""):
    return subprocess.run([dump, *args], input=stdin, capture_output=True, timeout=60)


def check(condition, what):
    if not condition:
        failures.append(what)


for name in ("history", "client_calls", "mixed"):
    raw = (data / f"{name}.bin").read_bytes()
    text = (data / f"{name}.txt").read_bytes()
    for args, stdin in (([str(data / f"{name}.bin")], b""), ([], raw), (["-"], raw)):
        r = run(args, stdin)
        check(r.returncode == 0 and r.stdout == text and r.stderr == b"", f"{name} {args}: {r}")
    r = run(["--json", str(data / f"{name}.bin")])
    check(r.returncode == 0 and r.stdout == (data / f"{name}.jsonl").read_bytes(), f"{name} json")

    copies = [raw[:cut] for cut in range(1, len(raw))]
    copies += [raw[:at] + bytes([b]) + raw[at + 1:] for at in range(len(raw))
               for b in (0x80, 0xFF) if raw[at] != b and (b == 0xFF or at % 4 == 0)]
    for copy in copies:
        r = run(["--json"], copy)
        lines = r.stdout.decode("utf-8").splitlines()
        try:
            objects = [json.loads(line) for line in lines]
        except ValueError as e:
            failures.append(f"{name}: not JSON ({e}) for {copy.hex()}: {r.stdout!r}")
            continue
        check(all(isinstance(o, dict) and "offset" in o for o in objects), f"{name}: {lines}")
        if r.returncode == 1:
            check("error" in objects[-1] and b"damaged at byte" in r.stderr,
                  f"{name}: damaged copy {copy.hex()}: {r}")
        else:
            check(r.returncode == 0 and not any("error" in o for o in objects),
                  f"{name}: copy {copy.hex()}: {r}")

r = run(["--json"], b"\x05\xff\x80")
check(r.returncode == 1 and json.loads(r.stdout) == {"offset": 0, "error": "unexpected EOF", "at": 3}
      and r.stderr == b"talkery-dump: standard input: damaged at byte 3: unexpected EOF\n", str(r))
r = run([str(data / "no-such-file")])
check(r.returncode == 2 and b"no-such-file" in r.stderr and r.stdout == b"", str(r))
r = run(["--colour"])
check(r.returncode == 2 and b"usage:" in r.stderr, str(r))
r = run(["--help"])
check(r.returncode == 0 and b"usage:" in r.stdout, str(r))
r = run([])
check(r.returncode == 0 and r.stdout == b"", "empty input: " + str(r))

for f in failures[:20]:
    print("FAIL:", f)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
