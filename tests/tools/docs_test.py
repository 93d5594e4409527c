#!/usr/bin/env python3
"""Runs the commands that README.md and docs/*.md show, against one build.

    docs_test.py --source DIR --build DIR [FILE.md ...]

Every fenced block of the Markdown files is classified by its info string:

  sh          run for real, in order, with bash -e -o pipefail; the blocks of
              one file share a scratch folder and a private home
  sh top      the two top commands (run.sh, test.sh): not run here; they must
              be the ones CI and the sample's test use
  sh norun    shown only (long builds, tools outside the build): syntax-checked
  json, yaml  parsed
  text, html, js, ini
              shown as they are

The scratch folder holds build/release, build/rel and build/test as links to
the build under test, and links to the checkout's top-level folders, so that
the commands run as written from a checkout. Nothing may be written into the
checkout. In a sanitizer build the commands get what the tests give the host
programs they start: the toolkit's leak suppressions
(tests/support/xvfb_display.cpp) and no accessibility bridge, whose D-Bus
connection the toolkit leaks at exit now and then.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import yaml

SHOWN = {"text", "html", "js", "ini"}
BOUND_SECONDS = 600  # one block; a loaded machine runs the engine slowly
TOP_COMMANDS = {"bash scripts/run.sh", "bash scripts/test.sh"}
STRESS = re.compile(r"^bash scripts/test\.sh --stress [0-9]+$")

failures = []


def fail(where, message):
    failures.append("%s: %s" % (where, message))
    print("FAIL %s: %s" % (where, message), flush=True)


def blocks(path):
    """(info, first line number, text) of every fenced block."""
    found = []
    info = None
    with open(path, encoding="utf-8") as handle:
        lines = handle.read().split("\n")
    for number, line in enumerate(lines, 1):
        if info is None:
            match = re.match(r"^```(.*)$", line)
            if match:
                info, start, body = match.group(1).strip(), number, []
        elif line.strip() == "```":
            found.append((info, start, "\n".join(body) + "\n"))
            info = None
        else:
            body.append(line)
    if info is not None:
        fail("%s:%d" % (path, start), "fenced block is not closed")
    return found


def suppressions(source, folder):
    """The tests' leak suppressions for the toolkit's libraries, as a file."""
    with open(os.path.join(source, "tests/support/xvfb_display.cpp"), encoding="utf-8") as handle:
        text = handle.read()
    body = text[text.index("__lsan_default_suppressions() {"):]
    body = body[:body.index("\n}")]
    lines = re.findall(r'"(leak:[^"\\]+)', body)
    path = os.path.join(folder, "toolkit.supp")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(lines) + "\n")
    return path


def sanitized(build):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as handle:
        return re.search(r"^KVT_SANITIZE:BOOL=ON$", handle.read(), re.M) is not None


def workspace(source, build, root):
    """A folder that looks like a checkout with its builds, and a private home."""
    work = os.path.join(root, "work")
    home = os.path.join(root, "home")
    os.makedirs(os.path.join(work, "build"))
    for name in ("release", "rel", "test"):
        os.symlink(build, os.path.join(work, "build", name))
    for name in os.listdir(source):
        if name not in ("build", ".git"):
            os.symlink(os.path.join(source, name), os.path.join(work, name))
    env = {
        "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, ".local/share"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_STATE_HOME": os.path.join(home, ".local/state"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        "LANG": "C.UTF-8",
        "TMPDIR": os.path.join(root, "tmp"),
        "UBSAN_OPTIONS": "print_stacktrace=1",
    }
    if sanitized(build):
        env["LSAN_OPTIONS"] = "suppressions=" + suppressions(source, root)
        env["NO_AT_BRIDGE"] = "1"
    for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "TMPDIR"):
        os.makedirs(env[key], exist_ok=True)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    return work, env


def run_block(where, text, work, env):
    try:
        result = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", text], cwd=work, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=BOUND_SECONDS)
    except subprocess.TimeoutExpired as error:
        out = (error.stdout or b"").decode("utf-8", "replace")
        fail(where, "still running after %d s:\n%s\n%s" % (BOUND_SECONDS, text, out))
        return
    out = result.stdout.decode("utf-8", "replace")
    if result.returncode != 0:
        fail(where, "exit code %d:\n%s\n--- output:\n%s" % (result.returncode, text, out))
    else:
        print("ok   %s" % where, flush=True)


def commands(text):
    """The command lines of a block: comments and blank lines left out,
    continued lines joined."""
    joined = re.sub(r"\\\n\s*", " ", text)
    return [line.strip() for line in joined.split("\n") if line.strip() and not line.strip().startswith("#")]


def check_top(where, text, source):
    for line in commands(text):
        if line not in TOP_COMMANDS and not STRESS.match(line):
            fail(where, "not one of the top commands: %s" % line)
    return set(commands(text))


def check_top_sources(source, seen):
    """The top commands are the ones CI and the sample's test use."""
    missing = TOP_COMMANDS - seen
    if missing:
        fail("README.md", "the top commands are not all shown: %s" % ", ".join(sorted(missing)))
    with open(os.path.join(source, ".ci/run"), encoding="utf-8") as handle:
        ci = commands(handle.read())
    if "bash scripts/test.sh" not in ci:
        fail(".ci/run", "CI does not run bash scripts/test.sh: %s" % ci)
    # The run command and the sample's end-to-end test drive the same
    # artefact with the same environment.
    with open(os.path.join(source, "scripts/run.sh"), encoding="utf-8") as handle:
        run = handle.read()
    with open(os.path.join(source, "tests/host/sample_test.cpp"), encoding="utf-8") as handle:
        sample_test = handle.read()
    with open(os.path.join(source, "CMakeLists.txt"), encoding="utf-8") as handle:
        cmake = handle.read()
    if "--target sample-setup" not in run or "add_dependencies(host_sample_test sample-setup)" not in cmake:
        fail("scripts/run.sh", "does not build the sample-setup target that host_sample_test runs")
    for name in sorted(set(re.findall(r"\bKVT_SAMPLE_REPO_\w+", sample_test))):
        if "export %s=" % name not in run:
            fail("scripts/run.sh", "does not set %s as the sample's test does" % name)
    for script in ("scripts/run.sh", "scripts/test.sh"):
        check = subprocess.run(["bash", "-n", os.path.join(source, script)], capture_output=True, text=True)
        if check.returncode != 0:
            fail(script, check.stderr)
    # --stress takes a round count; the script refuses anything else before it builds.
    stress = subprocess.run(["bash", os.path.join(source, "scripts/test.sh"), "--stress", "x"],
                            capture_output=True, text=True, timeout=60)
    if stress.returncode != 2 or "--stress takes a number" not in stress.stderr:
        fail("scripts/test.sh", "--stress is not read as documented: %d %s" % (stress.returncode, stress.stderr))


def check_norun(where, text, source):
    check = subprocess.run(["bash", "-n"], input=text, capture_output=True, text=True)
    if check.returncode != 0:
        fail(where, "not a valid shell command: %s" % check.stderr)
    for script in re.findall(r"\bscripts/[\w.-]+", text):
        if not os.path.exists(os.path.join(source, script)):
            fail(where, "names a script that does not exist: %s" % script)


def check_benchmarks(source):
    """docs/development.md names every benchmark program, and only those."""
    path = os.path.join(source, "docs/development.md")
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    section = text.split("\n## Benchmarks", 1)[1].split("\n## ", 1)[0]
    named = set(re.findall(r"`(\w+_bench)`", section))
    built = {name[:-4] for name in os.listdir(os.path.join(source, "bench")) if name.endswith("_bench.cpp")}
    for name in sorted(built - named):
        fail("docs/development.md", "the benchmark %s is not listed" % name)
    for name in sorted(named - built):
        fail("docs/development.md", "lists %s, which bench/ does not have" % name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("files", nargs="*", help="Markdown files to run (default: all)")
    options = parser.parse_args()
    source = os.path.realpath(options.source)
    build = os.path.realpath(options.build)
    files = options.files or ["README.md"] + sorted(
        os.path.join("docs", name) for name in os.listdir(os.path.join(source, "docs")) if name.endswith(".md"))
    top_seen = set()
    for name in files:
        path = os.path.join(source, name)
        root = tempfile.mkdtemp(prefix="kvt-docs-")
        try:
            work, env = workspace(source, build, root)
            for info, line, text in blocks(path):
                where = "%s:%d" % (name, line)
                words = info.split()
                kind = words[0] if words else ""
                mark = words[1] if len(words) > 1 else ""
                if kind == "sh" and mark == "":
                    run_block(where, text, work, env)
                elif kind == "sh" and mark == "top":
                    top_seen |= check_top(where, text, source)
                elif kind == "sh" and mark == "norun":
                    check_norun(where, text, source)
                elif kind == "json":
                    try:
                        json.loads(text)
                    except ValueError as error:
                        fail(where, "not JSON: %s" % error)
                elif kind == "yaml":
                    try:
                        yaml.safe_load(text)
                    except yaml.YAMLError as error:
                        fail(where, "not YAML: %s" % error)
                elif kind not in SHOWN:
                    fail(where, "a block needs one of the kinds sh, sh top, sh norun, json, yaml, %s; "
                         "this one has %r" % (", ".join(sorted(SHOWN)), info))
        finally:
            shutil.rmtree(root, ignore_errors=True)
    if not options.files:
        check_top_sources(source, top_seen)
        check_benchmarks(source)
    if failures:
        print("\n%d failure(s):\n%s" % (len(failures), "\n".join(failures)))
        return 1
    print("all commands of %s ran" % ", ".join(files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
