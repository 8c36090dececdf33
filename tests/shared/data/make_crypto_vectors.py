#!/usr/bin/python3
"""Writes crypto_vectors.json and golden.certstore from code independent of the system under test:
Python's hashlib, the cryptography module for AES, and a ChaCha20 written out here from RFC 8439
with the 64-bit block counter of OpenSSL's EVP_chacha20 (a counter overflow carries into the nonce).
Run with Debian's /usr/bin/python3 (python3-cryptography)."""
import hashlib, json, os, struct
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import padding, serialization, hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography import x509
from cryptography.x509.oid import NameOID
import datetime

SALT = b"cf4daed0-9610-458b-a87f-03ce84609af9"
SUFFIX = b"45157b14-0138-4405-8484-1b5a50e130ba"
BASELINE = bytes.fromhex("F9AE12EB6820C606CCBDE8B2027AD20E68589A4A98D368558C349BD4CFCB1DE7"
                         "8CC46DE9FF88D48FF7DB89650E46170A3FD3769A1837DA7BB474D48DA131246D")
HERE = os.path.dirname(os.path.abspath(__file__))

def rotl(v, n): return ((v << n) | (v >> (32 - n))) & 0xffffffff

def chacha_block(key, counter64, nonce8):
    c = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574]
    s = c + list(struct.unpack("<8I", key)) + [counter64 & 0xffffffff, counter64 >> 32] + list(struct.unpack("<2I", nonce8))
    w = s[:]
    def qr(a, b, cc, d):
        w[a] = (w[a] + w[b]) & 0xffffffff; w[d] = rotl(w[d] ^ w[a], 16)
        w[cc] = (w[cc] + w[d]) & 0xffffffff; w[b] = rotl(w[b] ^ w[cc], 12)
        w[a] = (w[a] + w[b]) & 0xffffffff; w[d] = rotl(w[d] ^ w[a], 8)
        w[cc] = (w[cc] + w[d]) & 0xffffffff; w[b] = rotl(w[b] ^ w[cc], 7)
    for _ in range(10):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return struct.pack("<16I", *[(w[i] + s[i]) & 0xffffffff for i in range(16)])

def chacha20(key, iv16, data):
    # The 16-byte IV is a 32-bit little-endian counter and a 96-bit nonce; the counter is
    # counted as 64 bits (IV words 0 and 1), so its overflow carries into the first nonce word.
    counter = struct.unpack("<Q", iv16[:8])[0]
    nonce8 = iv16[8:]
    out = bytearray()
    for i in range(0, len(data), 64):
        block = chacha_block(key, counter & 0xffffffffffffffff, nonce8)
        out += bytes(a ^ b for a, b in zip(data[i:i + 64], block))
        counter += 1
    return bytes(out)

def aes_cbc(key, iv, data):
    p = padding.PKCS7(128).padder(); padded = p.update(data) + p.finalize()
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(padded) + e.finalize()

def pool_iv(pool, offset):
    return bytes(pool[(offset + i) % len(pool)] for i in range(16))

def pbkdf2(data, iterations, length): return hashlib.pbkdf2_hmac("sha1", data, SALT, iterations, length)

def passphrase_stream(key, count):
    k = pbkdf2(key, 15000, 32)
    block = bytearray(pbkdf2(key + SUFFIX, 10000, 512))
    enc = Cipher(algorithms.AES(k), modes.ECB()).encryptor()
    out, sizes = bytearray(), []
    while len(out) < count:
        chunk = enc.update(bytes(block[:511]))
        sizes.append(len(chunk))
        out += chunk
        block[:len(chunk)] = chunk
    return bytes(out[:count]), sizes

key = bytes(range(1, 33))
plain = b"The quick brown fox jumps over the lazy dog, twice over!"
pool = bytes((i * 37 + 11) & 0xff for i in range(40))
iv = bytes.fromhex("000102030405060708090A0B0C0D0E0F")
chacha_iv = bytes.fromhex("FFFFFFFF") + bytes.fromhex("01000000") + bytes.fromhex("0102030405060708")
chacha_plain = bytes(range(200))

# Cross-check the ChaCha20 above against the cryptography module away from the carry.
ref = Cipher(algorithms.ChaCha20(key, iv), mode=None).encryptor()
assert ref.update(chacha_plain) == chacha20(key, iv, chacha_plain)

stream, sizes = passphrase_stream(b"correct horse", 8000)
vectors = {
    "key": key.hex().upper(),
    "plain": plain.hex().upper(),
    "pool": pool.hex().upper(),
    "aesNoPool": {"iv": iv.hex().upper(), "packet": (iv + aes_cbc(key, iv, plain)).hex().upper()},
    "aesPool": {"offset": 30, "packet": (struct.pack(">H", 30) + aes_cbc(key, pool_iv(pool, 30), plain)).hex().upper()},
    "chachaNoPool": {"iv": chacha_iv.hex().upper(), "plain": chacha_plain.hex().upper(),
                     "packet": (chacha_iv + chacha20(key, chacha_iv, chacha_plain)).hex().upper()},
    "chachaPool": {"offset": 39, "plain": chacha_plain.hex().upper(),
                   "packet": (struct.pack(">H", 39) + chacha20(key, pool_iv(pool, 39), chacha_plain)).hex().upper()},
    "pbkdf2": {"password": "0A1B2C3D", "key": pbkdf2(bytes.fromhex("0A1B2C3D"), 15000, 32).hex().upper()},
    "passphrase": {"key": "correct horse", "first": stream[:64].hex().upper(),
                   "at4000": stream[4000:4064].hex().upper(), "sizes": sizes[:17]},
}
with open(os.path.join(HERE, "crypto_vectors.json"), "w") as f:
    json.dump(vectors, f, indent=1, sort_keys=True)

# A certificate store written by this script: one element (EC certificate and key), one pair.
ec_key = ec.generate_private_key(ec.SECP256R1())
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "golden")])
now = datetime.datetime(2024, 1, 1)
cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(ec_key.public_key())
        .serial_number(4242).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=36500))
        .sign(ec_key, hashes.SHA256()))
content = {"certificates": [{"certificatePem": cert.public_bytes(serialization.Encoding.PEM).decode(), "id": "golden",
                             "privateKeyPem": ec_key.private_bytes(serialization.Encoding.PEM,
                                 serialization.PrivateFormat.PKCS8, serialization.NoEncryption()).decode(),
                             "tags": "one,two"}],
           "id": "{0b9b2f4e-3c1d-4e5f-8a6b-7c8d9e0f1a2b}", "kvp": [{"key": "k", "value": "v"}]}
body_json = json.dumps(content, separators=(",", ":"), sort_keys=True).encode()
password = "C0FFEE"
salt = bytes(range(0xA0, 0xB0))
baseline = bytearray(BASELINE); baseline[11], baseline[12] = baseline[12], baseline[11]
store_key = pbkdf2(bytes(baseline) + bytes.fromhex(password) + salt, 15000, 32)
body_iv = bytes(range(0x50, 0x60))
body = body_iv + aes_cbc(store_key, body_iv, body_json)
header = b"Tavric CertStore" + bytes(16) + bytes([1, 0]) + bytes(16) + salt
digest = hashlib.sha256(header + body).digest()
with open(os.path.join(HERE, "golden.certstore"), "wb") as f:
    f.write(header + digest + body)
