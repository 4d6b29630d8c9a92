#!/usr/bin/env bash
# Checks the coroutine rules that g++ 12 does not enforce, over src/ (and tests/, bench/):
#  1. a capturing coroutine lambda is never invoked on the spot ("[x]() -> asio::awaitable<T>
#     {...}()"): the lambda object dies with the full expression while the suspended frame still
#     reads its captures through it. Hand the lambda itself to co_spawn, or keep it in a named
#     object that outlives the coroutine, or pass the values as parameters.
#  2. a member coroutine spawned on its own ("co_spawn(ex, member(args), ...)") is given its
#     owner as a parameter (shared_from_this(), or a `self` already holding it): the frame
#     starts later than the call that made it, and only a parameter keeps the object alive
#     until then (a shared_from_this() inside the body would run too late).
#  3. co_await never appears inside a conditional expression (a ? b : c).
# Prints file:line: rule for each violation and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec python3 - "$@" <<'PY'
import os, re, sys

roots = sys.argv[1:] or ["src", "tests", "bench"]

def strip(text):
    """Blanks comments, string and character literals (keeps newlines and offsets)."""
    out = list(text)
    i, n = 0, len(text)
    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j); i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j); i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i-1].isalnum() or text[i-1] == '_')):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                i += 1; continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            blank(i + 1, j); i = j
        elif c == '"' or (c == "'" and not (i > 0 and text[i-1].isalnum())):
            # (a quote after a digit or letter is a digit separator, as in 1'000)
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, min(j, n)); i = j + 1
        else:
            i += 1
    return "".join(out)

def match_brace(s, open_pos):
    depth = 0
    for k in range(open_pos, len(s)):
        if s[k] == "{": depth += 1
        elif s[k] == "}":
            depth -= 1
            if depth == 0: return k
    return len(s) - 1

def match_paren(s, open_pos, o="(", c=")"):
    depth = 0
    for k in range(open_pos, len(s)):
        if s[k] == o: depth += 1
        elif s[k] == c:
            depth -= 1
            if depth == 0: return k
    return -1

LAMBDA = re.compile(r"\[([^\[\]]*)\]\s*\(")
AWAITABLE_RET = re.compile(r"\s*(?:mutable\s*)?(?:noexcept\s*)?->\s*(?:asio::)?awaitable\s*<")
FUNC = re.compile(r"(?:^|[\s;}])(?:asio::)?awaitable\s*<")

def coroutine_bodies(s):
    """(start, end, kind, capture) of every coroutine lambda and coroutine function body."""
    bodies = []
    for m in LAMBDA.finditer(s):
        close = match_paren(s, m.end() - 1)
        if close < 0: continue
        rest = s[close + 1:close + 200]
        if not AWAITABLE_RET.match(rest): continue
        brace = s.find("{", close)
        semi = s.find(";", close)
        if brace < 0 or (0 <= semi < brace): continue
        bodies.append((brace, match_brace(s, brace), "lambda", m.group(1).strip(), m.start()))
    for m in FUNC.finditer(s):
        # awaitable<...> Name(params) [const] [override] {   -- a definition, not a declaration
        lt = s.find("<", m.start())
        gt = match_paren(s, lt, "<", ">")
        if gt < 0: continue
        head = re.match(r"\s*[\w:~]+\s*\(", s[gt + 1:])
        if not head: continue
        close = match_paren(s, gt + 1 + head.end() - 1)
        if close < 0: continue
        tail = re.match(r"[\s\w&]*\{", s[close + 1:])
        if not tail: continue
        brace = close + tail.end()
        body_end = match_brace(s, brace)
        body = s[brace:body_end]
        if "co_await" in body or "co_return" in body or "co_yield" in body:
            bodies.append((brace, body_end, "function", "", m.start()))
    return bodies

def line_of(s, pos):
    return s.count("\n", 0, pos) + 1

violations = []
for root in roots:
    for dirpath, _, files in os.walk(root):
        for f in sorted(files):
            if not f.endswith((".cpp", ".h", ".hpp", ".cc")): continue
            path = os.path.join(dirpath, f)
            with open(path, encoding="utf-8", errors="replace") as fh:
                s = strip(fh.read())
            for start, end, kind, capture, at in coroutine_bodies(s):
                if kind == "lambda" and capture and re.match(r"\s*\(", s[end + 1:]):
                    # Safe only when the coroutine ends within the full expression (awaited,
                    # or run to completion by the call it is passed to).
                    prev = max(s.rfind(";", 0, at), s.rfind("{", 0, at), s.rfind("}", 0, at))
                    prefix = s[prev + 1:at]
                    if "co_spawn" in prefix or re.match(r"\s*return\b", prefix) or re.search(r"(?<![=!<>])=\s*$", prefix):
                        violations.append((path, line_of(s, at), "capturing coroutine lambda invoked on the spot"))
            members = set(re.findall(r"\bawaitable\s*<[^;{]*?>\s+\w+::(\w+)\s*\(", s))
            header = os.path.splitext(path)[0] + ".h"
            if os.path.exists(header):
                with open(header, encoding="utf-8", errors="replace") as fh:
                    members |= set(re.findall(r"\bawaitable\s*<[^;{]*?>\s+(\w+)\s*\(", strip(fh.read())))
            for m in re.finditer(r"\bco_spawn\s*\(", s):
                close = match_paren(s, m.end() - 1)
                call = re.match(r"[^,]+,\s*(?:this->)?(\w+)\s*\(", s[m.end():close])
                if not call or call.group(1) not in members: continue
                args_open = m.end() + call.end() - 1
                args = s[args_open:match_paren(s, args_open) + 1]
                if not re.search(r"\bself\b|shared_from_this\s*\(", args):
                    violations.append((path, line_of(s, m.start()),
                                       "member coroutine spawned without its owner: pass shared_from_this() as a parameter"))
            for m in re.finditer(r"[^;{}]*", s):
                stmt = m.group(0)
                if "co_await" in stmt and "?" in stmt:
                    q = stmt.find("?")
                    # a conditional expression: "?" followed by a ":" that is not "::"
                    if re.search(r"(?<!:):(?!:)", stmt[q:]):
                        violations.append((path, line_of(s, m.start() + stmt.find("co_await")),
                                           "co_await inside a conditional expression"))

seen = set()
for v in violations:
    if v in seen: continue
    seen.add(v)
    print("%s:%d: %s" % v)
if violations:
    print("coroutine_rules: %d violation(s)" % len(seen))
    sys.exit(1)
print("coroutine_rules: ok")
PY
