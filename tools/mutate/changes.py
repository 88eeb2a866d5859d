"""The image functions a change touched: the module sources that differ from
the merge base with the main line, the C++ functions whose lines changed (or
that use a name declared on a changed line), and, for a function the linker
inlined, the functions that call it, up to functions the images' maps name.
"""

import re
import subprocess
from pathlib import Path

MODULE_DIRS = ("pei", "gpio", "dxe", "hal/x86", "include")
SOURCE_SUFFIXES = (".cpp", ".h")
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "catch", "defined", "alignof",
            "static_assert", "decltype", "__builtin_offsetof", "__attribute__"}


def git(root, *args):
    r = subprocess.run(["git", "-C", str(root), *args], capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else None


def merge_base(root):
    """The commit the working tree's branch left the main line at; None when
    there is none, or when HEAD is that commit (nothing of its own)."""
    head = (git(root, "rev-parse", "HEAD") or "").strip()
    if not head:
        return None
    for upstream in ("@{upstream}", "origin/main", "main"):
        base = (git(root, "merge-base", "HEAD", upstream) or "").strip()
        if base:
            return None if base == head and not (git(root, "status", "--porcelain", "--", *MODULE_DIRS) or "").strip() \
                else base
    return None


def changed_lines(root, base):
    """{path: set of line numbers in the working tree} that differ from base."""
    diff = git(root, "diff", "--unified=0", "--no-color", base, "--", *MODULE_DIRS)
    out, path = {}, None
    for line in (diff or "").splitlines():
        if line.startswith("+++ "):
            name = line[4:]
            path = name[2:] if name.startswith("b/") else None
            if path and not path.endswith(SOURCE_SUFFIXES):
                path = None
        elif line.startswith("@@") and path:
            m = re.match(r"@@ -\d+(?:,\d+)? \+(\d+)(?:,(\d+))? @@", line)
            if m:
                start, count = int(m[1]), int(m[2] if m[2] is not None else 1)
                # A deletion touches the lines around where it was.
                out.setdefault(path, set()).update(range(start, start + max(count, 1)))
    return out


def _strip(text):
    """The text with comments, strings and character literals blanked, lines kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(" " * (min(j + 1, n) - i))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions_in(text):
    """[(name, first line, last line, body text)] of the function definitions in C++ text."""
    s = _strip(text)
    line_of = [0] * (len(s) + 1)
    ln = 1
    for i, ch in enumerate(s):
        line_of[i] = ln
        if ch == "\n":
            ln += 1
    line_of[len(s)] = ln
    out, stack = [], []
    i = 0
    while i < len(s):
        ch = s[i]
        if ch == "{":
            start = max(0, i - 400)
            head = s[start:i]
            # A body: ") {", ") const {", ") override {", ") noexcept {", "-> T {".
            m = re.search(r"([A-Za-z_~][\w:~]*)\s*\((?:[^()]|\([^()]*\))*\)\s*(?:const|override|noexcept|final|"
                          r"->\s*[\w:<>*& ]+|\s)*$", head)
            if m and m[1].split("::")[-1] not in KEYWORDS:
                stack.append((m[1], i, line_of[start + m.start(1)]))
            else:
                stack.append(None)
        elif ch == "}":
            top = stack.pop() if stack else None
            if top and not any(stack):
                name, at, first = top
                out.append((name.split("::")[-1], first, line_of[i], s[at:i]))
        i += 1
    return out


def declared_names(line):
    """Names a changed line outside any function declares: constants, tables, macros."""
    s = _strip(line)
    names = set(re.findall(r"#\s*define\s+(\w+)", s))
    names |= set(re.findall(r"(\w+)\s*(?:\[[^\]]*\])?\s*(?:=|\{)", s))
    return {n for n in names if not n.isdigit() and n not in KEYWORDS}


def touched_functions(root, base, known):
    """Names of functions in `known` (the maps' function names) that the
    change since base touched."""
    root = Path(root)
    lines = changed_lines(root, base)
    sources = {}
    for d in MODULE_DIRS:
        for p in (root / d).rglob("*"):
            if p.suffix in SOURCE_SUFFIXES and p.is_file():
                sources[str(p.relative_to(root))] = p.read_text(errors="replace")
    bodies = {}  # function name -> bodies (all definitions of that name)
    for path, text in sources.items():
        for name, _, _, body in functions_in(text):
            bodies.setdefault(name, []).append(body)
    names, declared = set(), set()
    for path, changed in lines.items():
        text = sources.get(path)
        if text is None:
            continue
        fns = functions_in(text)
        all_lines = text.splitlines()
        for n in changed:
            inside = [f for f in fns if f[1] <= n <= f[2]]
            if inside:
                names.update(f[0] for f in inside)
            elif 0 < n <= len(all_lines):
                declared |= declared_names(all_lines[n - 1])
    for name in declared:
        pattern = re.compile(r"\b" + re.escape(name) + r"\b")
        names.update(f for f, bs in bodies.items() if any(pattern.search(b) for b in bs))
    # Inlined functions stand for the functions that call them.
    result, seen, todo = set(), set(), list(names)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        if name in known:
            result.add(name)
            continue
        call = re.compile(r"\b" + re.escape(name) + r"\s*\(")
        todo.extend(f for f, bs in bodies.items() if f != name and any(call.search(b) for b in bs))
    return result
