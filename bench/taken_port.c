// Loaded with LD_PRELOAD: the remote inspector's port (WEBKIT_INSPECTOR_SERVER, "host:port", which
// WebKitWebDriver hands to the app it launches) looks taken, as when another process binds it first. Every bind of
// a TCP socket to that port fails with EADDRINUSE while the start numbered QUELT_E2E_START (1 when unset; the
// window tests' harness counts its starts of one app) is one of the first QUELT_TAKEN_PORT_STARTS ("all" for every
// start). Without QUELT_TAKEN_PORT_STARTS the calls go straight through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

// The port to refuse in this process, or 0 for none.
static int refused_port(void) {
  const char* starts = getenv("QUELT_TAKEN_PORT_STARTS");
  const char* server = getenv("WEBKIT_INSPECTOR_SERVER");
  if (!starts || !*starts || !server) return 0;
  if (strcmp(starts, "all") != 0) {
    const char* start = getenv("QUELT_E2E_START");
    if (strtol(start ? start : "1", NULL, 10) > strtol(starts, NULL, 10)) return 0;
  }
  const char* colon = strrchr(server, ':');
  return colon ? (int)strtol(colon + 1, NULL, 10) : 0;
}

static int port_of(const struct sockaddr* addr, socklen_t len) {
  if (addr->sa_family == AF_INET && len >= sizeof(struct sockaddr_in)) return ntohs(((const struct sockaddr_in*)addr)->sin_port);
  if (addr->sa_family == AF_INET6 && len >= sizeof(struct sockaddr_in6)) return ntohs(((const struct sockaddr_in6*)addr)->sin6_port);
  return 0;
}

int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  static int (*real)(int, const struct sockaddr*, socklen_t);
  if (!real) real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
  const int port = refused_port();
  if (port && addr && port_of(addr, len) == port) {
    int type = 0;
    socklen_t size = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM) {
      errno = EADDRINUSE;
      return -1;
    }
  }
  return real(fd, addr, len);
}
