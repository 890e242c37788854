#!/usr/bin/env python3
"""The Debian package as a user meets it.

Builds the .deb from a configured and built tree with CPack (what scripts/package does after
building), checks its name, dependencies, contents and control files, unpacks it into a scratch
root and runs what it installed from there: --help and --version of each program, man -l on
each manual page, the transcriber on a LibriVox clip, the helper's ready/frontmost exchange, the
Node client's folder packed and installed into a scratch app, the loader preloaded into a small
host with a one-line configuration, and quarrow-check on that configuration. It reads the licence texts, the copyright file and the changelog back. Finally
lintian: no error, no warning but those that follow from the loader's fixed name (the README
lists them), and the hardening it reports.
"""

import argparse
import gzip
import json
import os
import re
import select
import subprocess
import sys
import tempfile
import time
from pathlib import Path

LIBRIVOX = Path("/usr/share/pocketsphinx/test/data/librivox")
CLIP = "sense_and_sensibility_01_austen_64kb-0880"
PROGRAMS = ("veltara-dictation", "veltara-transcriber", "veltara-get-model", "quarrow-check")
MAN_PAGES = ("man1/veltara-dictation.1", "man1/veltara-transcriber.1", "man1/quarrow-check.1",
             "man1/veltara-get-model.1", "man7/libQuarrowCapabilityLoader.7")
DOC = "/usr/share/doc/veltara-native"
# The loader's name is fixed (hosts and tools load it by that name): it has no version and does
# not match the package's name. Every other warning fails the test.
ALLOWED_WARNINGS = {"package-name-doesnt-match-sonames", "shared-library-lacks-version"}


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **kwargs)


def package_version(build_dir):
    text = (build_dir / "CPackConfig.cmake").read_text()
    match = re.search(r'set\(CPACK_PACKAGE_VERSION "([^"]+)"\)', text)
    if not match:
        fail("no CPACK_PACKAGE_VERSION in CPackConfig.cmake")
    return match.group(1)


def build_package(build_dir, out):
    result = run(["cpack", "-G", "DEB", "-B", str(out), "--config",
                  str(build_dir / "CPackConfig.cmake")])
    if result.returncode != 0:
        fail(f"cpack failed:\n{result.stdout}\n{result.stderr}")
    debs = sorted(out.glob("*.deb"))
    if len(debs) != 1:
        fail(f"expected one .deb in {out}, found {[d.name for d in debs]}")
    return debs[0]


def check_metadata(deb, version):
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    expected = f"veltara-native_{version}_{arch}.deb"
    if deb.name != expected:
        fail(f"package file is {deb.name}, expected {expected}")
    depends = run(["dpkg-deb", "-f", str(deb), "Depends"]).stdout.strip()
    print(f"Depends: {depends}")
    names = {re.split(r"[ (]", d.strip())[0] for d in depends.split(",")}
    # From shlibdeps: the C library, X11 for the helper, libsndfile for the transcriber; and the
    # model the transcriber opens, which no shared library names.
    for needed in ("libc6", "libx11-6", "libsndfile1", "pocketsphinx-en-us"):
        if needed not in names:
            fail(f"Depends lacks {needed}: {depends}")


def third_party_libraries(source_dir):
    return sorted(p.name for p in (source_dir / "third_party").iterdir() if p.is_dir())


def licence_texts(library_dir):
    return sorted(p.name for p in library_dir.iterdir() if p.is_file() and re.match(
        r"(LICEN[CS]E|license|COPYING)", p.name))


def check_contents(deb, source_dir, multiarch):
    listing = run(["dpkg-deb", "-c", str(deb)]).stdout
    files = sorted(line.split()[-1].lstrip(".") for line in listing.splitlines()
                   if not line.startswith("d"))
    expected = [f"/usr/bin/{program}" for program in PROGRAMS]
    expected += [f"/usr/lib/{multiarch}/libQuarrowCapabilityLoader.so"]
    expected += [f"/usr/share/man/{page}.gz" for page in MAN_PAGES]
    expected += [f"{DOC}/{name}" for name in ("LICENSE", "README.md", "changelog.gz", "copyright")]
    # What KWin and GNOME Shell need to serve the helper.
    expected += ["/usr/share/applications/veltara-dictation.desktop"]
    expected += [f"/usr/share/gnome-shell/extensions/dictation@veltara/{name}"
                 for name in ("extension.js", "metadata.json")]
    for library in third_party_libraries(source_dir):
        expected += [f"{DOC}/third_party/{library}/{text}"
                     for text in licence_texts(source_dir / "third_party" / library)]
    # The Node client's package comes along once the tree builds it: its package.json and the
    # compiled modules with their declarations, without its compiled tests and source maps.
    node = [f for f in files if f.startswith("/usr/share/veltara-native/node/")]
    if node:
        if "/usr/share/veltara-native/node/package.json" not in node:
            fail(f"the Node client's files lack its package.json: {node}")
        stray = [f for f in node if f.endswith(".map") or "/test/" in f or not re.search(
            r"/node/(package\.json|dist/(esm|cjs)/.+\.(js|cjs|d\.ts|d\.cts)|dist/cjs/package\.json)$", f)]
        if stray:
            fail(f"the package carries Node files that are not run-time ones: {stray}")
    files = [f for f in files if f not in node]
    if files != sorted(expected):
        fail(f"package files:\n  " + "\n  ".join(files) + "\nexpected:\n  " +
             "\n  ".join(sorted(expected)))


def check_control(deb, scratch):
    control = scratch / "control"
    run(["dpkg-deb", "-e", str(deb), str(control)])
    scripts = sorted(p.name for p in control.iterdir()
                     if p.name in ("preinst", "postinst", "prerm", "postrm"))
    if scripts:
        fail(f"maintainer scripts in the package ({scripts}); ldconfig runs through the trigger")
    triggers = (control / "triggers").read_text().split("\n")
    if "activate-noawait ldconfig" not in triggers:
        fail(f"no ldconfig trigger: {triggers}")


def check_texts(root, source_dir, version):
    doc = root / DOC.lstrip("/")
    licence = (doc / "LICENSE").read_text()
    if "MIT License" not in licence or "the Veltara native authors" not in licence:
        fail(f"LICENSE is not the project's MIT licence:\n{licence}")
    copyright_file = (doc / "copyright").read_text()
    if not copyright_file.startswith("Format: https://www.debian.org/doc/packaging-manuals/"
                                     "copyright-format/1.0/"):
        fail("the copyright file is not in the machine-readable format")
    stanzas = re.findall(r"^Files: (.+)$", copyright_file, re.M)
    wanted = ["*"] + [f"third_party/{library}/*" for library in third_party_libraries(source_dir)]
    if stanzas != wanted:
        fail(f"copyright stanzas {stanzas}, expected {wanted}")
    if re.findall(r"^License: (.+)$", copyright_file, re.M) != ["MIT"] * (len(wanted) + 2):
        fail(f"copyright licences: {re.findall(r'^License: (.+)$', copyright_file, re.M)}")
    changelog = gzip.decompress((doc / "changelog.gz").read_bytes()).decode()
    if not changelog.startswith(f"veltara-native ({version}) unstable; urgency=medium\n"):
        fail(f"changelog's first line: {changelog.splitlines()[0]!r}")
    if "@" in changelog.split("\n -- ")[0]:
        fail(f"changelog entry has an unfilled placeholder:\n{changelog}")
    print(f"texts: LICENSE, copyright with {len(stanzas)} stanzas, changelog {version}")


def check_manual_and_options(root, version):
    env = {**os.environ, "MANWIDTH": "80", "MAN_KEEP_FORMATTING": ""}
    for page in MAN_PAGES:
        path = root / "usr/share/man" / f"{page}.gz"
        name = page.split("/")[1].rsplit(".", 1)[0]
        result = run(["man", "-l", "-P", "cat", str(path)], env=env)
        if result.returncode != 0 or result.stderr or not re.search(
                rf"^NAME\n\s+{re.escape(name)} ", result.stdout, re.M):
            fail(f"man -l {page}: exit {result.returncode}\n{result.stdout[:400]}{result.stderr}")
    for program in PROGRAMS:
        path = str(root / "usr/bin" / program)
        helped = run([path, "--help"], stdin=subprocess.DEVNULL)
        versioned = run([path, "--version"], stdin=subprocess.DEVNULL)
        if helped.returncode != 0 or not helped.stdout.startswith(f"usage: {program} "):
            fail(f"{program} --help: exit {helped.returncode}: {helped.stdout!r}")
        if versioned.returncode != 0 or versioned.stdout != f"{program} {version}\n":
            fail(f"{program} --version: exit {versioned.returncode}: {versioned.stdout!r}")
    print(f"manual pages: {len(MAN_PAGES)} read by man -l; --help and --version of "
          f"{len(PROGRAMS)} programs")


def words(text):
    return re.findall(r"[a-z']+", text.lower())


def check_transcriber(root):
    if not (LIBRIVOX / f"{CLIP}.wav").exists():
        fail("Debian's pocketsphinx-testdata is not installed")
    result = run([str(root / "usr/bin/veltara-transcriber"), str(LIBRIVOX / f"{CLIP}.wav"), "en-US"])
    if result.returncode != 0:
        fail(f"transcriber exit {result.returncode}: {result.stdout}")
    text = json.loads(result.stdout)["text"]
    reference = None
    for line in (LIBRIVOX / "transcription").read_text().splitlines():
        if f"({CLIP})" in line:
            reference = words(line.replace("<s>", "").replace("</s>", "").split("(")[0])
    heard = words(text)
    common = sum(1 for w in reference if w in heard)
    print(f"transcriber: {len(heard)} words, {common} of the reference's {len(reference)}")
    if common * 2 < len(reference):
        fail(f"transcript shares fewer than half of the reference words: {text!r}")


def read_line(stream, deadline):
    line = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 0.2)
        if ready:
            byte = os.read(stream.fileno(), 1)
            if not byte:
                break
            if byte == b"\n":
                return line.decode()
            line += byte
    return None


def check_helper(root):
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    helper = subprocess.Popen([str(root / "usr/bin/veltara-dictation")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    try:
        deadline = time.monotonic() + 20
        first = read_line(helper.stdout, deadline)
        if first is None or json.loads(first) != {"event": "ready"}:
            fail(f"helper's first line: {first!r}")
        helper.stdin.write(b'{"cmd":"frontmost","id":"pkg-1"}\n')
        helper.stdin.flush()
        reply = read_line(helper.stdout, deadline)
        event = json.loads(reply) if reply else {}
        if event.get("event") != "frontmost" or event.get("id") != "pkg-1" or \
                "name" not in event or "bundleId" not in event:
            fail(f"helper's frontmost reply: {reply!r}")
        helper.stdin.close()
        if helper.wait(timeout=20) != 0:
            fail(f"helper ended with {helper.returncode} after its input ended")
    finally:
        if helper.poll() is None:
            helper.kill()
            helper.wait()
    print("helper: ready, frontmost, exit 0")


NODE_PROBE = r"""
const { Dictation, transcribe } = require("@veltara/native");
(async () => {
  const dictation = await Dictation.start({ path: process.argv[2] });
  const frontmost = await dictation.frontmost();
  await dictation.close();
  const missing = await transcribe("x.wav", { path: "/nonexistent/veltara-transcriber" }).catch((e) => e.code);
  console.log(JSON.stringify({ frontmost, missing }));
})();
"""


def check_node(root, scratch):
    """The installed Node folder as an app's developer uses it: packed with `npm pack`, and
    installed into a scratch app with `npm install`, both from the folder and from its tarball;
    each copy then starts the installed helper."""
    folder = root / "usr/share/veltara-native/node"
    if not folder.is_dir():
        print("node: the tree does not build the Node client (no node or npm)")
        return
    npm_quiet = ["--offline", "--no-audit", "--no-fund", "--loglevel=error"]
    packed = run(["npm", "pack", "--json", "--pack-destination", str(scratch), str(folder)])
    if packed.returncode != 0:
        fail(f"npm pack {folder}:\n{packed.stdout}{packed.stderr}")
    tarball = scratch / json.loads(packed.stdout)[0]["filename"]
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    for source in (folder, tarball):
        app = scratch / f"node-app-{source.name}"
        app.mkdir()
        (app / "package.json").write_text(json.dumps({"name": "scratch-app", "version": "1.0.0",
                                                      "private": True}))
        installed = run(["npm", "install", *npm_quiet, str(source)], cwd=app)
        if installed.returncode != 0:
            fail(f"npm install {source}:\n{installed.stdout}{installed.stderr}")
        (app / "probe.cjs").write_text(NODE_PROBE)
        probe = run(["node", "probe.cjs", str(root / "usr/bin/veltara-dictation")], cwd=app,
                    env=env)
        printed = json.loads(probe.stdout) if probe.returncode == 0 and probe.stdout else None
        if printed != {"frontmost": {"name": "", "bundleId": ""}, "missing": "spawn-failed"}:
            fail(f"the app with {source.name} installed: exit {probe.returncode}: "
                 f"{probe.stdout}{probe.stderr}")
    print("node: npm pack of the installed folder; npm install of the folder and of its tarball, "
          "each started the helper")


def check_loader(root, scratch, capability, multiarch):
    library = root / f"usr/lib/{multiarch}/libQuarrowCapabilityLoader.so"
    soname = run(["readelf", "-d", str(library)]).stdout
    if "Library soname: [libQuarrowCapabilityLoader.so]" not in soname:
        fail(f"loader's SONAME:\n{soname}")
    exported = run(["nm", "-D", "--defined-only", str(library)]).stdout.split()
    # The startup hook, and the environment writers that the loader serialises with its own
    # publication of capability variables.
    names = sorted(s for s in exported if not re.fullmatch(r"[0-9a-f]+|[A-Za-z]", s))
    if names != ["clearenv", "putenv", "quarrow_startup", "setenv", "unsetenv"]:
        fail(f"loader exports: {exported}")

    config_dir = scratch / "config"
    config_dir.mkdir()
    config = config_dir / "capabilities.tsv"
    record = scratch / "record"
    config.write_text(f"all\t{capability}\tQUARROW_TEST_RECORD={record}\n")
    env = dict(os.environ)
    env.update({
        "LD_PRELOAD": str(library),
        "TMPDIR": str(scratch / "sim/Containers/Data/Application/APP/tmp"),
        "QUARROW_CAPABILITIES_CONFIG": str(config),
    })
    host = subprocess.Popen(["sleep", "60"], env=env, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not record.exists():
            time.sleep(0.05)
        if not record.exists():
            fail("the preloaded loader did not load the capability within 30 s")
        loaded = record.read_text()
        if not loaded.startswith("a loaded "):
            fail(f"capability record: {loaded!r}")
    finally:
        host.kill()
        _, errors = host.communicate()
    if errors:
        fail(f"the loader printed: {errors.decode()!r}")
    print("loader: preloaded into sleep, loaded the capability")

    result = run([str(root / "usr/bin/quarrow-check"), "--json", "--tmpdir", env["TMPDIR"],
                  str(config)])
    report = json.loads(result.stdout)
    if result.returncode != 0 or not report["active"] or \
            [line["verdict"] for line in report["lines"]] != ["loads"]:
        fail(f"quarrow-check exit {result.returncode}: {result.stdout}")
    print("quarrow-check: active, line 1 loads")


def check_lintian(deb, multiarch):
    result = run(["lintian", "--display-info", "--tag-display-limit", "0", str(deb)])
    tags = [line for line in result.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
    errors = [t for t in tags if t.startswith("E: ")]
    warnings = [t for t in tags if t.startswith("W: ")]
    print(f"lintian: {len(errors)} errors, {len(warnings)} warnings")
    for tag in tags:
        print(f"  {tag}")
    if errors or result.returncode != 0:
        fail(f"lintian exit {result.returncode}:\n{result.stdout}{result.stderr}")
    unexpected = [t for t in warnings if t.split()[2] not in ALLOWED_WARNINGS]
    if unexpected:
        fail(f"lintian warnings beyond those of the loader's fixed name: {unexpected}")
    # Hardening: fortified functions, read-only relocations and PIE everywhere; binding at
    # start for the programs only, since the loader's start-up is its host's.
    hardening = sorted(" ".join(t.split()[2:]) for t in tags if " hardening-" in t)
    loader = f"[usr/lib/{multiarch}/libQuarrowCapabilityLoader.so]"
    if hardening != [f"hardening-no-bindnow {loader}"]:
        fail(f"lintian's hardening tags: {hardening}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True, type=Path)
    parser.add_argument("--capability", required=True, help="a capability library to preload")
    parser.add_argument("--source-dir", required=True, type=Path)
    parser.add_argument("--multiarch", required=True, help="the multiarch library directory name")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="veltara-package-") as temporary:
        scratch = Path(temporary)
        deb = build_package(args.build_dir, scratch / "out")
        version = package_version(args.build_dir)
        check_metadata(deb, version)
        check_contents(deb, args.source_dir, args.multiarch)
        check_control(deb, scratch)
        root = scratch / "root"
        extracted = run(["dpkg-deb", "-x", str(deb), str(root)])
        if extracted.returncode != 0:
            fail(f"dpkg-deb -x: {extracted.stderr}")
        check_texts(root, args.source_dir, version)
        check_manual_and_options(root, version)
        check_transcriber(root)
        check_helper(root)
        check_node(root, scratch)
        check_loader(root, scratch, args.capability, args.multiarch)
        check_lintian(deb, args.multiarch)


if __name__ == "__main__":
    main()
