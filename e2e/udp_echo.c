/* A UDP echo for the traffic suite's containers, whose busybox has no UDP client or server.
 * Built static by the suite (cc -static) and copied into the containers.
 *
 *   udp_echo serve PORT             answers each datagram with "echo:", the datagram, " from "
 *                                   and the sender's address as this end sees it, and prints
 *                                   that answer on standard output (the container's log)
 *   udp_echo ask ADDR PORT TEXT [SPORT [SADDR]]
 *                                   sends TEXT (from local port SPORT and address SADDR, when
 *                                   given), prints the answer; exit 0 when one came within a
 *                                   second, 1 otherwise after printing "refused" (a port
 *                                   unreachable came back) or "no answer"
 *   udp_echo get ADDR PORT SPORT [SADDR]
 *                                   one HTTP GET over TCP from local port SPORT (and address
 *                                   SADDR; busybox nc cannot choose them); prints the answer's
 *                                   last line, or "timed out" (no connection within a second)
 *                                   or "refused"
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static int serve(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in me = {0};
  me.sin_family = AF_INET;
  me.sin_port = htons((unsigned short)port);
  me.sin_addr.s_addr = htonl(INADDR_ANY);
  /* Shared with a client that sends from this port: its connected socket gets its answers. */
  int on = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, (struct sockaddr *)&me, sizeof me) != 0) {
    perror("udp_echo: bind");
    return 1;
  }
  for (;;) {
    char in[512], out[600], from[INET_ADDRSTRLEN] = "?";
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    ssize_t n = recvfrom(fd, in, sizeof in - 1, 0, (struct sockaddr *)&peer, &len);
    if (n < 0) continue;
    in[n] = '\0';
    inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
    int m = snprintf(out, sizeof out, "echo:%s from %s", in, from);
    sendto(fd, out, (size_t)m, 0, (struct sockaddr *)&peer, len);
    printf("%s\n", out);
    fflush(stdout);
  }
}

static int ask(const char *addr, int port, const char *text, int sport, const char *saddr) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to = {0}, me = {0};
  to.sin_family = me.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)port);
  me.sin_port = htons((unsigned short)sport);
  if (fd < 0 || inet_pton(AF_INET, addr, &to.sin_addr) != 1 ||
      inet_pton(AF_INET, saddr, &me.sin_addr) != 1) {
    fprintf(stderr, "udp_echo: bad address %s or %s\n", addr, saddr);
    return 2;
  }
  int on = 1;
  if ((sport != 0 || strcmp(saddr, "0.0.0.0") != 0) &&
      (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
       bind(fd, (struct sockaddr *)&me, sizeof me) != 0)) {
    perror("udp_echo: bind");
    return 2;
  }
  struct timeval limit = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  /* Connected, so that a port unreachable comes back as ECONNREFUSED. */
  if (connect(fd, (struct sockaddr *)&to, sizeof to) != 0 || send(fd, text, strlen(text), 0) < 0) {
    perror("udp_echo: send");
    return 1;
  }
  char in[600];
  ssize_t n = recv(fd, in, sizeof in - 1, 0);
  if (n < 0) {
    /* A port unreachable from the far end: the datagram got there and nothing listens. */
    printf(errno == ECONNREFUSED ? "refused\n" : "no answer\n");
    return 1;
  }
  in[n] = '\0';
  printf("%s\n", in);
  return 0;
}

static int get(const char *addr, int port, int sport, const char *saddr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0), on = 1;
  struct sockaddr_in to = {0}, me = {0};
  to.sin_family = me.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)port);
  me.sin_port = htons((unsigned short)sport);
  if (fd < 0 || inet_pton(AF_INET, addr, &to.sin_addr) != 1 ||
      inet_pton(AF_INET, saddr, &me.sin_addr) != 1 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, (struct sockaddr *)&me, sizeof me) != 0) {
    perror("udp_echo: get");
    return 2;
  }
  struct timeval limit = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, (struct sockaddr *)&to, sizeof to) != 0) {
    printf(errno == ECONNREFUSED ? "refused\n" : "timed out\n");
    return 1;
  }
  const char *request = "GET / HTTP/1.0\r\n\r\n";
  if (send(fd, request, strlen(request), 0) < 0) return 1;
  char in[4096];
  size_t len = 0;
  ssize_t n;
  while (len < sizeof in - 1 && (n = recv(fd, in + len, sizeof in - 1 - len, 0)) > 0) len += (size_t)n;
  in[len] = '\0';
  while (len > 0 && (in[len - 1] == '\n' || in[len - 1] == '\r')) in[--len] = '\0';
  char *last = strrchr(in, '\n');
  printf("%s\n", last ? last + 1 : in);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "serve") == 0) return serve(atoi(argv[2]));
  if (argc >= 5 && argc <= 7 && strcmp(argv[1], "ask") == 0) {
    return ask(argv[2], atoi(argv[3]), argv[4], argc > 5 ? atoi(argv[5]) : 0,
               argc > 6 ? argv[6] : "0.0.0.0");
  }
  if ((argc == 5 || argc == 6) && strcmp(argv[1], "get") == 0) {
    return get(argv[2], atoi(argv[3]), atoi(argv[4]), argc > 5 ? argv[5] : "0.0.0.0");
  }
  fprintf(stderr,
          "usage: udp_echo serve PORT | udp_echo ask ADDR PORT TEXT [SPORT [SADDR]] | "
          "udp_echo get ADDR PORT SPORT [SADDR]\n");
  return 2;
}
