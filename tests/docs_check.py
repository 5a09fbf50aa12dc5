#!/usr/bin/env python3
"""The README and the guides as a reader follows them: every relative link
leads to a file (and a heading, with #), every command block marked
runnable (an HTML comment "<!-- runnable -->" on the line before it) runs
in a scratch directory with the built tools on PATH, and every flag that a
command line in a sh block gives one of the tools is one that tool takes.

    tests/docs_check.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

TOOLS = ("quorvane", "quorvane-verify", "quorvane-update", "quorvane-feed")
FEED_COMMANDS = ("push", "pull", "resign", "rollout")


def slug(heading):
    """The anchor a heading gets: lower case, punctuation gone, blanks as -."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def headings(path):
    found, fenced = set(), False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("```"):
                fenced = not fenced
            elif not fenced and line.startswith("#"):
                found.add(slug(line.lstrip("#")))
    return found


def blocks(path):
    """The fenced blocks: (their info string, runnable or not, their text)."""
    out, lines = [], open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        if lines[i].startswith("```"):
            info = lines[i][3:].strip()
            runnable = i > 0 and lines[i - 1].strip() == "<!-- runnable -->"
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            out.append((info, runnable, "\n".join(lines[i + 1 : j])))
            i = j
        i += 1
    return out


def check_links(path, problems):
    text = re.sub(r"```.*?```", "", open(path, encoding="utf-8").read(), flags=re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        file, _, anchor = target.partition("#")
        dest = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
        if not os.path.exists(dest):
            problems.append(f"{path}: the link {target} leads to no file")
        elif anchor and dest.endswith(".md") and anchor not in headings(dest):
            problems.append(f"{path}: the link {target} leads to no heading of {dest}")


def usage(build, tool, command):
    args = [os.path.join(build, tool)] + ([command] if command else []) + ["-h"]
    done = subprocess.run(args, capture_output=True, text=True, timeout=30)
    return set(re.findall(r"(?<![\w-])-{1,2}([a-z][a-z-]*)", done.stdout + done.stderr))


def check_flags(path, build, problems, known):
    for info, _, text in blocks(path):
        if info not in ("sh", "bash", ""):
            continue
        for line in text.replace("\\\n", " ").split("\n"):
            # Each command of the line: split at pipes, lists and comments.
            for part in re.split(r"\|\||&&|[|;]", line.split(" #")[0]):
                words = part.split()
                at = next((k for k, w in enumerate(words) if os.path.basename(w) in TOOLS), None)
                if at is None or "=" in words[at]:
                    continue
                tool = os.path.basename(words[at])
                rest = words[at + 1 :]
                command = rest[0] if tool == "quorvane-feed" and rest and rest[0] in FEED_COMMANDS else ""
                key = (tool, command)
                if key not in known:
                    known[key] = usage(build, tool, command)
                for w in rest:
                    flag = re.match(r"-{1,2}([a-z][a-z-]*)(=.*)?$", w)
                    if flag and flag.group(1) not in known[key]:
                        name = f"{tool} {command}" if command else tool
                        problems.append(f"{path}: {name} takes no -{flag.group(1)}: {line.strip()}")


def run_blocks(path, build, problems):
    for info, runnable, text in blocks(path):
        if not runnable:
            continue
        with tempfile.TemporaryDirectory() as scratch:
            env = dict(os.environ, PATH=build + os.pathsep + os.environ["PATH"])
            done = subprocess.run(["bash", "-c", text], cwd=scratch, env=env,
                                  capture_output=True, text=True, timeout=300)
            if done.returncode != 0:
                problems.append(f"{path}: a runnable block ended with {done.returncode}:\n"
                                f"{text}\n{done.stdout}{done.stderr}")


def main():
    source, build = (os.path.abspath(a) for a in sys.argv[1:3])
    docs = [os.path.join(source, "README.md")] + sorted(
        os.path.join(source, "doc", f) for f in os.listdir(os.path.join(source, "doc")) if f.endswith(".md"))
    problems, known = [], {}
    for path in docs:
        check_links(path, problems)
        check_flags(path, build, problems, known)
        run_blocks(path, build, problems)
    for p in problems:
        print("FAIL:", p)
    print(f"{len(docs)} documents, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
