#!/bin/sh
# Makes the demo's signing keys in DIR with openssl, once (kept when there):
#   ca.pem, ca.der, ca.key   the demo CA; ca.der goes into the skin's certs/
#   signer.pem, signer.key   its code-signing leaf (EKU codeSigning), which
#                            signs the published documents
#   chain.pem                signer then CA, the "x5c" chain of every document
# usage: make_keys.sh DIR
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
if [ -s chain.pem ] && [ -s signer.key ] && [ -s ca.der ]; then
    exit 0
fi
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
    -subj "/O=Demo Launcher/CN=Demo Launcher Content CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl x509 -in ca.pem -outform DER -out ca.der
openssl req -new -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr \
    -subj "/O=Demo Launcher/CN=Demo Launcher Content Signer" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
    >signer.ext
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
    -extfile signer.ext -out signer.pem 2>/dev/null
cat signer.pem ca.pem >chain.pem
rm -f signer.csr signer.ext ca.srl
