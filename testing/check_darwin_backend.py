#!/usr/bin/env python3
"""Linux-side checks of a deliverable's Apple backend, which cannot be compiled here.

What this checks, by reading the files (nothing is compiled):
- BuildLists: every darwin/ file and every source named in the CMakeLists.txt blocks
  `if(VELTARA_PLATFORM STREQUAL "darwin"...)` or in its `veltara_darwin_sources(...)` lists
  exists, and every non-header file in darwin/ is named in one of them.
- Definitions: every free function declared in the platform header has a definition (a name
  followed by a parameter list and a body) in the sources of the darwin blocks (darwin/ ones and
  those shared with another platform, such as posix/), with as many parameters.
  Types, return types and namespaces are not compared; the Apple compiler does that.
- Shim (when given): every C function of the Swift shim's header is exported by one @_cdecl of
  the same name and parameter count in the Swift file, and every @_cdecl is declared there; the
  C++ stand-in that builds without the Swift engine, when named, defines every one of them.
- Calls (when given): each --calls FILE:FUNCTION:A<B<... names calls that the body of
  FUNCTION's definition in FILE (a darwin/ path) makes, and the order of their first
  appearances, for the calls that the platform's documentation wants made and made in order
  (a port invalidated before its release, an activity begun before the work it covers). Swift
  files count too, read with the same rules.
- CheckerSelfTest: the checks above report a definition removed from the real sources, a
  parameter dropped from one, a missing listed file, and a call missing or out of order, so
  that they cannot pass vacuously.

Run as: check_darwin_backend.py --subsystem DIR --header NAME [--shim HEADER:SWIFT[:STAND_IN]]
        [--calls FILE:FUNCTION:A<B ...] [TestCase...]
"""
import argparse
import pathlib
import re
import sys
import unittest

ARGS = None


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    # String literals can hold braces or parentheses; their content does not matter here.
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    return re.sub(r"^\s*#[^\n]*", " ", text, flags=re.M)


def matching(text, start, opening, closing):
    """Index just past the bracket that closes the one at `start`."""
    depth = 0
    for index in range(start, len(text)):
        if text[index] == opening:
            depth += 1
        elif text[index] == closing:
            depth -= 1
            if depth == 0:
                return index + 1
    raise ValueError(f"unbalanced {opening}{closing} at {start}")


def count_parameters(parameters):
    """Top-level comma-separated items of a parameter list's inside; `void` alone is none."""
    parameters = parameters.replace("->", " ").strip()
    if parameters in ("", "void"):
        return 0
    depth, count = 0, 1
    for char in parameters:
        if char in "(<[{":
            depth += 1
        elif char in ")>]}":
            depth -= 1
        elif char == "," and depth == 0:
            count += 1
    return count


def declarations(header_text):
    """Free functions declared at namespace (or extern "C") level: {name: parameter count}."""
    text = strip_comments(header_text)
    found = {}
    statement_start, index = 0, 0
    while index < len(text):
        char = text[index]
        if char == "{":
            before = text[statement_start:index]
            if re.search(r"\bnamespace\b|\bextern\s*\"\"", before):
                statement_start = index + 1  # enter: its declarations count
            else:
                index = matching(text, index, "{", "}")  # a struct or enum body: skip it
                continue
        elif char == "}":
            statement_start = index + 1
        elif char == ";":
            statement = text[statement_start:index].strip()
            statement_start = index + 1
            if statement and not re.match(r"(using|typedef|struct|class|enum|template)\b",
                                          statement):
                parsed = function_head(statement)
                if parsed:
                    found[parsed[0]] = parsed[1]
        index += 1
    return found


def function_head(statement):
    """(name, parameter count) of a declaration, or None for anything else."""
    depth = 0
    for index, char in enumerate(statement):
        if char == "<":
            depth += 1
        elif char == ">":
            depth -= 1
        elif char == "(" and depth == 0:
            name = re.search(r"([A-Za-z_]\w*)\s*$", statement[:index])
            if not name:
                return None
            end = matching(statement, index, "(", ")")
            return name.group(1), count_parameters(statement[index + 1:end - 1])
    return None


def definitions(source_text, name):
    """Parameter counts of every definition of `name` (qualified or not) in a C++ source."""
    text = strip_comments(source_text)
    counts = []
    for match in re.finditer(r"(?<![\w.>])(?:[A-Za-z_]\w*::)*" + re.escape(name) + r"\s*\(", text):
        start = match.end() - 1
        end = matching(text, start, "(", ")")
        after = re.match(r"\s*(?:const\s*|noexcept\s*)*\{", text[end:])
        if after:
            counts.append(count_parameters(text[start + 1:end - 1]))
    return counts


def missing_definitions(header_text, source_texts):
    """Declared functions with no definition of the same parameter count: {name: problem}."""
    problems = {}
    for name, count in declarations(header_text).items():
        counts = [c for text in source_texts for c in definitions(text, name)]
        if not counts:
            problems[name] = "no definition"
        elif count not in counts:
            problems[name] = f"declared with {count} parameters, defined with {counts}"
    return problems


def definition_bodies(source_text, name):
    """The bodies (braces included) of every definition of `name` in a C++ source."""
    text = strip_comments(source_text)
    bodies = []
    for match in re.finditer(r"(?<![\w.>])(?:[A-Za-z_]\w*::)*" + re.escape(name) + r"\s*\(", text):
        end = matching(text, match.end() - 1, "(", ")")
        after = re.match(r"\s*(?:const\s*|noexcept\s*)*\{", text[end:])
        if after:
            start = end + after.end() - 1
            bodies.append(text[start:matching(text, start, "{", "}")])
    return bodies


def call_order_problem(source_text, function, calls):
    """None when a definition of `function` names every one of `calls` (identifiers, or
    Objective-C selector parts) with their first appearances in that order; else what is wrong."""
    bodies = definition_bodies(source_text, function)
    if not bodies:
        return f"{function}: no definition"
    problems = []
    for body in bodies:
        positions = []
        for call in calls:
            found = re.search(r"(?<![\w])" + re.escape(call) + r"(?![\w])", body)
            positions.append(found.start() if found else None)
        missing = [call for call, position in zip(calls, positions) if position is None]
        if missing:
            problems.append(f"{function} does not call {', '.join(missing)}")
        elif positions != sorted(positions):
            problems.append(f"{function} calls {', '.join(calls)} in another order")
        else:
            return None
    return "; ".join(problems)


def parse_calls(spec):
    path, function, order = spec.split(":", 2)
    return path, function, order.split("<")


def swift_exports(swift_text):
    """@_cdecl names of a Swift file: {name: parameter count}."""
    text = re.sub(r"//[^\n]*", " ", swift_text)
    found = {}
    for match in re.finditer(r'@_cdecl\("(\w+)"\)\s*(?:public\s+)?func\s+\w+\s*\(', text):
        start = match.end() - 1
        end = matching(text, start, "(", ")")
        found[match.group(1)] = count_parameters(text[start + 1:end - 1])
    return found


def darwin_blocks(cmake_text):
    """The texts of the `if(VELTARA_PLATFORM STREQUAL "darwin"...)` blocks and of the
    `veltara_darwin_sources(...)` lists (the Apple build's lists, named outside its blocks so that
    every configuration checks them), comments removed."""
    text = re.sub(r"#[^\n]*", " ", cmake_text)
    blocks = []
    for match in re.finditer(r"\bveltara_darwin_sources\s*\(", text):
        blocks.append(text[match.start():matching(text, match.end() - 1, "(", ")")])
    for match in re.finditer(r'\bif\s*\(\s*VELTARA_PLATFORM\s+STREQUAL\s+"darwin"', text):
        depth, position = 0, match.start()
        for token in re.finditer(r"\b(if|endif)\s*\(", text[match.start():]):
            depth += 1 if token.group(1) == "if" else -1
            if depth == 0:
                position = match.start() + token.end()
                break
        blocks.append(text[match.start():position])
    return blocks


def listed_darwin_files(cmake_text):
    """darwin/ paths named in the darwin blocks, relative or under CMAKE_CURRENT_SOURCE_DIR."""
    return {path for block in darwin_blocks(cmake_text)
            for path in re.findall(r"(?<![\w/])darwin/[\w./-]+",
                                   block.replace("${CMAKE_CURRENT_SOURCE_DIR}/", ""))}


def listed_sources(cmake_text):
    """The C++ and Objective-C++ sources named in the darwin blocks: darwin/ ones and those the
    Apple build shares with another platform (such as posix/)."""
    return {path for block in darwin_blocks(cmake_text)
            for path in re.findall(r"(?<![\w/$])[A-Za-z_][\w-]*/[\w./-]+\.(?:cpp|mm)\b",
                                   block.replace("${CMAKE_CURRENT_SOURCE_DIR}/", ""))}


def missing_listed_files(subsystem, cmake_text):
    return sorted(p for p in listed_darwin_files(cmake_text) | listed_sources(cmake_text)
                  if not (subsystem / p).is_file())


def unlisted_darwin_files(subsystem, cmake_text):
    listed = listed_darwin_files(cmake_text)
    present = {f"darwin/{p.name}" for p in (subsystem / "darwin").iterdir()
               if p.is_file() and p.suffix != ".h"}
    return sorted(present - listed)


class Backend:
    def __init__(self, args):
        self.subsystem = pathlib.Path(args.subsystem).resolve()
        self.header = (self.subsystem / args.header).read_text()
        self.cmake = (self.subsystem / "CMakeLists.txt").read_text()
        self.sources = {path: (self.subsystem / path).read_text()
                        for path in sorted(listed_darwin_files(self.cmake) |
                                           listed_sources(self.cmake))
                        if path.endswith((".cpp", ".mm")) and (self.subsystem / path).is_file()}
        self.shim = None
        self.shim_stand_in = None
        if args.shim:
            header, swift, *stand_in = args.shim.split(":")
            self.shim = ((self.subsystem / header).read_text(),
                         (self.subsystem / swift).read_text())
            if stand_in:
                self.shim_stand_in = (self.subsystem / stand_in[0]).read_text()


    def listed_text(self, path):
        """A darwin/ file that the build lists, Swift included."""
        return self.sources.get(path) or (self.subsystem / path).read_text()


class BuildLists(unittest.TestCase):
    def test_listed_files_exist(self):
        backend = Backend(ARGS)
        self.assertTrue(darwin_blocks(backend.cmake), "no darwin block in CMakeLists.txt")
        self.assertTrue(backend.sources, "the darwin blocks list no C++ or Objective-C++ source")
        self.assertEqual(missing_listed_files(backend.subsystem, backend.cmake), [])

    def test_every_darwin_file_is_built(self):
        backend = Backend(ARGS)
        self.assertEqual(unlisted_darwin_files(backend.subsystem, backend.cmake), [])


class Definitions(unittest.TestCase):
    def test_every_platform_function_is_defined(self):
        backend = Backend(ARGS)
        self.assertTrue(declarations(backend.header), "no function found in the header")
        self.assertEqual(missing_definitions(backend.header, backend.sources.values()), {})


class Shim(unittest.TestCase):
    def test_header_and_cdecl_exports_agree(self):
        backend = Backend(ARGS)
        self.assertIsNotNone(backend.shim, "--shim HEADER:SWIFT not given")
        header, swift = backend.shim
        declared = declarations(header)
        self.assertTrue(declared, "no function found in the shim header")
        self.assertEqual(swift_exports(swift), declared)

    def test_stand_in_defines_every_shim_function(self):
        backend = Backend(ARGS)
        if backend.shim_stand_in is None:
            self.skipTest("no stand-in named in --shim")
        header, _ = backend.shim
        self.assertEqual(missing_definitions(header, [backend.shim_stand_in]), {})


class Calls(unittest.TestCase):
    def test_calls_are_made_in_order(self):
        backend = Backend(ARGS)
        if not ARGS.calls:
            self.skipTest("no --calls given")
        for spec in ARGS.calls:
            path, function, calls = parse_calls(spec)
            with self.subTest(spec=spec):
                self.assertIn(path, listed_darwin_files(backend.cmake),
                              f"{path} is not a built darwin source")
                self.assertIsNone(call_order_problem(backend.listed_text(path), function, calls))


class CheckerSelfTest(unittest.TestCase):
    """The checks must catch the faults they exist for, on the real files."""

    def test_a_removed_definition_is_reported(self):
        backend = Backend(ARGS)
        for name, count in declarations(backend.header).items():
            with self.subTest(name=name):
                broken = [re.sub(r"(?<![\w.>])((?:\w+::)*)" + re.escape(name) + r"(\s*\()",
                                 r"\1renamed_" + name + r"\2", text)
                          for text in backend.sources.values()]
                self.assertEqual(missing_definitions(backend.header, broken),
                                 {name: "no definition"})

    def test_a_dropped_parameter_is_reported(self):
        header = "namespace n {\nvoid f(int a, std::function<void(int, char)> b);\n}\n"
        self.assertEqual(missing_definitions(header, ["void f(int a) {}"]),
                         {"f": "declared with 2 parameters, defined with [1]"})
        self.assertEqual(missing_definitions(header, ["void g() { f(1, h); }"]),
                         {"f": "no definition"})
        self.assertEqual(
            missing_definitions(header, ["void n::f(int, std::function<void(int, char)>) {}"]),
            {})

    def test_a_missing_or_misplaced_call_is_reported(self):
        source = ("void f() {\n  // b(); a(); in a comment count for nothing\n  a(x);\n"
                  "  [obj b:1];\n}\nvoid g() { b(); a(); }\n")
        self.assertIsNone(call_order_problem(source, "f", ["a", "b"]))
        self.assertEqual(call_order_problem(source, "f", ["b", "a"]), "f calls b, a in another order")
        self.assertEqual(call_order_problem(source, "g", ["a", "b"]), "g calls a, b in another order")
        self.assertEqual(call_order_problem(source, "f", ["a", "c"]), "f does not call c")
        self.assertEqual(call_order_problem(source, "h", ["a"]), "h: no definition")
        # On the real files: each call given, dropped or its order turned round, is reported.
        backend = Backend(ARGS)
        for spec in ARGS.calls or []:
            path, function, calls = parse_calls(spec)
            with self.subTest(spec=spec):
                text = backend.listed_text(path)
                dropped = re.sub(r"(?<![\w])" + re.escape(calls[-1]) + r"(?![\w])",
                                 "dropped_" + calls[-1], text)
                self.assertIsNotNone(call_order_problem(dropped, function, calls))
                if len(calls) > 1:
                    self.assertIsNotNone(call_order_problem(text, function, calls[::-1]))

    def test_a_shared_source_is_read(self):
        cmake = ('if(VELTARA_PLATFORM STREQUAL "darwin")\n  add_library(x posix/process.cpp\n'
                 '    darwin/main_loop.mm "-framework AppKit" ${X}/y.plist)\nendif()\n'
                 'add_library(z linux/main_loop.cpp)\n')
        self.assertEqual(listed_sources(cmake), {"posix/process.cpp", "darwin/main_loop.mm"})
        self.assertEqual(missing_listed_files(pathlib.Path("/nonexistent"), cmake),
                         ["darwin/main_loop.mm", "posix/process.cpp"])

    def test_a_missing_listed_file_is_reported(self):
        backend = Backend(ARGS)
        cmake = backend.cmake.replace('STREQUAL "darwin")',
                                      'STREQUAL "darwin")\n  add_library(x darwin/absent.mm)', 1)
        self.assertEqual(missing_listed_files(backend.subsystem, cmake), ["darwin/absent.mm"])
        self.assertEqual(unlisted_darwin_files(backend.subsystem, "if(VELTARA_PLATFORM "
                                               'STREQUAL "darwin")\nendif()\n'),
                         sorted(f"darwin/{p.name}" for p in (backend.subsystem / "darwin")
                                .iterdir() if p.suffix != ".h"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--subsystem", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--shim")
    parser.add_argument("--calls", action="append", default=[])
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
