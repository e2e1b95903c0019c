#!/usr/bin/env python3
"""The encrypted-text form read and written with python3-cryptography.

usage: gcm_peer.py open KEYHEX TEXT        prints the plaintext in hex; exit 1 when it does not authenticate
       gcm_peer.py seal KEYHEX PLAINHEX    prints vector$tag[$ciphertext] (12-byte vector)
       gcm_peer.py seal16 KEYHEX PLAINHEX  the same with a 16-byte vector, sealed under its first 12 bytes
       gcm_peer.py sealold KEYHEX PLAINHEX [VECTORHEX]
                                           prints the older form vector$ciphertext (AES-256-CBC, PKCS7)
"""
import base64
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def enc(b):
    return base64.b64encode(b).decode()


def seal(key, plain, vector_len):
    vector = os.urandom(vector_len)
    sealed = AESGCM(key).encrypt(vector[:12], plain, None)
    ciphertext, tag = sealed[:-16], sealed[-16:]
    fields = [enc(vector), enc(tag)] + ([enc(ciphertext)] if ciphertext else [])
    return "$".join(fields)


def main():
    verb, key = sys.argv[1], bytes.fromhex(sys.argv[2])
    if verb == "open":
        fields = sys.argv[3].split("$")
        vector, tag = base64.b64decode(fields[0]), base64.b64decode(fields[1])
        ciphertext = base64.b64decode(fields[2]) if len(fields) > 2 else b""
        try:
            print(AESGCM(key).decrypt(vector, ciphertext + tag, None).hex())
        except InvalidTag:
            sys.exit(1)
        return
    plain = bytes.fromhex(sys.argv[3])
    if verb == "seal":
        print(seal(key, plain, 12))
    elif verb == "seal16":
        print(seal(key, plain, 16))
    elif verb == "sealold":
        # A fixed vector makes what a wrong key reads the same on every run.
        vector = bytes.fromhex(sys.argv[4]) if len(sys.argv) > 4 else os.urandom(16)
        padder = padding.PKCS7(128).padder()
        data = padder.update(plain) + padder.finalize()
        encryptor = Cipher(algorithms.AES(key), modes.CBC(vector)).encryptor()
        print(enc(vector) + "$" + enc(encryptor.update(data) + encryptor.finalize()))
    else:
        sys.exit(2)


main()
