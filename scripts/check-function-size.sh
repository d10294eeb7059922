#!/usr/bin/env bash
# Fails when a function body in src/ runs over MAX lines (default 110), counted as
# clang-tidy's readability-function-size counts them: the line of the closing brace
# less the line of the opening one. It reads the text itself rather than a compile
# database, so both backends' files and the headers are held to it on any machine.
# A lambda or local class counts toward the function it sits in.
# Usage: scripts/check-function-size.sh [source-dir] [MAX]
set -euo pipefail
root=${1:-.}
max=${2:-110}
exec python3 - "$root" "$max" <<'EOF'
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
limit = int(sys.argv[2])


def blank_out(text):
    """The text with comments, literals and preprocessor lines made blanks, lines kept."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            # A directive runs to the end of the line, and on past a trailing backslash.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        line_start = c == "\n"
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == "R" and text.startswith('"', i + 1) and not (
            i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_")
        ):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2 : open_paren]
            end = text.find(")" + delim + '"', open_paren)
            end = n if end < 0 else end + len(delim) + 2
            out.append('R""' + re.sub(r"[^\n]", " ", text[i + 3 : end]))
            i = end
        elif c in "\"'":
            # A quote between digits is a digit separator (1'000'000), not a literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


QUALIFIERS = {"const", "noexcept", "override", "final", "mutable", "volatile", "&", "&&", "try"}


def opens_function(head):
    """Whether a brace after this head opens a function body."""
    head = re.sub(r"\s+", " ", head).strip()
    # A constructor's initializer list: "Name(args) : a_(x), b_{y}".
    if re.search(r"\)\s*(noexcept\s*)?:(?!:)", head) and re.search(r"[)}]$", head):
        return True
    close = head.rfind(")")
    if close < 0:
        return False
    tail = head[close + 1 :]
    tail = re.sub(r"->.*$", "", tail)  # a trailing return type
    tail = re.sub(r"\brequires\b.*$", "", tail)
    words = tail.replace("&&", " && ").replace("&", " & ").split()
    if any(w not in QUALIFIERS for w in words):
        return False
    if re.search(r"\b(if|for|while|switch|catch)\s*\(", head) and not re.search(r"\]\s*\(", head):
        # A statement at namespace scope cannot be; this is a brace-initialised object
        # whose arguments hold a call, which only a lambda could open.
        return False
    return True


def function_name(head):
    head = re.sub(r"\s+", " ", head).strip()
    depth = 0
    for i, c in enumerate(head):
        if c == "(" and depth == 0:
            before = head[:i].rstrip()
            if before.endswith("operator"):
                continue
            if re.search(r"operator\s*\(\s*\)$", before):
                return "operator()"
            if before.endswith("]") or before.endswith(")"):
                return "a lambda"
            m = re.search(r"([~\w:]*operator\s*\S+|[~\w:]+)\s*$", before)
            return m.group(1) if m else before
        if c in "<":
            depth += 1
        elif c in ">" and depth > 0:
            depth -= 1
    return head


def check(path):
    text = blank_out(path.read_text(encoding="utf-8", errors="replace"))
    findings = []
    # Each open brace: (kind, line, head). Kinds: "scope" (namespace, class, enum,
    # extern block), "init" (a braced initialiser outside any function), "function"
    # (a function body at any scope) and "inner" (a brace inside a function).
    stack = []
    head = []
    line = 1
    for c in text:
        if c == "\n":
            line += 1
        in_function = any(k in ("function", "inner") for k, _, _ in stack)
        if c == "{":
            h = "".join(head)
            if in_function:
                stack.append(("inner", line, ""))
            elif opens_function(h):
                stack.append(("function", line, function_name(h)))
            elif re.search(r"\b(namespace|class|struct|union|enum|extern)\b", h) and not re.search(
                r"=", h
            ):
                stack.append(("scope", line, ""))
            else:
                stack.append(("init", line, h))
            # Inside a braced initialiser, a lambda's head starts after the brace.
            head = []
            continue
        if c == "}":
            if not stack:
                return [f"{path}:{line}: a closing brace without an open one"]
            kind, start, name = stack.pop()
            if kind == "function" and line - start > limit:
                findings.append(f"{path}:{start}: {name} is {line - start} lines (at most {limit})")
            if kind == "init":
                head = list(name) + ["{}"]
            elif not in_function or kind == "function":
                head = []
            continue
        if not in_function:
            if c == ";" or (c == "," and stack and stack[-1][0] == "init"):
                head = []
            else:
                head.append(c)
    if stack:
        return [f"{path}:{stack[-1][1]}: a brace left open at the end of the file"]
    return findings


files = sorted(
    p for ext in ("cpp", "hpp", "h", "c") for p in (root / "src").rglob(f"*.{ext}")
)
findings = [f for p in files for f in check(p)]
for f in findings:
    print(f, file=sys.stderr)
if findings:
    print(f"function size: {len(findings)} finding(s)", file=sys.stderr)
    sys.exit(1)
print(f"function size: every function in src/ is at most {limit} lines")
EOF
