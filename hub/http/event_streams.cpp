#include "http/event_streams.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "http/answers.h"

namespace {

constexpr std::size_t kMaxStreamsPerAddress = 8;
constexpr std::size_t kMaxStreamBacklog = 64 * 1024;

}  // namespace

EventStreams::EventStreams(EventLoop& loop, MicrohttpdLoop& mhd, bool ingress,
                           std::size_t max_streams, bool per_address)
    : loop_(loop),
      mhd_(mhd),
      ingress_(ingress),
      max_streams_(max_streams),
      per_address_(per_address) {}

EventStreams::~EventStreams() {
  for (auto& [id, stream] : streams_) {
    if (stream->watched_fd >= 0) loop_.Unwatch(stream->watched_fd);
  }
}

EventStreams::Room EventStreams::RoomFor(const std::string& key) const {
  if (streams_.size() >= max_streams_) return Room::kFull;
  auto it = streams_by_key_.find(key);
  if (per_address_ && it != streams_by_key_.end() &&
      it->second >= kMaxStreamsPerAddress) {
    return Room::kFullHere;
  }
  return Room::kYes;
}

MHD_Result EventStreams::Open(MHD_Connection* connection,
                              const std::string& key, std::string first) {
  std::uint64_t id = next_id_++;
  auto stream = std::make_unique<Stream>();
  stream->owner = this;
  stream->id = id;
  stream->connection = connection;
  stream->key = key;
  stream->backlog = std::move(first);
  MHD_Response* response = MHD_create_response_from_callback(
      MHD_SIZE_UNKNOWN, 4096, &EventStreams::Read, stream.get(),
      &EventStreams::Free);
  if (response == nullptr) return MHD_NO;
  AddSecurityHeaders(response, ingress_);
  MHD_add_response_header(response, "Content-Type", "text/event-stream");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  // A stream is idle for long stretches by design; its keep-alive comment
  // finds a vanished client instead.
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
  MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  if (queued == MHD_YES) {
    ++streams_by_key_[key];
    streams_[id] = std::move(stream);
  }
  return queued;
}

void EventStreams::Broadcast(const std::string& text) {
  for (auto& [id, stream] : streams_) {
    if (stream->drop) continue;
    if (stream->backlog.size() + text.size() > kMaxStreamBacklog) {
      stream->drop = true;
      HubLogClient(
          "http: dropped an event stream whose client stopped reading");
    } else {
      stream->backlog += text;
    }
    Resume(stream.get());
  }
}

void EventStreams::EndAll() {
  for (auto& [id, stream] : streams_) {
    stream->drop = true;
    Resume(stream.get());
  }
}

// A stream's client sends nothing after its request: anything readable on
// its socket is its end.
void EventStreams::Suspend(Stream* stream) {
  stream->suspended = true;
  mhd_.Suspend(stream->connection);
  const MHD_ConnectionInfo* info = MHD_get_connection_info(
      stream->connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  stream->watched_fd = info->connect_fd;
  std::uint64_t id = stream->id;
  loop_.Watch(stream->watched_fd, EventLoop::kReadable, [this, id](unsigned) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    it->second->drop = true;
    Resume(it->second.get());
  });
}

void EventStreams::Resume(Stream* stream) {
  if (!stream->suspended) return;
  if (stream->watched_fd >= 0) loop_.Unwatch(stream->watched_fd);
  stream->watched_fd = -1;
  stream->suspended = false;
  mhd_.Resume(stream->connection);
}

ssize_t EventStreams::Read(void* cls, uint64_t, char* buffer, std::size_t max) {
  auto* stream = static_cast<Stream*>(cls);
  if (stream->drop) {
    stream->owner->mhd_.ExpectStreamEnd();
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  if (stream->backlog.empty()) {
    if (!stream->suspended) stream->owner->Suspend(stream);
    return 0;
  }
  std::size_t count = std::min(max, stream->backlog.size());
  std::memcpy(buffer, stream->backlog.data(), count);
  stream->backlog.erase(0, count);
  return static_cast<ssize_t>(count);
}

void EventStreams::Free(void* cls) {
  // A stream not (yet) in the map is Open's, which failed to queue it.
  auto* stream = static_cast<Stream*>(cls);
  EventStreams* owner = stream->owner;
  auto it = owner->streams_.find(stream->id);
  if (it == owner->streams_.end()) return;
  auto count = owner->streams_by_key_.find(stream->key);
  if (count != owner->streams_by_key_.end() && --count->second == 0) {
    owner->streams_by_key_.erase(count);
  }
  owner->streams_.erase(it);
}
