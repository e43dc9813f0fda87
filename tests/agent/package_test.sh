#!/bin/sh
# Tests of the Debian package and its systemd unit, run by ctest:
#
#   package_test.sh install   AGENT        the package assembled from AGENT
#                                          installs, removes, reinstalls and
#                                          purges in a throwaway root
#   package_test.sh verify    AGENT        systemd-analyze verify and security
#                                          on the unit as installed
#   package_test.sh handoff   LAB STANDIN  provisioning from a terminal reaches
#                                          the waiting service with the unit's
#                                          /tmp (and would not with a private one)
#   package_test.sh caps                   which capabilities port 179, TCP MD5
#                                          keys and mtr-packet need
#
# The throwaway root is an overlay of this system in a mount namespace of the
# test's own: whatever the maintainer scripts do (adduser, deluser, systemd
# links) lands in a temporary upper layer and the host is left alone. Needs
# root (namespaces, chroot); exits 77 (skipped) without it.
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
PKG=quorvane-client-agent
UNIT=$SRC/packaging/$PKG.service
SKIP=77

fail() {
	echo "FAIL: $*" >&2
	exit 1
}
ok() { echo "ok: $*"; }

need_root() {
	if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
		echo "skipped: needs root and mount namespaces" >&2
		exit $SKIP
	fi
}

WORK=
cleanup() {
	[ -n "${STANDIN_PID:-}" ] && kill "$STANDIN_PID" 2>/dev/null && wait "$STANDIN_PID" 2>/dev/null
	[ -n "$WORK" ] && rm -rf "$WORK"
	return 0
}
trap cleanup EXIT INT TERM

# The package from the given program, into $WORK/deb.
build_package() {
	DEB=$(QV_DEB_COMPRESSION=none "$SRC/packaging/build-deb" "$1" "$WORK/deb" 0.1.0+test) || fail "build-deb"
	[ -f "$DEB" ] || fail "no package at $DEB"
	ok "package built: $(basename "$DEB")"
}

# Runs the script $1 (a file) inside a fresh overlay of / at $WORK/root,
# chrooted, with /proc and /dev; the package is at /pkg.deb inside.
in_throwaway_root() {
	mkdir -p "$WORK/layers"
	unshare -m sh -euc '
		W=$1; DEB=$2; SCRIPT=$3
		mount --make-rprivate /
		mount -t tmpfs tmpfs "$W/layers"
		mkdir "$W/layers/up" "$W/layers/work" "$W/layers/root"
		mount -t overlay overlay -o lowerdir=/,upperdir="$W/layers/up",workdir="$W/layers/work" "$W/layers/root"
		R=$W/layers/root
		mount --rbind /dev "$R/dev"
		mount -t proc proc "$R/proc"
		mount -t tmpfs tmpfs "$R/tmp"
		mount -t tmpfs tmpfs "$R/run"
		cp "$DEB" "$R/pkg.deb"
		cp "$SCRIPT" "$R/script.sh"
		# No service starts inside the throwaway root.
		printf "#!/bin/sh\nexit 101\n" >"$R/usr/sbin/policy-rc.d"
		chmod 755 "$R/usr/sbin/policy-rc.d"
		chroot "$R" /bin/sh -eu /script.sh
	' sh "$WORK" "$DEB" "$1"
}

cmd_install() {
	need_root
	command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null ||
		{ echo "skipped: dpkg-deb or dpkg-shlibdeps missing" >&2; exit $SKIP; }
	WORK=$(mktemp -d /var/tmp/qv-pkg.XXXXXX)
	build_package "$1"

	# What the package holds, before installing it.
	dpkg-deb -f "$DEB" Package Architecture Depends | tee "$WORK/fields"
	grep -q "^Package: $PKG$" "$WORK/fields" || fail "package name"
	grep -q "^Architecture: amd64$" "$WORK/fields" || fail "architecture"
	for d in libc6 adduser mtr-tiny iproute2; do
		grep "^Depends:" "$WORK/fields" | grep -q "\\b$d\\b" || fail "no dependency on $d"
	done
	case $(basename "$DEB") in
	${PKG}_0.1.0+test_amd64.deb) ;;
	*) fail "file name $(basename "$DEB")" ;;
	esac
	dpkg-deb -c "$DEB" >"$WORK/contents"
	for entry in \
		"-rwxr-xr-x root/root .* ./usr/bin/$PKG$" \
		"-rw-r--r-- root/root .* ./lib/systemd/system/$PKG.service$" \
		"-rw-r--r-- root/root .* ./etc/default/$PKG$" \
		"-rw-r--r-- root/root .* ./usr/share/doc/$PKG/copyright$" \
		"-rw-r--r-- root/root .* ./usr/share/doc/$PKG/README.operator.md$" \
		"-rw-r--r-- root/root .* ./usr/share/man/man8/$PKG.8.gz$"; do
		grep -q -- "$entry" "$WORK/contents" || fail "package lacks $entry"
	done
	[ "$(dpkg-deb -I "$DEB" conffiles)" = "/etc/default/$PKG" ] || fail "conffiles"
	cmp -s "$UNIT" "$(mkdir -p "$WORK/x" && dpkg-deb -x "$DEB" "$WORK/x" && echo "$WORK/x/lib/systemd/system/$PKG.service")" ||
		fail "the unit in the package differs from packaging/"
	ok "package fields, files, modes and conffiles"

	cat >"$WORK/inside.sh" <<'EOF'
PKG=quorvane-client-agent
fail() { echo "FAIL (in the throwaway root): $*" >&2; exit 1; }
getent passwd quorvane >/dev/null && fail "a quorvane account exists before the install"

dpkg -i /pkg.deb >/dev/null
[ "$(stat -c '%a %U:%G' /usr/bin/$PKG)" = "755 root:root" ] || fail "program mode"
[ "$(stat -c '%a %U:%G' /lib/systemd/system/$PKG.service)" = "644 root:root" ] || fail "unit mode"
[ "$(stat -c '%a %U:%G' /etc/default/$PKG)" = "644 root:root" ] || fail "default file mode"
IFS=: read -r name _ uid gid gecos home shell <<E
$(getent passwd quorvane)
E
[ "$home" = /var/lib/quorvane ] || fail "home $home"
[ "$shell" = /usr/sbin/nologin ] || fail "shell $shell"
[ "$uid" -lt 1000 ] || fail "not a system account (uid $uid)"
[ "$(getent group quorvane | cut -d: -f3)" = "$gid" ] || fail "primary group is not quorvane"
[ "$(stat -c '%a %U:%G' /var/lib/quorvane)" = "750 quorvane:quorvane" ] || fail "home mode $(stat -c '%a %U:%G' /var/lib/quorvane)"
[ -L /etc/systemd/system/multi-user.target.wants/$PKG.service ] || fail "service not enabled"
# The installed program runs as the service account.
setpriv --reuid quorvane --regid quorvane --clear-groups /usr/bin/$PKG -h >/tmp/help 2>&1 || fail "-h as quorvane"
grep -q -- "-metrics.listen" /tmp/help || fail "-h lacks -metrics.listen"
echo "ok: installed: files, modes, account, home, service enabled"

# Again over itself (an upgrade): nothing changes, the identity stays.
mkdir -p /var/lib/quorvane/.config/quorvane
echo '{"AuthToken":"x","UUID":"y"}' >/var/lib/quorvane/.config/quorvane/quorvaneagent.conf
dpkg -i /pkg.deb >/dev/null
[ -f /var/lib/quorvane/.config/quorvane/quorvaneagent.conf ] || fail "upgrade lost the identity"
echo "ok: reinstalled over itself, identity kept"

# Remove keeps the account, its home (the identity) and the conffile.
echo 'QUORVANE_AGENT_ARGS="-metrics.listen 127.0.0.1:9464"' >/etc/default/$PKG
dpkg -r $PKG >/dev/null
[ ! -e /usr/bin/$PKG ] || fail "program left after remove"
[ ! -e /lib/systemd/system/$PKG.service ] || fail "unit left after remove"
getent passwd quorvane >/dev/null || fail "remove took the account"
[ -f /var/lib/quorvane/.config/quorvane/quorvaneagent.conf ] || fail "remove took the identity"
grep -q metrics.listen /etc/default/$PKG || fail "remove took the operator's settings"
echo "ok: removed: account, home and settings kept"

# Installed again: the operator's settings and the identity are still there.
dpkg -i /pkg.deb >/dev/null
grep -q metrics.listen /etc/default/$PKG || fail "reinstall overwrote the operator's settings"
[ -L /etc/systemd/system/multi-user.target.wants/$PKG.service ] || fail "service not enabled after reinstall"
[ ! -L /etc/systemd/system/$PKG.service ] || fail "service still masked after reinstall"

# Purge takes everything.
dpkg -P $PKG >/dev/null
getent passwd quorvane >/dev/null && fail "purge left the account"
getent group quorvane >/dev/null && fail "purge left the group"
[ ! -e /var/lib/quorvane ] || fail "purge left the home"
[ ! -e /etc/default/$PKG ] || fail "purge left the conffile"
[ ! -e /etc/systemd/system/multi-user.target.wants/$PKG.service ] || fail "purge left the enable link"
[ ! -e /etc/systemd/system/$PKG.service ] || fail "purge left a mask"
dpkg -s $PKG >/dev/null 2>&1 && fail "dpkg still knows the package"
echo "ok: purged: account, group, home, settings and links gone"
EOF
	in_throwaway_root "$WORK/inside.sh" || fail "install, remove, purge"
	getent passwd quorvane >/dev/null && [ ! -d /var/lib/quorvane ] && fail "the host got an account"
	[ -e "/usr/bin/$PKG" ] && [ ! -e /usr/share/doc/$PKG ] && fail "the host got the program"
	ok "the host is untouched"
}

cmd_verify() {
	need_root
	if ! command -v systemd-analyze >/dev/null; then
		echo "skipped: systemd-analyze is not installed (package systemd)" >&2
		exit $SKIP
	fi
	WORK=$(mktemp -d /var/tmp/qv-pkg.XXXXXX)
	build_package "$1"
	cat >"$WORK/inside.sh" <<'EOF'
PKG=quorvane-client-agent
dpkg -i /pkg.deb >/dev/null
# verify needs the unit's program and user in place: it checks both.
if ! systemd-analyze verify /lib/systemd/system/$PKG.service >/tmp/verify 2>&1; then
	cat /tmp/verify; echo "FAIL: systemd-analyze verify"; exit 1
fi
if [ -s /tmp/verify ]; then
	# Complaints about other units (the host's) are not ours.
	if grep "$PKG" /tmp/verify; then echo "FAIL: systemd-analyze verify complains"; exit 1; fi
fi
echo "ok: systemd-analyze verify is clean"
systemd-analyze security --offline=yes --no-pager /lib/systemd/system/$PKG.service >/tmp/security 2>&1 || true
grep -E "Overall exposure level" /tmp/security || { cat /tmp/security; echo "FAIL: no exposure score"; exit 1; }
score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' /tmp/security)
# Port 179 and raw sockets are what the agent is for; the rest is locked.
awk -v s="$score" 'BEGIN { exit !(s <= 3.0) }' || { cat /tmp/security; echo "FAIL: exposure $score above 3.0"; exit 1; }
echo "ok: exposure $score"
EOF
	in_throwaway_root "$WORK/inside.sh" || fail "unit checks"
}

# Provisioning from the operator's terminal, against the stand-in, while the
# service waits as the unit runs it: its own account, home /var/lib/quorvane
# and the unit's view of /tmp.
cmd_handoff() {
	need_root
	LAB=$1
	STANDIN=$2
	grep -q '^PrivateTmp=no$' "$UNIT" || fail "the unit no longer says PrivateTmp=no: this test's expectation follows it"
	grep -q '^ReadWritePaths=/tmp$' "$UNIT" || fail "the unit no longer opens /tmp for writing"
	WORK=$(mktemp -d /var/tmp/qv-handoff.XXXXXX)
	chmod 0755 "$WORK"
	"$STANDIN" serve --dir="$WORK/lab" --netns --private-tmp >"$WORK/standin.log" 2>&1 &
	STANDIN_PID=$!
	i=0
	while [ ! -S "$WORK/lab/control.sock" ]; do
		i=$((i + 1))
		[ $i -lt 300 ] || fail "the stand-in did not start: $(cat "$WORK/standin.log")"
		kill -0 $STANDIN_PID 2>/dev/null || { cat "$WORK/standin.log"; echo "skipped: the stand-in cannot run here" >&2; exit $SKIP; }
		sleep 0.1
	done
	chmod 0644 "$WORK/lab/ca.pem"

	for tmp in shared private; do
		rm -rf "$WORK/op" && mkdir -p "$WORK/op"
		# One mount namespace for both sides, inside the stand-in's: the
		# service's home (a tmpfs over /var/lib, only here); then the service
		# in a namespace of its own, with a private /tmp or the shared one.
		"$STANDIN" exec --dir="$WORK/lab" -- unshare -m sh -euc '
			W=$1; LAB=$2; TMP=$3
			mount --make-rprivate /
			mount -t tmpfs tmpfs /var/lib
			mkdir -m 0750 /var/lib/quorvane
			chown 64011:64011 /var/lib/quorvane
			unshare -m sh -c "
				if [ $TMP = private ]; then mount -t tmpfs tmpfs /tmp; fi
				exec setpriv --reuid 64011 --regid 64011 --clear-groups --no-new-privs \
					env -i HOME=/var/lib/quorvane SSL_CERT_FILE=$W/lab/ca.pem PATH=/usr/bin:/bin \
					$LAB -background" >"$W/service-$TMP.log" 2>&1 &
			SERVICE=$!
			i=0
			until grep -q "Awaiting setup" "$W/service-$TMP.log"; do
				i=$((i + 1)); [ $i -lt 300 ] || { echo "the service did not start"; exit 1; }
				sleep 0.1
			done
			# The operator, as root with a home of its own, from a terminal run.
			HOME=$W/op XDG_CONFIG_HOME=$W/op/.config SSL_CERT_FILE=$W/lab/ca.pem QUORVANE_LAB_POLL_MS=200 \
				timeout 60 "$LAB" >"$W/operator-$TMP.log" 2>&1 || { cat "$W/operator-$TMP.log"; exit 1; }
			i=0
			while kill -0 $SERVICE 2>/dev/null && [ $i -lt 50 ]; do i=$((i + 1)); sleep 0.1; done
			if kill -0 $SERVICE 2>/dev/null; then
				kill $SERVICE; wait $SERVICE || true
				echo "service: still waiting" >>"$W/service-$TMP.log"
			else
				wait $SERVICE && echo "service: exit 0" >>"$W/service-$TMP.log"
			fi
			ls -ln /var/lib/quorvane/.config/quorvane/ >"$W/identity-$TMP.txt" 2>&1 || true
		' sh "$WORK" "$LAB" "$tmp" || fail "the run with a $tmp /tmp: $(cat "$WORK/operator-$tmp.log" "$WORK/service-$tmp.log" 2>/dev/null)"
	done

	# The unit's shared /tmp: the identity reaches the service, which saves it
	# in its home (its own, mode 0600) and exits 0 for systemd to restart it.
	grep -q "Sent config to the running agent process" "$WORK/operator-shared.log" ||
		fail "the terminal run did not hand over: $(cat "$WORK/operator-shared.log")"
	grep -q "We seem to have a token now, rebooting to begin connecting." "$WORK/service-shared.log" ||
		fail "the service did not take the identity: $(cat "$WORK/service-shared.log")"
	grep -q "service: exit 0" "$WORK/service-shared.log" || fail "the service did not exit 0"
	grep -q -- "-rw------- 1 64011 64011 .* quorvaneagent.conf" "$WORK/identity-shared.txt" ||
		fail "identity file: $(cat "$WORK/identity-shared.txt")"
	ok "with the unit's /tmp the terminal run hands the identity to the service"

	# A private /tmp would hide the socket: the terminal run finds no one.
	grep -q "Sent config" "$WORK/operator-private.log" && fail "hand-off through a private /tmp?"
	grep -q "service: still waiting" "$WORK/service-private.log" || fail "the service with a private /tmp did not wait"
	ok "with PrivateTmp=yes the hand-off would not arrive"
}

# Which capability each privileged act of the agent needs, as the service
# account (uid 64011) in a network namespace of its own, under
# no_new_privs, with none and with one capability at a time.
cmd_caps() {
	need_root
	command -v setpriv >/dev/null || { echo "skipped: setpriv missing" >&2; exit $SKIP; }
	WORK=$(mktemp -d /var/tmp/qv-caps.XXXXXX)
	chmod 0755 "$WORK"
	# mtr-packet without its own file capability (a copy), so only what the
	# service grants counts.
	cp "$(command -v mtr-packet)" "$WORK/mtr-packet"
	# The same system calls the agent makes (bind, setsockopt TCP_MD5SIG),
	# made by the system's python3, and mtr-packet itself.
	PY=/usr/bin/python3
	[ -x $PY ] || { echo "skipped: /usr/bin/python3 missing" >&2; exit $SKIP; }
	cat >"$WORK/probe.py" <<'EOF'
import socket, struct, sys
what = sys.argv[1]
try:
    if what == "bind179":
        s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 179)); s.listen()
    elif what == "md5":
        s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
        # struct tcp_md5sig: the peer's sockaddr_storage, flags, prefix length,
        # key length, interface index, the key (80 bytes).
        sa = struct.pack("=HH4s", socket.AF_INET, 0, socket.inet_aton("127.0.0.2")) + bytes(120)
        key = b"not-a-real-password"
        s.setsockopt(socket.IPPROTO_TCP, 14, sa + struct.pack("=BBHI", 0, 0, len(key), 0) + key.ljust(80, b"\0"))
    print("ok")
except OSError as e:
    print("refused (%s)" % e.strerror)
EOF
	chmod 0644 "$WORK/probe.py"
	unshare -n sh -eu -c '
		W=$1; PY=$2
		ip link set lo up
		echo "1 0" >/proc/sys/net/ipv4/ping_group_range
		probe() {
			c=$1; shift
			if [ -n "$c" ]; then set -- --inh-caps=-all,+$c --ambient-caps=-all,+$c --bounding-set=-all,+$c "$@"
			else set -- --inh-caps=-all --ambient-caps=-all --bounding-set=-all "$@"; fi
			setpriv --reuid 64011 --regid 64011 --clear-groups --no-new-privs "$@"
		}
		mtr() {
			printf "1 send-probe ip-4 127.0.0.1 timeout 1\n" | probe "$1" "$W/mtr-packet" 2>/dev/null | grep -q "^1 reply" && echo ok || echo refused
		}
		for c in "" net_bind_service net_admin net_raw; do
			echo "caps=${c:-none} bind179=$(probe "$c" $PY $W/probe.py bind179) md5=$(probe "$c" $PY $W/probe.py md5) mtr-packet=$(mtr "$c")"
		done
	' sh "$WORK" "$PY" | tee "$WORK/caps.txt"
	grep -q "^caps=none bind179=refused.* md5=ok mtr-packet=refused$" "$WORK/caps.txt" || fail "without capabilities"
	grep -q "^caps=net_bind_service bind179=ok md5=ok mtr-packet=refused$" "$WORK/caps.txt" || fail "CAP_NET_BIND_SERVICE"
	grep -q "^caps=net_admin bind179=refused.* md5=ok mtr-packet=refused$" "$WORK/caps.txt" || fail "CAP_NET_ADMIN"
	grep -q "^caps=net_raw bind179=refused.* md5=ok mtr-packet=ok$" "$WORK/caps.txt" || fail "CAP_NET_RAW"
	ok "port 179 needs CAP_NET_BIND_SERVICE, TCP MD5 keys nothing, mtr-packet CAP_NET_RAW"
	for c in CAP_NET_BIND_SERVICE CAP_NET_RAW; do
		grep -q "^AmbientCapabilities=.*$c" "$UNIT" || fail "the unit does not grant $c"
		grep -q "^CapabilityBoundingSet=.*$c" "$UNIT" || fail "the unit's bounding set lacks $c"
	done
	grep -q "CAP_NET_ADMIN\|CAP_SYS_ADMIN" "$UNIT" && fail "the unit grants more than it needs"
	ok "the unit grants exactly those"
}

case ${1:-} in
install) cmd_install "$2" ;;
verify) cmd_verify "$2" ;;
handoff) cmd_handoff "$2" "$3" ;;
caps) cmd_caps ;;
*)
	echo "usage: $0 install|verify AGENT, caps, or handoff LAB STANDIN" >&2
	exit 2
	;;
esac
