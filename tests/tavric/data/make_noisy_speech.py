#!/usr/bin/env python3
"""Makes noisy_speech.wav and noisy_speech.labels once; both are committed.

Three phrases spoken by espeak-ng, with pauses between them, at 16000 Hz mono, plus white noise
at about -40 dBFS (seeded). The labels hold one character per 10 ms frame: 1 where the clean
speech is above -45 dBFS, else 0. Needs espeak-ng; the tests need only the two files.
"""
import math
import os
import random
import struct
import subprocess
import tempfile
import wave

RATE = 16000
PHRASES = ["Acquire the semaphore now.", "Release it when you are done.", "Waiting tokens keep their place."]
PAUSE_MS = 700
NOISE_RMS = 330.0
FRAME = RATE // 100


def speak(text):
    with tempfile.NamedTemporaryFile(suffix=".wav") as out:
        subprocess.run(["espeak-ng", "-v", "en", "-s", "150", "-w", out.name, text], check=True)
        with wave.open(out.name) as w:
            rate = w.getframerate()
            data = w.readframes(w.getnframes())
    samples = struct.unpack("<%dh" % (len(data) // 2), data)
    # Linear interpolation to 16000 Hz is enough for test material.
    count = int(len(samples) * RATE / rate)
    result = []
    for i in range(count):
        x = i * rate / RATE
        j = int(x)
        f = x - j
        a = samples[min(j, len(samples) - 1)]
        b = samples[min(j + 1, len(samples) - 1)]
        result.append(a + (b - a) * f)
    return result


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    pause = [0.0] * (RATE * PAUSE_MS // 1000)
    clean = list(pause)
    for phrase in PHRASES:
        clean += speak(phrase) + pause
    clean = clean[: len(clean) // FRAME * FRAME]
    rng = random.Random(20261214)
    noisy = [max(-32768, min(32767, int(round(s + rng.gauss(0.0, NOISE_RMS))))) for s in clean]
    with wave.open(os.path.join(here, "noisy_speech.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(struct.pack("<%dh" % len(noisy), *noisy))
    threshold = 32768 * 10 ** (-45 / 20)
    labels = []
    for start in range(0, len(clean), FRAME):
        frame = clean[start : start + FRAME]
        rms = math.sqrt(sum(s * s for s in frame) / len(frame))
        labels.append("1" if rms > threshold else "0")
    with open(os.path.join(here, "noisy_speech.labels"), "w") as f:
        f.write("".join(labels) + "\n")


if __name__ == "__main__":
    main()
