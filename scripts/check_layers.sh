#!/usr/bin/env bash
# Dependencies point one way: cmd -> src -> lib, and tests/ and bench/ are nobody's dependency.
# The build holds the rule by construction (each target sees only the headers of its own folder
# and of the targets it links); this check says so in plain words and guards the construction:
#  1. every quoted include is spelled from the repository root, names an existing file and
#     points the right way (a bare "x.h" would be found beside the includer, past the rule);
#  2. no compile command of a configured tree lets lib/ reach src/, tests/, cmd/ or bench/, nor
#     src/ reach tests/, cmd/ or bench/, through any include directory;
#  3. the compiler proves it: a lib/ source with an include of a src/ header does not compile,
#     while the same command on the real source does.
# usage: scripts/check_layers.sh [BUILD_DIR]   (default build; `make lint` configures it)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
commands=$build_dir/compile_commands.json
if [[ ! -f $commands ]]; then
  echo "check_layers: no $commands: configure first (cmake --preset release)" >&2
  exit 2
fi

exec python3 - "$commands" <<'EOF'
import json, os, re, shlex, subprocess, sys, tempfile

commands_path = sys.argv[1]
root = os.getcwd()
# What each top folder may not include (a folder missing here may include anything).
forbidden = {
    "lib": ("src", "tests", "cmd", "bench"),
    "src": ("tests", "cmd", "bench"),
    "cmd": ("tests", "bench"),
}
include_re = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
failures = []

def top(path):
    return path.split("/", 1)[0]

# 1. Quoted includes, as written.
files = subprocess.run(
    ["git", "ls-files", "--", "*.cpp", "*.h", "*.hpp", "*.inc"],
    check=True, capture_output=True, text=True).stdout.split()
for name in files:
    with open(name, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for included in include_re.findall(text):
        where = f"{name}: \"{included}\""
        if top(included) not in ("lib", "src", "tests") or ".." in included.split("/"):
            failures.append(f"{where} is not spelled from the repository root")
        elif not os.path.isfile(included):
            failures.append(f"{where} names no file of the repository")
        elif top(included) in forbidden.get(top(name), ()):
            failures.append(f"{where}: {top(name)}/ may not include {top(included)}/")

# 2. Include directories of every compile command.
with open(commands_path) as f:
    entries = json.load(f)

def include_dirs(args, directory):
    dirs = []
    for i, arg in enumerate(args):
        for flag in ("-I", "-isystem", "-iquote", "-idirafter"):
            if arg == flag and i + 1 < len(args):
                dirs.append(args[i + 1])
            elif arg.startswith(flag) and len(arg) > len(flag):
                dirs.append(arg[len(flag):])
    return [os.path.normpath(os.path.join(directory, d)) for d in dirs]

def arguments(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])

probe_entry = None
reaches = {}  # (include directory, folder) -> the sources whose command has it
for entry in entries:
    source = os.path.relpath(os.path.normpath(os.path.join(entry["directory"], entry["file"])), root)
    banned = forbidden.get(top(source), ())
    for d in include_dirs(arguments(entry), entry["directory"]):
        for folder in banned:
            if os.path.exists(os.path.join(d, folder)):
                reaches.setdefault((d, folder), []).append(source)
    if probe_entry is None and top(source) == "lib" and "/CMakeFiles/halvora_" in entry.get(
            "output", " ".join(arguments(entry))):
        probe_entry = (entry, source)

for (d, folder), sources in sorted(reaches.items()):
    failures.append(f"include directory {d} reaches {folder}/ from {sources[0]}"
                    f" and {len(sources) - 1} more")

# 3. The compiler's word on one library source of lib/.
src_headers = sorted(n for n in files if top(n) == "src" and n.endswith(".h"))
if probe_entry is None or not src_headers:
    failures.append("no lib/ library source or src/ header to probe the include rule with")
else:
    entry, source = probe_entry
    args = arguments(entry)
    # The command without its output and input, as a syntax check only.
    base = []
    skip = False
    for arg in args:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg == "-c" or os.path.normpath(os.path.join(entry["directory"], arg)) == \
                os.path.join(root, source):
            pass
        else:
            base.append(arg)
    base.append("-fsyntax-only")

    def compiles(path):
        run = subprocess.run(base + [path], cwd=entry["directory"], capture_output=True, text=True)
        return run.returncode == 0, run.stderr

    ok, err = compiles(os.path.join(root, source))
    if not ok:
        failures.append(f"the control compile of {source} failed:\n{err}")
    with tempfile.TemporaryDirectory() as tmp:
        probe = os.path.join(tmp, "probe.cpp")
        with open(probe, "w") as f:
            f.write(f'#include "{src_headers[0]}"\n')
        ok, err = compiles(probe)
        if ok or src_headers[0] not in err:
            failures.append(f"{source}'s command compiles an include of {src_headers[0]}:\n{err}")

if failures:
    print("check_layers: the one-way rule is broken:", *failures, sep="\n  ", file=sys.stderr)
    sys.exit(1)
print(f"check_layers: {len(files)} files, {len(entries)} compile commands: includes point one way")
EOF
