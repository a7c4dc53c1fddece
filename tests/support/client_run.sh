# Sourced by test scripts that run client programs: a client that fails ends the script
# with its own output, not only with the test's verdict.
#
#   run_client WHAT CMD...   runs a client with its output kept in $CLIENT_WORK/client.out;
#                            when it fails, fail() ends the script with WHAT, and prints
#                            the client's output through failed_client_output
#   client WHAT CMD...       the same, and prints the client's output
#   read_public_key ID       reads the public key of that id with the script's p11
#                            (pkcs11-tool on its token) into $CLIENT_WORK/pub.pem
#   python_clients MODULE    the environment of the PyKCS11 clients in tests/api (the
#                            helpers on their path, the sanitizer runtime preloaded in a
#                            sanitizer build) for that module
#
# Needs CLIENT_WORK (an existing directory) and a fail() that calls failed_client_output.
run_client() {
  local what=$1 status=0
  shift
  "$@" >"$CLIENT_WORK/client.out" 2>&1 || status=$?
  [ "$status" -eq 0 ] && return 0
  mv "$CLIENT_WORK/client.out" "$CLIENT_WORK/client.failed"
  fail "$what ($1 ended with $status)"
}

client() {
  run_client "$@"
  cat "$CLIENT_WORK/client.out"
}

failed_client_output() {
  [ -f "$CLIENT_WORK/client.failed" ] || return 0
  echo "--- the client's output" >&2
  cat "$CLIENT_WORK/client.failed" >&2
}

# pkcs11-tool writes an RSA public key as SubjectPublicKeyInfo or, in older versions, as a
# bare RSAPublicKey: OpenSSL reads either into PEM.
read_public_key() {
  run_client "public key read" p11 --read-object --type pubkey --id "$1" --output-file "$CLIENT_WORK/pub.der"
  openssl pkey -pubin -inform DER -in "$CLIENT_WORK/pub.der" -out "$CLIENT_WORK/pub.pem" 2>/dev/null ||
    run_client "the public key is neither SubjectPublicKeyInfo nor RSAPublicKey" \
      openssl rsa -RSAPublicKey_in -inform DER -in "$CLIENT_WORK/pub.der" -out "$CLIENT_WORK/pub.pem"
}

python_clients() {
  export TALMOR_MODULE=${1:?the module}
  export LD_PRELOAD=${TALMOR_PRELOAD:-}
  export ASAN_OPTIONS=detect_leaks=0
  export PYTHONDONTWRITEBYTECODE=1
  export PYTHONPATH="$TALMOR_SOURCE/tests/api"
}
