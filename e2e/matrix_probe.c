/* The reachability matrix's client: many real connections at once from the network namespace it
 * runs in (nsenter into a container's, or the LAN namespace), each with a short time limit.
 * Built static by the matrix suite (cc -static).
 *
 *   matrix_probe MILLISECONDS < CELLS
 *
 * Each line of CELLS is "ID PROTO ADDRESS PORT SOURCE SPORT": PROTO tcp or udp, SOURCE the
 * address to send from ("-" for the kernel's choice), SPORT the source port (0 for any). It
 * prints one line per cell, in any order:
 *   ID answered TEXT   tcp: the last line of what the server sent after "GET / HTTP/1.0";
 *                      udp: the answer to the datagram ID
 *   ID refused         a reset or a port unreachable came back: the packet got there
 *   ID timeout         nothing came back within the time limit
 *   ID error TEXT      the cell could not be tried (bad line, bind failed, ...)
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kWindow = 900, kBuf = 512 };

struct cell {
  char id[64];
  int udp;
  int fd;
  int connected; /* tcp: the handshake completed and the request is sent */
  long long deadline;
  char buf[kBuf];
  size_t len;
};

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void finish(struct cell *c, const char *verdict) {
  if (c->fd >= 0) {
    /* A reset, not a close: no TIME_WAIT keeps the same source port from the next run. */
    struct linger hard = {1, 0};
    if (!c->udp) setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(c->fd);
    c->fd = -1;
  }
  printf("%s %s\n", c->id, verdict);
}

/* The last non-empty line of what a TCP server sent. */
static void answered(struct cell *c) {
  char *end = c->buf + c->len;
  while (end > c->buf && (end[-1] == '\n' || end[-1] == '\r')) end--;
  *end = '\0';
  char *start = end;
  while (start > c->buf && start[-1] != '\n') start--;
  char line[kBuf + 16];
  snprintf(line, sizeof line, "answered %s", *start ? start : "(nothing)");
  finish(c, line);
}

/* Starts one cell; on failure prints its line and returns -1. */
static int start(struct cell *c, const char *proto, const char *addr, int port, const char *src,
                 int sport, int limit) {
  struct sockaddr_in to = {0}, from = {0};
  c->udp = strcmp(proto, "udp") == 0;
  c->fd = -1;
  c->len = 0;
  c->connected = 0;
  c->deadline = now_ms() + limit;
  to.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)port);
  from.sin_family = AF_INET;
  from.sin_port = htons((unsigned short)sport);
  if ((!c->udp && strcmp(proto, "tcp") != 0) || inet_pton(AF_INET, addr, &to.sin_addr) != 1 ||
      (strcmp(src, "-") != 0 && inet_pton(AF_INET, src, &from.sin_addr) != 1)) {
    finish(c, "error bad cell");
    return -1;
  }
  c->fd = socket(AF_INET, (c->udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK, 0);
  if (c->fd < 0) {
    finish(c, "error socket");
    return -1;
  }
  if (sport != 0 || strcmp(src, "-") != 0) {
    int on = 1;
    /* Many cells leave from the same address and port at once, each to its own destination. */
    setsockopt(c->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(c->fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (bind(c->fd, (struct sockaddr *)&from, sizeof from) != 0) {
      char why[128];
      snprintf(why, sizeof why, "error bind %s:%d: %s", src, sport, strerror(errno));
      finish(c, why);
      return -1;
    }
  }
  if (connect(c->fd, (struct sockaddr *)&to, sizeof to) != 0 && errno != EINPROGRESS) {
    char why[128];
    snprintf(why, sizeof why, "error connect: %s", strerror(errno));
    finish(c, why);
    return -1;
  }
  if (c->udp && send(c->fd, c->id, strlen(c->id), 0) < 0) {
    finish(c, errno == ECONNREFUSED ? "refused" : "error send");
    return -1;
  }
  return 0;
}

/* Handles what poll reported; returns 1 when the cell is done. */
static int step(struct cell *c, short revents) {
  if (c->udp) {
    ssize_t n = recv(c->fd, c->buf, kBuf - 1, 0);
    if (n < 0) {
      if (errno == EAGAIN) return 0;
      finish(c, errno == ECONNREFUSED ? "refused" : "timeout");
      return 1;
    }
    c->len = (size_t)n;
    answered(c);
    return 1;
  }
  if (!c->connected) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == ECONNREFUSED) {
      finish(c, "refused");
      return 1;
    }
    if (err != 0) {
      /* A host or net unreachable: nothing got there. */
      finish(c, "timeout");
      return 1;
    }
    if (!(revents & POLLOUT)) return 0;
    static const char kGet[] = "GET / HTTP/1.0\r\n\r\n";
    if (send(c->fd, kGet, sizeof kGet - 1, MSG_NOSIGNAL) < 0) {
      finish(c, errno == ECONNRESET ? "refused" : "error send");
      return 1;
    }
    c->connected = 1;
    return 0;
  }
  ssize_t n = recv(c->fd, c->buf + c->len, kBuf - 1 - c->len, 0);
  if (n < 0 && errno == EAGAIN) return 0;
  if (n > 0) {
    c->len += (size_t)n;
    if (c->len < kBuf - 1) return 0;
  }
  answered(c);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 2 || atoi(argv[1]) <= 0) {
    fprintf(stderr, "usage: matrix_probe MILLISECONDS < CELLS\n");
    return 2;
  }
  int limit = atoi(argv[1]);
  struct rlimit fds = {kWindow + 64, kWindow + 64};
  setrlimit(RLIMIT_NOFILE, &fds);
  setvbuf(stdout, NULL, _IOLBF, 0);
  static struct cell cells[kWindow];
  struct pollfd polls[kWindow];
  int active = 0, eof = 0;
  char line[256];
  while (!eof || active > 0) {
    while (!eof && active < kWindow) {
      if (!fgets(line, sizeof line, stdin)) {
        eof = 1;
        break;
      }
      char id[64], proto[8], addr[64], src[64];
      int port, sport;
      struct cell *c = &cells[active];
      if (sscanf(line, "%63s %7s %63s %d %63s %d", id, proto, addr, &port, src, &sport) != 6) {
        if (sscanf(line, "%63s", c->id) == 1) {
          c->fd = -1;
          finish(c, "error bad cell");
        }
        continue;
      }
      snprintf(c->id, sizeof c->id, "%s", id);
      if (start(c, proto, addr, port, src, sport, limit) == 0) active++;
    }
    long long t = now_ms(), next = t + limit;
    for (int i = 0; i < active; i++) {
      polls[i].fd = cells[i].fd;
      polls[i].events = POLLIN | (cells[i].udp || cells[i].connected ? 0 : POLLOUT);
      polls[i].revents = 0;
      if (cells[i].deadline < next) next = cells[i].deadline;
    }
    if (active > 0) poll(polls, (nfds_t)active, next > t ? (int)(next - t) : 0);
    t = now_ms();
    for (int i = 0; i < active;) {
      int done;
      if (polls[i].revents) {
        done = step(&cells[i], polls[i].revents);
      } else {
        done = cells[i].deadline <= t;
        if (done) {
          /* A server that took the connection and sent nothing still answered. */
          if (cells[i].connected) {
            answered(&cells[i]);
          } else {
            finish(&cells[i], "timeout");
          }
        }
      }
      if (done) {
        cells[i] = cells[active - 1];
        polls[i] = polls[active - 1];
        active--;
      } else {
        i++;
      }
    }
  }
  return 0;
}
