/* Runs in a test container and holds sockets in known states: a TCP
 * listener, an established TCP connection from a fixed local port, an
 * unconnected UDP socket and a connected one. Static, so it runs in a
 * busybox image. Usage: port_holder tcp established udp connected_udp */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static int bound(int type, int port) {
  int s = socket(AF_INET, type, 0);
  int one = 1;
  struct sockaddr_in a = {0};
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  if (bind(s, (struct sockaddr*)&a, sizeof a) != 0) exit(2);
  return s;
}

static void connectLocal(int s, int port) {
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) exit(3);
}

int main(int argc, char** argv) {
  if (argc != 5) return 1;
  int lst = bound(SOCK_STREAM, atoi(argv[1]));
  listen(lst, 4);
  int cli = bound(SOCK_STREAM, atoi(argv[2]));
  connectLocal(cli, atoi(argv[1]));
  int acc = accept(lst, 0, 0);
  int udp = bound(SOCK_DGRAM, atoi(argv[3]));
  int cudp = bound(SOCK_DGRAM, atoi(argv[4]));
  connectLocal(cudp, 9);
  (void)acc;
  (void)udp;
  for (;;) pause();
}
