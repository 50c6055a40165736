#!/bin/bash
# The signed-document tokens openssl signs by hand (`openssl dgst -sign`,
# `basenc --base64url`), written as DIR/NAME.jws over the certificates
# tools/gen_codesign_certs.sh made in DIR (ca trusted, signer and stored its
# code-signing leaves, server its serverAuth-only leaf, rogue under
# rogue-ca, which nobody trusts). tools/jws_peer.py makes the rest with
# python3-jwt.
# Usage: tools/jws_openssl_tokens.sh DIR
set -euo pipefail
cd "$1"

b64url() { basenc --base64url -w0 | tr -d '='; }
x5c() { openssl x509 -in "$1.pem" -outform DER | base64 -w0; }

# token NAME ALG DIGEST KEY PAYLOAD X5C...: header {"alg":ALG,"x5c":[...]}
token() {
    local name=$1 alg=$2 digest=$3 key=$4 payload=$5
    shift 5
    local list="" c
    for c in "$@"; do list="$list${list:+,}\"$(x5c "$c")\""; done
    local head body sig
    head=$(printf '{"alg":"%s","x5c":[%s]}' "$alg" "$list" | b64url)
    body=$(printf '%s' "$payload" | b64url)
    sig=$(printf '%s.%s' "$head" "$body" | openssl dgst "-$digest" -sign "$key.key" | b64url)
    printf '%s.%s.%s' "$head" "$body" "$sig" >"$name.jws"
}

token ossl-rs256-lower rs256 sha256 signer '{"doc":"ossl-rs256-lower"}' signer
token ossl-rs512-chain RS512 sha512 signer '{"doc":"ossl-rs512-chain"}' signer ca
token ossl-rs384-sha256 RS384 sha256 signer '{"doc":"ossl-rs384-sha256"}' signer
token ossl-server RS256 sha256 server '{"doc":"ossl-server"}' server
token ossl-rogue RS256 sha256 rogue '{"doc":"ossl-rogue"}' rogue rogue-ca
