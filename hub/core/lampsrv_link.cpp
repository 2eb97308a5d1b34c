/*
 * Carries one request to lampsrv over a fresh TCP connection without blocking the loop. Send
 * stores the request and starts the deadline; from there the loop's callbacks lead through looking
 * up the host, connecting, writing and reading until lampsrv closes the connection. Success,
 * failure and timeout all end in Finish, which releases the socket and timers, returns to idle and
 * reports the reply once. The steps share the state in Impl, so a second request must wait until
 * the first has finished.
 */
#include "core/lampsrv_link.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/host_lookup.h"
#include "base/host_port.h"
#include "base/net_address.h"

namespace {

// lampsrv's longest reply is its page listing (under 6400 bytes); anything
// far beyond that is not lampsrv.
constexpr std::size_t kMaxReply = 1 << 20;

}  // namespace

struct LampsrvLink::Impl {
  // Anything but kIdle means busy; the deadline also goes by the phase to tell a missing
  // connection from a late reply.
  enum class Phase { kIdle, kResolving, kConnecting, kSending, kReading };

  EventLoop& loop;
  std::string host;
  int port;

  Phase phase = Phase::kIdle;
  std::function<void(const Reply&)> done;
  std::function<void()> late;
  std::string outgoing;  // the request and its line feed
  std::size_t written = 0;
  Reply reply;
  std::vector<SocketAddress> addresses;
  // The index of the address to try next; it survives a failed connect, so the following attempt
  // goes on from there.
  std::size_t next_address = 0;
  int fd = -1;
  HostLookup lookup;
  EventLoop::TimerId deadline = 0;
  EventLoop::TimerId deferred = 0;

  Impl(EventLoop& loop, std::string host, int port)
      : loop(loop), host(std::move(host)), port(port), lookup(loop) {}

  std::string Address() const { return JoinHostPort(host, port); }

  void CloseSocket() {
    if (fd >= 0) {
      loop.Unwatch(fd);
      close(fd);
      fd = -1;
    }
  }

  // Ends the request in flight and reports it.
  void Finish(bool ok, const std::string& error) {
    CloseSocket();
    lookup.Cancel();
    loop.Cancel(deadline);
    loop.Cancel(deferred);
    deadline = deferred = 0;
    phase = Phase::kIdle;
    reply.ok = ok;
    reply.error = error;
    // Reply and callback are moved out before the call, as `done` may Send the next request at
    // once and that fills the same fields.
    Reply finished = std::move(reply);
    reply = Reply();
    auto callback = std::move(done);
    done = nullptr;
    late = nullptr;
    if (callback) callback(finished);
  }

  void Fail(const std::string& what, int error_number) {
    Finish(false, what + " " + Address() + ": " + std::strerror(error_number));
  }

  std::string NoAnswerWithin(std::chrono::milliseconds wait) const {
    char text[32];
    snprintf(text, sizeof text, "%.1f", wait.count() / 1000.0);
    return "no answer from " + Address() + " within " + text + " s";
  }

  void Start(Timing timing) {
    // With normal 2 s and longest 10 s, a request not connected after 2 s fails there; a connected
    // one gets `late` and another 8 s.
    deadline = loop.After(timing.normal, [this, timing] {
      deadline = 0;
      if (phase != Phase::kSending && phase != Phase::kReading) {
        // Not even connected: not lampsrv's listen queue.
        Finish(false, NoAnswerWithin(timing.normal));
        return;
      }
      auto told = std::move(late);
      late = nullptr;
      if (told) told();
      std::chrono::milliseconds rest = timing.longest - timing.normal;
      if (rest.count() < 0) rest = std::chrono::milliseconds(0);
      deadline = loop.After(rest, [this, timing] {
        deadline = 0;
        // Stays false when the request never went out whole: that was no wait for a reply.
        reply.timed_out = reply.request_sent;
        Finish(false, NoAnswerWithin(timing.longest));
      });
    });
    SocketAddress numeric;
    // A numeric address needs no lookup and goes straight to connecting.
    if (NumericSocketAddress(host, port, &numeric.storage, &numeric.length)) {
      addresses = {numeric};
      next_address = 0;
      Connect();
      return;
    }
    phase = Phase::kResolving;
    lookup.Start(host, port, [this](const HostLookup::Answer& answer) {
      Resolved(answer);
    });
  }

  // Runs `fire` from the loop: `done` never runs inside Send().
  void Defer(std::function<void()> fire) {
    deferred = loop.After(std::chrono::milliseconds(0), [this, fire] {
      deferred = 0;
      fire();
    });
  }

  void Resolved(const HostLookup::Answer& answer) {
    addresses = answer.addresses;
    if (addresses.empty()) {
      Finish(false, answer.error);
      return;
    }
    next_address = 0;
    Connect();
  }

  // Tries the addresses in turn until one takes the connection.
  void Connect() {
    phase = Phase::kConnecting;
    int last_error = 0;
    while (next_address < addresses.size()) {
      const SocketAddress& address = addresses[next_address++];
      fd = socket(address.storage.ss_family,
                  SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        last_error = errno;
        continue;
      }
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address.storage),
                  address.length) == 0 ||
          errno == EINPROGRESS) {
        // Even a connect that succeeds at once is taken up from the loop, so both cases go through
        // Connected.
        loop.Watch(fd, EventLoop::kWritable,
                   [this](unsigned events) { Connected(events); });
        return;
      }
      last_error = errno;
      close(fd);
      fd = -1;
    }
    int error_number = last_error;
    // The phase stays kConnecting until this runs, so the link remains busy and the deadline still
    // covers it.
    Defer([this, error_number] { Fail("connect to", error_number); });
  }

  void Connected(unsigned) {
    int error_number = 0;
    socklen_t length = sizeof error_number;
    // A socket turns writable when its connect fails too; SO_ERROR tells which it was.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error_number, &length) != 0) {
      error_number = errno;
    }
    if (error_number != 0) {
      CloseSocket();
      if (next_address < addresses.size()) {
        Connect();
      } else {
        Fail("connect to", error_number);
      }
      return;
    }
    phase = Phase::kSending;
    loop.Watch(fd, EventLoop::kWritable, [this](unsigned) { Write(); });
    Write();
  }

  void Write() {
    while (written < outgoing.size()) {
      // The socket may take only part: after 6 of 10 bytes, `written` is 6 and the next send
      // starts there. MSG_NOSIGNAL makes a closed connection an error here instead of a SIGPIPE,
      // which by default would end the process.
      ssize_t count = send(fd, outgoing.data() + written,
                           outgoing.size() - written, MSG_NOSIGNAL);
      if (count < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        Fail("send to", errno);
        return;
      }
      written += static_cast<std::size_t>(count);
    }
    // From here on lampsrv may act on the request, whatever becomes of the
    // reply.
    reply.request_sent = true;
    phase = Phase::kReading;
    loop.Watch(fd, EventLoop::kReadable, [this](unsigned) { Read(); });
  }

  void Read() {
    char piece[8192];
    for (;;) {
      ssize_t count = recv(fd, piece, sizeof piece, 0);
      if (count > 0) {
        reply.text.append(piece, static_cast<std::size_t>(count));
        // Checked after each piece, so a peer that keeps sending cannot grow the text without end.
        if (reply.text.size() > kMaxReply) {
          Finish(false, "reply from " + Address() + " is too long for lampsrv");
          return;
        }
        continue;
      }
      // The closed connection marks the end of the reply, so even an empty text counts as ok.
      if (count == 0) {
        Finish(true, "");
        return;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      Fail("receive from", errno);
      return;
    }
  }
};

LampsrvLink::LampsrvLink(EventLoop& loop, std::string host, int port)
    : impl_(std::make_unique<Impl>(loop, std::move(host), port)) {}

LampsrvLink::~LampsrvLink() {
  // The callbacks hold the Impl, so they are cancelled before it goes.
  impl_->CloseSocket();
  impl_->lookup.Cancel();
  impl_->loop.Cancel(impl_->deadline);
  impl_->loop.Cancel(impl_->deferred);
}

void LampsrvLink::Send(const std::string& request, Timing timing,
                       std::function<void(const Reply&)> done,
                       std::function<void()> late) {
  if (busy()) {
    // A caller's mistake; told from the loop like any other failure.
    impl_->loop.After(std::chrono::milliseconds(0), [done] {
      Reply refused;
      refused.error = "lampsrv link is busy";
      done(refused);
    });
    return;
  }
  impl_->done = std::move(done);
  impl_->late = std::move(late);
  impl_->outgoing = request + "\n";
  impl_->written = 0;
  impl_->reply = Reply();
  impl_->phase = Impl::Phase::kResolving;  // busy from here on
  impl_->Start(timing);
}

bool LampsrvLink::busy() const { return impl_->phase != Impl::Phase::kIdle; }

std::string LampsrvLink::address() const { return impl_->Address(); }
