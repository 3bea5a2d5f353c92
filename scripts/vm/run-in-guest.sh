#!/usr/bin/bash
# Inside the guest of the VM mode of scripts/run.sh: the local collector with
# its live view, the agent (supervisor and worker), and a little traffic for
# the probes to see: HTTP over loopback and DNS-style UDP.
#   run-in-guest.sh <seconds>
set -u
seconds=${1:-150}
home=/tmp/morvia
port=16600
hostname morvia-guest
mkdir -p "$home/logs" /tmp/www /var/run
# The mode check reads the distribution; the guest's root is a bare initramfs.
[ -e /etc/os-release ] || echo "ID=debian" >/etc/os-release
umask 077
./morvia-collector keygen --pcode 1001 --out "$home/accesskey" >/dev/null
# The worked example of the README's tag rules.
cat >"$home/tagrule.yaml" <<'RULES'
processType:
  web: ["httpd", "nginx"]
  client: ["wget", "curl"]
appName:
  shop-frontend:
    - process_type: "web"
      port: "8080"
  chat:
    - process_tag: "nc"
      port: "9000"
appNameDefault: "process_type"
RULES
{
  echo "accesskey=$(head -n1 "$home/accesskey")"
  echo "morvia.server.host=127.0.0.1"
  echo "net_udp_port=$port"
  echo "intervalOption=1"
  echo "tagRuleConfig=$home/tagrule.yaml"
  # Software emulation makes every CPU figure large; keep the health check quiet.
  echo "CPULimit=100"
} >"$home/morvia.conf"

./morvia-collector --listen "127.0.0.1:$port" --key-file "$home/accesskey" --output "$home/packs.jsonl" \
  --rules "$home/tagrule.yaml" --view &
sleep 0.5
MORVIA_NPM_HOME=$home MORVIA_CONFIG_HOME=$home ./morvia-vozi &
agent=$!

echo "hello from the guest" >/tmp/www/index.html
httpd -p 127.0.0.1:8080 -h /tmp/www
# One long session between two long-lived processes, so its rows carry names
# (short-lived processes are often gone by the harvest: "Temporary Process").
nc -l -p 9000 >/dev/null &
sleep 0.2
exec 3<>/dev/tcp/127.0.0.1/9000
end=$(($(date +%s) + seconds))
while [ "$(date +%s)" -lt "$end" ]; do
  wget -q -O /dev/null http://127.0.0.1:8080/ 2>/dev/null
  timeout 2 nslookup morvia.example 127.0.0.1 >/dev/null 2>&1 &
  echo "ping $(date +%s)" >&3
  sleep 0.5
done
kill -TERM "$agent" 2>/dev/null
sleep 1
echo
echo "Packs received in the guest: $(wc -l <"$home/packs.jsonl")"
reports=$(grep -c '"npm_process_tag_data"' "$home/packs.jsonl")
echo "Minute reports: $reports"
if [ "$reports" = 0 ]; then
  echo "The agent's log:"
  tail -n 40 "$home"/logs/*.log
fi
