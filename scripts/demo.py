#!/usr/bin/env python3
"""Drives the built programs as the host application would and shows what crosses the pipes.

The dictation cycle runs on the X display that DISPLAY names, or on an Xvfb of its own when
there is none: the trigger key is held and released with xdotool, a sample recording is
transcribed with veltara-transcriber, and the transcript is inserted into a small window (the
tests' paste-target fixture) that then shows what it received.
"""
import json
import os
import subprocess
import sys
import time

build = sys.argv[1]
recording = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav"
right_alt = "108"  # the right Alt key's X keycode on an evdev keymap: the "rightOption" trigger


def start_display():
    """Returns the Xvfb process started for the demo, or None when a display is given."""
    if os.environ.get("DISPLAY"):
        print(f"== using the display {os.environ['DISPLAY']}")
        return None
    # -displayfd: Xvfb picks a free display and writes its number once it accepts clients.
    server = subprocess.Popen(["Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    number = server.stdout.readline().strip()
    os.environ["DISPLAY"] = f":{number}"
    print(f"== no display given: started Xvfb on :{number}")
    return server


def transcribe():
    """The transcript of the sample recording, as the host gets it from veltara-transcriber."""
    print(f"== veltara-transcriber: {recording} en-US")
    run = subprocess.run([f"{build}/transcriber/veltara-transcriber", recording, "en-US"],
                         stdout=subprocess.PIPE, text=True, timeout=120)
    line = run.stdout.rstrip("\n")
    print(f"transcriber <- {line}")
    print(f"transcriber exited with status {run.returncode}")
    result = json.loads(line)
    assert "text" in result and run.returncode == 0
    return result["text"]


def dictation_cycle():
    server = start_display()
    window = subprocess.Popen([f"{build}/dictation/tests/paste_target", "--class", "DemoNotes",
                               "--gtk-id", "org.example.DemoNotes", "--title", "Demo notes",
                               "--activate"], stdout=subprocess.PIPE, text=True, bufsize=1)
    assert json.loads(window.stdout.readline())["event"] == "ready"
    print("== veltara-dictation: a whole dictation cycle")
    helper = subprocess.Popen([f"{build}/dictation/veltara-dictation"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, bufsize=1)

    def send(command):
        line = json.dumps(command, separators=(",", ":"), ensure_ascii=False)
        print(f"host   -> {line}")
        helper.stdin.write(line + "\n")
        helper.stdin.flush()

    def receive():
        line = helper.stdout.readline().rstrip("\n")
        print(f"helper <- {line}")
        return json.loads(line)

    def user(action, key):
        print(f"user      xdotool {action} {key}")
        subprocess.run(["xdotool", action, key], check=True)

    try:
        assert receive() == {"event": "ready"}
        send({"cmd": "watch", "key": "rightOption"})
        assert receive() == {"event": "tap", "ok": True}
        user("keydown", right_alt)
        down = receive()
        time.sleep(0.3)  # the user speaks; the host records
        user("keyup", right_alt)
        up = receive()
        # Each key event says when the key moved, in milliseconds of the monotonic clock.
        assert down["event"] == "down" and up["event"] == "up"
        assert up["time"] - down["time"] >= 250, (down, up)

        text = transcribe()

        send({"cmd": "frontmost", "id": "r1"})
        front = receive()
        assert front["event"] == "frontmost" and front["bundleId"] == "org.example.DemoNotes"
        # A deadline keeps a paste that comes too late out of whatever window is in front then.
        send({"cmd": "insert", "id": "r1", "text": text, "expectBundleId": front["bundleId"],
              "deadline": int(time.time() * 1000) + 5000})
        # "delivered": the window has fetched the text from the clipboard.
        assert receive() == {"event": "inserted", "id": "r1", "ok": True, "delivered": True}
        paste = json.loads(window.stdout.readline())
        received = bytes.fromhex(paste["hex"]).decode("utf-8")
        print(f"window    received {json.dumps(received, ensure_ascii=False)}")
        assert received == text

        send({"cmd": "unwatch"})
        helper.stdin.close()
        status = helper.wait(timeout=5)
        print(f"helper exited with status {status} when its input closed")
        assert status == 0
    finally:
        for process in (helper, window, server):
            if process and process.poll() is None:
                process.terminate()
                process.wait(timeout=5)


dictation_cycle()
