#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from the golden bytes in
docs/, the test data and a few inputs built here by the formats' rules, the inputs of faults
found by reading (fuzz/regressions/<target>/), and the dictionaries (fuzz/dict/<target>.dict) from
the formats and these seeds alone. Run it again after a format document or the test data changes;
on a clean tree it changes nothing: a seed holding a certificate, a key or a signature, which
differ at each making, is made only when its file is missing. It reads no other file of the corpus
folders (libFuzzer's finds go to build/fuzz/finds/)."""

import json
import math
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def read(*parts):
    with open(os.path.join(ROOT, *parts), "rb") as f:
        return f.read()


# The seeds written, by target: the JSON targets' dictionaries take their keys from these.
SEEDS = {}


def write(target, name, data, kind="corpus", kept=False):
    """A kept seed, made anew differently each time, is written only when its file is missing."""
    data = data if isinstance(data, bytes) else data.encode()
    if kind == "corpus":
        SEEDS.setdefault(target, []).append(data)
    folder = os.path.join(HERE, kind, target)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    if kept and os.path.exists(path):
        return
    with open(path, "wb") as f:
        f.write(data)


def golden_blocks(document):
    """The indented hex blocks of a format document, in order."""
    blocks, current = [], []
    for line in read("docs", document).decode().splitlines():
        if re.fullmatch(r"    ([0-9a-f]{2} ?)+( <payload>)?", line):
            current.append(line.replace("<payload>", "").strip())
        elif current:
            blocks.append(bytes.fromhex(" ".join(current)))
            current = []
    if current:
        blocks.append(bytes.fromhex(" ".join(current)))
    return blocks


OWN = bytes.fromhex("00112233445566778899aabbccddeeff")
OTHER = bytes.fromhex("ffeeddccbbaa99887766554433221100")
PRESENCE = (b'{"announceOnReceive":true,"identity":{"nodeId":"{0a0a0a0a-0000-4000-8000-00000000000a}"},'
            b'"nextUpdate":1700000050,"ts":1700000000}\0')
DEPARTURE = b'{"identity":{"nodeId":"{0a0a0a0a-0000-4000-8000-00000000000a}"},"nextUpdate":0,"ts":1700000000}\0'
REQUEST = b'{"tvsem":{"ty":1,"i":"door","t":"tok-1","x":1,"p":5,"r":3000,"ts":500000,"es":560000,"us":7}}'


def blob_header(payload_type, source, target):
    return bytes([1, 0, payload_type]) + source + target


def audio_blob(payload, payload_type=2, rtp_type=66, target=bytes(16), first=0x90):
    rtp = struct.pack(">BBHII", first, rtp_type, 0x0102, 0x05060708, 0x01020304)
    return rtp + struct.pack(">HH", 0x0779, 9) + blob_header(payload_type, OWN, target) + b"\0" + payload


def presence_blob(payload, payload_type=2, target=bytes(16)):
    return blob_header(payload_type, OTHER, target) + payload


def talker_extension(flags, priority, xtn, fields):
    words = (len(fields) + 4 + 3) // 4
    data = (struct.pack(">HBB", flags, priority, xtn) + fields).ljust(words * 4, b"\0")
    return struct.pack(">BBHII", 0x90, 0, 1, 2, 3) + struct.pack(">HH", 0x0778, words) + data


def rtcp_sdes(ssrc, cname):
    item = bytes([1, len(cname)]) + cname + b"\0"
    chunk = struct.pack(">I", ssrc) + item
    chunk = chunk.ljust((len(chunk) + 3) // 4 * 4, b"\0")
    return struct.pack(">BBH", 0x81, 202, len(chunk) // 4) + chunk


def rtcp_sr(ssrc):
    return struct.pack(">BBHIIIIII", 0x80, 200, 6, ssrc, 1, 2, 3, 4, 5)


def rtcp_rr(ssrc, reports):
    blocks = b"".join(struct.pack(">IIIIII", 0x1000 + i, 0, 0, 0, 0, 0) for i in range(reports))
    return struct.pack(">BBHI", 0x80 | reports, 201, 1 + 6 * reports, ssrc) + blocks


def records(settings, datagrams):
    """A group receive input: settings, then control, length and bytes per datagram."""
    out = bytes([settings])
    for control, datagram in datagrams:
        out += bytes([control]) + struct.pack(">H", len(datagram)) + datagram
    return out


def group_receive_seeds():
    encrypted_audio, encrypted_presence, audio_golden = golden_blocks("group-datagrams.md")[:3]
    payload = b'{"op":"acquire"}'
    audio = audio_golden + payload
    presence = audio_golden[16:51] + payload
    rtcp = rtcp_sr(7) + rtcp_sdes(7, b"unit-12")
    dtmf = struct.pack(">BBHII", 0x80, 101, 9, 10, 11) + bytes([5, 0x8a, 0, 160])
    app_rtp = struct.pack(">BBHII", 0x80, 96, 9, 10, 11) + b"app"
    seeds = {
        "audio-blobs": records(0, [(0, audio), (0, audio_blob(b"to-me", target=OWN)),
                                   (0, audio_blob(b"to-other", target=OTHER))]),
        "audio-rtcp": records(0, [(1, rtcp), (4 * 60, rtcp)]),
        "audio-events": records(0, [(0, dtmf), (0, app_rtp), (0, audio_blob(b"", payload_type=42))]),
        "presence-blob": records(1, [(0, presence), (0, presence_blob(b""))]),
        "presence-life": records(1, [(0, PRESENCE), (4 * 30, PRESENCE), (4 * 2, DEPARTURE), (0, PRESENCE),
                                     (4 * 63, b"")]),
        "raw": records(2, [(0, b"raw bytes"), (0, b"275RR")]),
    }
    for name, data in seeds.items():
        write("group_receive_clear", name, data)
        write("group_receive_key", name, data)
        write("group_receive_ivpool", name, data)
    # The documented encrypted datagrams, under the key target's password, as they travel.
    write("group_receive_key", "golden-audio-wire", records(0, [(2, encrypted_audio)]))
    write("group_receive_key", "golden-presence-wire", records(1, [(2, encrypted_presence)]))

# The decoder order of fuzz/audio_decoders.cpp, and its engine formats (16000 Hz stereo first).
DECODERS = ["pcm", "ulaw", "alaw", "speex", "amr", "gsm", "g729", "opus", "c2-450", "c2-700", "c2-1200", "c2-1300",
            "c2-1400", "c2-1600", "c2-2400", "c2-3200", "c2-999", "cvsd",
            "melpe-2400", "melpe-1200", "melpe-600", "melpe-3000"]
FULL_AREA = 0xFFFF  # 40000 samples, the receive path's area


def decoder_input(decoder, payloads, engine_format=0, area=FULL_AREA):
    out = bytes([DECODERS.index(decoder), engine_format]) + struct.pack(">H", area)
    for payload in payloads:
        out += struct.pack(">H", len(payload)) + payload
    return out


def pseudo_random(count, seed):
    out, state = bytearray(), seed
    for _ in range(count):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(state >> 16 & 0xFF)
    return bytes(out)


def pcm_wave(samples, rate, channels, extra=b"", fmt_size=16, bits=16):
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * channels * 2, channels * 2, bits).ljust(fmt_size, b"\0")
    data = struct.pack("<%dh" % len(samples), *samples)
    body = b"WAVE" + b"fmt " + struct.pack("<I", fmt_size) + fmt + extra + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def chunk(name, body):
    return name + struct.pack("<I", len(body)) + body + (b"\0" if len(body) & 1 else b"")


def audio_seeds():
    """Payloads shaped by each codec's frame rules (the decoders take any bits of the right size)
    and small WAVE files; the hostile payloads and files of faults found by reading are kept as
    regressions."""
    bits = pseudo_random(4096, 7)
    write("audio_decoders", "pcm-20ms", decoder_input("pcm", [bits[:640]]))
    write("audio_decoders", "ulaw-8k-mono", decoder_input("ulaw", [bits[:160], bits[160:480]], engine_format=1))
    write("audio_decoders", "alaw-8k-stereo", decoder_input("alaw", [bits[:160]], engine_format=3))
    write("audio_decoders", "speex-frames", decoder_input("speex", [bits[:20], bits[20:80], bits[80:118]]))
    amr_sizes = [12, 13, 15, 17, 19, 20, 26, 31]
    write("audio_decoders", "amr-every-type", decoder_input("amr", [b"\xf0" + bytes([ft << 3 | 4]) + bits[:size]
                                                                 for ft, size in enumerate(amr_sizes)] +
                                                                [bytes([8 << 3 | 4]) + bits[:5]]))
    write("audio_decoders", "gsm-frames", decoder_input("gsm", [bytes([0xD0 | b >> 4]) + bits[i * 33 + 1:i * 33 + 33]
                                                                for i, b in enumerate(bits[:3])]))
    write("audio_decoders", "g729-frames", decoder_input("g729", [bits[:10], bits[10:40], bits[40:42]],
                                                          engine_format=2))
    write("audio_decoders", "opus-plc", decoder_input("opus", [b"\x08" + bits[:40], b"", b"\xf8" + bits[40:120], b"",
                                                                b"\x0b\x03" + bits[120:240]]))
    for rate, size in (("450", 9), ("700", 4), ("1200", 6), ("1300", 7), ("1400", 7), ("1600", 8), ("2400", 6),
                       ("3200", 8), ("999", 8)):
        write("audio_decoders", "c2-" + rate, decoder_input("c2-" + rate, [bits[:size], bits[size:size * 4]]))
    write("audio_decoders", "cvsd-packets", decoder_input("cvsd", [bits[:20], bits[20:21], bits[21:61]]))
    write("audio_decoders", "cvsd-8k-mono", decoder_input("cvsd", [bits[:20], bits[20:60]], engine_format=1))
    for rate, size in (("2400", 7), ("1200", 11), ("600", 7), ("3000", 7)):
        write("audio_decoders", "melpe-" + rate, decoder_input("melpe-" + rate, [bits[:size], bits[size:size * 3 + 1]]))

    # Decoders wrote past the receive path's area for payloads of many frames.
    write("audio_decoders", "speex-4096-zeros", decoder_input("speex", [bytes(4096)]), "regressions")
    write("audio_decoders", "c2-450-4096", decoder_input("c2-450", [b"\x5a" * 4096]), "regressions")
    write("audio_decoders", "gsm-300-frames", decoder_input("gsm", [b"\xd0" * 33 * 300], engine_format=3),
          "regressions")
    write("audio_decoders", "g729-600-frames", decoder_input("g729", [b"\x33" * 6000], engine_format=3),
          "regressions")
    write("audio_decoders", "amr-short-frame", decoder_input("amr", [b"\xf0\x3c\x00"]), "regressions")
    write("audio_decoders", "cvsd-5001", decoder_input("cvsd", [b"\x5a" * 5001], engine_format=1), "regressions")
    write("audio_decoders", "cvsd-1251-stereo", decoder_input("cvsd", [b"\x5a" * 1251]), "regressions")
    write("audio_decoders", "melpe-600-4096", decoder_input("melpe-600", [b"\xa5" * 4096]), "regressions")
    # Opus handed back the library's negative error for a frame longer than the area.
    write("audio_decoders", "opus-frame-beyond-area", decoder_input("opus", [b"\xf8" + bits[:80]], area=99),
          "regressions")

    tone = [int(8000 * math.sin(2 * math.pi * 440 * i / 16000)) for i in range(320)]
    write("audio_wave_file", "16k-mono", b"\x00" + pcm_wave(tone, 16000, 1))
    write("audio_wave_file", "8k-stereo-json", b"\x01" + pcm_wave(tone[:160], 8000, 2, chunk(b"json", b'{"a":1}')))
    write("audio_wave_file", "signed-chunks", b"\x02" + pcm_wave(tone[:99], 48000, 1, chunk(b"cert", b"-----BEGIN") +
                                                           chunk(b"sig ", b"abc") + chunk(b"LIST", b"x"),
                                                           fmt_size=18))
    write("audio_wave_file", "22k-to-8k-stereo", b"\x03" + pcm_wave(tone, 22050, 1))
    speech = read("tests", "tavric", "data", "noisy_speech.wav")
    write("audio_wave_file", "speech-start", b"\x00" + pcm_wave(list(struct.unpack("<800h", speech[44:1644])), 16000, 1))
    # Conversions divided by the declared channel count and rate.
    write("audio_wave_file", "zero-channels", b"\x00" + pcm_wave(tone, 16000, 0), "regressions")
    write("audio_wave_file", "zero-rate", b"\x00" + pcm_wave(tone, 0, 1), "regressions")


def discovery_seeds():
    golden = golden_blocks("discovery.md")[0]
    write("sap_announcement", "golden", golden)
    write("sap_announcement", "no-node", golden[:37] + b"a=tavricgroup:G 1 239.1.2.3 5000\r\nt=0 0\r\n")
    notify = (b"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nX-ZELMAR-ID: dev-1\r\nX-ZELMAR-CV: 7\r\n"
              b"LOCATION: http://10.0.0.9/cfg\r\nCACHE-CONTROL: max-age=60\r\n\r\n")
    write("device_announcements", "notify", notify)
    write("device_announcements", "notify-version-past-64-bits", notify.replace(b"CV: 7", b"CV: 18446744073709551621"))
    write("device_announcements", "notify-version-past-32-bits", notify.replace(b"CV: 7", b"CV: +4294967299x"))
    labels = b"gv1\x05_roip\x04_tcp\x05local"
    cistech = bytes(13) + labels + b"\x01" * (46 - 13 - len(labels)) + b'Radio1"10.0.0.5"5000\x00'
    write("device_announcements", "cistech", cistech)
    write("url_http", "strict-response", b"\x03HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX: a\r\n  b\r\n\r\n{}")
    write("url_http", "strict-url", b"\x04https://user:pw@10.1.2.3:8443/raw/x?y=1#f")
    write("device_configuration", "zelmar",
          b'{"thingInfo":{"id":"DEV-1"},"talkGroups":[{"type":1,"id":"tg1"},{"type":2,"id":"tg2"}]}')
    write("device_configuration", "zelmar-references",
          b'{"thingInfo":{"id":"DEV-1"},"talkGroups":[{"type":1,"id":"tg1","cryptoPassword":"@file:///k"},'
          b'{"type":1,"id":"tg2","rx":{"address":"@certstore://x","port":1}},{"type":1,"id":"tg3","x":1}]}')
    side = b'{"enabled":true,"address":"239.0.0.1","port":4000}'
    write("device_configuration", "dirorezurur",
          b'[{"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"A","comsec_key":"k"}]}]\x00' +
          b'[{"ingress":' + side + b',"egress":' + side + b'}]')
    # Steps of (device, operation, arguments): 0 notice (version), 1 document (count, ids), 2 raw
    # document (length, text), 3 departure, 4 housekeeping, 5 wait for the documents.
    raw = b'{"thingInfo":{"id":"x"},"talkGroups":[{"type":1,"id":"tg1"}]}'
    write("discovery_conversation", "notices-documents-departures", bytes(
        [0, 0, 0, 0, 1, 3, 1, 2, 3, 1, 0, 0, 1, 1, 2, 2, 4, 0, 5, 0, 0, 1, 1, 3, 0, 4, 2, 0, 0]) +
        bytes([2, 2, len(raw)]) + raw + bytes([0, 5]))
    write("discovery_conversation", "documents-waiting-together", bytes(
        [0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0] +
        [0, 1, 7, 1, 2, 3, 4, 5, 6, 7, 1, 1, 7, 3, 4, 5, 6, 7, 8, 9, 2, 1, 2, 8, 9, 3, 1, 1, 0, 0, 1, 2, 1,
         0, 0, 2, 1, 5, 2, 5]))


def secret_seeds():
    # Mode byte, then the file text (0), a value to seal (1) or IV and ciphertext to tag (2).
    write("platform_secret", "plain-text", b"\x00value")
    write("platform_secret", "base64-text", b"\x00" + b"QUJD" * 20 + b"==")
    write("platform_secret", "zero-inside", b"\x00ab\x00cd")
    write("platform_secret", "seal-value", b"\x01a secret value")
    write("platform_secret", "seal-block", b"\x01" + b"x" * 16)
    write("platform_secret", "tag-two-blocks", b"\x02" + bytes(range(48)))
    write("platform_secret", "tag-short", b"\x02" + bytes(20))


def signature_seeds():
    # Mode byte, then a signature document (0), a signing request (1) or bytes to sign (2); the
    # identity is made here with the openssl tool, fresh at each run, so its seeds are kept.
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as folder:
        key, certificate = os.path.join(folder, "key.pem"), os.path.join(folder, "certificate.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=fuzz seed", "-keyout", key, "-out", certificate],
                       check=True, capture_output=True)
        data = os.path.join(folder, "data")
        with open(data, "wb") as f:
            f.write(b"fuzz data")
        signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, data], check=True,
                                   capture_output=True).stdout
        certificate_pem, key_pem = open(certificate).read(), open(key).read()
    document = {"certificate": certificate_pem, "signature": signature.hex().upper()}
    write("signature_json", "document", b"\x00" + json.dumps(document).encode(), kept=True)
    write("signature_json", "document-colons", b"\x00" + json.dumps(
        dict(document, signature=":".join(signature.hex()[i:i + 2] for i in range(0, len(signature) * 2, 2)))).encode(), kept=True)
    write("signature_json", "document-store-reference", b"\x00" + json.dumps(
        dict(document, certificate="@certstore://signer")).encode(), kept=True)
    write("signature_json", "request", b"\x01" + json.dumps({"certificate": certificate_pem, "key": key_pem}).encode(),
          kept=True)
    write("signature_json", "request-file-reference", b"\x01" + json.dumps(
        {"certificate": "@file:///dev/null", "key": "@/nonexistent"}).encode())
    write("signature_json", "bytes", b"\x02some bytes to sign")
    write("signature_json", "no-bytes", b"\x02")
    # A key of another certificate made a signature that could never verify.
    with tempfile.TemporaryDirectory() as folder:
        other = os.path.join(folder, "other.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-out", other], check=True, capture_output=True)
        other_pem = open(other).read()
    write("signature_json", "request-key-of-another-certificate",
          b"\x01" + json.dumps({"certificate": certificate_pem, "key": other_pem}).encode(), "regressions", kept=True)
    # A key with one character of its private scalar changed still matches its certificate's public
    # key, and signed what that certificate never verifies. Character 60 of the PKCS#8 text lies in
    # the scalar (bytes 36 to 67 of a P-256 key's DER).
    lines = key_pem.strip().splitlines()
    body = "".join(lines[1:-1])
    body = body[:60] + ("B" if body[60] == "A" else "A") + body[61:]
    changed_pem = "\n".join([lines[0]] + [body[i:i + 64] for i in range(0, len(body), 64)] + [lines[-1]]) + "\n"
    write("signature_json", "request-key-with-a-changed-private-part",
          b"\x01" + json.dumps({"certificate": certificate_pem, "key": changed_pem}).encode(), "regressions", kept=True)


def application_document_seeds():
    # Mode byte, then a network device descriptor (0), an audio device descriptor (1) or an identity (2).
    write("application_documents", "network-device", b"\x00" + compact(
        {"name": "app net", "manufacturer": "m", "model": "x", "hardwareId": "h", "serialNumber": "s", "type": "t",
         "extra": "e", "deviceId": 9}))
    write("application_documents", "audio-output", b"\x01" + compact(
        {"samplingRate": 8000, "channels": 1, "direction": 2, "name": "app out", "boostPercentage": 10}))
    write("application_documents", "audio-bad-rate", b"\x01" + compact(
        {"samplingRate": 48000, "channels": 1, "direction": 1}))
    write("application_documents", "identity", b"\x02" + compact(
        {"nodeId": "{0b0b0b0b-0000-4000-8000-00000000000b}", "userId": "u", "displayName": "d", "avatar": "a"}))
    write("application_documents", "identity-not-a-guid", b"\x02" + compact({"nodeId": "node 12", "userId": 5}))
    write("application_documents", "identity-empty", b"\x02{}")


def storage_record(kind, name, body=b""):
    return bytes([kind, len(name)]) + name + struct.pack(">H", len(body)) + body


def timeline_storage_seeds(key, pem):
    # Event count, then records: 0 group, 1 file, 2 file of an earlier run, 3 link in the group
    # (first body byte: outside file, outside folder, a name in the group, nothing, itself), 4 link in
    # the root, 5 FIFO, 6 file in the root.
    application = compact({"tavricEvent": {"id": "{a}", "type": 3, "started": 1700000000000, "ended": 1700000000100,
                                           "groupId": "g", "jsonAttachment": {"a": 1}}})
    audio = wave([riff_chunk(b"json", text_body(compact({"tavricEvent": {
        "id": "{b}", "type": 1, "started": 5, "ended": 6, "audio": {"ms": 0.4, "samples": 3}}}))),
        riff_chunk(b"fmt ", fmt_body(1, 8000)), riff_chunk(b"data", struct.pack("<3h", 1, 2, 3))])
    write("timeline_storage", "events", b"\x01" + storage_record(0, b"g") + storage_record(1, b"{a}.json", application) +
          storage_record(1, b"{b}.wav", audio) + storage_record(1, b"{c}.json", application[:20]) +
          storage_record(1, b"{d}.wav", audio[:40]) + storage_record(2, b".{e}.wav.123", audio[:30]) +
          storage_record(2, b".notes", b"x") + storage_record(1, b".{h}.json", application))
    write("timeline_storage", "links", b"\x00" + storage_record(0, b"g") +
          b"".join(storage_record(3, b"{l%d}.json" % i, bytes([i]) + b"{a}.json") for i in range(5)) +
          storage_record(1, b"{a}.json", application) + storage_record(4, b"linked", b"\x00") +
          storage_record(4, b"grp-link", b"\x01") + storage_record(2, b".{x}.json.7", b"\x03") +
          storage_record(3, b".{y}.json.8", b"\x00"))
    write("timeline_storage", "odd-names", b"\x02" + storage_record(0, b".hidden") +
          storage_record(1, b"{a}.json", application) + storage_record(0, b"..") + storage_record(0, b"a/b") +
          storage_record(1, b"\xff\xfe.json", application) + storage_record(5, b"{f}.json") +
          storage_record(6, b"{r}.json", application) + storage_record(1, b"it's.wav", signed_wave(key, pem, [
              riff_chunk(b"fmt ", fmt_body(1, 8000)), riff_chunk(b"data", b"\x01\x00")])), kept=True)
    # Records that name a link the tree has: a file written there, and files of a group named so.
    write("timeline_storage", "file-over-link", b"\x03" + storage_record(3, b"x.json", b"\x00") +
          storage_record(1, b"x.json", b"hello"))
    write("timeline_storage", "group-over-link", b"\x03" + storage_record(4, b"L", b"\x00") + storage_record(0, b"L") +
          storage_record(1, b"y.json", b"{}"))


def relay_control_seeds():
    """Control messages as a relay sends them: op selector (0 round trip, 1 offer, 2 enable,
    3 disable, 4 peer auth), a 2-byte length, the payload."""
    def message(selector, payload):
        payload = payload.encode() if isinstance(payload, str) else payload
        return bytes([selector]) + struct.pack(">H", len(payload)) + payload
    offer = {"address": "127.0.0.1", "bytesInIvField": 64, "cryptoType": 2, "keepaliveIntervalSecs": 61,
             "lastCtr": 4294967295, "port": 9000, "sessionId": 81985529216486895, "streamingPwd": "00112233"}
    write("relay_control", "roundtrip", message(0, '{"clientTs":5,"serverIoRxTsNs":1000000,"serverIoTxTsNs":3500000}'))
    write("relay_control", "offer-enable-disable", message(1, json.dumps(offer)) + message(2, b"") + message(3, b""))
    write("relay_control", "offer-short-iv-field", message(1, json.dumps(dict(offer, bytesInIvField=31))))
    write("relay_control", "peer-auth", message(4, '{"material":"abc"}') + message(4, '{"material":""}'))


def inbound_rtp_seeds():
    def rtp(seq, ts, marker=False, payload=b"\x10" * 8, pt=0, extension=b""):
        first = 0x90 if extension else 0x80
        return struct.pack(">BBHII", first, (0x80 if marker else 0) | pt, seq, ts, 7) + extension + payload

    def datagram(data):
        return b"\x00" + struct.pack(">H", len(data)) + data

    def poll(count, mix=0):
        return b"\x01" + struct.pack(">HB", count, mix)

    def later(ms):
        return b"\x02" + struct.pack(">H", ms)

    talk = b"".join(datagram(rtp(seq, seq * 160, seq == 1)) + later(20) for seq in range(1, 9))
    write("inbound_rtp_stream", "talk-and-play", b"\x00\x05" + talk + poll(480) + poll(480, 1) + poll(960) +
          later(3000) + b"\x03")
    gaps = datagram(rtp(10, 1600)) + datagram(rtp(12, 1920)) + datagram(rtp(11, 1760)) + datagram(rtp(30, 4800))
    write("inbound_rtp_stream", "gaps-reorder-late", b"\x01\x00" + gaps + poll(800) + datagram(rtp(9, 1440)))
    ending = talker_extension(0x0002, 5, 0x01, b"ANN".ljust(16, b" "))[12:]
    write("inbound_rtp_stream", "end-of-tx", b"\x02\x00" + talk + datagram(rtp(9, 1440, extension=ending)) +
          poll(2000) + later(600) + b"\x03")


def stream_datagram_seeds():
    """Plaintext stream datagrams: a form byte (0 plain, 1-4 keyed), then each a 2-byte length
    and the header (version 1, 0, op, the fuzz target's session, counter in the keyed forms)."""
    session = bytes(range(1, 9))
    def datagram(op, counter, payload, keyed=True):
        body = bytes([1, 0, op]) + session + (struct.pack(">I", counter) if keyed else b"") + payload
        return struct.pack(">H", len(body)) + body
    frame = bytes([1, 0, 0, 9, 0, 0, 0, 0, 0, 4, 0, 1, 0xAB, 0xCD])
    write("stream_datagrams", "plain", b"\x00" + datagram(0, 0, frame, False) + datagram(2, 0, bytes(8), False))
    for form in range(1, 5):
        write("stream_datagrams", "keyed-%d" % form,
              bytes([form]) + b"".join(datagram(0, c, frame) for c in (5, 6, 6, 4, 40)) +
              datagram(2, 41, bytes(8)) + datagram(1, 4294967295, bytes(7)))


def semaphore_reader_seeds(release, query):
    """Request texts at the edges of JSON: escapes, surrogates, UTF-8, numbers, duplicates, nesting."""
    write("semaphore_request_reader", "acquire", REQUEST)
    write("semaphore_request_reader", "release", release)
    write("semaphore_request_reader", "query", query)
    write("semaphore_request_reader", "bom-and-space", b'\xef\xbb\xbf \t\r\n{ "tvsem" : { "ty" : 3 } }\n')
    write("semaphore_request_reader", "escapes",
          rb'{"\u0074vsem":{"ty":2,"i":"d\u006fo\"r\\\/\b\f\n\r\t","t":"\u00e9\ud83d\ude00\u0000"}}')
    write("semaphore_request_reader", "utf8", '{"tvsem":{"ty":2,"i":"\u00e9\u20ac","t":"\U0001f600"}}'
          .encode("raw_unicode_escape").decode("unicode_escape").encode("utf-8"))
    write("semaphore_request_reader", "numbers",
          b'{"tvsem":{"ty":1.9,"x":-0,"ts":18446744073709551616,"es":-9223372036854775809,"p":-2.7e0,'
          b'"r":1E+2,"us":true,"i":"a","t":"b"},"n":[1e-400,0.5,-1]}')
    write("semaphore_request_reader", "duplicates", b'{"tvsem":{"ty":7},"tvsem":{"ty":3,"ty":2,"i":"x","t":"y","i":"z"}}')
    write("semaphore_request_reader", "other-values",
          b'{"a":[{"b":null},"\ud83d\ude00",true,false],"tvsem":{"z":{"ty":7},"ty":3,"q":[[]]},"c":{}}')
    write("semaphore_request_reader", "deepest", b'{"tvsem":' + b"[" * 63 + b"]" * 63 + b"}")


def rules_seeds():
    """Receive rules of an audio group, and the texts of a wrong JSON type that once ended the process."""
    write("group_rules", "every-key", json.dumps({"rxAudio": [
        {"alias": "UNIT-12", "leftPerc": 50, "rightPerc": 100, "gainPerc": -20, "muted": False},
        {"nodeId": "{0a0a0a0a-0000-4000-8000-00000000000a}", "muted": True},
        {"ssrc": 4294967295, "leftPerc": 0, "rightPerc": 0}, "not an object", {}]}))
    write("group_rules", "empty", "{}")
    for name, element in (("muted-number", '{"muted":0}'), ("level-text", '{"leftPerc":"a"}'),
                          ("alias-number", '{"alias":1}'), ("ssrc-text", '{"ssrc":"1"}'),
                          ("node-id-null", '{"nodeId":null}'), ("gain-out-of-range", '{"gainPerc":1.5e300}')):
        write("group_rules", name, '{"rxAudio":[' + element + "]}", "regressions")


def main():
    rules_seeds()
    stream_datagram_seeds()
    relay_control_seeds()
    inbound_rtp_seeds()
    group_receive_seeds()
    secret_seeds()
    signature_seeds()
    discovery_seeds()
    audio_golden = golden_blocks("group-datagrams.md")[2]

    write("rtcp_compound", "sr-sdes", rtcp_sr(7) + rtcp_sdes(7, b"unit-12"))
    write("rtcp_compound", "rr-sdes", rtcp_rr(9, 2) + rtcp_sdes(9, b"x" * 40))
    write("rtcp_compound", "bye", struct.pack(">BBHI", 0x81, 203, 1, 7))

    write("presence_announcement", "life", b"\x00" + struct.pack(">H", len(PRESENCE)) + PRESENCE +
          b"\x1e" + struct.pack(">H", len(PRESENCE)) + PRESENCE + b"\x02" + struct.pack(">H", len(DEPARTURE)) +
          DEPARTURE)
    full = json.dumps({"identity": {"nodeId": "{0b0b0b0b-0000-4000-8000-00000000000b}", "userId": "u", "displayName": "d",
                                    "type": 1, "format": "f"}, "comment": "c", "disposition": 3, "ts": 5, "nextUpdate": 40,
                       "groupAliases": [{"groupId": "g", "alias": "a", "status": 1}],
                       "location": {"latitude": 1.5, "longitude": 2.5, "altitude": 3, "direction": 4, "speed": 5},
                       "custom": "x", "announceOnReceive": False,
                       "connectivity": {"type": 1, "strength": 2, "rating": 3},
                       "power": {"source": 1, "state": 2, "level": 3}}, sort_keys=True).encode()
    write("presence_announcement", "full", b"\x00" + struct.pack(">H", len(full)) + full)

    payload = b'{"op":"acquire"}'
    write("blob_header", "golden-audio", audio_golden + payload)
    write("blob_header", "golden-presence", audio_golden[16:51] + payload)
    write("blob_header", "audio-with-csrc", audio_blob(b"p", first=0x92) + bytes(8))

    write("blob_info", "full", json.dumps({"size": 3, "payloadType": 2, "source": "{00112233-4455-6677-8899-aabbccddeeff}",
                                           "target": "{00000000-0000-0000-0000-000000000000}",
                                           "rtpHeader": {"pt": 66, "marker": True, "seq": 258, "ssrc": 16909060,
                                                         "ts": 84281096}}))
    write("blob_info", "no-header", '{"payloadType":2,"rtpHeader":null}')

    alias = b"UNIT-12".ljust(16, b" ")
    write("talker_extension", "alias", talker_extension(0x0040, 3, 0, alias))
    write("talker_extension", "all-fields", talker_extension(0x0060, 7, 0x0F, alias + OWN + b"\x00\x05" + b"\0\0\0\x09"))
    write("talker_extension", "specializer", talker_extension(0x0020, 1, 1, b"UNIT\0\x01\x02".ljust(16, b" ")))

    release = b'{"tvsem":{"ty":2,"i":"door","t":"tok-1"}}'
    query = b'{"tvsem":{"ty":3}}'

    def blobs(items):
        out = b"\x01"
        for group, node, seconds, text in items:
            out += bytes([group, node, seconds]) + struct.pack(">H", len(text)) + text
        return out
    second = REQUEST.replace(b"tok-1", b"tok-2").replace(b'"p":5', b'"p":9')
    write("semaphore_request", "acquire-release", blobs([(0, 0, 0, REQUEST), (1, 1, 1, second), (0, 0, 1, release),
                                                         (2, 2, 10, query)]))
    write("semaphore_request", "expiry", blobs([(0, 0, 0, REQUEST), (0, 1, 200, second)]))

    semaphore_reader_seeds(release, query)

    groups = [read("tests", "configuration", "data", "groups", name).decode()
              for name in ("multicast-audio.json", "presence.json", "relay-cluster.json")]
    write("groups_document", "test-groups", '{"groups":[' + ",".join(groups) + "]}")
    write("groups_document", "example", read("examples", "groups.json"))
    write("groups_document", "empty", '{"groups":[]}')

    for name in ("semserver-full.json", "semserver-minimal.json", "semserver-no-policy.json"):
        write("service_configuration", name, read("tests", "configuration", "data", name))
    write("service_configuration", "example", read("examples", "tavricsemd_conf.json"))

    full_policy = json.loads(read("tests", "configuration", "data", "semserver-full.json"))["enginePolicy"]
    write("engine_policy", "full", json.dumps(full_policy))
    write("engine_policy", "codecs", '{"externalCodecs":[{"configuration":{"a":[1,{"b":null}]}}]}')

    golden_store = read("tests", "shared", "data", "golden.certstore")
    write("cert_store", "golden-file", b"\x00" + golden_store)
    write("cert_store", "content", b"\x03" + json.dumps({"id": "{0b9b2f4e-3c1d-4e5f-8a6b-7c8d9e0f1a2b}", "kvp": [
        {"key": "k", "value": "v"}], "certificates": []}).encode())

    key, pem = make_certificate_seeds()
    relay_link_seeds()
    relay_conversation_seeds()
    relay_transport_seeds()
    timeline_seeds(key, pem)
    timeline_storage_seeds(key, pem)
    application_document_seeds()
    audio_seeds()

    # Deep nesting in a free value overflowed the stack when the value was copied.
    deep = "[" * 20000 + "]" * 20000
    write("groups_document", "deep-attached", '{"groups":[{"type":1,"id":"g","_attached":' + deep + "}]}",
          "regressions")
    write("engine_policy", "deep-codec-configuration", '{"externalCodecs":[{"configuration":' + deep + "}]}",
          "regressions")
    write("service_configuration", "deep-policy", '{"enginePolicy":{"externalCodecs":[{"configuration":' + deep +
          "}]}}", "regressions")
    write("semaphore_request", "deep-request", b"\x01\x00\x00\x00" + struct.pack(">H", 40000) + deep.encode(),
          "regressions")
    write("timeline_event", "deep-attachment", '{"tavricEvent":{"id":"e","type":3,"jsonAttachment":' + deep + "}}",
          "regressions")

    table = b"PIQX" + struct.pack("<iii", 1, 64, 0)
    entries = [(b"group:fuzz", (5, 10, 20, 30, 1, 2)), (b"*", (0, 1, 0, 0, 0, 0)), (b"x" * 48, (100, 100, 0, 0, 0, 0))]
    for name, fields in entries:
        table += name[:48].ljust(48, b"\0") + struct.pack("<6i", *fields) + bytes(8)
    table = table.ljust(5136, b"\0")
    write("transport_impairment", "table", table + b"\x05\x32\x00\x00\x00\x10group:fuzz")
    write_dictionaries()


def link_frame(op, payload=b"", transaction=0, version=1, length=None):
    size = len(payload) if length is None else length
    return struct.pack(">BBHIH", version, 0, op, transaction, size) + payload


def relay_datagrams(frames):
    return b"".join(struct.pack(">H", len(frame)) + frame for frame in frames)


def websocket_server_frame(payload, first=0x82, mask=None):
    data = bytes(255 - b for b in payload) if first == 0x82 else payload
    if len(data) < 126:
        head = bytes([first, len(data) | (0x80 if mask else 0)])
    elif len(data) < 65536:
        head = bytes([first, 126 | (0x80 if mask else 0)]) + struct.pack(">H", len(data))
    else:
        head = bytes([first, 127 | (0x80 if mask else 0)]) + struct.pack(">Q", len(data))
    if mask:
        data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        head += mask
    return head + data


def relay_link_seeds():
    registered = link_frame(2, b'{"clientToken":1,"result":"OK","serverToken":7}', 1)
    packet = link_frame(9, struct.pack(">H", 7) + b"packet")
    write("relay_frames", "register-forward", relay_datagrams([registered, packet, link_frame(4, b"{}", 2)]))
    write("relay_frames", "refused", relay_datagrams([link_frame(2, b'{"clientToken":1,"result":"NotAllowed"}', 1),
                                                      link_frame(9, struct.pack(">H", 7))]))
    write("relay_frames", "other-ops", relay_datagrams([link_frame(19, b'{"capabilities":[]}'),
                                                        link_frame(11, b'{"clientTs":1}', 3), link_frame(77),
                                                        link_frame(9, b"\x00", length=1)]))
    write("relay_frames", "bad-headers", relay_datagrams([link_frame(2, version=2), link_frame(9, length=31745),
                                                          link_frame(9, struct.pack(">H", 7), length=200)]))

    header = b"\x10" + b"\x01\x02\x03\x04"
    write("websocket_frames", "binary-ping-close",
          header + websocket_server_frame(registered) + websocket_server_frame(b"ping", 0x89) +
          websocket_server_frame(packet, mask=b"\x0a\x0b\x0c\x0d") + websocket_server_frame(b"", 0x88))
    write("websocket_frames", "long-forms", b"\x01" + b"\x00" * 4 +
          websocket_server_frame(link_frame(9, struct.pack(">H", 7) + bytes(300))) +
          websocket_server_frame(b"text", 0x81) + websocket_server_frame(bytes(126), 0x89))
    write("websocket_frames", "bad-frames", b"\x07" + b"\xff" * 4 + websocket_server_frame(b"short") +
          bytes([0x92, 0x00]) + bytes([0x09, 0x01, 0x00]) + bytes([0x82, 0x7f]) + struct.pack(">Q", 1 << 40))

    accepted = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: zqv-nexhub-v1\r\n\r\n")
    write("upgrade_answer", "accepted-with-frame", accepted + websocket_server_frame(registered))
    write("upgrade_answer", "redirect-full", b"HTTP/1.1 301 Moved\r\nLocation: wss://other.example:9443/relay\r\n\r\n")
    write("upgrade_answer", "redirect-no-port", b"HTTP/1.1 302 Found\r\nLocation: tcp://other.example\r\n\r\n")
    write("upgrade_answer", "redirect-path-only", b"HTTP/1.1 307 Temporary\r\nlocation: /elsewhere\r\n\r\n")
    write("upgrade_answer", "redirect-no-location", b"HTTP/1.1 301 Moved\r\n\r\n")
    write("upgrade_answer", "refused", b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
    write("upgrade_answer", "huge-status", b"HTTP/1.1 99999999999 X\r\n\r\n")

    for i, url in enumerate(["wss://relay.example:8443/link", "tcp://10.0.0.1", "https://[::1]:443/a?b=c",
                             "quic://h:70000/", "relay.example", "wss://:8443", "http://u@h:-1/p"]):
        write("url_http", "url-%d" % i, b"\x00" + url.encode())
    write("url_http", "base64", b"\x01dGhlIHNhbXBsZSBub25jZQ==")
    write("url_http", "base64-bad", b"\x01ab=c")
    write("url_http", "request", b"\x02GET /link HTTP/1.1\r\nHost: h:8443\r\nUpgrade: websocket\r\n"
          b"Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          b"Sec-WebSocket-Version: 13\r\n\r\n")
    write("url_http", "response", b"\x02" + accepted)


def relay_conversation_seeds():
    """Conversations of one link: a transport byte (0 TLS, 1 WebSocket), then steps (fuzz/relay_conversation.cpp):
    0 register, 1 unregister, 2 registration answer, 3 unregistration answer, 4 op 9, 5 Ping, 6 Close,
    7 raw bytes, 8 round-trip answer with a made-up stamp, 9 packet from the link, 10 any op, 11 a real round trip."""
    def register(name):
        return bytes([0, name])

    def answer(token_choice, result, server_token, transaction=0):
        return bytes([2, token_choice, result]) + struct.pack(">HI", server_token, transaction)

    def forward(server_token, extra):
        return bytes([4]) + struct.pack(">HB", server_token, extra)

    def ping(payload):
        return bytes([5, len(payload)]) + payload

    traffic = register(1) + answer(0, 0, 7) + forward(7, 5) + bytes([9, 0, 20]) + forward(9, 1) + bytes([1, 0])
    write("relay_conversation", "tls-traffic", b"\x00" + traffic + bytes([3, 0, 0, 0, 2]))
    write("relay_conversation", "ws-traffic-pings-close",
          b"\x01" + traffic + ping(b"a") + ping(b"") + ping(bytes(125)) + bytes([6]) + register(2))
    write("relay_conversation", "ws-ping-flood", b"\x01" + b"".join(ping(bytes([i])) for i in range(200)))
    write("relay_conversation", "refusals", b"\x00" + register(1) + register(2) + answer(0, 1, 0) + answer(1, 2, 3) +
          answer(0xF0, 0, 3) + bytes([1, 0xF0, 0, 9]) + forward(3, 0))
    write("relay_conversation", "roundtrips", b"\x01" + bytes([11, 0, 11, 1]) + bytes([8, 0]) + bytes(12) +
          bytes([8, 1]) + bytes(12) + bytes([8, 4]) + bytes(12))
    write("relay_conversation", "bad-frame", b"\x00" + register(1) + bytes([7, 0, 10]) + link_frame(19, version=2) +
          register(2))
    write("relay_conversation", "empty-raw", b"\x00" + bytes([7, 0, 0]) + register(1))
    write("relay_conversation", "any-op", b"\x00" + bytes([10, 77, 2]) + b"{}" + bytes(4) + bytes([10, 24, 12]) +
          b'{"material"}' + bytes(4))
    # A second "OK" moved the stream to another token but left the first in the index: once the
    # stream went, an op-9 frame for the first token called through the freed record.
    write("relay_conversation", "second-answer-then-op9-after-unregister",
          b"\x00" + register(1) + answer(0, 0, 5) + answer(0, 0, 77) + bytes([1, 0]) + forward(5, 3), "regressions")


def relay_transport_seeds():
    registered = link_frame(2, b'{"clientToken":1,"result":"OK","serverToken":7}', 1)
    packet = link_frame(9, struct.pack(">H", 7) + b"packet")
    hello = link_frame(19, b'{"capabilities":[]}')
    # relay_quic: pieces of the link's stream, each a size byte (64-byte steps) and the bytes.
    def quic_pieces(data, steps):
        size = (steps + 1) * 64
        return b"".join(bytes([steps]) + data[at:at + size] for at in range(0, len(data), size))
    write("relay_quic", "register-forward", quic_pieces(registered + packet + hello, 63))
    write("relay_quic", "split", quic_pieces(registered + packet + link_frame(9, struct.pack(">H", 7) + bytes(31742)),
                                             0))
    write("relay_quic", "bad-version", quic_pieces(packet + link_frame(19, version=2) + packet, 63))

    # websocket_upgrade: pieces of the relay's answer, each a size byte (1 to 256) and the bytes.
    def pieces(*parts):
        out = b""
        for part in parts:
            while part:
                out += bytes([min(len(part), 256) - 1]) + part[:256]
                part = part[256:]
        return out
    accepted = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Accept: {ACCEPT}\r\nSec-WebSocket-Protocol: zqv-nexhub-v1\r\n\r\n")
    write("websocket_upgrade", "accepted-then-frames",
          pieces(accepted[:40], accepted[40:] + websocket_server_frame(registered),
                 websocket_server_frame(b"hi", 0x89) + websocket_server_frame(packet)))
    write("websocket_upgrade", "accepted-byte-by-byte", b"".join(bytes([0, b]) for b in accepted))
    write("websocket_upgrade", "wrong-accept", pieces(accepted.replace(b"{ACCEPT}", b"x3JJHMbDL1EzLkh9GBhXDw==")))
    write("websocket_upgrade", "redirect", pieces(b"HTTP/1.1 301 Moved\r\nLocation: wss://other.example:9443/r\r\n\r\n"))
    write("websocket_upgrade", "redirect-port-too-big",
          pieces(b"HTTP/1.1 302 Found\r\nLocation: wss://other.example:70000/r\r\n\r\n"))
    write("websocket_upgrade", "never-ends", pieces(b"HTTP/1.1 101 Switching Protocols\r\n" + b"X: y\r\n" * 500))

    # stream_receiver: a form byte, then steps (fuzz/stream_receiver.cpp).
    def sealed(op, right, step, payload):
        return bytes([0, op, 1 if right else 0, step & 0xFF]) + struct.pack(">H", len(payload)) + payload
    frame = link_frame(9, struct.pack(">H", 7) + b"up")
    steps = (sealed(0, True, 1, frame) + sealed(0, True, 1, frame) + sealed(0, True, 0, frame) +
             sealed(0, True, -3, frame) + sealed(0, True, 40, frame) + sealed(0, False, 1, frame) + b"\x03" +
             sealed(2, True, 1, bytes(8)) + sealed(2, True, 1, bytes(7)) + sealed(3, True, 1, b"") +
             b"\x04\x06" + b"\x04\x14" + b"\x05\x10" + b"\x01" + struct.pack(">H", 5) + b"short" +
             b"\x02" + struct.pack(">H", 40) + bytes(40) + b"\x01" + struct.pack(">H", 4200) + bytes(4200))
    for form in (0, 1, 2 | 8, 3, 4 | 8):
        write("stream_receiver", "steps-%d" % form, bytes([form]) + steps)


def make_certificate_seeds():
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.serialization import pkcs12
    from cryptography.x509.oid import NameOID
    import datetime

    key = ec.derive_private_key(0x5eed, ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "fuzz"), x509.NameAttribute(NameOID.ORGANIZATION_NAME, "o")])
    start = datetime.datetime(2024, 1, 1)
    certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                   .serial_number(77).not_valid_before(start).not_valid_after(start + datetime.timedelta(days=36500))
                   .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                   .sign(key, hashes.SHA256()))
    pem = certificate.public_bytes(serialization.Encoding.PEM)
    key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    write("pem_texts", "certificate", b"\x00" + pem, kept=True)
    write("pem_texts", "collection", b"\x01" + pem + pem, kept=True)
    write("pem_texts", "pair", b"\x02" + pem + b"\0" + key_pem, kept=True)
    bundle = pkcs12.serialize_key_and_certificates(b"fuzz", key, certificate, None,
                                                   serialization.BestAvailableEncryption(b"fuzz"))
    write("pem_texts", "bundle", b"\x03" + bundle, kept=True)
    content = {"id": "{0b9b2f4e-3c1d-4e5f-8a6b-7c8d9e0f1a2b}", "kvp": [],
               "certificates": [{"id": "fuzz", "certificatePem": pem.decode(), "privateKeyPem": key_pem.decode(),
                                 "tags": "a,b"}]}
    write("cert_store", "content-with-certificate", b"\x03" + json.dumps(content).encode(), kept=True)
    write("cert_store", "content-only", b"\x01" + json.dumps(content).encode(), kept=True)
    return key, pem


def riff_chunk(chunk_id, body):
    return chunk_id + struct.pack("<I", len(body)) + body


def text_body(text):
    """A text chunk body: the text, its zero byte, and a pad byte when that makes it odd."""
    body = text + b"\0"
    return body + b"\0" if len(body) % 2 else body


def fmt_body(channels, rate):
    return struct.pack("<HHIIHH", 1, channels, rate, channels * rate * 2, channels * 2, 16)


def wave(chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def sign(key, data):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec
    return key.sign(data, ec.ECDSA(hashes.SHA256())).hex().upper().encode()


def signed_wave(key, pem, chunks):
    """Covered are "WAVE" and every chunk before "sig ", headers and pad bytes included."""
    chunks = chunks + [riff_chunk(b"cert", text_body(pem))]
    return wave(chunks + [riff_chunk(b"sig ", text_body(sign(key, b"WAVE" + b"".join(chunks))))])


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


def timeline_seeds(key, pem):
    samples = struct.pack("<3h", 1, -2, 32767)
    write("wave_file", "golden", wave([riff_chunk(b"json", text_body(b"{}")), riff_chunk(b"fmt ", fmt_body(1, 16000)),
                                       riff_chunk(b"data", samples)]))
    audio_event = {"id": "{6a1c2e2e-7d0b-4d3c-9b6f-1f0e1d2c3b4a}", "type": 1, "started": 1700000000000,
                   "ended": 1700000002000, "direction": 1, "groupId": "grp", "alias": "UNIT-12",
                   "nodeId": "{0b0b0b0b-0000-4000-8000-00000000000b}", "rxTxFlags": 1, "txId": 7,
                   "audio": {"ms": 2000.0, "samples": 16000}, "uri": "file:///r/grp/x.wav"}
    stored = compact({"tavricEvent": audio_event})
    stereo = struct.pack("<8h", *range(-4, 4))
    write("wave_file", "signed-stereo", signed_wave(key, pem, [riff_chunk(b"json", text_body(stored)),
                                                               riff_chunk(b"fmt ", fmt_body(2, 8000)),
                                                               riff_chunk(b"data", stereo)]), kept=True)
    # Without a "json" chunk the rebuild makes the document up; a rate of 0 gives "ms" 0.
    write("wave_file", "no-json", wave([riff_chunk(b"fmt ", fmt_body(1, 8000)), riff_chunk(b"data", samples)]))
    write("wave_file", "rate-zero", wave([riff_chunk(b"fmt ", fmt_body(1, 0)), riff_chunk(b"data", samples)]))
    # Two "data" chunks around another one, and a "cert" that names a file instead of holding one.
    write("wave_file", "two-data-reference-cert",
          wave([riff_chunk(b"fmt ", fmt_body(1, 16000)), riff_chunk(b"data", struct.pack("<2h", 1, 2)),
                riff_chunk(b"LIST", b"xy"), riff_chunk(b"data", struct.pack("<h", 3)),
                riff_chunk(b"cert", text_body(b"@/etc/hostname")), riff_chunk(b"sig ", text_body(b"AB"))]))
    write("wave_file", "cert-past-end", wave([riff_chunk(b"fmt ", fmt_body(1, 8000)), riff_chunk(b"data", samples)]) +
          b"cert" + struct.pack("<I", 4096) + b"-----BEGIN")

    application = {"id": "{6a1c2e2e-7d0b-4d3c-9b6f-1f0e1d2c3b4b}", "type": 3, "started": 1700000000000,
                   "ended": 1700000000100, "direction": 0, "groupId": "grp", "groupName": "Group",
                   "thisNodeId": "{00000000-0000-4000-8000-000000000001}", "jsonAttachment": {"a": [1, 2]},
                   "blobAttachment": "01ABFF", "uri": "file:///r/grp/x.json"}
    write("timeline_event", "application", compact({"tavricEvent": application}))
    event = compact(application)
    write("timeline_event", "application-signed",
          b'{"signature":' + compact({"cert": pem.decode(), "sig": sign(key, event).decode()}) + b',"tavricEvent":' +
          event + b"}", kept=True)
    write("timeline_event", "open-audio", compact({"signature": {"cert": "x", "sig": "AB"}, "tavricEvent": {
        "id": "e", "type": 1, "started": 5, "inProgress": True, "audio": {"ms": 1.5, "samples": 24},
        "alias": "x' OR '1'='1", "rxTxFlags": 3, "rxTxPriority": 2, "rxTxSubchannelTag": 1, "txId": 7,
        "archived": False}}))


def json_keys(value, keys):
    if isinstance(value, dict):
        for key, member in value.items():
            keys.add(key)
            json_keys(member, keys)
    elif isinstance(value, list):
        for member in value:
            json_keys(member, keys)
    return keys


def escape(token):
    return "".join(chr(b) if 0x20 <= b < 0x7f and b not in (0x22, 0x5c) else "\\x%02x" % b for b in token)


def write_dictionary(target, tokens):
    os.makedirs(os.path.join(HERE, "dict"), exist_ok=True)
    with open(os.path.join(HERE, "dict", target + ".dict"), "w") as f:
        for token in sorted(set(tokens)):
            f.write('"%s"\n' % escape(token))


JSON_TOKENS = [b"{", b"}", b"[", b"]", b":", b",", b'"', b"true", b"false", b"null", b"-1", b"1e400", b"0.5",
               b"4294967296", b"18446744073709551616", b"\\u0000", b"\\ud800"]


def write_dictionaries():
    """JSON targets get the keys their seeds use; binary ones the magic numbers of their formats."""
    for target in ("blob_info", "groups_document", "service_configuration", "engine_policy", "semaphore_request",
                   "semaphore_request_reader", "presence_announcement", "cert_store", "timeline_event",
                   "application_documents", "group_rules"):
        keys = set()
        for seed in SEEDS.get(target, []):
            text = seed.decode("latin-1")
            start = text.find("{")
            try:
                keys |= json_keys(json.JSONDecoder().raw_decode(text[start:])[0], set())
            except (ValueError, RecursionError):
                continue
        write_dictionary(target, JSON_TOKENS + [('"%s"' % key).encode("utf-8", "surrogatepass") for key in keys])
    rtp = [b"\x90", b"\x80", b"\x07\x79", b"\x07\x78", b"\x00\x09", b"\x01\x00\x02", b"\x01\x00\x2a",
           b"\x01\x00\x06", b"275RR", b"\x42", b"\x65"]
    rtcp = [b"\x80\xc8", b"\x81\xc9", b"\x81\xca", b"\x81\xcb", b"\x80\xcc", b"\x01"]
    presence = [b'{"identity":{"nodeId":"', b'"nextUpdate":', b'"ts":', b'"announceOnReceive":true', b"\x00"]
    for target in ("group_receive_clear", "group_receive_key", "group_receive_ivpool"):
        write_dictionary(target, rtp + rtcp + presence)
    write_dictionary("blob_header", rtp)
    write_dictionary("rtcp_compound", rtcp)
    write_dictionary("talker_extension", [b"\x90", b"\x07\x78", b"\x00\x40", b"\x00\x20", b"\x0f", b"\x01",
                                          b"\x02", b"\x04", b"\x08"])
    write_dictionary("sap_announcement", [b"\x20\x00", b"application/vnd.brennick.zgd\x00", b"a=tavricgroup:",
                                          b"a=tavricnode:", b"a=tool:", b"a=tavricdigest:", b"t=0 0", b"\r\n"])
    write_dictionary("device_announcements", [b"NOTIFY * ", b"X-ZELMAR-ID:", b"X-ZELMAR-CV:", b"LOCATION:",
                                              b"CACHE-CONTROL:", b"max-age=", b"\r\n", b"gv1\x05_roip\x04_tcp\x05local",
                                              b'"', b"-"])
    write_dictionary("device_configuration", JSON_TOKENS + [b'"thingInfo"', b'"talkGroups"', b'"voice_codec"',
                                                            b'"GSM-AMR 5.9"', b'"voice_channels"', b'"comsec_key"',
                                                            b'"ingress"', b'"egress"', b'"enabled"', b'"address"',
                                                            b'"port"', b'"type"', b'"id"', b"\x00"])
    write_dictionary("transport_impairment", [b"PIQX", b"\x01\x00\x00\x00", b"\x40\x00\x00\x00", b"group:", b"*",
                                              b"\x64\x00\x00\x00", b"\xff\xff\xff\xff"])
    write_dictionary("pem_texts", [b"-----BEGIN CERTIFICATE-----\n", b"-----END CERTIFICATE-----\n",
                                   b"-----BEGIN PRIVATE KEY-----\n", b"-----END PRIVATE KEY-----\n",
                                   b"-----BEGIN EC PRIVATE KEY-----\n", b"-----BEGIN RSA PRIVATE KEY-----\n",
                                   b"\x30\x82", b"\x06\x03\x55\x04\x03", b"@"])
    link = [b"\x01\x00", b"\x00\x02", b"\x00\x04", b"\x00\x09", b"\x00\x13", b"\x7c\x00", b"\x7c\x01",
            b'"clientToken":', b'"serverToken":', b'"result":"OK"', b'"NotAllowed"']
    write_dictionary("relay_frames", link)
    write_dictionary("relay_control", [b'"clientTs":', b'"serverIoRxTsNs":', b'"serverIoTxTsNs":', b'"cryptoType":',
                                       b'"sessionId":', b'"lastCtr":', b'"address":', b'"keepaliveIntervalSecs":',
                                       b'"port":', b'"streamingPwd":', b'"bytesInIvField":', b'"material":',
                                       b"18446744073709551615", b"-1", b"1e30"])
    write_dictionary("websocket_frames", link + [b"\x82", b"\x89", b"\x88", b"\x8a", b"\x81", b"\x02", b"\x7e",
                                                 b"\x7f", b"\xfe", b"\xff"])
    http = [b"HTTP/1.1 ", b"101", b"301", b"\r\n", b"\r\n\r\n", b"Upgrade: websocket", b"Connection: Upgrade",
            b"Sec-WebSocket-Accept: ", b"Location: ", b"wss://", b"tcp://", b"https://", b":8443", b"/"]
    write_dictionary("audio_wave_file", [b"RIFF", b"WAVE", b"fmt ", b"data", b"json", b"cert", b"sig ", b"\x01\x00",
                                         b"\x02\x00", b"\x10\x00", b"\x80\x3e\x00\x00", b"\x40\x1f\x00\x00"])
    write_dictionary("upgrade_answer", http)
    write_dictionary("websocket_upgrade", http + [b"{ACCEPT}", b"Sec-WebSocket-Protocol: zqv-nexhub-v1", b"\x82",
                                                  b"\x89", b"\x88"])
    write_dictionary("relay_quic", link)
    write_dictionary("relay_conversation", link + [b"\x00\x01", b"\x02\x00\x00", b"\x05\x00", b"\x06",
                                                   b"\x0b\x00"])
    write_dictionary("timeline_storage", [b"\x00\x01", b"\x01\x08", b"\x02\x0a", b"\x03\x08", b"\x05\x08", b".json",
                                          b".wav", b".json.1", b".wav.2", b"{", b"}", b".", b"..", b"/", b"RIFF", b"WAVE",
                                          b"json", b"fmt ", b"data", b'{"tavricEvent":{"id":', b'"type":3',
                                          b'"started":1'])
    write_dictionary("wave_file", [b"RIFF", b"WAVE", b"json", b"fmt ", b"data", b"cert", b"sig ", b"LIST",
                                   b"\x01\x00\x01\x00", b"\x01\x00\x02\x00", b"\x10\x00\x00\x00", b"\xff\xff\xff\xff",
                                   b"-----BEGIN CERTIFICATE-----\n", b'{"tavricEvent":'])
    write_dictionary("url_http", http + [b"GET ", b"Sec-WebSocket-Key: ", b"Sec-WebSocket-Version: 13", b"==",
                                         b"Content-Length:", b"://", b"@", b":", b"?", b"#"])


if __name__ == "__main__":
    sys.exit(main())
