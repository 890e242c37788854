#!/usr/bin/env python3
"""Linux-side checks of what the macOS and iOS Simulator builds use.

The Apple programs cannot be built here, so this checks the parts that can be: the property lists
the build configures and the entitlements, the Apple side of the CMake files (configured as for
Darwin, without an SDK, and read back through CMake's file API), and the signing script's
refusals and codesign arguments (against a stand-in codesign).

Run as: check_packaging.py TestCaseName...; the paths come from the environment (see CTest).
"""
import json
import os
import pathlib
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ENV = os.environ
SOURCE_DIR = pathlib.Path(ENV.get("VELTARA_SOURCE_DIR", "."))

# What two command-line tools under the hardened runtime need: none of its exceptions (JIT,
# unsigned executable memory, other teams' libraries), no Apple events, no microphone.
ENTITLEMENTS = {
    "com.apple.security.inherit",
}
SPEECH_USAGE = ("Veltara uses on-device speech recognition to transcribe dictation in the chat "
                "composer.")


def load_xml_plist(path):
    with open(path, "rb") as handle:
        return plistlib.load(handle, fmt=plistlib.FMT_XML)


def assert_same_plist(case, actual, expected):
    """Equal keys and values, and equal types: True must be <true/>, not 1 or "true"."""
    case.assertIsInstance(actual, dict)
    case.assertEqual(sorted(actual), sorted(expected))
    for key, value in expected.items():
        case.assertIs(type(actual[key]), type(value), key)
        case.assertEqual(actual[key], value, key)


def dictation_plist(bundle_id):
    return {"CFBundleIdentifier": bundle_id, "CFBundleName": "Veltara Dictation",
            "LSUIElement": True}


def transcriber_plist(bundle_id):
    return {"CFBundleIdentifier": bundle_id, "CFBundleName": "Veltara Transcriber",
            "NSSpeechRecognitionUsageDescription": SPEECH_USAGE}


class PropertyLists(unittest.TestCase):
    """The property lists configured into this build, with the build's bundle identifiers."""

    def test_dictation(self):
        plist = load_xml_plist(ENV["VELTARA_DICTATION_INFO_PLIST"])
        assert_same_plist(self, plist, dictation_plist(ENV["VELTARA_DICTATION_BUNDLE_ID"]))

    def test_transcriber(self):
        plist = load_xml_plist(ENV["VELTARA_TRANSCRIBER_INFO_PLIST"])
        assert_same_plist(self, plist, transcriber_plist(ENV["VELTARA_TRANSCRIBER_BUNDLE_ID"]))


class Entitlements(unittest.TestCase):
    def test_only_what_the_tools_need(self):
        plist = load_xml_plist(ENV["VELTARA_ENTITLEMENTS"])
        assert_same_plist(self, plist, {key: True for key in ENTITLEMENTS})


def configure_for_apple(build_dir, cache):
    """Configures the project as CMake would on a Mac, and returns the file API's targets by name.

    There is no SDK here, so compiler checks are skipped, the build is single-architecture (the
    multi-architecture set-up needs an SDK's sysroot) and nothing is compiled. What it does run is
    every Apple branch of the CMake files."""
    query = build_dir / ".cmake/api/v1/query"
    query.mkdir(parents=True, exist_ok=True)  # a second configure of the same tree too
    (query / "codemodel-v2").touch()
    args = [ENV["VELTARA_CMAKE"], "-S", str(SOURCE_DIR), "-B", str(build_dir),
            "-DCMAKE_SYSTEM_NAME=Darwin", "-DCMAKE_INSTALL_NAME_TOOL=/bin/true",
            # Lets find_package look in Debian's multiarch directories, as the Linux build does.
            f"-DCMAKE_LIBRARY_ARCHITECTURE={ENV.get('VELTARA_LIBRARY_ARCHITECTURE', '')}"]
    for language, compiler in (("C", "VELTARA_CLANG"), ("CXX", "VELTARA_CLANGXX"),
                               ("OBJCXX", "VELTARA_CLANGXX")):
        args += [f"-DCMAKE_{language}_COMPILER={ENV[compiler]}",
                 f"-DCMAKE_{language}_COMPILER_WORKS=ON"]
    args += [f"-D{key}={value}" for key, value in cache.items()]
    result = subprocess.run(args, capture_output=True, text=True, timeout=120)
    configure_for_apple.last_output = result.stdout + result.stderr
    if result.returncode != 0:
        return None, result.stdout + result.stderr
    reply = build_dir / ".cmake/api/v1/reply"
    index = json.loads(max(reply.glob("index-*.json")).read_text())  # the newest
    codemodel = json.loads((reply / index["reply"]["codemodel-v2"]["jsonFile"]).read_text())
    targets = {}
    for entry in codemodel["configurations"][0]["targets"]:
        target = json.loads((reply / entry["jsonFile"]).read_text())
        targets[target["name"]] = target
    return targets, ""


def preset_cache(name):
    presets = json.loads((SOURCE_DIR / "CMakePresets.json").read_text())
    for preset in presets["configurePresets"]:
        if preset["name"] == name:
            return dict(preset["cacheVariables"])
    raise AssertionError(f"no configure preset {name}")


def foreign_libraries(target, build_dir, sdk=None):
    """Link inputs of a target that neither the build makes nor the SDK (or the OS) provides.

    Frameworks are the system's (no -F path may lead elsewhere); a library named by path must lie
    in the build tree or the SDK; -l names and -L paths must resolve inside the SDK."""
    inside = [str(build_dir.resolve())] + ([str(pathlib.Path(sdk).resolve())] if sdk else [])

    def within(path):
        resolved = str(pathlib.Path(path).resolve())
        return any(resolved == root or resolved.startswith(root + os.sep) for root in inside)

    foreign = []
    for fragment in target.get("link", {}).get("commandFragments", []):
        text, role = fragment["fragment"].strip(), fragment["role"]
        if not text or role not in ("libraries", "libraryPath", "frameworkPath"):
            continue
        if text.startswith("-framework "):
            continue
        if text.startswith(("-L", "-F")):
            if not within(text[2:]):
                foreign.append(text)
        elif text.startswith("-l"):
            name = text[2:]
            if not sdk or not any((pathlib.Path(sdk) / "usr/lib" / f"lib{name}{suffix}").exists()
                                  for suffix in (".tbd", ".dylib")):
                foreign.append(text)
        elif text.startswith("-"):
            continue  # a linker flag that names no library
        elif not within(text if os.path.isabs(text) else build_dir / target["paths"]["build"] / text):
            foreign.append(text)
    return foreign


SPEECH_MODULE = "System/Library/Frameworks/Speech.framework/Modules/Speech.swiftmodule"


def fake_sdk(directory, with_analyzer, module=SPEECH_MODULE):
    """A stand-in macOS SDK: the settings file and the Speech module interface the build reads,
    in the directory `module` of the SDK."""
    modules = directory / module
    modules.mkdir(parents=True)
    declaration = ("@available(macOS 26.0, *)\nfinal public actor SpeechAnalyzer {\n}\n"
                   if with_analyzer else "")
    (modules / "arm64e-apple-macos.swiftinterface").write_text(
        "// swift-module-flags: -module-name Speech\nimport Foundation\n"
        "public class SFSpeechRecognizer {\n}\n" + declaration)
    (directory / "SDKSettings.json").write_text('{"Version": "26.0"}\n')
    return directory


def link_fragments(target):
    return [fragment["fragment"] for fragment in target.get("link", {}).get("commandFragments", [])]


def compile_fragments(target):
    return [fragment["fragment"] for group in target.get("compileGroups", [])
            for fragment in group.get("compileCommandFragments", [])]


class AppleBuild(unittest.TestCase):
    """The Apple side of the CMake files, configured with the presets' own settings."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)

    def configure(self, preset, keep=(), **overrides):
        cache = preset_cache(preset)
        # Settings that only an SDK can satisfy; the Darwin configure stands in for them. The
        # architectures can stay when a directory stands in for the SDK (CMAKE_OSX_SYSROOT).
        for key in ("CMAKE_SYSTEM_NAME", "CMAKE_OSX_SYSROOT", "CMAKE_OSX_ARCHITECTURES"):
            if key not in keep:
                cache.pop(key, None)
        cache.update(overrides)
        targets, log = configure_for_apple(pathlib.Path(self.scratch.name) / preset, cache)
        self.assertIsNotNone(targets, log)
        return targets

    def assert_sources_are_apple_ones(self, targets):
        for name, target in targets.items():
            for source in target.get("sources", []):
                path = source["path"]
                self.assertTrue((SOURCE_DIR / path).is_file() or pathlib.Path(path).is_file()
                                or source.get("isGenerated"),
                                f"{name} lists {path}, which does not exist")
                self.assertNotIn("/linux/", "/" + path, f"{name} builds the Linux backend")
                self.assertNotIn("/tests/", "/" + path, f"{name} is a test target")

    def embedded_plist(self, target):
        prefix = "-Wl,-sectcreate,__TEXT,__info_plist,"
        embedded = [f[len(prefix):] for f in link_fragments(target) if f.startswith(prefix)]
        self.assertEqual(len(embedded), 1, link_fragments(target))
        return load_xml_plist(embedded[0])

    def test_macos_preset_builds_the_darwin_dictation_backend(self):
        targets = self.configure("macos", VELTARA_DICTATION_BUNDLE_ID="org.example.dictation-test",
                                 VELTARA_TRANSCRIBER_BUNDLE_ID="org.example.transcriber-test")
        self.assert_sources_are_apple_ones(targets)

        backend = targets["dictation_backend"]
        # The POSIX process file (signals, standard I/O) is shared with Linux; the rest is darwin's.
        self.assertEqual([s["path"] for s in backend["sources"]], [
            "dictation/posix/process.cpp", "dictation/darwin/main_loop.mm",
            "dictation/darwin/tap.mm", "dictation/darwin/workspace.mm",
            "dictation/darwin/pasteboard.mm", "dictation/darwin/keyboard.mm"])
        self.assertEqual(sorted(g["language"] for g in backend["compileGroups"]),
                         ["CXX", "OBJCXX"])
        self.assertIn("-fobjc-arc", compile_fragments(backend))

        program = targets["veltara-dictation"]
        for framework in ("AppKit", "ApplicationServices", "Carbon", "CoreFoundation",
                          "Foundation"):
            self.assertIn(f"-framework {framework}", link_fragments(program))
        assert_same_plist(self, self.embedded_plist(program),
                          dictation_plist("org.example.dictation-test"))

        # The transcriber's CMake belongs to its own change; once it is there, it must embed its
        # property list the same way.
        if "veltara-transcriber" in targets:
            assert_same_plist(self, self.embedded_plist(targets["veltara-transcriber"]),
                              transcriber_plist("org.example.transcriber-test"))

    def test_the_programs_link_only_the_build_and_the_system(self):
        sdk = fake_sdk(pathlib.Path(self.scratch.name) / "MacOSX.sdk", with_analyzer=True)
        for name, overrides in (("no SDK", {}), ("an SDK", {"CMAKE_OSX_SYSROOT": str(sdk)})):
            with self.subTest(name):
                build = pathlib.Path(self.scratch.name) / "macos"
                shutil.rmtree(build, ignore_errors=True)
                targets = self.configure("macos", **overrides)
                for program in ("veltara-dictation", "veltara-transcriber"):
                    self.assertEqual(foreign_libraries(targets[program], build, overrides.get(
                        "CMAKE_OSX_SYSROOT")), [], program)
                # The check itself: a package manager's library, a -l and a -L outside are caught.
                doctored = json.loads(json.dumps(targets["veltara-dictation"]))
                doctored["link"]["commandFragments"] += [
                    {"fragment": "/usr/lib/x86_64-linux-gnu/libsimdjson.so", "role": "libraries"},
                    {"fragment": "-lsimdjson", "role": "libraries"},
                    {"fragment": "-L/opt/homebrew/lib", "role": "libraryPath"}]
                self.assertEqual(foreign_libraries(doctored, build, overrides.get(
                    "CMAKE_OSX_SYSROOT")),
                    ["/usr/lib/x86_64-linux-gnu/libsimdjson.so", "-lsimdjson", "-L/opt/homebrew/lib"])

    def test_analyzer_shim_only_with_an_sdk_that_has_the_engine(self):
        scratch = pathlib.Path(self.scratch.name)
        cases = (("with", True, "Analyzer.o"), ("without", False, None))
        for name, with_analyzer, expected_object in cases:
            with self.subTest(sdk=name):
                sdk = fake_sdk(scratch / f"sdk-{name}", with_analyzer)
                build = scratch / "macos"
                shutil.rmtree(build, ignore_errors=True)
                targets = self.configure("macos", CMAKE_OSX_SYSROOT=str(sdk))
                program = targets["veltara-transcriber"]
                generated = [pathlib.Path(s["path"]).name for s in program["sources"]
                             if s.get("isGenerated") and not s["path"].endswith(".rule")]
                backend = [s["path"] for s in targets["transcriber_backend"]["sources"]]
                stand_in = "transcriber/darwin/analyzer_unavailable.cpp"
                if with_analyzer:
                    self.assertEqual(generated, [expected_object])
                    self.assertNotIn(stand_in, backend)
                    self.assertIn("-Wl,-rpath,/usr/lib/swift", link_fragments(program))
                else:
                    self.assertEqual(generated, [])
                    self.assertIn(stand_in, backend)
                    self.assertFalse(any("swift" in f for f in link_fragments(program)),
                                     link_fragments(program))

    def test_analyzer_probe_finds_the_engine_where_the_sdk_keeps_it(self):
        # Without a Swift compiler the Speech module's interfaces decide, in any of the SDK's
        # layouts; with one, a type-check of a use of SpeechAnalyzer does, whatever the files
        # say. Either way the configure says which engines are built.
        scratch = pathlib.Path(self.scratch.name)
        swiftc = scratch / "swiftc"
        log = scratch / "swiftc.log"
        swiftc.write_text(f'#!/bin/sh\necho "$*" >> "{log}"\n'
                          f'for a; do case "$a" in *.swift) cat "$a" >> "{log}";; esac; done\n'
                          'exit "${SWIFTC_STATUS:-0}"\n')
        swiftc.chmod(0o755)
        layouts = (SPEECH_MODULE, "usr/lib/swift/Speech.swiftmodule",
                   "System/Library/Frameworks/Speech.framework/Versions/A/Modules/"
                   "Speech.swiftmodule")
        cases = [(f"interface in {layout}", layout, True, None, True) for layout in layouts]
        cases += [("no interface, swiftc accepts the use", SPEECH_MODULE, False, "0", True),
                  ("interface, swiftc refuses the use", SPEECH_MODULE, True, "1", False)]
        for number, (name, layout, declared, status, built) in enumerate(cases):
            with self.subTest(name):
                sdk = fake_sdk(scratch / f"sdk{number}", declared, layout)
                build = scratch / "macos"
                shutil.rmtree(build, ignore_errors=True)
                log.unlink(missing_ok=True)
                overrides = {"CMAKE_OSX_SYSROOT": str(sdk)}
                environment = dict(os.environ)
                if status is not None:
                    overrides["VELTARA_SWIFTC"] = str(swiftc)
                    os.environ["SWIFTC_STATUS"] = status
                try:
                    targets = self.configure("macos", **overrides)
                finally:
                    os.environ.clear()
                    os.environ.update(environment)
                backend = [s["path"] for s in targets["transcriber_backend"]["sources"]]
                self.assertEqual("transcriber/darwin/analyzer_unavailable.cpp" not in backend,
                                 built)
                self.assertIn("veltara-transcriber engines: " + (
                    "analyzer and recognizer" if built else "recognizer only"),
                    configure_for_apple.last_output)
                if status is not None:
                    probe = log.read_text()
                    self.assertIn(f"-typecheck -sdk {sdk} -target ", probe)
                    self.assertIn("SpeechAnalyzer", probe)

    def test_swift_language_mode_of_the_shim(self):
        scratch = pathlib.Path(self.scratch.name)
        sdk = fake_sdk(scratch / "MacOSX.sdk", with_analyzer=True)
        for version in (None, "6"):
            with self.subTest(version=version):
                build = scratch / "macos"
                shutil.rmtree(build, ignore_errors=True)
                overrides = {"CMAKE_OSX_SYSROOT": str(sdk)}
                if version:
                    overrides["VELTARA_SWIFT_LANGUAGE_VERSION"] = version
                self.configure("macos", **overrides)
                rules = (build / "transcriber/CMakeFiles/veltara-transcriber.dir/build.make"
                         ).read_text()
                self.assertIn(f"-swift-version {version or 5} ", rules)
                self.assertIn(f"swift-version={version or 5}",
                              (build / "transcriber/Analyzer.settings").read_text())

    def test_analyzer_object_is_remade_when_sdk_or_deployment_target_changes(self):
        scratch = pathlib.Path(self.scratch.name)
        sdk = fake_sdk(scratch / "MacOSX.sdk", with_analyzer=True)
        other_sdk = fake_sdk(scratch / "MacOSX26.1.sdk", with_analyzer=True)
        build = scratch / "macos"
        self.configure("macos", CMAKE_OSX_SYSROOT=str(sdk))
        rules = (build / "transcriber/CMakeFiles/veltara-transcriber.dir/build.make").read_text()
        settings = build / "transcriber/Analyzer.settings"
        object_rule = [line for line in rules.splitlines()
                       if line.startswith("transcriber/Analyzer.o:")]
        prerequisites = " ".join(line.split(":", 1)[1] for line in object_rule)
        for needed in (str(SOURCE_DIR.resolve() / "transcriber/darwin/Analyzer.swift"),
                       "transcriber/Analyzer.settings", str(sdk / "SDKSettings.json")):
            self.assertIn(needed, prerequisites.split())
        self.assertRegex(rules, r"-target \S+-apple-macos12\.0 -sdk " + re.escape(str(sdk)))

        def reconfigure(**cache):
            before = settings.stat().st_mtime_ns
            os.utime(settings, ns=(before - 10**9, before - 10**9))
            self.configure("macos", **cache)
            return settings.stat().st_mtime_ns != before - 10**9

        self.assertFalse(reconfigure(CMAKE_OSX_SYSROOT=str(sdk)), "unchanged settings rewritten")
        self.assertTrue(reconfigure(CMAKE_OSX_SYSROOT=str(sdk), CMAKE_OSX_DEPLOYMENT_TARGET="13.0"))
        self.assertIn("deployment-target=13.0", settings.read_text())
        self.assertTrue(reconfigure(CMAKE_OSX_SYSROOT=str(other_sdk),
                                    CMAKE_OSX_DEPLOYMENT_TARGET="13.0"))
        self.assertIn(f"sdk={other_sdk}", settings.read_text())

    def test_ios_simulator_preset_builds_only_the_loader(self):
        targets = self.configure("ios-simulator")
        self.assert_sources_are_apple_ones(targets)
        for name, target in targets.items():
            for source in target.get("sources", []):
                self.assertTrue(source["path"].startswith("capability-loader/"),
                                f"{name} builds {source['path']}")

    def test_both_architectures_and_no_unused_library_load_commands(self):
        # arm64 and x86_64 for each preset (Intel Macs run x86_64 simulators), and every Darwin
        # link drops the load commands of libraries it does not use (the loader must not keep
        # the C++ runtime's): both read back from the generated compile and link commands.
        scratch = pathlib.Path(self.scratch.name)
        cases = (("ios-simulator", ["QuarrowCapabilityLoader"]),
                 ("macos", ["veltara-dictation", "veltara-transcriber"]))
        for preset, binaries in cases:
            with self.subTest(preset=preset):
                self.assertEqual(preset_cache(preset)["CMAKE_OSX_ARCHITECTURES"], "arm64;x86_64")
                sysroot = scratch / f"{preset}-sysroot"
                sysroot.mkdir()
                build = scratch / preset
                targets = self.configure(preset, keep=("CMAKE_OSX_ARCHITECTURES",),
                                         CMAKE_OSX_SYSROOT=str(sysroot))
                for binary in binaries:
                    directory = build / targets[binary]["paths"]["build"] / "CMakeFiles" / \
                        f"{binary}.dir"
                    link = (directory / "link.txt").read_text()
                    self.assertIn("-arch arm64 -arch x86_64", link, binary)
                    self.assertRegex(link, r"(-Xlinker |-Wl,)-dead_strip_dylibs\b", binary)
                    flags = (directory / "flags.make").read_text()
                    self.assertRegex(flags, r"(?m)^CXX_FLAGS = .*-arch arm64 -arch x86_64", binary)

    def test_bundle_identifier_must_be_reverse_dns(self):
        cache = preset_cache("macos")
        cache.pop("CMAKE_OSX_ARCHITECTURES")
        for number, bad in enumerate(("dictation", "com.example/dictation", "com.example.<x>", "")):
            with self.subTest(bad=bad):
                build = pathlib.Path(self.scratch.name) / f"bad{number}"
                targets, log = configure_for_apple(
                    build, {**cache, "VELTARA_DICTATION_BUNDLE_ID": bad})
                self.assertIsNone(targets)
                self.assertIn("is not a reverse-DNS bundle identifier", log)


class SignScript(unittest.TestCase):
    """sign.sh against a stand-in codesign that records its arguments."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = pathlib.Path(scratch.name)
        self.log = self.dir / "codesign.log"
        bin_dir = self.dir / "bin"
        bin_dir.mkdir()
        codesign = bin_dir / "codesign"
        codesign.write_text(f'#!/bin/sh\necho "$*" >> "{self.log}"\n')
        codesign.chmod(0o755)
        self.env = {**ENV, "PATH": f"{bin_dir}{os.pathsep}{ENV.get('PATH', '')}"}
        self.programs = []
        for name in ("veltara-dictation", "veltara-transcriber"):
            program = self.dir / name
            program.write_bytes(b"\xcf\xfa\xed\xfe")
            self.programs.append(str(program))

    def sign(self, *args):
        return subprocess.run(["bash", ENV["VELTARA_SIGN_SCRIPT"], *args], env=self.env,
                              capture_output=True, text=True, timeout=60)

    def codesign_calls(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def test_refuses_without_an_identity(self):
        for args in ([], [""], ["--timestamp"], ["--", ""]):
            with self.subTest(args=args):
                result = self.sign(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("refusing to sign", result.stderr)
                self.assertEqual(self.codesign_calls(), [])

    def test_refuses_unknown_options_and_missing_programs(self):
        result = self.sign("--deep", "Developer ID Application: Example", *self.programs)
        self.assertEqual(result.returncode, 2)
        result = self.sign("-", str(self.dir / "missing"))
        self.assertEqual(result.returncode, 1)
        self.assertIn("does not exist", result.stderr)
        self.assertEqual(self.codesign_calls(), [])

    def test_signs_both_programs_with_the_hardened_runtime(self):
        entitlements = ENV["VELTARA_ENTITLEMENTS"]
        cases = [([], "--timestamp=none"), (["--timestamp"], "--timestamp")]
        for options, timestamp in cases:
            with self.subTest(options=options):
                self.log.unlink(missing_ok=True)
                identity = "Developer ID Application: Example (ABCDE12345)"
                result = self.sign(*options, identity, *self.programs)
                self.assertEqual(result.returncode, 0, result.stderr)
                expected = []
                for program in self.programs:
                    expected.append(f"--force --sign {identity} --options runtime "
                                    f"--entitlements {entitlements} {timestamp} {program}")
                    expected.append(f"--verify --strict --verbose=2 {program}")
                self.assertEqual(self.codesign_calls(), expected)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
