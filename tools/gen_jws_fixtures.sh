#!/bin/bash
# Writes the certificates of the signed-document tests into DIR, and the
# tokens openssl signs by hand (`openssl dgst -sign`, `basenc --base64url`):
#   ca           trusted root; code and other: code-signing leaves under it
#   server       a serverAuth-only leaf under ca
#   rogue-ca     a root nobody trusts; rogue: a code-signing leaf under it
# Each as NAME.pem, NAME.der and NAME.key.pem; tokens as NAME.jws.
# tools/jws_peer.py makes the rest of the tokens with python3-jwt.
# Usage: tools/gen_jws_fixtures.sh DIR
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"

printf '%s\n' "basicConstraints=critical,CA:TRUE" "keyUsage=critical,keyCertSign,cRLSign" >ca.ext
printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=codeSigning" >code.ext
printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" >server.ext

# cert NAME ISSUER EXT: ISSUER "self" makes a root
cert() {
    local name=$1 issuer=$2 ext=$3
    openssl genrsa -out "$name.key.pem" 2048 2>/dev/null
    openssl req -new -key "$name.key.pem" -subj "/O=Orbit Tests/CN=$name" -out "$name.csr"
    if [ "$issuer" = self ]; then
        openssl x509 -req -in "$name.csr" -signkey "$name.key.pem" -days 3650 \
            -set_serial "0x$(openssl rand -hex 8)" -extfile "$ext.ext" -out "$name.pem" 2>/dev/null
    else
        openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key.pem" -days 3650 \
            -set_serial "0x$(openssl rand -hex 8)" -extfile "$ext.ext" -out "$name.pem" 2>/dev/null
    fi
    openssl x509 -in "$name.pem" -outform DER -out "$name.der"
}

cert ca self ca
cert code ca code
cert other ca code
cert server ca server
cert rogue-ca self ca
cert rogue rogue-ca code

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
    sig=$(printf '%s.%s' "$head" "$body" | openssl dgst "-$digest" -sign "$key.key.pem" | b64url)
    printf '%s.%s.%s' "$head" "$body" "$sig" >"$name.jws"
}

token ossl-rs256-lower rs256 sha256 code '{"doc":"ossl-rs256-lower"}' code
token ossl-rs512-chain RS512 sha512 code '{"doc":"ossl-rs512-chain"}' code ca
token ossl-rs384-sha256 RS384 sha256 code '{"doc":"ossl-rs384-sha256"}' code
token ossl-server RS256 sha256 server '{"doc":"ossl-server"}' server
token ossl-rogue RS256 sha256 rogue '{"doc":"ossl-rogue"}' rogue rogue-ca
