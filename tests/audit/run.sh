#!/usr/bin/env bash
# Audits the encryption the servers offer: ssh-audit against SFTP, testssl
# against FTPS (explicit and implicit) and, when AUDIT_ADMIN_BIND names a
# non-loopback address of this machine, against the HTTPS administration
# page. Starts its own tarnbayd on free ports; reports go to build-audit/.
# Run by hand or by `make audit` (slow: testssl takes minutes per port).
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=${TB_BINARY:-build/src/cmd/tarnbayd}
OUT=build-audit
rm -rf "$OUT" && mkdir -p "$OUT"
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
EXPLICIT=$(free_port) IMPLICIT=$(free_port) SFTP=$(free_port) ADMIN=$(free_port)
"$BIN" init -config "$OUT/tb.json" -root "$OUT/files" > /dev/null
AUDIT_ADMIN_BIND=${AUDIT_ADMIN_BIND:-127.0.0.1} EXPLICIT=$EXPLICIT IMPLICIT=$IMPLICIT SFTP=$SFTP ADMIN=$ADMIN \
/usr/bin/python3 - "$OUT/tb.json" <<'PY'
import json, os, sys
p = sys.argv[1]
c = json.load(open(p))
c["servers"] = [
    {"protocol": "ftps", "bind": "127.0.0.1", "port": int(os.environ["EXPLICIT"]), "tls_mode": "explicit"},
    {"protocol": "ftps", "bind": "127.0.0.1", "port": int(os.environ["IMPLICIT"]), "tls_mode": "implicit"},
    {"protocol": "sftp", "bind": "127.0.0.1", "port": int(os.environ["SFTP"])},
]
c["admin"]["bind"] = os.environ["AUDIT_ADMIN_BIND"]
c["admin"]["port"] = int(os.environ["ADMIN"])
json.dump(c, open(p, "w"), indent=2)
PY
"$BIN" run -config "$OUT/tb.json" > "$OUT/run.log" 2>&1 &
PID=$!
trap 'kill $PID 2>/dev/null; wait $PID 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q admin_listening "$OUT/run.log" && break; sleep 0.1; done
strip() { sed 's/\x1b\[[0-9;]*m//g'; }
echo "== ssh-audit (SFTP)"
ssh-audit -p "$SFTP" 127.0.0.1 2>&1 | strip | tee "$OUT/ssh-audit.txt" | grep -E "\[(fail|warn)\]" || echo "no failures or warnings"
TS=(testssl --quiet --color 0 --warnings off -p -s -f -U -4)
echo "== testssl (FTPS explicit)"
"${TS[@]}" --starttls ftp "127.0.0.1:$EXPLICIT" 2>&1 | tee "$OUT/testssl-explicit.txt" | grep -iE "offered \(NOT ok\)|VULNERABLE|Obsolete CBC ciphers .* offered$" || echo "nothing flagged"
echo "== testssl (FTPS implicit)"
"${TS[@]}" "127.0.0.1:$IMPLICIT" 2>&1 | tee "$OUT/testssl-implicit.txt" | grep -iE "offered \(NOT ok\)|VULNERABLE|Obsolete CBC ciphers .* offered$" || echo "nothing flagged"
if [ "${AUDIT_ADMIN_BIND}" != 127.0.0.1 ]; then
  echo "== testssl (administration page)"
  "${TS[@]}" -h "https://${AUDIT_ADMIN_BIND}:$ADMIN/" 2>&1 | tee "$OUT/testssl-admin.txt" | grep -iE "offered \(NOT ok\)|VULNERABLE|Obsolete CBC ciphers .* offered$" || echo "nothing flagged"
fi
echo "full reports in $OUT/"
