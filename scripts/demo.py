#!/usr/bin/env python3
"""Drives the built programs as the host application would and shows what crosses the pipes."""
import json
import subprocess
import sys

build = sys.argv[1]


def dictation_session():
    print("== veltara-dictation: a short host session")
    helper = subprocess.Popen([f"{build}/dictation/veltara-dictation"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, bufsize=1)

    def send(command):
        line = json.dumps(command, separators=(",", ":"))
        print(f"host   -> {line}")
        helper.stdin.write(line + "\n")
        helper.stdin.flush()

    def receive():
        line = helper.stdout.readline().rstrip("\n")
        print(f"helper <- {line}")
        return json.loads(line)

    assert receive() == {"event": "ready"}
    send({"cmd": "frontmost", "id": "r1"})
    reply = receive()
    assert reply["event"] == "frontmost" and reply["id"] == "r1"
    helper.stdin.close()
    status = helper.wait(timeout=5)
    print(f"helper exited with status {status} when its input closed")
    assert status == 0


def transcriber_run():
    recording = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav"
    print(f"== veltara-transcriber: {recording} en-US")
    run = subprocess.run([f"{build}/transcriber/veltara-transcriber", recording, "en-US"],
                         stdout=subprocess.PIPE, text=True, timeout=120)
    line = run.stdout.rstrip("\n")
    print(f"transcriber <- {line}")
    print(f"transcriber exited with status {run.returncode}")
    assert "text" in json.loads(line) and run.returncode == 0


dictation_session()
transcriber_run()
