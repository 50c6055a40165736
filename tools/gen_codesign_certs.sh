#!/bin/sh
# Makes the certificates of the code-signature tests in DIR with openssl:
#   ca.pem/ca.der        a CA the tests trust
#   signer.pem/.key      its code-signing leaf (EKU codeSigning)
#   server.pem/.key      its leaf for TLS servers only (EKU serverAuth)
#   rogue-ca.pem         a CA nobody trusts, and its code-signing leaf
#                        rogue.pem/.key
#   stored.pem/.der      a leaf of the trusted CA, for certificate checks
# usage: gen_codesign_certs.sh DIR
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
ca() {  # name subject
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3650 \
        -subj "/O=Orbit Tests/CN=$2" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl x509 -in "$1.pem" -outform DER -out "$1.der"
}
leaf() {  # name issuer subject extended-key-usage
    openssl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" \
        -subj "/O=Orbit Tests/CN=$3" 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' \
        "$4" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 3650 \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    openssl x509 -in "$1.pem" -outform DER -out "$1.der"
}
ca ca "Orbit Test Code CA"
ca rogue-ca "Rogue Code CA"
leaf signer ca "Orbit Test Signer" codeSigning
leaf server ca "Orbit Test Server" serverAuth
leaf rogue rogue-ca "Rogue Signer" codeSigning
leaf stored ca "Orbit Test Stored" codeSigning
