# The test certificate authority the database services share. Sourced, not
# run: scripts/test runs only scripts/services/*.sh as services.

# A test authority and a server certificate signed by it, in $1, named
# after the hosts in $2 (an openssl subjectAltName list): ca.pem,
# server.pem and server.key. The authority's key is deleted once it has
# signed, so nothing else can be signed by it.
test_ca_make_certificates() {
  local dir="$1" names="$2"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=Corvane test authority" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    >/dev/null 2>&1 || return 1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.csr" >/dev/null 2>&1 || return 1
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "$names" >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" \
    >/dev/null 2>&1 || return 1
  rm -f "$dir/ca.key" "$dir/server.csr" "$dir/server.ext"
}
