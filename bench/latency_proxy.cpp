// vandrel-bench-proxy: a TCP proxy that adds the delays of a long network
// link between a client and a server, for bench/run.
//
//   vandrel-bench-proxy --listen ADDRESS:PORT --upstream ADDRESS:PORT
//                       [--rtt-ms MS] [--rate-mbit MBIT] [--stats FILE]
//                       [--cut-after BYTES]
//
// Every accepted connection gets its own connection to the upstream. The
// link it imitates: a connect costs one round trip (the upstream connect is
// made one round trip after the accept, and nothing the client sent before
// then counts as sent earlier), and every byte in each direction, the end
// of the stream included, is delivered half a round trip after it arrived.
// The bytes are not touched (TLS passes through as it is).
//
// One thread, one poll loop over non-blocking sockets. Each direction of a
// connection keeps a queue of the pieces it read, each stamped with the
// moment it may be delivered; the loop sleeps until the earliest of them
// (or until a socket is ready). Pieces are read in blocks of up to 256 KiB,
// and at most kQueueLimit bytes wait per direction: a source is not read
// while its queue is full, as a full window stops a sender.
//
// --rate-mbit MBIT: the link also carries at most MBIT megabits per second
// in each direction, for all connections together: each piece read waits
// its turn on the link of its direction (first come, first served) and
// takes its length's time on it before the half round trip starts. The
// link holds at most kLinkBacklog of queued time: a source is not read
// while more than that waits (a router's queue, not an endless buffer).
//
// --stats FILE: the total bytes delivered upstream and downstream and the
// connections accepted, written (whole, through a rename) when the proxy
// starts listening, when a connection ends, and when SIGTERM or SIGINT
// stops it:
//   connections N
//   upstream_bytes N
//   downstream_bytes N
// --cut-after BYTES: once BYTES bytes in total went downstream (over all
// connections), the connection that carried the last of them is closed on
// both sides, once; later connections pass untouched.
//
// Prints "listening" on standard output once it accepts connections; errors
// go to standard error, with exit status 1 (2 for a command line error).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

const size_t kReadBlock = 256 * 1024;
const size_t kQueueLimit = 16 * 1024 * 1024;
const long long kLinkBacklogUs = 100000;

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

long long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Piece {
  long long release_us;
  std::unique_ptr<char[]> data;
  size_t length;
  size_t sent;
};

// One direction of a connection: what was read from `from` and waits to be
// written to `to`.
struct Direction {
  std::deque<Piece> queue;
  size_t queued = 0;         // bytes in the queue not yet written
  bool source_ended = false;  // `from` reported the end of its stream
  long long end_release_us = 0;
  bool shut = false;          // the end was passed on (shutdown of `to`)
  bool blocked = false;       // the last write to `to` would have blocked
};

struct Connection {
  int client = -1;
  int upstream = -1;
  long long connect_at_us = 0;  // the upstream connect, one round trip late
  bool connecting = false;      // the upstream connect is under way
  bool connected = false;
  Direction up;    // client -> upstream
  Direction down;  // upstream -> client
  bool dead = false;
};

struct Options {
  sockaddr_in listen_address{};
  sockaddr_in upstream_address{};
  long long rtt_us = 40000;
  std::string stats_file;
  long long cut_after = -1;
  double rate_mbit = 0;  // 0: no limit (megabits per second = bits per microsecond)
};

// One direction of the shared link: when it is free for the next piece.
struct Link {
  long long busy_until_us = 0;
};

struct Totals {
  long long connections = 0;
  long long upstream_bytes = 0;
  long long downstream_bytes = 0;
};

bool parse_address(const char* text, sockaddr_in* address) {
  std::string s(text);
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(address, 0, sizeof *address);
  address->sin_family = AF_INET;
  char* end = nullptr;
  long port = std::strtol(s.c_str() + colon + 1, &end, 10);
  if (*end || port <= 0 || port > 65535) return false;
  address->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, s.substr(0, colon).c_str(), &address->sin_addr) == 1;
}

void usage_error(const char* problem) {
  std::fprintf(stderr,
               "vandrel-bench-proxy: %s\n"
               "usage: vandrel-bench-proxy --listen ADDRESS:PORT --upstream ADDRESS:PORT "
               "[--rtt-ms MS] [--rate-mbit MBIT] [--stats FILE] [--cut-after BYTES]\n",
               problem);
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  bool have_listen = false, have_upstream = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage_error(("missing value of " + a).c_str());
    const char* v = argv[++i];
    char* end = nullptr;
    if (a == "--listen") {
      if (!parse_address(v, &o.listen_address)) usage_error("bad --listen address");
      have_listen = true;
    } else if (a == "--upstream") {
      if (!parse_address(v, &o.upstream_address)) usage_error("bad --upstream address");
      have_upstream = true;
    } else if (a == "--rtt-ms") {
      long long ms = std::strtoll(v, &end, 10);
      if (*end || ms < 0) usage_error("bad --rtt-ms");
      o.rtt_us = ms * 1000;
    } else if (a == "--rate-mbit") {
      o.rate_mbit = std::strtod(v, &end);
      if (*end || !(o.rate_mbit > 0)) usage_error("bad --rate-mbit");
    } else if (a == "--stats") {
      o.stats_file = v;
    } else if (a == "--cut-after") {
      o.cut_after = std::strtoll(v, &end, 10);
      if (*end || o.cut_after < 0) usage_error("bad --cut-after");
    } else {
      usage_error(("unknown option " + a).c_str());
    }
  }
  if (!have_listen || !have_upstream) usage_error("--listen and --upstream are required");
  return o;
}

void write_stats(const Options& o, const Totals& t) {
  if (o.stats_file.empty()) return;
  std::string temporary = o.stats_file + ".tmp";
  FILE* f = std::fopen(temporary.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "vandrel-bench-proxy: cannot write %s: %s\n", temporary.c_str(),
                 std::strerror(errno));
    return;
  }
  std::fprintf(f, "connections %lld\nupstream_bytes %lld\ndownstream_bytes %lld\n",
               t.connections, t.upstream_bytes, t.downstream_bytes);
  if (std::fclose(f) != 0 || std::rename(temporary.c_str(), o.stats_file.c_str()) != 0)
    std::fprintf(stderr, "vandrel-bench-proxy: cannot write %s: %s\n", o.stats_file.c_str(),
                 std::strerror(errno));
}

void tune_socket(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

class Proxy {
 public:
  explicit Proxy(const Options& options) : o_(options), buffer_(new char[kReadBlock]) {}

  int run() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<const sockaddr*>(&o_.listen_address),
             sizeof o_.listen_address) != 0 ||
        listen(listener_, 1024) != 0) {
      std::fprintf(stderr, "vandrel-bench-proxy: cannot listen: %s\n", std::strerror(errno));
      return 1;
    }
    fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
    write_stats(o_, totals_);
    std::printf("listening\n");
    std::fflush(stdout);

    // The stop signals are taken only inside ppoll, so none is lost between
    // the check of stop_requested and the wait.
    sigset_t blocked, during_wait;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &during_wait);
    sigdelset(&during_wait, SIGTERM);
    sigdelset(&during_wait, SIGINT);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // A socket with nothing to wait for stays out of the set: a closed peer
    // would report POLLHUP on every round.
    std::vector<pollfd> fds;
    std::vector<std::pair<Connection*, bool>> owners;  // (connection, client side)
    while (!stop_requested) {
      long long now = now_us();
      long long wake = now + 1000000;
      fds.clear();
      owners.clear();
      fds.push_back({listener_, POLLIN, 0});
      owners.push_back({nullptr, false});
      for (Connection& c : connections_) {
        service(c, now, &wake);
        if (c.dead) continue;
        short client_events = 0, upstream_events = 0;
        if (wants_read(c.up) && link_open(up_link_, now, &wake)) client_events |= POLLIN;
        if (c.down.blocked) client_events |= POLLOUT;
        if (c.connecting) upstream_events |= POLLOUT;
        if (c.connected && wants_read(c.down) && link_open(down_link_, now, &wake))
          upstream_events |= POLLIN;
        if (c.connected && c.up.blocked) upstream_events |= POLLOUT;
        if (client_events) {
          fds.push_back({c.client, client_events, 0});
          owners.push_back({&c, true});
        }
        if (upstream_events) {
          fds.push_back({c.upstream, upstream_events, 0});
          owners.push_back({&c, false});
        }
      }
      remove_dead();
      long long wait_us = wake - now_us();
      if (wait_us < 0) wait_us = 0;
      timespec timeout{static_cast<time_t>(wait_us / 1000000),
                       static_cast<long>((wait_us % 1000000) * 1000)};
      int ready = ppoll(fds.data(), fds.size(), &timeout, &during_wait);
      if (ready < 0 && errno != EINTR) {
        std::fprintf(stderr, "vandrel-bench-proxy: poll: %s\n", std::strerror(errno));
        break;
      }
      if (ready <= 0) continue;
      if (fds[0].revents & POLLIN) accept_all();
      now = now_us();
      for (size_t i = 1; i < fds.size(); i++) {
        Connection* c = owners[i].first;
        short revents = fds[i].revents;
        if (!revents || c->dead) continue;
        if (owners[i].second) {
          if (revents & (POLLOUT | POLLERR | POLLHUP)) c->down.blocked = false;
          if (revents & (POLLIN | POLLHUP | POLLERR)) read_side(*c, true, now);
        } else {
          if (c->connecting) {
            finish_connect(*c);
            continue;
          }
          if (revents & (POLLOUT | POLLERR | POLLHUP)) c->up.blocked = false;
          if (revents & (POLLIN | POLLHUP | POLLERR)) read_side(*c, false, now);
        }
      }
    }
    for (Connection& c : connections_) close_connection(c);
    write_stats(o_, totals_);
    return 0;
  }

 private:
  const Options& o_;
  std::unique_ptr<char[]> buffer_;
  int listener_ = -1;
  std::list<Connection> connections_;
  Totals totals_;
  bool cut_done_ = false;
  Link up_link_, down_link_;

  static bool wants_read(const Direction& d) { return !d.source_ended && d.queued < kQueueLimit; }

  // Whether the link takes more now (always, without a rate); if not,
  // lowers *wake to when it will.
  bool link_open(const Link& link, long long now, long long* wake) const {
    if (o_.rate_mbit <= 0) return true;
    long long open_at = link.busy_until_us - kLinkBacklogUs;
    if (open_at <= now) return true;
    if (open_at < *wake) *wake = open_at;
    return false;
  }

  // When a piece of n bytes sent at sent_at arrives at the other end.
  long long release_time(Link& link, long long sent_at, size_t n) {
    if (o_.rate_mbit <= 0) return sent_at + o_.rtt_us / 2;
    long long start = std::max(sent_at, link.busy_until_us);
    link.busy_until_us = start + static_cast<long long>(n * 8 / o_.rate_mbit);
    return link.busy_until_us + o_.rtt_us / 2;
  }

  void accept_all() {
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      tune_socket(fd);
      connections_.emplace_back();
      Connection& c = connections_.back();
      c.client = fd;
      c.connect_at_us = now_us() + o_.rtt_us;
      totals_.connections++;
    }
  }

  void start_connect(Connection& c) {
    c.upstream = socket(AF_INET, SOCK_STREAM, 0);
    if (c.upstream < 0) {
      close_connection(c);
      return;
    }
    tune_socket(c.upstream);
    int r = connect(c.upstream, reinterpret_cast<const sockaddr*>(&o_.upstream_address),
                    sizeof o_.upstream_address);
    if (r == 0) {
      c.connected = true;
    } else if (errno == EINPROGRESS) {
      c.connecting = true;
    } else {
      close_connection(c);
    }
  }

  void finish_connect(Connection& c) {
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(c.upstream, SOL_SOCKET, SO_ERROR, &error, &size);
    c.connecting = false;
    if (error) {
      std::fprintf(stderr, "vandrel-bench-proxy: upstream connect: %s\n", std::strerror(error));
      close_connection(c);
      return;
    }
    c.connected = true;
  }

  // Reads what the client (or the upstream) has into the queue of its
  // direction, stamped with its delivery time.
  void read_side(Connection& c, bool from_client, long long now) {
    Direction& d = from_client ? c.up : c.down;
    int fd = from_client ? c.client : c.upstream;
    // Nothing counts as sent before the link's connect is done.
    long long sent_at = now > c.connect_at_us ? now : c.connect_at_us;
    long long release = sent_at + o_.rtt_us / 2;
    Link& link = from_client ? up_link_ : down_link_;
    long long ignored = 0;
    while (wants_read(d) && link_open(link, now, &ignored)) {
      ssize_t n = read(fd, buffer_.get(), kReadBlock);
      if (n > 0) {
        Piece p{release_time(link, sent_at, static_cast<size_t>(n)),
                std::unique_ptr<char[]>(new char[n]), static_cast<size_t>(n), 0};
        std::memcpy(p.data.get(), buffer_.get(), n);
        d.queue.push_back(std::move(p));
        d.queued += n;
        if (static_cast<size_t>(n) < kReadBlock) return;
        continue;
      }
      if (n == 0) {
        d.source_ended = true;
        d.end_release_us = release;
        return;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      close_connection(c);  // reset by the peer
      return;
    }
  }

  // Starts the upstream connect when it is due, writes what is due, passes
  // ends on, and lowers *wake to the next moment something falls due.
  void service(Connection& c, long long now, long long* wake) {
    if (c.upstream < 0) {
      if (now >= c.connect_at_us) {
        start_connect(c);
      } else {
        if (c.connect_at_us < *wake) *wake = c.connect_at_us;
        return;
      }
    }
    if (c.dead) return;
    if (c.connected) flush(c, c.up, c.upstream, false, now, wake);
    if (c.dead) return;
    flush(c, c.down, c.client, true, now, wake);
    if (c.dead) return;
    if (c.up.shut && c.down.shut) {
      close_connection(c);
      return;
    }
  }

  void flush(Connection& c, Direction& d, int to, bool downstream, long long now,
             long long* wake) {
    while (!d.queue.empty() && !d.blocked) {
      Piece& p = d.queue.front();
      if (p.release_us > now) {
        if (p.release_us < *wake) *wake = p.release_us;
        return;
      }
      size_t length = p.length - p.sent;
      if (downstream && o_.cut_after >= 0 && !cut_done_) {
        long long left = o_.cut_after - totals_.downstream_bytes;
        if (static_cast<long long>(length) > left) length = static_cast<size_t>(left);
      }
      ssize_t n = length > 0 ? write(to, p.data.get() + p.sent, length) : 0;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          d.blocked = true;
          return;
        }
        if (errno == EINTR) continue;
        close_connection(c);
        return;
      }
      p.sent += n;
      d.queued -= n;
      (downstream ? totals_.downstream_bytes : totals_.upstream_bytes) += n;
      if (downstream && o_.cut_after >= 0 && !cut_done_ &&
          totals_.downstream_bytes >= o_.cut_after) {
        cut_done_ = true;
        std::fprintf(stderr, "vandrel-bench-proxy: cut after %lld bytes downstream\n",
                     totals_.downstream_bytes);
        close_connection(c);
        return;
      }
      if (p.sent == p.length) d.queue.pop_front();
    }
    if (d.queue.empty() && d.source_ended && !d.shut) {
      if (d.end_release_us > now) {
        if (d.end_release_us < *wake) *wake = d.end_release_us;
        return;
      }
      shutdown(to, SHUT_WR);
      d.shut = true;
    }
  }

  void close_connection(Connection& c) {
    if (c.dead) return;
    if (c.client >= 0) close(c.client);
    if (c.upstream >= 0) close(c.upstream);
    c.client = c.upstream = -1;
    c.up.queue.clear();
    c.down.queue.clear();
    c.dead = true;
  }

  void remove_dead() {
    bool any = false;
    for (auto i = connections_.begin(); i != connections_.end();) {
      if (i->dead) {
        i = connections_.erase(i);
        any = true;
      } else {
        ++i;
      }
    }
    if (any) write_stats(o_, totals_);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The pieces come and go by the thousand: kept on the heap instead of
  // being handed back to the system (and faulted in again) each time.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  Options options = parse_options(argc, argv);
  Proxy proxy(options);
  return proxy.run();
}
