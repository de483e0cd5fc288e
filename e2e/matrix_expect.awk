# The reachability matrix's expected verdicts: every cell of the matrix (a source, the address
# and port it sends from, a protocol, a destination address and port) with what must come back,
# worked out from the file's policies and from what Docker itself opens, never from the rules the
# daemon writes. Used by e2e/matrix.sh; e2e/matrix_expect_test.sh checks it by itself.
#
#   awk -v engine=28.5 -v active="web block ..." -v out=DIR -f matrix_expect.awk WORLD
#
# WORLD holds lines of these kinds (fields separated by spaces):
#   container NAME ADDR[,ADDR...]   its addresses, the first on the network of its default route
#   listens NAME ADDR               NAME serves only on ADDR (on the others nothing listens)
#   policy NAME PROTO FROM TO PORT  a forward policy's meaning: FROM and TO are blocks (A/N) or
#                                   "any"; the policy counts only when NAME is in `active`
#   noreply NAME                    the forward policy NAME names no `to` and its source's network
#                                   does not masquerade: on an Engine that drops in raw, its
#                                   replies from other networks are dropped (the daemon says so
#                                   in a WARNING), so its cells beyond the source's network shut
#   dnat NAME ADDR PROTO PORT       a DNAT inside container NAME: its ADDR:PORT is served by itself
#   hostdnat PROTO PORT TARGET      a DNAT on the sandbox's link to the LAN: whatever the LAN sends
#                                   to PORT goes to TARGET:PORT
#   publish NAME ADDR PORT HOSTPORT all|loopback   docker run -p of NAME's ADDR:PORT
#   lan NAME ADDR[,ADDR...]         a host outside the bridges and the addresses it sends from
#   gateway ADDR                    the sandbox's own address on the LAN's link
#   tcp PORT...  udp PORT...        the ports probed; every container serves each of them
#   sport PORT...                   the source ports the LAN sends from (0: the kernel's choice)
#
# Writes OUT/cells.SOURCE ("ID PROTO ADDR PORT FROM SPORT", the probe's input) and OUT/expect
# ("ID VERDICT"). VERDICT is the container that must answer (tcp), "echo" (udp answered),
# "refused" (it gets there and nothing listens), "shut" (nothing may come back), or "host" (the
# sandbox itself may refuse it, no container may answer it).
function ip2n(a, p) {
  split(a, p, ".")
  return ((p[1] * 256 + p[2]) * 256 + p[3]) * 256 + p[4]
}
function inblock(a, block, b, m) {
  if (block == "any") return 1
  split(block, b, "/")
  m = 2 ^ (32 - b[2])
  return int(ip2n(a) / m) == int(ip2n(b[1]) / m)
}
function net24(a) { return int(ip2n(a) / 256) }
# Some active policy lets a packet from FROM to DST:PORT through the forwarding chain.
# `replyNear`: DST's container is also on the sender's network, so its replies come back over
# that network's own bridge.
function allowed(from, dst, proto, port, replyNear, i) {
  for (i = 1; i <= np; i++)
    if (pactive[i] && !(drops && (pname[i] in noreply) && !replyNear) && pproto[i] == proto && pport[i] == port && inblock(from, pfrom[i]) && inblock(dst, pto[i]))
      return 1
  return 0
}
# What answers at DST:PORT once the packet is there.
function answer(dst, proto, port, o) {
  if (proto == "udp") return "echo"
  o = owner[dst]
  if ((dst SUBSEP proto SUBSEP port) in dnat) return o
  if ((o in only) && only[o] != dst) return "refused"
  return o
}
# The verdict of a LAN packet from FROM to DST:PORT.
function fromlan(from, dst, proto, port, to, ok, p) {
  to = ((proto SUBSEP port) in hostdnat) ? hostdnat[proto, port] : dst
  # Engine 28's raw drops see the destination before any DNAT.
  if (drops && (dst in owner) && !allowed(from, dst, proto, port)) return "shut"
  ok = allowed(from, to, proto, port)
  # Before Engine 28 a published port is open to whatever is routed to the container.
  for (p = 1; p <= npub && !ok && !drops; p++)
    ok = proto == "tcp" && pubaddr[p] == to && pubport[p] == port
  return ok ? answer(to, proto, port) : "shut"
}
function emit(src, from, sport, proto, dst, port, verdict, id) {
  id = src "/" from "/" sport "/" proto "/" dst "/" port
  print id, proto, dst, port, from, sport > (out "/cells." src)
  print id, verdict > (out "/expect")
}
$1 == "container" {
  nc++
  cname[nc] = $2
  n = split($3, a, ",")
  caddrs[$2] = $3
  cfirst[$2] = a[1]
  for (i = 1; i <= n; i++) {
    owner[a[i]] = $2
    onnet[$2, net24(a[i])] = 1
    alladdr[++na] = a[i]
  }
}
$1 == "listens" { only[$2] = $3 }
$1 == "policy" {
  np++
  pname[np] = $2
  pproto[np] = $3
  pfrom[np] = $4
  pto[np] = $5
  pport[np] = $6
  pactive[np] = index(" " active " ", " " $2 " ") > 0
}
$1 == "noreply" { noreply[$2] = 1 }
$1 == "dnat" { dnat[$3, $4, $5] = 1 }
$1 == "publish" {
  npub++
  pubname[npub] = $2
  pubaddr[npub] = $3
  pubport[npub] = $4
  pubhost[npub] = $5
  pubwhere[npub] = $6
}
$1 == "hostdnat" { hostdnat[$2, $3] = $4 }
$1 == "lan" { lanname = $2; nlan = split($3, lanaddr, ",") }
$1 == "gateway" { gateway = $2 }
$1 == "tcp" { for (i = 2; i <= NF; i++) tcpports[++ntcp] = $i }
$1 == "udp" { for (i = 2; i <= NF; i++) udpports[++nudp] = $i }
$1 == "sport" { for (i = 2; i <= NF; i++) sports[++nsport] = $i }
END {
  # Engine 28 drops in raw PREROUTING whatever is addressed to a container from outside its
  # bridge; only a policy (whose accepts the daemon mirrors there) lets such a packet on.
  drops = engine + 0 >= 28
  for (c = 1; c <= nc; c++) {
    src = cname[c]
    for (d = 1; d <= na; d++) {
      dst = alladdr[d]
      if (owner[dst] == src) continue
      # Docker lets a network's containers reach each other on every port.
      near = (src SUBSEP net24(dst)) in onnet
      for (i = 1; i <= ntcp + nudp; i++) {
        proto = i <= ntcp ? "tcp" : "udp"
        port = i <= ntcp ? tcpports[i] : udpports[i - ntcp]
        ok = near || allowed(cfirst[src], dst, proto, port, (owner[dst] SUBSEP net24(cfirst[src])) in onnet)
        emit(src, "-", 0, proto, dst, port, ok ? answer(dst, proto, port) : "shut")
      }
    }
  }
  for (l = 1; l <= nlan; l++) {
    from = lanaddr[l]
    for (s = 1; s <= nsport; s++) {
      sport = sports[s]
      for (d = 1; d <= na; d++) {
        dst = alladdr[d]
        for (i = 1; i <= ntcp + nudp; i++) {
          proto = i <= ntcp ? "tcp" : "udp"
          port = i <= ntcp ? tcpports[i] : udpports[i - ntcp]
          emit(lanname, from, sport, proto, dst, port, fromlan(from, dst, proto, port))
        }
      }
      # The sandbox's own address: a port published on all addresses answers there, one
      # published on the loopback only does not; the DNAT on the link sends its port on.
      for (p = 1; p <= npub; p++)
        emit(lanname, from, sport, "tcp", gateway, pubhost[p], pubwhere[p] == "all" ? pubname[p] : "host")
      for (k in hostdnat) {
        split(k, hd, SUBSEP)
        emit(lanname, from, sport, hd[1], gateway, hd[2], fromlan(from, gateway, hd[1], hd[2]))
      }
    }
  }
}
