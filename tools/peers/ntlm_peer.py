#!/usr/bin/python3
"""NTLM responses from python3-ntlm-auth, for the NTLM tests.

Each input line: user password domain server_challenge client_challenge
timestamp target_info (texts plain, the rest hex; "-" for empty target
information). Each output line: "<LMv2 hex> <NTLMv2 hex>".
With "v1": each line password server_challenge; output "<LM hex> <NT hex>".
"""
import binascii
import os
import sys
import tempfile

# MD4 lives in OpenSSL's legacy provider, off by default; load it before
# hashlib starts.
_conf = tempfile.NamedTemporaryFile("w", suffix=".cnf", delete=False)
_conf.write("openssl_conf = init\n[init]\nproviders = prov\n[prov]\n"
            "default = on\nlegacy = on\n[on]\nactivate = 1\n")
_conf.close()
os.environ["OPENSSL_CONF"] = _conf.name

from ntlm_auth.compute_response import ComputeResponse  # noqa: E402


class RawTargetInfo:
    def __init__(self, data):
        self.data = data

    def pack(self):
        return self.data


def unhex(text):
    return b"" if text == "-" else binascii.unhexlify(text)


def main():
    v1 = len(sys.argv) > 1 and sys.argv[1] == "v1"
    try:
        for line in sys.stdin:
            f = line.split()
            if not f:
                continue
            if v1:
                lm = ComputeResponse._get_LMv1_response(f[0], unhex(f[1]))
                nt, _ = ComputeResponse._get_NTLMv1_response(f[0], unhex(f[1]))
                print(lm.hex(), nt.hex())
                continue
            user, password, domain = f[0], f[1], f[2]
            server, client, stamp, info = (unhex(x) for x in f[3:7])
            lm = ComputeResponse._get_LMv2_response(user, password, domain, server, client)
            nt, _ = ComputeResponse._get_NTLMv2_response(
                user, password, domain, server, client, stamp, RawTargetInfo(info))
            print(lm.hex(), nt.hex())
    finally:
        os.unlink(_conf.name)


if __name__ == "__main__":
    main()
