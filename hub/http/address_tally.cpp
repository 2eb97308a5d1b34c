#include "http/address_tally.h"

#include <chrono>
#include <cstddef>

#include "base/log.h"

namespace {

constexpr auto kTallyWindow = std::chrono::seconds(60);
constexpr std::size_t kMaxTalliedAddresses = 1024;
const std::string kOthers;  // the shared entry's key

}  // namespace

AddressTally::AddressTally(EventLoop& loop, std::string what)
    : loop_(loop), what_(std::move(what)) {}

AddressTally::~AddressTally() {
  for (auto& [address, entry] : entries_) loop_.Cancel(entry.timer);
}

int AddressTally::Count(const std::string& address) {
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    bool full = entries_.size() >= kMaxTalliedAddresses;
    std::string key = full ? kOthers : address;
    it = entries_.find(key);
    if (it == entries_.end()) {
      if (full) {
        HubLog("http: " + what_ + " from " + address +
               " (too many addresses in this minute: the rest are counted "
               "together)");
      } else {
        HubLogClient("http: " + what_ + " from {}", {address});
      }
      Entry entry;
      entry.timer = loop_.After(
          std::chrono::duration_cast<std::chrono::milliseconds>(kTallyWindow),
          [this, key] { Flush(key); });
      it = entries_.emplace(key, entry).first;
    }
  }
  return ++it->second.count;
}

void AddressTally::Flush(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (it->second.count > 1) {
    if (key == kOthers) {
      HubLog("http: " + std::to_string(it->second.count) + " times " + what_ +
             " from other addresses in the last minute");
    } else {
      HubLogClient("http: {} times " + what_ + " from {} in the last minute",
                   {std::to_string(it->second.count), key});
    }
  }
  entries_.erase(it);
}
