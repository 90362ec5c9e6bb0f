#!/usr/bin/python3
"""Decrypts a session file with a second AES-GCM implementation.

Usage: decrypt_session.py FILE KEY_HEX -- prints the plaintext JSON.
Layout: 12-byte nonce, ciphertext, 16-byte tag; no associated data.
"""
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

data = open(sys.argv[1], "rb").read()
key = bytes.fromhex(sys.argv[2])
nonce, sealed = data[:12], data[12:]
sys.stdout.write(AESGCM(key).decrypt(nonce, sealed, None).decode("utf-8"))
