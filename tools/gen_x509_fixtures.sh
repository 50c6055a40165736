#!/bin/bash
# Writes the certificate, chain and PKCS #12 fixtures of the security tests
# into tests/security/data/x509 (DER certificates, PEM keys, .p12 files):
# openssl makes the ordinary ones, gen_x509_odd.py the ones openssl will not
# (expired, NUL in a name, unknown critical extension, mismatched
# algorithms). Certificates last 20 years from the day this runs.
# Usage: tools/gen_x509_fixtures.sh [OUTPUT_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../tests/security/data/x509}
mkdir -p "$out"
cd "$out"
rm -f ./*.der ./*.pem ./*.p12 ./*.crt
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
days=7300

key() { openssl genrsa -out "$1.key.pem" 2048 2>/dev/null; }

# ext NAME LINES...: an extension file
ext() {
    local name=$1
    shift
    printf '%s\n' "$@" >"$tmp/$name.ext"
}

# cert NAME SUBJECT ISSUER EXT [extra x509 options]: NAME.der signed by ISSUER
cert() {
    local name=$1 subject=$2 issuer=$3 extname=$4
    shift 4
    [ -f "$name.key.pem" ] || key "$name"
    openssl req -new -key "$name.key.pem" -subj "$subject" -out "$tmp/$name.csr"
    local extopt=()
    [ "$extname" != none ] && extopt=(-extfile "$tmp/$extname.ext")
    if [ "$issuer" = self ]; then
        openssl x509 -req -in "$tmp/$name.csr" -signkey "$name.key.pem" -days $days \
            -set_serial "0x$(openssl rand -hex 8)" "${extopt[@]}" "$@" -out "$name.pem" 2>/dev/null
    else
        openssl x509 -req -in "$tmp/$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key.pem" \
            -days $days -set_serial "0x$(openssl rand -hex 8)" "${extopt[@]}" "$@" \
            -out "$name.pem" 2>/dev/null
    fi
    openssl x509 -in "$name.pem" -outform DER -out "$name.der"
}

ext ca "basicConstraints=critical,CA:TRUE" "keyUsage=critical,keyCertSign,cRLSign" \
    "subjectKeyIdentifier=hash"
ext ca0 "basicConstraints=critical,CA:TRUE,pathlen:0" "keyUsage=critical,keyCertSign,cRLSign"
ext notca "basicConstraints=critical,CA:FALSE" "keyUsage=critical,keyCertSign,digitalSignature"
ext nokcs "basicConstraints=critical,CA:TRUE" "keyUsage=critical,digitalSignature,cRLSign"
ext server "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" \
    "subjectAltName=DNS:www.example.test,DNS:*.wild.example.test,IP:192.0.2.7,DNS:Mixed.Example.TEST"
ext plain "basicConstraints=CA:FALSE" "subjectAltName=DNS:plain.example.test"
ext code "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=codeSigning"
ext client "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=clientAuth"
ext nokeyenc "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" \
    "subjectAltName=DNS:nokeyenc.example.test"

cert root "/C=ZZ/O=Fixture Trust/OU=Roots/CN=Fixture Root CA" self ca
cert inter "/C=ZZ/O=Fixture Trust/OU=Issuing/CN=Fixture Issuing CA" root ca0
cert leaf "/C=ZZ/O=Fixture Servers/CN=leaf.example.test" inter server
cert code "/C=ZZ/O=Fixture Publisher/CN=Fixture Code Signer" inter code
cert client "/C=ZZ/O=Fixture Users/CN=Fixture Client" inter client
cert nokeyenc "/C=ZZ/O=Fixture Servers/CN=nokeyenc.example.test" inter nokeyenc
cert md5leaf "/C=ZZ/O=Fixture Servers/CN=md5.example.test" inter server -md5
cert cnonly "/C=ZZ/O=Fixture Servers/CN=*.cn.example.test" inter none
# A CA:FALSE signer, a CA without keyCertSign and a CA under the pathlen:0
# one, each with a leaf of its own.
cert notca "/C=ZZ/O=Fixture Trust/CN=Fixture Not A CA" root notca
cert notca-leaf "/C=ZZ/O=Fixture Servers/CN=under-notca.example.test" notca plain
cert nokcs "/C=ZZ/O=Fixture Trust/CN=Fixture No CertSign CA" root nokcs
cert nokcs-leaf "/C=ZZ/O=Fixture Servers/CN=under-nokcs.example.test" nokcs plain
cert sub "/C=ZZ/O=Fixture Trust/CN=Fixture Sub CA" inter ca
cert sub-leaf "/C=ZZ/O=Fixture Servers/CN=under-sub.example.test" sub plain
# A version 1 root (no extensions) with a leaf, and a self-signed server.
cert v1 "/C=ZZ/O=Fixture Old/CN=Fixture V1 Root" self none
cert v1-leaf "/C=ZZ/O=Fixture Servers/CN=under-v1.example.test" v1 plain
cert selfsigned "/C=ZZ/O=Fixture Servers/CN=self.example.test" self server
# Leaves with more host names than a small fixed table holds, as CDN
# certificates carry: h1 to hN.many.example.test.
many() {
    local count=$1 list=DNS:h1.many.example.test
    for ((i = 2; i <= count; i++)); do list+=",DNS:h$i.many.example.test"; done
    ext "names$count" "basicConstraints=CA:FALSE" \
        "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" \
        "subjectAltName=$list"
    cert "names$count" "/C=ZZ/O=Fixture Servers/CN=h1.many.example.test" inter "names$count"
}
many 67
many 163
# Two certificates issuing each other.
key mutual-a
key mutual-b
openssl req -new -key mutual-a.key.pem -subj "/O=Fixture Loop/CN=Loop A" -out "$tmp/a.csr"
openssl req -new -key mutual-b.key.pem -subj "/O=Fixture Loop/CN=Loop B" -out "$tmp/b.csr"
openssl x509 -req -in "$tmp/b.csr" -signkey mutual-b.key.pem -days $days -out "$tmp/b-self.pem" 2>/dev/null
openssl x509 -req -in "$tmp/a.csr" -CA "$tmp/b-self.pem" -CAkey mutual-b.key.pem -days $days \
    -set_serial 1 -extfile "$tmp/ca.ext" -out mutual-a.pem 2>/dev/null
openssl x509 -req -in "$tmp/b.csr" -CA mutual-a.pem -CAkey mutual-a.key.pem -days $days \
    -set_serial 2 -extfile "$tmp/ca.ext" -out mutual-b.pem 2>/dev/null
openssl x509 -in mutual-a.pem -outform DER -out mutual-a.der
openssl x509 -in mutual-b.pem -outform DER -out mutual-b.der
# Keys and signatures the certificates may not carry.
openssl req -new -key leaf.key.pem -subj "/CN=pss.example.test" -out "$tmp/pss.csr"
openssl x509 -req -in "$tmp/pss.csr" -signkey leaf.key.pem -days $days -sigopt rsa_padding_mode:pss \
    -outform DER -out pss.der 2>/dev/null
openssl ecparam -name prime256v1 -genkey -noout -out ec.key.pem
openssl req -new -x509 -key ec.key.pem -subj "/CN=ec.example.test" -days $days -outform DER -out ec.der
openssl x509 -in leaf.key.pem -noout 2>/dev/null || true
# The keys as PKCS #1 DER for the import tests.
openssl rsa -in leaf.key.pem -outform DER -traditional -out leaf.key.der 2>/dev/null
openssl rsa -in leaf.key.pem -pubout -RSAPublicKey_out -outform DER -out leaf.pub.der 2>/dev/null

python3 "$here/gen_x509_odd.py" "$out"

# PKCS #12: the classic form (RC4 and a SHA-1 MAC), a 40-character
# password, and forms that must be refused.
p12() {
    local name=$1 pass=$2 key=$3
    shift 3
    openssl pkcs12 -export -inkey "$key.key.pem" -in "$key.pem" -certfile inter.pem \
        -passout "pass:$pass" "$@" -out "$name.p12"
}
legacy=(-legacy -keypbe PBE-SHA1-RC4-128 -certpbe PBE-SHA1-RC4-128 -macalg sha1)
p12 client-legacy secret client "${legacy[@]}"
p12 client-longpw 0123456789abcdefghijABCDEFGHIJ0123456789 client "${legacy[@]}"
p12 client-aes secret client
p12 client-3des secret client -legacy -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1
p12 client-rc2 secret client -legacy -keypbe PBE-SHA1-RC4-128 -certpbe PBE-SHA1-RC2-40 -macalg sha1
openssl req -new -key ec.key.pem -subj "/CN=Fixture EC Client" -out "$tmp/ecc.csr"
openssl x509 -req -in "$tmp/ecc.csr" -CA inter.pem -CAkey inter.key.pem -days $days -set_serial 9 \
    -out ecclient.pem 2>/dev/null
openssl pkcs12 -export -inkey ec.key.pem -in ecclient.pem -passout pass:secret "${legacy[@]}" \
    -out client-ec.p12
rm -f ./*.srl
# A bundle of two roots in PEM, as the system's trust store keeps them.
cat root.pem v1.pem >bundle.crt
