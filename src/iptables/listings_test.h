#pragma once

#include <string>

namespace corvane::iptables {

// clang-format off

// Listings captured from "iptables -w --line-number -n -v -L CHAIN" in a fresh network
// namespace; iptables 1.8.9 prints the same bytes in both flavours (nf_tables and legacy).

// Policies C (port 8080) and A (port 80) between the same two addresses, a rule from
// 10.0.0.10, a udp rule, a rule without destination and Docker's per-bridge stateful rule
// ("-o br-3f2a9c1d5e6b -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT").
inline const std::string kForwardListing =
    "Chain FORWARD (policy ACCEPT 0 packets, 0 bytes)\n"
    "num   pkts bytes target     prot opt in     out     source               destination         \n"
    "1        0     0 ACCEPT     6    --  *      *       10.0.0.1             0.0.0.0/0            tcp dpt:80 /* no target */\n"
    "2        0     0 ACCEPT     17   --  *      *       10.0.0.1             10.0.0.9             udp dpt:80 /* udp tcp 80 */\n"
    "3        0     0 ACCEPT     6    --  *      *       10.0.0.1             10.0.0.9             tcp dpt:8080 /* policy C */\n"
    "4        0     0 ACCEPT     6    --  *      *       10.0.0.1             10.0.0.9             tcp dpt:80 /* policy A */\n"
    "5        0     0 ACCEPT     6    --  *      *       10.0.0.10            10.0.0.9             tcp dpt:80 /* ten */\n"
    "6        0     0 ACCEPT     0    --  *      br-3f2a9c1d5e6b  0.0.0.0/0            0.0.0.0/0            ctstate RELATED,ESTABLISHED\n";

// DNAT rules for port 53 that differ in one field each from rule 5.
inline const std::string kPreroutingListing =
    "Chain PREROUTING (policy ACCEPT 0 packets, 0 bytes)\n"
    "num   pkts bytes target     prot opt in     out     source               destination         \n"
    "1        0     0 DNAT       6    --  *      *       0.0.0.0/0            0.0.0.0/0            tcp dpt:53 /*  */ to:172.18.0.5:53\n"
    "2        0     0 DNAT       6    --  *      *       0.0.0.0/0            0.0.0.0/0            tcp dpt:53 /* dns */ to:172.18.0.50:53\n"
    "3        0     0 DNAT       6    --  *      *       0.0.0.0/0            0.0.0.0/0            tcp dpt:53 /* dns-api v2 */ to:172.18.0.5:53\n"
    "4        0     0 DNAT       17   --  *      *       0.0.0.0/0            0.0.0.0/0            udp dpt:53 /* dns-api */ to:172.18.0.5:53\n"
    "5        0     0 DNAT       6    --  *      *       0.0.0.0/0            0.0.0.0/0            tcp dpt:53 /* dns-api */ to:172.18.0.5:53\n";

// kForwardListing with the protocol column by name, as iptables before 1.8.8 prints it
// (written by hand from the listing above).
inline const std::string kForwardListingByName =
    "Chain FORWARD (policy ACCEPT 0 packets, 0 bytes)\n"
    "num   pkts bytes target     prot opt in     out     source               destination         \n"
    "1        0     0 ACCEPT     tcp  --  *      *       10.0.0.1             0.0.0.0/0            tcp dpt:80 /* no target */\n"
    "2        0     0 ACCEPT     udp  --  *      *       10.0.0.1             10.0.0.9             udp dpt:80 /* udp tcp 80 */\n"
    "3        0     0 ACCEPT     tcp  --  *      *       10.0.0.1             10.0.0.9             tcp dpt:8080 /* policy C */\n"
    "4        0     0 ACCEPT     tcp  --  *      *       10.0.0.1             10.0.0.9             tcp dpt:80 /* policy A */\n"
    "5        0     0 ACCEPT     tcp  --  *      *       10.0.0.10            10.0.0.9             tcp dpt:80 /* ten */\n"
    "6        0     0 ACCEPT     all  --  *      br-3f2a9c1d5e6b  0.0.0.0/0            0.0.0.0/0            ctstate RELATED,ESTABLISHED\n";
// clang-format on

}  // namespace corvane::iptables
