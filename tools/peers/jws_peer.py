#!/usr/bin/python3
"""Signed-document tokens made by python3-jwt over the certificates of
tools/fixtures/gen_codesign_certs.sh: one "NAME TOKEN" line each, the payload
{"doc": NAME}. Usage: jws_peer.py DIR"""
import base64
import sys

import jwt
from cryptography.hazmat.primitives.asymmetric import ec


def main():
    folder = sys.argv[1]

    def key(name):
        with open(f"{folder}/{name}.key", "rb") as f:
            return f.read()

    def x5c(*names):
        out = []
        for name in names:
            with open(f"{folder}/{name}.der", "rb") as f:
                out.append(base64.b64encode(f.read()).decode())
        return out

    def emit(name, key_, alg, headers):
        print(name, jwt.encode({"doc": name}, key_, algorithm=alg, headers=headers))

    code = key("signer")
    for alg in ("RS256", "RS384", "RS512"):
        emit(f"py-{alg.lower()}", code, alg, {"x5c": x5c("signer")})
    emit("py-no-x5c", code, "RS256", None)
    emit("py-not-signer", code, "RS256", {"x5c": x5c("stored")})
    emit("py-server", key("server"), "RS256", {"x5c": x5c("server")})
    emit("py-hs256", "a shared secret", "HS256", {"x5c": x5c("signer")})
    emit("py-es256", ec.generate_private_key(ec.SECP256R1()), "ES256", {"x5c": x5c("signer")})
    emit("py-none", None, "none", {"x5c": x5c("signer")})
    emit("py-bad-x5c", code, "RS256", {"x5c": ["not base64!"]})
    emit("py-x5c-text", code, "RS256", {"x5c": x5c("signer")[0]})


main()
