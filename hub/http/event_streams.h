#pragma once

#include <microhttpd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/event_loop.h"
#include "http/microhttpd_loop.h"

// One listener's event streams (GET /api/events, text/event-stream): each
// an endless response whose text is what Broadcast() gave it. A stream's
// connection is suspended while nothing is left to send, so an idle stream
// costs no turn of the loop; its socket is then watched by the loop, so a
// client that goes away frees its stream at once. Bounded in all and per
// client address (as PeerKey counts it); one whose client stops reading
// is dropped past 64 KiB of unsent text.
class EventStreams {
 public:
  enum class Room { kYes, kFull, kFullHere };

  // `per_address`: false on the ingress listener, whose one peer carries
  // every Home Assistant user.
  EventStreams(EventLoop& loop, MicrohttpdLoop& mhd, bool ingress,
               std::size_t max_streams, bool per_address);
  ~EventStreams();
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // Whether a stream from `key` may open now.
  Room RoomFor(const std::string& key) const;
  // Answers `connection` with a stream that starts with `first`.
  MHD_Result Open(MHD_Connection* connection, const std::string& key,
                  std::string first);
  // Adds `text` to every stream.
  void Broadcast(const std::string& text);
  // Ends every stream (the server is stopping).
  void EndAll();

 private:
  struct Stream {
    EventStreams* owner = nullptr;
    std::uint64_t id = 0;
    MHD_Connection* connection = nullptr;
    std::string key;
    std::string backlog;
    bool suspended = false;
    bool drop = false;
    int watched_fd = -1;  // its socket, watched by the loop while suspended
  };

  void Suspend(Stream* stream);
  void Resume(Stream* stream);
  static ssize_t Read(void* cls, uint64_t position, char* buffer,
                      std::size_t max);
  static void Free(void* cls);

  EventLoop& loop_;
  MicrohttpdLoop& mhd_;
  bool ingress_;
  std::size_t max_streams_;
  bool per_address_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::unique_ptr<Stream>> streams_;
  std::map<std::string, std::size_t> streams_by_key_;
};
